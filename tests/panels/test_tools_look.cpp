// The button column and the playback bar as a user sees them in the dark
// theme: a picture saved under <build>/screens/, and checks that every tool
// button really draws its icon (light on the theme's button colour, red for
// record) and that the icon swaps with the repeat and record states.
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include "app_resources.h"
#include "qiv_test_support.h"
#include "tool_playbar.h"
#include "tool_user.h"

namespace {

QString screens_dir() {
    const QString dir = QStringLiteral(QIV_BINARY_DIR "/screens");
    QDir().mkpath(dir);
    return dir;
}

QImage picture(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// A button as it shows inside its window: a widget's own graphics effect
// (the disabled dimming) is applied by whoever paints it, not by its grab().
QImage on_screen(QWidget* w) {
    QWidget* top = w->window();
    return picture(top).copy(QRect(w->mapTo(top, QPoint(0, 0)), w->size()));
}

// Pixels of the icon colours: light grey, and the record red.
int light_pixels(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = img.pixel(x, y);
            n += (qRed(c) > 190 && qGreen(c) > 190 && qBlue(c) > 190) ? 1 : 0;
        }
    return n;
}
int red_pixels(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = img.pixel(x, y);
            n += (qRed(c) > 200 && qGreen(c) < 130 && qBlue(c) < 120) ? 1 : 0;
        }
    return n;
}

}  // namespace

class TestToolsLook : public QObject {
    Q_OBJECT

    QWidget window;
    tool_user* user = nullptr;
    tool_playbar* bar = nullptr;

    QPushButton* button(QWidget* w, const char* name) {
        auto* b = w->findChild<QPushButton*>(QLatin1String(name));
        if (!b) qFatal("missing button %s", name);
        return b;
    }

private slots:
    void initTestCase() {
        qiv_test::install_strict_message_handler();
        QVERIFY(apply_style_sheet(*qApp));
        // The column on the left, the bar along the bottom, as docked.
        user = new tool_user;
        bar = new tool_playbar;
        auto* grid = new QVBoxLayout(&window);
        auto* top = new QHBoxLayout;
        top->addWidget(user);
        top->addStretch();
        grid->addLayout(top);
        grid->addWidget(bar);
        window.resize(1100, 520);
        bar->set_total_frames(500);
        bar->set_current_frame(123);
        bar->get_tool_FPS(20);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    void save_picture() {
        QCoreApplication::processEvents();
        const QImage img = picture(&window);
        const QString path = screens_dir() + "/tools_dark.png";
        QVERIFY(img.save(path));
        qInfo("saved %s (%dx%d)", qPrintable(path), img.width(), img.height());
    }

    void every_button_draws_its_icon_data() {
        QTest::addColumn<QString>("panel");
        QTest::addColumn<QString>("name");
        for (const char* n : {"btn_connect", "btn_load", "btn_device_user", "btn_pointcloud", "btn_image", "btn_grid",
                              "btn_xy_axis", "btn_yz_axis", "btn_zx_axis"})
            QTest::newRow(n) << "user" << n;
        for (const char* n : {"btn_play", "btn_pause", "btn_stop", "btn_repeat", "btn_capture"})
            QTest::newRow(n) << "bar" << n;
    }
    void every_button_draws_its_icon() {
        QFETCH(QString, panel);
        QFETCH(QString, name);
        QPushButton* b = button(panel == "user" ? static_cast<QWidget*>(user) : bar, qPrintable(name));
        const QImage img = picture(b);
        // A button of the theme without a picture has no light pixels at all.
        QVERIFY2(light_pixels(img) > 20, qPrintable(QStringLiteral("%1: %2 light pixels").arg(name).arg(light_pixels(img))));
        // The picture is drawn whole: none of it is cut at the edges.
        QVERIFY(b->width() >= 30 && b->height() >= 30);
    }

    void record_is_red_in_both_states() {
        QPushButton* rec = button(bar, "btn_record");
        QVERIFY(red_pixels(picture(rec)) > 20);
        const QImage idle = picture(rec);
        bar->get_tool_record_status(true);
        QCoreApplication::processEvents();
        const QImage recording = picture(rec);
        QVERIFY(red_pixels(recording) > 20);
        QVERIFY(idle != recording);
        // The elapsed-time read-out appears beside it; keep it in the picture.
        QVERIFY(picture(&window).save(screens_dir() + "/tools_dark_recording.png"));
        bar->get_tool_record_status(false);
        QCOMPARE(picture(rec), idle);
    }

    // In live mode the play controls and Data Load are disabled: they must
    // look it in the dark theme (their pictures come from their own style
    // sheets, which the theme's disabled colours do not reach).
    void disabled_buttons_look_disabled() {
        struct row { QWidget* panel; const char* name; };
        const row rows[] = {{bar, "btn_play"}, {bar, "btn_pause"}, {bar, "btn_stop"}, {bar, "btn_repeat"},
                            {user, "btn_load"}, {user, "btn_connect"}};
        QMap<QString, int> enabled_light;
        for (const row& r : rows) enabled_light[r.name] = light_pixels(on_screen(button(r.panel, r.name)));

        bar->get_tool_stream_mode(true);
        user->get_tool_connection_status(true);
        button(user, "btn_connect")->setEnabled(false);  // as during a discovery
        QCoreApplication::processEvents();
        QVERIFY(picture(&window).save(screens_dir() + "/tools_dark_live.png"));
        for (const row& r : rows) {
            QPushButton* b = button(r.panel, r.name);
            QVERIFY(!b->isEnabled());
            const int light = light_pixels(on_screen(b));
            QVERIFY2(light * 3 < enabled_light[r.name],
                     qPrintable(QStringLiteral("%1: %2 light pixels disabled, %3 enabled")
                                    .arg(r.name).arg(light).arg(enabled_light[r.name])));
        }
        // Buttons that stay enabled keep their full picture.
        QVERIFY(light_pixels(on_screen(button(bar, "btn_capture"))) > 20);
        QVERIFY(light_pixels(on_screen(button(user, "btn_grid"))) > 20);

        bar->get_tool_stream_mode(false);
        user->get_tool_connection_status(false);
        button(user, "btn_connect")->setEnabled(true);
        QCoreApplication::processEvents();
        for (const row& r : rows)
            QCOMPARE(light_pixels(on_screen(button(r.panel, r.name))), enabled_light[r.name]);
    }

    void repeat_icon_swaps() {
        QPushButton* rep = button(bar, "btn_repeat");
        const QImage off = picture(rep);
        QTest::mouseClick(rep, Qt::LeftButton);
        const QImage on = picture(rep);
        QVERIFY(light_pixels(on) > 20);
        QVERIFY(on != off);
        QTest::mouseClick(rep, Qt::LeftButton);
        QCOMPARE(picture(rep), off);
    }
};

QTEST_MAIN(TestToolsLook)
#include "test_tools_look.moc"
