// Pictures of the dialogs in the dark theme, saved for a look under
// <build>/screens/, with checks a reader of the picture would make: the
// theme's dark background, light text, and sky-blue links in the about box.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>

#include "app_resources.h"
#include "menu_grid.h"
#include "menu_help.h"
#include "menu_image.h"
#include "menu_pointcloud.h"
#include "qiv_test_support.h"

namespace {

QString screens_dir() {
    const QString dir = QStringLiteral(QIV_BINARY_DIR "/screens");
    QDir().mkpath(dir);
    return dir;
}

int luminance(QRgb c) { return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000; }

// Share of pixels matching `pred`.
template <typename Pred>
double share(const QImage& img, Pred pred) {
    qint64 n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += pred(img.pixel(x, y)) ? 1 : 0;
    return double(n) / (double(img.width()) * img.height());
}

}  // namespace

class TestDialogScreens : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        qiv_test::install_strict_message_handler();
        QVERIFY(apply_style_sheet(*qApp));
    }

    void dark_theme_pictures_data() {
        QTest::addColumn<QString>("which");
        QTest::newRow("pointcloud") << "pointcloud";
        QTest::newRow("pointcloud_echo") << "pointcloud_echo";
        QTest::newRow("image") << "image";
        QTest::newRow("grid") << "grid";
        QTest::newRow("about") << "about";
    }
    void dark_theme_pictures() {
        QFETCH(QString, which);
        std::unique_ptr<QWidget> w;
        if (which.startsWith("pointcloud")) {
            auto* d = new menu_pointcloud;
            d->get_tool_multi_echo_en(which.endsWith("echo"));
            w.reset(d);
        } else if (which == "image") {
            w.reset(new menu_image);
        } else if (which == "grid") {
            w.reset(new menu_grid);
        } else {
            w.reset(new menu_help);
        }
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QCoreApplication::processEvents();
        const QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY(!img.isNull());
        const QString path = screens_dir() + "/dialog_" + which + ".png";
        QVERIFY(img.save(path));
        qInfo("saved %s (%dx%d)", qPrintable(path), img.width(), img.height());

        // Mostly dark background, and some light text on it.
        QVERIFY(share(img, [](QRgb c) { return luminance(c) < 80; }) > 0.5);
        QVERIFY(share(img, [](QRgb c) { return luminance(c) > 170; }) > 0.002);
        if (which == "about") {
            // Sky blue is (135, 206, 235): anti-aliased link text stays bluish.
            QVERIFY(share(img, [](QRgb c) {
                        return qBlue(c) > 150 && qGreen(c) > 120 && qRed(c) < qGreen(c) - 30;
                    }) > 0.001);
        }
    }
};

QTEST_MAIN(TestDialogScreens)
#include "test_dialog_screens.moc"
