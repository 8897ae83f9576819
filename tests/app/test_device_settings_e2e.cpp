// The device settings window against the emulator, as a user drives it:
// output switches and sync modes change the stream, a network change moves
// the device, firmware uploads report their outcome.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QTemporaryDir>
#include <QtTest>

#include "MainWindow.h"
#include "menu_connection.h"
#include "menu_device_user.h"
#include "qiv_test_support.h"
#include "tool_user.h"

using scene_t = NAVRIX::LidarZQ::scene_t;

class TestDeviceSettingsE2E : public QObject {
    Q_OBJECT

    QStringList boxes;  // "title|text" of every message box, in order
    qiv_test::emulator_process emu;
    int port = 0;
    QTemporaryDir state_dir;

    std::unique_ptr<MainWindow> make_window() {
        auto w = std::make_unique<MainWindow>();
        w->show_warning = [this](QWidget*, const QString& t, const QString& m) { boxes << t + "|" + m; };
        w->show_information = w->show_warning;
        w->user_panel()->device_user_dialog->show_warning = w->show_warning;
        return w;
    }
    static void connect_to(MainWindow& w, const QString& ip, int port) {
        menu_connection* conn = w.user_panel()->connection_dialog;
        conn->findChild<QLineEdit*>("le_device_ip")->setText(ip);
        conn->findChild<QLineEdit*>("le_device_port")->setText(QString::number(port));
        conn->findChild<QLineEdit*>("le_pc_ip")->setText("0.0.0.0");
        conn->findChild<QLineEdit*>("le_pc_port")->setText("0");
        conn->findChild<QPushButton*>("btn_connect")->click();
    }
    template <class T>
    static T* child(QWidget* w, const char* name) {
        T* c = w->findChild<T*>(name);
        if (!c) qFatal("no widget %s", name);
        return c;
    }
    // Frames delivered during `ms` milliseconds.
    static QList<scene_t> frames_for(MainWindow& w, int ms) {
        QList<scene_t> out;
        auto c = QObject::connect(&w, &MainWindow::send_main_data, [&](const scene_t& s) { out << s; });
        QTest::qWait(ms);
        QObject::disconnect(c);
        return out;
    }

private slots:
    void initTestCase() {
        qiv_test::install_strict_message_handler();
        port = qiv_test::free_tcp_port();
        QVERIFY(emu.start(port, {"--state", state_dir.path()}));
    }
    void init() {
        qiv_test::fresh_settings();
        boxes.clear();
    }

    void output_switches_change_the_stream() {
        auto w = make_window();
        connect_to(*w, "127.0.0.1", port);
        QVERIFY(w->session().lidar);
        menu_device_user* dlg = w->user_panel()->device_user_dialog;
        w->user_panel()->on_btn_device_user_clicked();
        QVERIFY(dlg->isVisible());

        // Ambient off, second echo on, 10 frames/s.
        child<QCheckBox>(dlg, "cb_amb_en")->setChecked(false);
        child<QCheckBox>(dlg, "cb_multi_en")->setChecked(true);
        child<QCheckBox>(dlg, "cb_fps")->setChecked(true);
        QSignalSpy fps(w.get(), &MainWindow::send_main_playmode_FPS);
        child<QPushButton>(dlg, "btn_apply")->click();
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join("; ")));
        QVERIFY(w->session().lidar);
        frames_for(*w, 300);  // let frames of the old settings drain
        QList<scene_t> got = frames_for(*w, 1500);
        QVERIFY(got.size() >= 8 && got.size() <= 20);
        for (const scene_t& s : got) {
            QVERIFY(s.ambient_image.empty());
            QCOMPARE(s.depth_image.size(), size_t(2));
        }
        QCOMPARE(fps.last().at(0).toDouble(), 10.0);

        // Back to the defaults: ambient on, one echo, 20 frames/s.
        child<QCheckBox>(dlg, "cb_amb_en")->setChecked(true);
        child<QCheckBox>(dlg, "cb_multi_en")->setChecked(false);
        child<QCheckBox>(dlg, "cb_fps")->setChecked(false);
        child<QPushButton>(dlg, "btn_apply")->click();
        frames_for(*w, 300);
        got = frames_for(*w, 1000);
        QVERIFY(got.size() >= 15);
        QVERIFY(!got.last().ambient_image.empty());
        QCOMPARE(got.last().depth_image.size(), size_t(1));

        // Capture mode: one frame per Apply once the device is in Capture.
        child<QComboBox>(dlg, "tg_sync_mode")->setCurrentIndex(2);
        child<QPushButton>(dlg, "btn_apply")->click();
        frames_for(*w, 300);
        QCOMPARE(w->session().last_sync_mode, 2);
        QCOMPARE(frames_for(*w, 600).size(), 0);
        child<QPushButton>(dlg, "btn_apply")->click();
        QCOMPARE(frames_for(*w, 600).size(), 1);

        child<QComboBox>(dlg, "tg_sync_mode")->setCurrentIndex(0);
        child<QPushButton>(dlg, "btn_apply")->click();
        QVERIFY(frames_for(*w, 600).size() >= 5);
        w->get_main_device_disconnect();
    }

    // A good image, a corrupt one, and a device that vanishes while it
    // writes: each upload ends with one typed outcome, one box, the
    // connection closed and the dialog's firmware buttons usable again.
    void firmware_uploads_report_their_outcome_data() {
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QList<int>>("kinds");  // outcomes the window may act on
        using K = firmware_result::outcome;
        const QString fail = "Warning Message|FW Upload fail. Check the Log Message";
        QTest::newRow("corrupt image") << "bad" << fail << QList<int>{int(K::failed)};
        QTest::newRow("good image") << "good" << "Information|FW Upload Success." << QList<int>{int(K::succeeded)};
        // Who tells first, the library's own failure text or the lost link,
        // is a race: either ends the upload as failed.
        QTest::newRow("device lost while writing")
            << "lost" << fail << QList<int>{int(K::failed), int(K::device_lost)};
    }
    void firmware_uploads_report_their_outcome() {
        QFETCH(QString, image);
        QFETCH(QString, box);
        QFETCH(QList<int>, kinds);
        QTemporaryDir dir;
        QStringList args{"--rev", "2", "--size", "65536"};
        if (image == "bad") args << "--corrupt" << "payload";
        const QString file = qiv_test::make_firmware(dir.path(), args);
        if (file.isEmpty()) QSKIP("zq-mkfw not built");

        // The vanishing device is an emulator of its own.
        QTemporaryDir own_state;
        qiv_test::emulator_process own;
        int at = port;
        if (image == "lost") {
            at = qiv_test::free_tcp_port();
            QVERIFY2(own.start(at, {"--data-port", "0", "--state", own_state.path()}), qPrintable(own.log()));
        }
        QTRY_VERIFY_WITH_TIMEOUT(qiv_test::port_accepts(at), 8000);  // back after a restart
        auto w = make_window();
        connect_to(*w, "127.0.0.1", at);
        QVERIFY2(w->session().lidar, qPrintable(boxes.join("; ")));
        menu_device_user* dlg = w->user_panel()->device_user_dialog;
        dlg->ask_open_path = [&](QWidget*, const QString&, const QString&, const QString&) { return file; };
        QList<int> progress;
        connect(w.get(), &MainWindow::send_main_firmware_progress, [&](int v) { progress << v; });
        // The outcomes the library reported, as the window receives them.
        QList<firmware_result> results;
        connect(w.get(), &MainWindow::send_main_firmware_result, w.get(), [&](firmware_result r) { results << r; });
        QSignalSpy finished(w.get(), &MainWindow::send_main_firmware_finished);
        child<QAbstractButton>(dlg, "btn_fw_file")->click();
        QCOMPARE(child<QLineEdit>(dlg, "le_fw_file")->text(), file);
        child<QPushButton>(dlg, "btn_fw_upload")->click();
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join("; ")));
        QVERIFY(w->session().fw_state == MainWindow::firmware_state::uploading);
        if (image == "lost") {
            // Writing has begun (progress past the start): the device goes.
            QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last() > 0, 15000);
            own.kill();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.isEmpty(), 15000);
        QCOMPARE(boxes, QStringList{box});
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.first(), -1);
        if (image == "good") QCOMPARE(progress.last(), 100);
        QVERIFY(w->session().lidar == nullptr);  // the connection is closed either way
        QVERIFY(w->session().fw_state == MainWindow::firmware_state::idle);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(0).toBool(), image == "good");
        QVERIFY(child<QPushButton>(dlg, "btn_fw_upload")->isEnabled());
        QVERIFY(child<QAbstractButton>(dlg, "btn_fw_file")->isEnabled());
        // The library's outcome came as a value; a lost device may have
        // been noticed first, without one.
        if (image != "lost") {
            QCOMPARE(results.size(), 1);
            QVERIFY(kinds.contains(int(results.first().kind)));
            QVERIFY(results.first().text.startsWith(image == "good" ? "[FirmWare] Upload Done." : "[FirmWare] FW_Upload_Fail"));
        }
        for (const firmware_result& r : results) QVERIFY(kinds.contains(int(r.kind)));
        // The acknowledgements are in the window's own log box too.
        const QString shown = child<QTextEdit>(dlg, "te_log")->toPlainText();
        QVERIFY2(shown.contains("[FirmWare] Memory Write Percentage = -1%"), qPrintable(shown));
        if (image == "good") QVERIFY(shown.contains("[FirmWare] Upload Done."));
        if (image == "bad") QVERIFY(shown.contains("[FirmWare] FW_Upload_Fail"));
    }

    void network_change_moves_the_device() {
        QTRY_VERIFY_WITH_TIMEOUT(qiv_test::port_accepts(port), 8000);
        auto w = make_window();
        connect_to(*w, "127.0.0.1", port);
        QVERIFY(w->session().lidar);
        menu_device_user* dlg = w->user_panel()->device_user_dialog;
        // The window shows the addresses of the open connection.
        QCOMPARE(child<QLineEdit>(dlg, "le_zq_ip")->text(), QString("127.0.0.1"));
        QCOMPARE(child<QLineEdit>(dlg, "le_zq_port")->text(), QString::number(port));

        const int new_port = qiv_test::free_tcp_port();
        child<QLineEdit>(dlg, "le_zq_ip")->setText("127.0.0.2");
        child<QLineEdit>(dlg, "le_zq_port")->setText(QString::number(new_port));
        child<QLineEdit>(dlg, "le_pc_ip")->setText("127.0.0.1");
        child<QLineEdit>(dlg, "le_pc_port")->setText("7000");
        child<QLineEdit>(dlg, "le_gateway")->setText("127.0.0.1");
        child<QLineEdit>(dlg, "le_netmask")->setText("255.0.0.0");
        child<QPushButton>(dlg, "btn_change_network")->click();
        QCOMPARE(boxes, QStringList{"Information|Save Done. Reconnect RI-R."});
        QVERIFY(w->session().lidar == nullptr);

        // The user reconnects at the new address.
        QTRY_VERIFY_WITH_TIMEOUT(port_open("127.0.0.2", new_port), 8000);
        connect_to(*w, "127.0.0.2", new_port);
        QVERIFY2(w->session().lidar, qPrintable(boxes.join("; ")));
        QVERIFY(frames_for(*w, 1000).size() >= 5);
        w->get_main_device_disconnect();
    }

private:
    static bool port_open(const char* ip, int port) {
        QProcess nc;  // no Qt Network here: a plain TCP probe through bash
        nc.start("bash", {"-c", QString("exec 3<>/dev/tcp/%1/%2").arg(ip).arg(port)});
        nc.waitForFinished(2000);
        return nc.exitCode() == 0;
    }
};

QTEST_MAIN(TestDeviceSettingsE2E)
#include "test_device_settings_e2e.moc"
