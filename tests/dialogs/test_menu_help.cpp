// About box: texts, logo, and links that show and open their own address.
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QUrl>

#include "dialog_test_util.h"
#include "menu_help.h"
#include "qiv_test_support.h"

using dlg_test::child;

// Each slot builds its own about dialog, so no label text, link or replaced opener carries over
// from one case to the next.
class TestMenuHelp : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this once before the first case, so the handler from the shared test support is
    // in place while every dialog below is built.
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void window_and_texts() {
        menu_help dlg;
        QCOMPARE(dlg.windowTitle(), QStringLiteral("About QIV-Studio"));
        QCOMPARE(dlg.windowModality(), Qt::NonModal);
        QVERIFY(dlg.isWindow());
        QCOMPARE(dlg.font().family(), QStringLiteral("Arial"));

        auto* name = child<QLabel>(&dlg, "lel_name");
        QVERIFY(name);
        QCOMPARE(name->text(), QStringLiteral("QIV Studio"));
        QCOMPARE(name->font().family(), QStringLiteral("Arial"));
        QCOMPARE(name->font().pointSize(), 16);
        QVERIFY(name->font().bold());
        QCOMPARE(name->margin(), 0);

        // Both captions are compared character for character, including the double space in the
        // first and the trailing spaces in the second, so any change to their padding fails here.
        QCOMPARE(child<QLabel>(&dlg, "lel_website")->text(), QStringLiteral("NAVRIX  Website"));
        QCOMPARE(child<QLabel>(&dlg, "lel_github")->text(), QStringLiteral("Github             "));
        auto* notice = child<QLabel>(&dlg, "lel_license");
        QVERIFY(!notice->text().isEmpty());
        // The notice must hold some text and fit on one line, with no line break inside it.
        QVERIFY(!notice->text().contains('\n'));
        for (const char* caption : {"lel_license", "lel_website", "lel_github"})
            QCOMPARE(child<QLabel>(&dlg, caption)->styleSheet(), QStringLiteral("font: 9pt;"));
    }

    void logo_fills_a_fixed_square() {
        menu_help dlg;
        auto* logo = child<QLabel>(&dlg, "png_logo");
        QVERIFY(logo);
        QVERIFY(logo->hasScaledContents());
        // Equal minimum and maximum sizes pin the logo at 150 by 150, and scaled contents stretch
        // whatever picture is set to fill that square.
        QCOMPARE(logo->minimumSize(), QSize(150, 150));
        QCOMPARE(logo->maximumSize(), QSize(150, 150));
        // The picture is compiled in when the logo file exists in the tree.
        if (QFile::exists(QStringLiteral(":/icon/navrix_logo_help.png")))
            QVERIFY(logo->pixmap() && !logo->pixmap()->isNull());
    }

    // Each row pairs a label's object name with the address constant the dialog class exposes; the
    // click test below reuses these rows through its own data function.
    void links_show_their_own_address_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("address");
        QTest::newRow("web site") << "lel_link1" << QString::fromLatin1(menu_help::kWebsiteUrl);
        QTest::newRow("sdk") << "lel_link2" << QString::fromLatin1(menu_help::kSdkUrl);
    }
    // One anchor whose target and visible text are the same address, sky blue.
    void links_show_their_own_address() {
        QFETCH(QString, label);
        QFETCH(QString, address);
        menu_help dlg;
        // Object names are plain ASCII, so the Latin-1 bytes of the row's label are the lookup key
        // for child.
        auto* link = child<QLabel>(&dlg, label.toLatin1().constData());
        QVERIFY(link);
        QVERIFY(QUrl(address).isValid());
        QCOMPARE(QUrl(address).scheme(), QStringLiteral("https"));
        QCOMPARE(link->textFormat(), Qt::RichText);

        // Capture 1 is the href target and capture 2 the visible text; the pattern allows no tag
        // inside the anchor text and requires the exact inline colour style.
        const QRegularExpression anchor(QStringLiteral("<a href=\"([^\"]+)\" style=\"color: skyblue;\">([^<]+)</a>"));
        const auto m = anchor.match(link->text());
        QVERIFY2(m.hasMatch(), qPrintable(link->text()));
        QCOMPARE(m.captured(1), address);
        QCOMPARE(m.captured(2), address);
        // Counting "<a " proves the label holds exactly one anchor, not a second link after the
        // first.
        QCOMPARE(link->text().count(QStringLiteral("<a ")), 1);

        // Rendering the label's HTML strips the markup, so the plain text must be the address
        // alone, with no words before or after it.
        QTextDocument doc;
        doc.setHtml(link->text());
        QCOMPARE(doc.toPlainText(), address);
    }

    // A click on a link opens its address once through the desktop opener.
    void click_opens_the_address_once_data() { links_show_their_own_address_data(); }
    void click_opens_the_address_once() {
        QFETCH(QString, label);
        QFETCH(QString, address);
        menu_help dlg;
        // Collects every address the injected opener receives, so the test can count the opens.
        QList<QUrl> opened;
        // Replacing open_url routes the click to this lambda instead of the desktop opener;
        // returning true stands for a successful open.
        dlg.open_url = [&](const QUrl& url) {
            opened << url;
            return true;
        };
        dlg.show();
        // The label only has its final geometry once the window is exposed, and the click point is
        // computed from that geometry.
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        auto* link = child<QLabel>(&dlg, label.toLatin1().constData());
        // The text starts at the left of the label, vertically centred.
        const QPoint on_text(link->contentsRect().left() + 4, link->height() / 2);
        QTest::mouseClick(link, Qt::LeftButton, Qt::NoModifier, on_text);
        // Exactly one entry proves a single click opens the address once, not once per mouse press
        // and release.
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first(), QUrl(address));
    }

    // A link the desktop cannot open is reported as a log line, once.
    void failed_open_is_reported() {
        menu_help dlg;
        // Every open fails, so the click must take the dialog's failure path.
        dlg.open_url = [](const QUrl&) { return false; };
        QSignalSpy log(&dlg, &menu_help::send_menu_log_message);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        auto* link = child<QLabel>(&dlg, "lel_link2");
        QTest::mouseClick(link, Qt::LeftButton, Qt::NoModifier, QPoint(link->contentsRect().left() + 4, link->height() / 2));
        // One click yields exactly one log message, whose first argument is the prefix followed by
        // the address that could not be opened.
        QCOMPARE(log.count(), 1);
        QCOMPARE(log.at(0).at(0).toString(),
                 QStringLiteral("[Help] The desktop could not open ") + QString::fromLatin1(menu_help::kSdkUrl));
    }
};

QTEST_MAIN(TestMenuHelp)
#include "test_menu_help.moc"
