// Discovery as a user meets it: Connection with nothing open broadcasts,
// the finder lists the devices, Select fills the connection dialog, Connect
// streams. Also no answer at all.
//
// By default two emulators are started here on 127.0.0.1 (the suite runs in
// a private namespace with only loopback). On the two-host test network the
// emulators run on the device side instead: QIV_E2E_DEVICES then lists the
// device addresses expected, in order ("192.168.1.10,192.168.1.11"), and
// QIV_E2E_NO_DEVICE=1 asks for the no-answer case alone.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "MainWindow.h"
#include "menu_connection.h"
#include "menu_ip_finder.h"
#include "qiv_test_support.h"
#include "tool_user.h"
#include "viewer_pointcloud.h"

class TestDiscoveryE2E : public QObject {
    Q_OBJECT

    QStringList warnings;
    std::unique_ptr<MainWindow> make_window() {
        auto w = std::make_unique<MainWindow>();
        w->show_warning = [this](QWidget*, const QString& t, const QString& m) { warnings << t + "|" + m; };
        w->show_information = w->show_warning;
        return w;
    }
    static QStringList expected_devices() {
        const QString env = qEnvironmentVariable("QIV_E2E_DEVICES");
        return env.isEmpty() ? QStringList{} : env.split(',');
    }
    static bool external() { return qEnvironmentVariableIsSet("QIV_E2E_DEVICES") || no_device_only(); }
    static bool no_device_only() { return qEnvironmentVariableIntValue("QIV_E2E_NO_DEVICE") == 1; }

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }
    void init() {
        qiv_test::fresh_settings();
        warnings.clear();
    }

    void finds_devices_select_and_connect() {
        if (no_device_only()) QSKIP("no-device run");
        qiv_test::emulator_process emu1, emu2;
        QStringList want = expected_devices();
        QList<int> ports;
        if (!external()) {
            ports = {qiv_test::free_tcp_port(), qiv_test::free_tcp_port()};
            QVERIFY(emu1.start(ports[0], {"--serial", "ZQM70A1250100001", "--data-port", "0"}));
            QVERIFY(emu2.start(ports[1], {"--serial", "ZQW12A1250100002", "--data-port", "0"}));
            want = QStringList{"127.0.0.1", "127.0.0.1"};
        }
        auto w = make_window();
        tool_user* panel = w->user_panel();
        menu_ip_finder* finder = panel->ip_finder_dialog;
        menu_connection* conn = panel->connection_dialog;
        w->show();

        // While the answers go out, the search is what the session has open,
        // on a device object of its own.
        QList<MainWindow::device_mode> modes_seen;
        bool session_device_seen = false;
        connect(w.get(), &MainWindow::send_main_ip_finder_information, this, [&] {
            modes_seen << w->session().mode;
            session_device_seen |= bool(w->session().lidar);
        });
        QSignalSpy log(w.get(), &MainWindow::send_main_log_message);

        QElapsedTimer t;
        t.start();
        panel->findChild<QPushButton*>("btn_connect")->click();
        const qint64 took = t.elapsed();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        QVERIFY2(took >= 900 && took < 3000, qPrintable(QString::number(took)));
        QVERIFY(w->session().lidar == nullptr);  // discovery leaves no connection open
        QCOMPARE(modes_seen, QList<MainWindow::device_mode>{MainWindow::device_mode::discovery});
        QVERIFY(!session_device_seen);
        QVERIFY(w->session().mode == MainWindow::device_mode::none);
        // No stream was open, so none is reported closed.
        for (const QList<QVariant>& line : log)
            QVERIFY2(!line.at(0).toString().startsWith("[Stream mode]"), qPrintable(line.at(0).toString()));
        QVERIFY(!panel->findChild<QPushButton*>("btn_connect")->isEnabled());
        QVERIFY(QApplication::overrideCursor() == nullptr);

        QVERIFY(finder->isVisible());
        auto* list = finder->findChild<QListWidget*>("listWidget_zqx");
        QCOMPARE(list->count(), want.size());
        for (int i = 0; i < list->count(); ++i)
            QVERIFY(list->item(i)->text().startsWith("RI-R / Serial Number : "));
        if (!external()) {
            // Both answer, in whichever order they arrive; the first listed
            // decides the polar grid: 80 degrees for the M7, else 120.
            const QStringList rows{list->item(0)->text(), list->item(1)->text()};
            QVERIFY(rows.contains("RI-R / Serial Number : ZQM70A1250100001"));
            QVERIFY(rows.contains("RI-R / Serial Number : ZQW12A1250100002"));
            const bool m7_first = rows[0].endsWith("ZQM70A1250100001");
            QCOMPARE(w->pointcloud_view()->horizontal_fov, m7_first ? 80.0f : 120.0f);
        }
        // The highlighted first row's info names one of the devices; on the
        // test network the answers may arrive in either order.
        const QString info = finder->findChild<QLabel*>("lbl_zqx_ip_info")->text();
        QString first_ip;
        for (const QString& ip : want)
            if (info.contains("Device IP : " + ip + "\n")) first_ip = ip;
        QVERIFY2(!first_ip.isEmpty(), qPrintable(info));

        // Select: the connection dialog takes the first device's address and port.
        finder->findChild<QPushButton*>("btn_ok")->click();
        QTRY_VERIFY(conn->isVisible());
        QCOMPARE(conn->findChild<QLineEdit*>("le_device_ip")->text(), first_ip);
        const QString port_text = conn->findChild<QLineEdit*>("le_device_port")->text();
        if (!external()) QVERIFY(port_text == QString::number(ports[0]) || port_text == QString::number(ports[1]));
        else QCOMPARE(port_text, QString("2000"));

        QSignalSpy frames(w.get(), &MainWindow::send_main_data);
        conn->findChild<QPushButton*>("btn_connect")->click();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 5, 5000);
        conn->findChild<QPushButton*>("btn_disconnect")->click();
        QVERIFY(w->session().lidar == nullptr);
    }

    void no_answer_brings_up_manual_entry() {
        if (external() && !no_device_only()) QSKIP("devices are present in this run");
        auto w = make_window();
        w->show();
        w->user_panel()->findChild<QPushButton*>("btn_connect")->click();
        QCOMPARE(warnings, QStringList{"IP Finder|Cannot find Lidar"});
        QVERIFY(w->user_panel()->connection_dialog->isVisible());
        QVERIFY(!w->user_panel()->ip_finder_dialog->isVisible());
        QVERIFY(w->session().lidar == nullptr);
        QVERIFY(QApplication::overrideCursor() == nullptr);
        // Closing the connection dialog makes Connection usable again.
        w->user_panel()->connection_dialog->close();
        QVERIFY(w->user_panel()->findChild<QPushButton*>("btn_connect")->isEnabled());
    }

    void discovery_closes_a_running_stream() {
        if (external()) QSKIP("loopback only");
        qiv_test::emulator_process emu;
        const int port = qiv_test::free_tcp_port();
        QVERIFY(emu.start(port));
        auto w = make_window();
        menu_connection* conn = w->user_panel()->connection_dialog;
        conn->findChild<QLineEdit*>("le_device_ip")->setText("127.0.0.1");
        conn->findChild<QLineEdit*>("le_device_port")->setText(QString::number(port));
        conn->findChild<QPushButton*>("btn_connect")->click();
        QVERIFY(w->session().lidar);
        QSignalSpy log(w.get(), &MainWindow::send_main_log_message);
        w->get_main_ip_finder_clicked();
        QVERIFY(w->session().lidar == nullptr);
        // The stream is closed once; the search itself closes no stream.
        int closes = 0;
        for (const QList<QVariant>& line : log) closes += line.at(0).toString() == "[Stream mode] Disconnect ZQ Device";
        QCOMPARE(closes, 1);
        QVERIFY(w->user_panel()->ip_finder_dialog->isVisible());
        QCOMPARE(w->pointcloud_view()->horizontal_fov, 120.0f);  // the emulator's default model
    }
};

QTEST_MAIN(TestDiscoveryE2E)
#include "test_discovery_e2e.moc"
