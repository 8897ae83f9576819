// The connection dialog: defaults, port parsing, the order of its signals,
// Escape and close behaviour, button states and the finder selection.
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringList>
#include <QtTest>

#include "menu_connection.h"
#include "qiv_test_support.h"

// Drives a menu_connection dialog through its slots, its line edits and buttons found by object
// name, and simulated clicks and keys, then checks its members, widget states and emitted signals.
// The record helper writes both outgoing signals into one string list, so a test can check the
// order in which status and close arrive. Each test builds its own dialog on the stack, so no
// state carries from one test to the next. The lookup helpers stop the run with qFatal when a
// named child widget is missing.
class TestMenuConnection : public QObject {
    Q_OBJECT

    // Records both signals in one list, so their order shows.
    static QStringList* record(menu_connection& d) {
        // The list is on the heap and is freed from the destroyed handler, so the pointer a test
        // holds stays valid for the dialog's whole life after the helper returns.
        auto* log = new QStringList;
        // Each entry reads kind:value, and arg formats the bool as 1 or 0, so a Connect click logs
        // status:1 and then close:1.
        QObject::connect(&d, &menu_connection::send_menu_connect_status, &d,
                         [log](bool v) { *log << QStringLiteral("status:%1").arg(v); });
        QObject::connect(&d, &menu_connection::send_menu_connect_close, &d,
                         [log](bool v) { *log << QStringLiteral("close:%1").arg(v); });
        QObject::connect(&d, &QObject::destroyed, [log] { delete log; });
        return log;
    }
    static QLineEdit* edit(menu_connection& d, const char* name) {
        // The lookup searches everything under the dialog, so a renamed widget in the form stops
        // the run here instead of causing a null dereference later.
        auto* w = d.findChild<QLineEdit*>(QLatin1String(name));
        if (!w) qFatal("missing line edit %s", name);
        return w;
    }
    static QPushButton* button(menu_connection& d, const char* name) {
        auto* w = d.findChild<QPushButton*>(QLatin1String(name));
        if (!w) qFatal("missing button %s", name);
        return w;
    }

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void starts_with_defaults_and_not_connected() {
        menu_connection d;
        // The members and the four line edits must agree at the start, with the ports shown as
        // their decimal text.
        QCOMPARE(d.zq_ip, QStringLiteral("192.168.1.10"));
        QCOMPARE(d.pc_ip, QStringLiteral("0.0.0.0"));
        QCOMPARE(d.zq_port, 2000);
        QCOMPARE(d.pc_port, 0);
        QCOMPARE(edit(d, "le_device_ip")->text(), QStringLiteral("192.168.1.10"));
        QCOMPARE(edit(d, "le_device_port")->text(), QStringLiteral("2000"));
        QCOMPARE(edit(d, "le_pc_ip")->text(), QStringLiteral("0.0.0.0"));
        QCOMPARE(edit(d, "le_pc_port")->text(), QStringLiteral("0"));
        QCOMPARE(edit(d, "le_pc_ip")->placeholderText(), QStringLiteral("IP address"));
        QCOMPARE(edit(d, "le_device_port")->placeholderText(), QStringLiteral("port number"));
        // With no input mask the port edit takes any text, which is why the parsing rows below can
        // feed it letters and signs.
        QVERIFY(edit(d, "le_device_port")->inputMask().isEmpty());
        // While not connected, only Connect is usable; get_menu_btn_connect_control(true) swaps
        // the pair.
        QVERIFY(button(d, "btn_connect")->isEnabled());
        QVERIFY(!button(d, "btn_disconnect")->isEnabled());
        QCOMPARE(d.windowTitle(), QStringLiteral("ZQ Connection"));
        QCOMPARE(d.windowModality(), Qt::ApplicationModal);
        QCOMPARE(d.size(), QSize(533, 333));
        QVERIFY(!d.isVisible());
    }

    // Each row sets one text in both port edits. The expected values follow base-10 int parsing,
    // where surrounding blanks are ignored and a failure gives 0: 2147483647 fits, 2147483648
    // overflows to 0, and 0x10 and 20.5 are rejected. -5 and 70000 come through unchanged, so no
    // port range is checked.
    void connect_parses_port_texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("port");
        QTest::newRow("plain") << "2368" << 2368;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("letters") << "abc" << 0;
        QTest::newRow("digits then letters") << "12ab" << 0;
        QTest::newRow("above the port range is kept") << "70000" << 70000;
        QTest::newRow("largest int") << "2147483647" << 2147483647;
        QTest::newRow("beyond int") << "2147483648" << 0;
        QTest::newRow("negative") << "-5" << -5;
        QTest::newRow("hexadecimal is not base 10") << "0x10" << 0;
        QTest::newRow("fraction") << "20.5" << 0;
        QTest::newRow("blanks around") << " 42 " << 42;
    }
    void connect_parses_port_texts() {
        QFETCH(QString, text);
        QFETCH(int, port);
        menu_connection d;
        // The ports are taken from their edits only when Connect is pressed, so the text is set
        // first and the members are read after the click.
        edit(d, "le_device_port")->setText(text);
        edit(d, "le_pc_port")->setText(text);
        QSignalSpy status(&d, &menu_connection::send_menu_connect_status);
        QTest::mouseClick(button(d, "btn_connect"), Qt::LeftButton);
        QCOMPARE(d.zq_port, port);
        QCOMPARE(d.pc_port, port);
        // There is exactly one status emission, and it is true even when both ports parse to 0, so
        // a parse failure does not block the connect request.
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.at(0).at(0).toBool(), true);
    }

    void connect_takes_texts_as_typed_then_reports_and_closes() {
        menu_connection d;
        QStringList* log = record(d);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // The leading blank and the non-address text show that address fields are stored exactly
        // as typed, with no trimming or checking.
        edit(d, "le_device_ip")->setText(QStringLiteral(" 10.0.0.7"));
        edit(d, "le_pc_ip")->setText(QStringLiteral("not an address"));
        edit(d, "le_device_port")->setText(QStringLiteral("7000"));
        edit(d, "le_pc_port")->setText(QStringLiteral("7001"));
        // The members are already updated when the status arrives.
        QString ip_seen;
        // This lambda is connected after record, so it runs after the log entry. It copies zq_ip
        // at the moment status is emitted, which shows the members are assigned before the signal.
        connect(&d, &menu_connection::send_menu_connect_status, &d, [&] { ip_seen = d.zq_ip; });
        QTest::mouseClick(button(d, "btn_connect"), Qt::LeftButton);
        // Status comes before close.
        QCOMPARE(*log, (QStringList{"status:1", "close:1"}));
        QCOMPARE(ip_seen, QStringLiteral(" 10.0.0.7"));
        QCOMPARE(d.pc_ip, QStringLiteral("not an address"));
        QCOMPARE(d.zq_port, 7000);
        QCOMPARE(d.pc_port, 7001);
        QVERIFY(!d.isVisible());
    }

    void disconnect_reports_false_and_keeps_members() {
        menu_connection d;
        QStringList* log = record(d);
        // This puts the dialog in the connected state; otherwise Disconnect is disabled and the
        // click would do nothing.
        d.get_menu_btn_connect_control(true);
        edit(d, "le_device_ip")->setText(QStringLiteral("10.1.1.1"));
        edit(d, "le_device_port")->setText(QStringLiteral("9"));
        QTest::mouseClick(button(d, "btn_disconnect"), Qt::LeftButton);
        // Disconnect reports false, but its close signal still carries true.
        QCOMPARE(*log, (QStringList{"status:0", "close:1"}));
        // The typed device values are dropped, because only Connect copies edit text into the
        // members.
        QCOMPARE(d.zq_ip, QStringLiteral("192.168.1.10"));
        QCOMPARE(d.zq_port, 2000);
    }

    void escape_closes_without_taking_edits() {
        menu_connection d;
        QStringList* log = record(d);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        edit(d, "le_device_port")->setText(QStringLiteral("3000"));
        QTest::keyClick(&d, Qt::Key_A);  // other keys do nothing
        QVERIFY(d.isVisible());
        QVERIFY(log->isEmpty());
        QTest::keyClick(&d, Qt::Key_Escape);
        QVERIFY(!d.isVisible());
        // Escape emits close alone, with no status, so a listener can tell a dismissal from a
        // connect or a disconnect.
        QCOMPARE(*log, QStringList{"close:1"});
        QCOMPARE(d.zq_port, 2000);

        // Shown again: the edit is still there and the next Connect takes it.
        d.show();
        // Hiding the dialog does not reset the edits, so the 3000 typed before Escape is still
        // there and the next Connect takes it.
        QCOMPARE(edit(d, "le_device_port")->text(), QStringLiteral("3000"));
        QTest::mouseClick(button(d, "btn_connect"), Qt::LeftButton);
        QCOMPARE(d.zq_port, 3000);
    }

    void window_close_always_reports() {
        menu_connection d;
        QStringList* log = record(d);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // close() returns true because the close was accepted, and the dialog still emits close:1
        // without any status.
        QVERIFY(d.close());
        QCOMPARE(*log, QStringList{"close:1"});
    }

    void connect_control_swaps_buttons() {
        menu_connection d;
        // true means connected: Connect is disabled and Disconnect becomes the only action. false
        // restores the starting pair.
        d.get_menu_btn_connect_control(true);
        QVERIFY(!button(d, "btn_connect")->isEnabled());
        QVERIFY(button(d, "btn_disconnect")->isEnabled());
        d.get_menu_btn_connect_control(false);
        QVERIFY(button(d, "btn_connect")->isEnabled());
        QVERIFY(!button(d, "btn_disconnect")->isEnabled());
    }

    void finder_selection_replaces_device_side_only() {
        menu_connection d;
        edit(d, "le_pc_ip")->setText(QStringLiteral("127.0.0.1"));  // typed, not yet taken
        QString zq = QStringLiteral("192.168.1.77"), pc = QStringLiteral("192.168.1.15");
        int zq_port = 2100, pc_port = 7502;
        // The PC values passed in are ignored; only the device address and port reach the members
        // and edits.
        d.get_menu_connection_ip_finder_select(zq, pc, zq_port, pc_port);
        QCOMPARE(d.zq_ip, zq);
        QCOMPARE(d.zq_port, 2100);
        QCOMPARE(edit(d, "le_device_ip")->text(), zq);
        QCOMPARE(edit(d, "le_device_port")->text(), QStringLiteral("2100"));
        QCOMPARE(d.pc_ip, QStringLiteral("0.0.0.0"));
        QCOMPARE(d.pc_port, 0);
        QCOMPARE(edit(d, "le_pc_ip")->text(), QStringLiteral("127.0.0.1"));
        // The PC port from the finder, 7502, does not reach the edit, which keeps showing 0.
        QCOMPARE(edit(d, "le_pc_port")->text(), QStringLiteral("0"));
    }

    // Enter in a field presses Connect (the typed values taken over); not
    // while connected, when Connect is disabled. On a focused button, Enter
    // presses that button.
    void enter_presses_connect() {
        menu_connection d;
        QStringList* log = record(d);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        edit(d, "le_device_ip")->setText("10.1.2.3");
        // Return goes to a line edit, not to a button, so the dialog itself must turn it into a
        // Connect press.
        edit(d, "le_device_port")->setFocus();
        QTest::keyClick(edit(d, "le_device_port"), Qt::Key_Return);
        QCOMPARE(*log, QStringList({"status:1", "close:1"}));
        QCOMPARE(d.zq_ip, QStringLiteral("10.1.2.3"));
        QVERIFY(!d.isVisible());

        // The same dialog and log are reused. Clearing the log drops the first Connect's entries,
        // so the connected-state checks start from an empty list.
        log->clear();
        d.get_menu_btn_connect_control(true);  // connected
        d.show();
        // This uses keypad Enter and a different field. With Connect disabled, it must produce no
        // signal at all.
        QTest::keyClick(edit(d, "le_pc_ip"), Qt::Key_Enter);
        QVERIFY(log->isEmpty());
        button(d, "btn_disconnect")->setFocus();
        // Return on the focused Disconnect button presses it and gives the same status:0, close:1
        // pair as a click.
        QTest::keyClick(button(d, "btn_disconnect"), Qt::Key_Return);
        QCOMPARE(*log, QStringList({"status:0", "close:1"}));
    }
};

// Generates main(), which creates the application object that widget tests need and runs every
// private slot as a test.
QTEST_MAIN(TestMenuConnection)
#include "test_menu_connection.moc"
