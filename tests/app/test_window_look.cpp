// The whole window in the dark theme with a live frame from the emulator:
// pictures in the strip, the cloud in the 3-D view, the grid on. Saves
// <build>/screens/main_live.png for a person to look at, and checks that the
// views are not empty.
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

#include "MainWindow.h"
#include "app_resources.h"
#include "menu_connection.h"
#include "qiv_test_support.h"
#include "tool_user.h"
#include "viewer_pointcloud.h"

class TestWindowLook : public QObject {
    Q_OBJECT

    // Share of pixels in `img` that are not near-uniform background.
    static double busy_share(const QImage& img) {
        if (img.isNull()) return 0.0;
        const QRgb bg = img.pixel(0, 0);
        int busy = 0, total = 0;
        for (int y = 0; y < img.height(); y += 2) {
            for (int x = 0; x < img.width(); x += 2) {
                const QRgb p = img.pixel(x, y);
                ++total;
                if (std::abs(qRed(p) - qRed(bg)) + std::abs(qGreen(p) - qGreen(bg)) + std::abs(qBlue(p) - qBlue(bg)) > 60)
                    ++busy;
            }
        }
        return total ? double(busy) / total : 0.0;
    }

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void live_window() {
        qiv_test::emulator_process emu;
        const int port = qiv_test::free_tcp_port();
        QVERIFY2(emu.start(port), qPrintable(emu.log()));
        apply_style_sheet(*qApp);
        MainWindow w;
        w.show_warning = [](QWidget*, const QString& t, const QString& m) { QFAIL(qPrintable(t + ": " + m)); };
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        // The grid on, as a user sets it.
        w.user_panel()->grid_setting.grid_enable = true;
        w.get_main_grid(true);

        menu_connection* dlg = w.user_panel()->connection_dialog;
        dlg->findChild<QLineEdit*>("le_device_ip")->setText("127.0.0.1");
        dlg->findChild<QLineEdit*>("le_device_port")->setText(QString::number(port));
        dlg->findChild<QPushButton*>("btn_connect")->click();
        QVERIFY(w.session().lidar);
        QTest::qWait(2500);

        const QImage shot = w.screen()->grabWindow(w.winId()).toImage();
        QDir().mkpath(QIV_BINARY_DIR "/screens");
        QVERIFY(shot.save(QIV_BINARY_DIR "/screens/main_live.png"));

        // Each picture label shows a picture, and the 3-D view is not empty.
        for (QLabel* label : w.findChildren<QLabel*>(QRegularExpression("^im_"))) {
            QVERIFY2(label->pixmap() && !label->pixmap()->isNull(), qPrintable(label->objectName()));
            QVERIFY2(busy_share(label->pixmap()->toImage()) > 0.2, qPrintable(label->objectName()));
        }
        QWidget* vtk = w.pointcloud_view()->findChild<QWidget*>("qvtkWidget");
        QVERIFY(vtk);
        const QRect r(vtk->mapTo(&w, QPoint(0, 0)), vtk->size());
        QVERIFY2(busy_share(shot.copy(r)) > 0.02, "the 3-D view shows nothing");
        w.get_main_device_disconnect();
    }
};

QTEST_MAIN(TestWindowLook)
#include "test_window_look.moc"
