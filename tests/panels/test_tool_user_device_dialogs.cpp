// The user tool panel with the device settings and device finder windows:
// the relays in both directions, their order, the snapshot copy on Apply,
// the finder's way to the connection dialog, and close-all.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "menu_connection.h"
#include "menu_device_user.h"
#include "menu_ip_finder.h"
#include "qiv_test_support.h"
#include "tool_user.h"

namespace {
// Finds a descendant by object name; qFatal stops the whole run when it is missing, so a renamed
// widget fails at once instead of being dereferenced as null.
template <class T>
T* child(QWidget* w, const char* name) {
    auto* c = w->findChild<T*>(QLatin1String(name));
    if (!c) qFatal("missing widget %s", name);
    return c;
}
// Clicks through QTest, so the button's clicked signal fires as it would for a user, instead of
// the test calling the slot directly.
void click(QWidget* parent, const char* name) {
    QTest::mouseClick(child<QAbstractButton>(parent, name), Qt::LeftButton);
}

NAVRIX::LidarZQ::ip_info_t device(const char* sn, uint8_t last, uint16_t port) {
    NAVRIX::LidarZQ::ip_info_t d;
    d.mac = {0, 26, 43, 60, 77, last};
    d.gateway = {192, 168, 1, 1};
    d.netmask = {255, 255, 255, 0};
    d.device_ip = {192, 168, 1, last};
    d.local_ip = {192, 168, 1, 15};
    d.device_port = port;
    d.local_port = 2000;
    d.serial_number = sn;
    return d;
}
}  // namespace

// Each test builds its own tool_user, so dialog state does not carry from one test to the next.
// Only the finder select test uses the event filter and shown_ip.
class TestToolUserDeviceDialogs : public QObject {
    Q_OBJECT

private slots:
    // Installed before any panel is built, so messages printed while the panels are constructed
    // are covered too.
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void dialogs_exist_hidden_and_come_up() {
        tool_user p;
        // Both dialogs exist as soon as the panel is constructed, before any button is pressed.
        QVERIFY(p.device_user_dialog && p.ip_finder_dialog);
        for (QWidget* d : {static_cast<QWidget*>(p.device_user_dialog), static_cast<QWidget*>(p.ip_finder_dialog)}) {
            QVERIFY(d->isWindow());
            QVERIFY(d->parent() == nullptr);
            QVERIFY(!d->isVisible());
        }
        click(&p, "btn_device_user");
        QVERIFY(p.device_user_dialog->isVisible());
        QCOMPARE(p.device_user_dialog->windowModality(), Qt::NonModal);
        // Closed explicitly so the window is not left visible when p goes out of scope.
        p.device_user_dialog->close();
    }

    // Apply: the snapshot is complete when the point-cloud dialog hears about
    // multi-echo, and that comes before the main window's request.
    void apply_copies_then_relays_in_order() {
        tool_user p;
        menu_device_user* d = p.device_user_dialog;
        // Records the order in which the two relays fire during a single click.
        QStringList order;
        connect(&p, &tool_user::send_tool_multi_echo_en, &p, [&](bool v) {
            order << QStringLiteral("echo:%1").arg(v);
            // Checked inside the slot: the panel's multi_echo_en must already hold the new value
            // at the moment the echo signal goes out.
            QCOMPARE(p.multi_echo_en, v);
        });
        // Holds the panel's fields as they were when the request was emitted, since later steps
        // change them.
        struct Snap {
            int sync_mode, in, out;
            bool changed, amb, depth, inten, multi, dc, fps;
        } seen{};
        connect(&p, &tool_user::send_tool_device_user_function, &p, [&] {
            order << "function";
            // Copied inside the slot, so these are the values a receiver of the request would
            // read.
            seen = {p.sync_mode, p.input_polarity, p.output_polarity, p.sync_changed, p.ambient_en, p.depth_en,
                    p.intensity_en, p.multi_echo_en, p.depth_completion_en, p.fps10_en};
        });
        // The visibility of this label follows the multi-echo flag relayed to the point-cloud
        // dialog.
        QLabel* echo_label = child<QLabel>(p.pointcloud_dialog, "lel_echo");

        // Capture, input polarity High->Low, multi-echo and 10 fps on.
        child<QComboBox>(d, "tg_sync_mode")->setCurrentIndex(2);
        child<QComboBox>(d, "tg_input_sync")->setCurrentIndex(1);
        child<QCheckBox>(d, "cb_multi_en")->setChecked(true);
        child<QCheckBox>(d, "cb_fps")->setChecked(true);
        child<QCheckBox>(d, "cb_amb_en")->setChecked(false);
        // Expected: echo:1 before function, sync mode 2, input 1, output left at 0, and
        // sync_changed set.
        click(d, "btn_apply");
        QCOMPARE(order, (QStringList{"echo:1", "function"}));
        QCOMPARE(seen.sync_mode, 2);
        QCOMPARE(seen.in, 1);
        QCOMPARE(seen.out, 0);
        QVERIFY(seen.changed);
        // Ambient is off as set, depth and intensity are on from the defaults, depth completion is
        // off, and 10 fps is on.
        QVERIFY(!seen.amb && seen.depth && seen.inten && seen.multi && !seen.dc && seen.fps);
        QVERIFY(echo_label->isVisibleTo(p.pointcloud_dialog));

        // Switches only: the sync values are not copied again.
        order.clear();
        // If Apply copied the sync values again, seen.sync_mode would read 2 here instead of 7.
        p.sync_mode = 7;  // would be overwritten by a copy
        child<QCheckBox>(d, "cb_multi_en")->setChecked(false);
        child<QCheckBox>(d, "cb_depth_completion")->setChecked(true);
        click(d, "btn_apply");
        // Multi-echo is still relayed first even when only the switches change.
        QCOMPARE(order, (QStringList{"echo:0", "function"}));
        QCOMPARE(seen.sync_mode, 7);
        // sync_changed false marks that this request carries no new sync settings.
        QVERIFY(!seen.changed);
        QVERIFY(!seen.multi && seen.dc);
        QVERIFY(!echo_label->isVisibleTo(p.pointcloud_dialog));
    }

    void network_change_from_the_dialog() {
        tool_user p;
        menu_device_user* d = p.device_user_dialog;
        // Starts the point-cloud dialog with multi-echo on; the network change is expected to
        // relay echo:0 before the network request.
        p.pointcloud_dialog->get_tool_multi_echo_en(true);
        QStringList order;
        const std::vector<QString>* received = nullptr;
        connect(&p, &tool_user::send_tool_multi_echo_en, &p, [&](bool v) { order << QStringLiteral("echo:%1").arg(v); });
        connect(&p, &tool_user::send_tool_network_change, &p, [&](std::vector<QString>& m) {
            order << "network:" + m[0];
            received = &m;
        });
        child<QLineEdit>(d, "le_zq_ip")->setText("192.168.1.20");
        click(d, "btn_change_network");
        QCOMPARE(order, (QStringList{"echo:0", "network:192.168.1.20"}));
        // The vector reaches the slot by reference: its address is the dialog's own network_list,
        // so the relay passes no copy.
        QCOMPARE(received, &d->network_list);
    }

    // Upload: the serial number read runs through the panel and back inside
    // the click, then the upload request goes out.
    void firmware_read_and_upload_through_the_panel() {
        tool_user p;
        menu_device_user* d = p.device_user_dialog;
        QStringList order;
        connect(&p, &tool_user::send_tool_firmware_read_sn, &p, [&] {
            order << "read";
            // Replying inside the slot models a synchronous answer: the serial number arrives
            // before the click handler goes on, so the upload follows within the same click.
            p.get_tool_sn("RIR01M1234567890");  // what the main window does
        });
        connect(&p, &tool_user::send_tool_firmware_upload, &p, [&](QString dir) { order << "upload:" + dir; });
        child<QLineEdit>(d, "le_fw_file")->setText("/fw/BOOT_20240901162945_rev2.bin");
        click(d, "btn_fw_upload");
        QCOMPARE(order, (QStringList{"read", "upload:/fw/BOOT_20240901162945_rev2.bin"}));
        QVERIFY(d->sn_valid);
        QCOMPARE(d->device_sn, QStringLiteral("RIR01M1234567890"));

        // Resetting clears the stored serial number and its validity, while the upload button
        // stays enabled.
        p.get_tool_read_sn_init();
        QVERIFY(!d->sn_valid);
        QVERIFY(d->device_sn.isEmpty());
        QVERIFY(child<QPushButton>(d, "btn_fw_upload")->isEnabled());
    }

    // A discovery result opens the finder; Select fills the connection
    // dialog and brings it up with the new address.
    void finder_select_fills_and_brings_up_the_connection_dialog() {
        tool_user p;
        std::vector<NAVRIX::LidarZQ::ip_info_t> found = {device("RIR01M7A00000001", 10, 2000),
                                                         device("RIR11W1A00000002", 11, 2010)};
        // Called as the connect button would be, before the discovery results arrive; once the
        // results come in, only the finder is shown.
        p.on_btn_connect_clicked();
        p.get_tool_ip_finder_information(found);
        QVERIFY(p.ip_finder_dialog->isVisible());
        // One list row per discovered record.
        QCOMPARE(child<QListWidget>(p.ip_finder_dialog, "listWidget_zqx")->count(), 2);
        QVERIFY(!p.connection_dialog->isVisible());

        QString ip_when_shown;
        // The filter notes zq_ip at the Show event, which proves the address is filled in before
        // the dialog appears rather than afterwards.
        p.connection_dialog->installEventFilter(this);
        shown_ip = &ip_when_shown;
        child<QListWidget>(p.ip_finder_dialog, "listWidget_zqx")->setCurrentRow(1);
        click(p.ip_finder_dialog, "btn_ok");
        QVERIFY(!p.ip_finder_dialog->isVisible());
        QVERIFY(p.connection_dialog->isVisible());
        QCOMPARE(ip_when_shown, QStringLiteral("192.168.1.11"));
        QCOMPARE(p.connection_dialog->zq_port, 2010);
        QCOMPARE(child<QLineEdit>(p.connection_dialog, "le_device_ip")->text(), QStringLiteral("192.168.1.11"));
        // Cleared so the filter never writes through a pointer to ip_when_shown after this test's
        // local has gone.
        shown_ip = nullptr;
        p.connection_dialog->removeEventFilter(this);
        p.connection_dialog->close();
    }

    void finder_cancel_brings_up_the_connection_dialog_unchanged() {
        tool_user p;
        // The found device's .33 address and port 2100 must not reach the connection dialog on
        // Cancel.
        std::vector<NAVRIX::LidarZQ::ip_info_t> found = {device("RIR01M7A00000001", 33, 2100)};
        p.get_tool_ip_finder_information(found);
        click(p.ip_finder_dialog, "btn_cancel");
        QVERIFY(p.connection_dialog->isVisible());
        // Cancel keeps the dialog's own values, .10 and 2000, instead of the found device's.
        QCOMPARE(p.connection_dialog->zq_ip, QStringLiteral("192.168.1.10"));
        QCOMPARE(p.connection_dialog->zq_port, 2000);
        p.connection_dialog->close();
    }

    // Closing the main window closes every open dialog; the finder's closing
    // does not bring up the connection dialog, and only that one closing.
    void close_all_with_the_finder_and_device_settings_open() {
        tool_user p;
        std::vector<NAVRIX::LidarZQ::ip_info_t> found = {device("RIR01M7A00000001", 10, 2000)};
        p.on_btn_device_user_clicked();
        p.get_tool_ip_finder_information(found);
        // Counts user cancels; a close made by close-all must emit none.
        QSignalSpy cancel(p.ip_finder_dialog, &menu_ip_finder::send_ip_finder_cancel);
        p.get_tool_close_all();
        QVERIFY(!p.ip_finder_dialog->isVisible());
        QVERIFY(!p.device_user_dialog->isVisible());
        QVERIFY(!p.connection_dialog->isVisible());
        QCOMPARE(cancel.count(), 0);
        // The flag is back to false once close-all returns, so it does not linger after the close
        // it marked.
        QVERIFY(!p.ip_finder_dialog->closed_by_program);

        // A closed finder is not marked by a later close-all.
        p.get_tool_close_all();
        QVERIFY(!p.ip_finder_dialog->closed_by_program);
        p.get_tool_ip_finder_information(found);
        click(p.ip_finder_dialog, "btn_cancel");
        QCOMPARE(cancel.count(), 1);
        QVERIFY(p.connection_dialog->isVisible());
        p.connection_dialog->close();
    }

    void interface_of_the_relays() {
        // Looked up by normalized signature through the meta-object, so a renamed slot or a
        // changed parameter type fails here, where a string-based connect would only warn at run
        // time.
        const QMetaObject& mo = tool_user::staticMetaObject;
        for (const char* s : {"get_tool_device_user_function(bool)", "get_tool_network_change(std::vector<QString>&)",
                              "get_tool_firmware_read_sn()", "get_tool_firmware_upload(QString)",
                              "get_tool_ip_finder_select(QString&,QString&,int&,int&)"})
            QVERIFY2(mo.indexOfSlot(QMetaObject::normalizedSignature(s)) >= 0, s);
        for (const char* s : {"send_tool_sn(std::string)", "send_tool_read_sn_init()", "send_tool_multi_echo_en(bool)",
                              "send_tool_ip_finder_information(std::vector<NAVRIX::LidarZQ::ip_info_t>&)"})
            QVERIFY2(mo.indexOfSignal(QMetaObject::normalizedSignature(s)) >= 0, s);
    }

protected:
    // Notes the connection dialog's device address at the moment it shows.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only Show events of a menu_connection are noted, and only while shown_ip is set.
        if (shown_ip && event->type() == QEvent::Show)
            if (auto* c = qobject_cast<menu_connection*>(watched)) *shown_ip = c->zq_ip;
        // Returns false so the event still reaches the dialog.
        return false;
    }

private:
    // Points at a local of the running test, and is null at all other times.
    QString* shown_ip = nullptr;
};

// Supplies main() with a QApplication, which the widget panels need.
QTEST_MAIN(TestToolUserDeviceDialogs)
#include "test_tool_user_device_dialogs.moc"
