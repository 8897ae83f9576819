// The main window driving a live device (the emulator) and data files, as a
// user does: connection dialog, Data Load, the playback bar, recording.
#include <QAction>
#include <QDir>
#include <QDockWidget>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "MainWindow.h"
#include "menu_connection.h"
#include "qiv_test_support.h"
#include "tool_log.h"
#include "tool_playbar.h"
#include "tool_user.h"

using scene_t = NAVRIX::LidarZQ::scene_t;

class TestDeviceControl : public QObject {
    Q_OBJECT

    QStringList warnings;

    // A main window whose message boxes and choosers are answered here.
    std::unique_ptr<MainWindow> make_window() {
        auto w = std::make_unique<MainWindow>();
        w->show_warning = [this](QWidget*, const QString& title, const QString& text) {
            warnings << title + "|" + text;
        };
        w->show_information = w->show_warning;
        return w;
    }

    static void fill_connection(MainWindow& w, const QString& ip, int port) {
        menu_connection* dlg = w.user_panel()->connection_dialog;
        dlg->findChild<QLineEdit*>("le_device_ip")->setText(ip);
        dlg->findChild<QLineEdit*>("le_device_port")->setText(QString::number(port));
        dlg->findChild<QLineEdit*>("le_pc_ip")->setText("0.0.0.0");
        dlg->findChild<QLineEdit*>("le_pc_port")->setText("0");
    }
    static void press(QWidget* parent, const char* button) {
        auto* b = parent->findChild<QPushButton*>(button);
        QVERIFY2(b, button);
        QVERIFY2(b->isEnabled(), button);
        b->click();
    }
    static QStringList log_messages(MainWindow& w) {
        QStringList out;
        for (const QString& line : w.log_panel()->history().split('\n')) out << line.mid(11);
        return out;
    }

private slots:
    void initTestCase() {
        qiv_test::install_strict_message_handler();
        QVERIFY2(!qiv_test::emulator_path().isEmpty(), "emulator not built");
    }
    void init() { warnings.clear(); }

    void live_connect_stream_disconnect() {
        qiv_test::emulator_process emu;
        const int port = qiv_test::free_tcp_port();
        QVERIFY2(emu.start(port), qPrintable(emu.log()));
        auto w = make_window();
        QSignalSpy frames(w.get(), &MainWindow::send_main_data);
        QSignalSpy fps(w.get(), &MainWindow::send_main_playmode_FPS);
        QSignalSpy stream(w.get(), &MainWindow::send_main_stream_mode);

        fill_connection(*w, "127.0.0.1", port);
        press(w->user_panel()->connection_dialog, "btn_connect");
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        QVERIFY(w->lidar != nullptr);
        QVERIFY(w->user_panel()->connected);
        QCOMPARE(stream.count(), 1);
        QCOMPARE(stream.at(0).at(0).toBool(), true);
        QVERIFY(!w->findChild<QAction*>("act_load")->isEnabled());
        QVERIFY(!w->user_panel()->findChild<QPushButton*>("btn_load")->isEnabled());
        QVERIFY(log_messages(*w).contains("[Stream mode] Connect ZQ device"));
        QVERIFY(QApplication::overrideCursor() == nullptr);

        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 10, 5000);
        const scene_t s = frames.last().at(0).value<scene_t>();
        QCOMPARE(int(s.rows), 56);
        QCOMPARE(int(s.cols), 192);
        QCOMPARE(s.ambient_image.size(), size_t(56 * 576));
        QVERIFY(!s.depth_image.empty());
        QCOMPARE(s.pointcloud[0].size(), size_t(56 * 192));
        // After the first frame the rate settles on the device's 20 frames/s.
        QVERIFY(fps.count() >= 10);
        QCOMPARE(fps.last().at(0).toDouble(), 20.0);

        press(w->user_panel()->connection_dialog, "btn_disconnect");
        QVERIFY(w->lidar == nullptr);
        QVERIFY(!w->user_panel()->connected);
        QVERIFY(w->findChild<QAction*>("act_load")->isEnabled());
        QVERIFY(log_messages(*w).contains("[Stream mode] Disconnect ZQ Device"));
        // No frame arrives after the device is closed.
        const int count = frames.count();
        QTest::qWait(300);
        QCOMPARE(frames.count(), count);
    }

    void refused_connection_warns_then_closes() {
        const int port = qiv_test::free_tcp_port();  // nothing listens there
        QStringList order;
        auto w = make_window();
        w->show_warning = [&](QWidget*, const QString& title, const QString& text) {
            order << "warning:" + title + "|" + text;
            QVERIFY(w->lidar != nullptr);  // the box shows while the device object exists
        };
        // The library's own acknowledgements may be logged too; the window's lines are the mode lines.
        connect(w.get(), &MainWindow::send_main_log_message, [&](QString m) {
            if (m.contains(" mode] ")) order << "log:" + m;
        });
        fill_connection(*w, "127.0.0.1", port);
        QElapsedTimer t;
        t.start();
        press(w->user_panel()->connection_dialog, "btn_connect");
        QVERIFY(t.elapsed() < 3500);
        QCOMPARE(order, (QStringList{
                            "warning:Warning|Cannot connect to device. Please check the connection informations.",
                            "log:[Stream mode] Disconnect ZQ Device"}));
        QVERIFY(w->lidar == nullptr);
        QVERIFY(!w->user_panel()->connected);
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    void slow_interface_keeps_memory_bounded() {
        qiv_test::emulator_process emu;
        const int port = qiv_test::free_tcp_port();
        QVERIFY2(emu.start(port), qPrintable(emu.log()));
        auto w = make_window();
        // The interface takes 150 ms per frame: slower than the device's 50 ms.
        uint64_t shown_ts = 0;
        int shown = 0;
        connect(w.get(), &MainWindow::send_main_data, [&](const scene_t& s) {
            QThread::msleep(150);
            shown_ts = s.timestamp.empty() ? 0 : s.timestamp[0];
            ++shown;
        });
        fill_connection(*w, "127.0.0.1", port);
        press(w->user_panel()->connection_dialog, "btn_connect");
        QVERIFY(w->lidar);

        size_t most_waiting = 0;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 3000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            most_waiting = std::max(most_waiting, w->live_frames.size());
        }
        QVERIFY(shown >= 5);
        QVERIFY(most_waiting <= w->live_frames.capacity());
        QVERIFY2(w->live_frames.dropped() > 0, "frames should be dropped, not queued");
        // The frame on screen is at most a few frames behind the newest.
        const uint64_t now_ns =
            uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count());
        QVERIFY2(now_ns - shown_ts < 600'000'000ull,
                 qPrintable(QString("shown frame is %1 ms old").arg((now_ns - shown_ts) / 1e6)));
        w->get_main_device_disconnect();
    }
};

QTEST_MAIN(TestDeviceControl)
#include "test_device_control.moc"
