// Device settings window: the form as a user first sees it, the sync enable
// rules, Apply, the connection-settings form check (and what a user is told
// for each input once the main window has checked it too), the network list,
// the progress bar, and the firmware upload with its serial-number checks.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest>

#include "app_resources.h"
#include "network_texts.h"
#include "device_dialog_util.h"
#include "menu_device_user.h"
#include "qiv_test_support.h"

using dev_test::find;

namespace {

// Expected warnings in the "title|text" form that dev_test::warnings records.
const QString kFormatFail = QStringLiteral("IP Setting fail|IP setting apply fail. Check the format");
const QString kSnWrong = QStringLiteral("Warning|Serial number wrong");
const QString kMismatch = QStringLiteral("Warning|Serial number and FW version do not match.");
const QString kFileWrong = QStringLiteral("Warning|Firmware file wrong");

// The six address fields in the order of network_list: the tests compare kEdits[i] with entry i.
const char* const kEdits[] = {"le_zq_ip", "le_zq_port", "le_pc_ip", "le_pc_port", "le_gateway", "le_netmask"};
// The six function switches in the order the stored members are compared below.
const char* const kBoxes[] = {"cb_amb_en", "cb_depth_en", "cb_intensity_en", "cb_multi_en", "cb_fps",
                              "cb_depth_completion"};

// Types `text` into a line edit the way a user replaces its content.
void retype(QLineEdit* edit, const QString& text) {
    // Select-all and Delete first, so the typed text replaces the old content; no Return is
    // pressed, unlike the spin-box helper.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

// A left click at the widget's centre.
void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

// Answers the serial-number request the way the main window does: at once,
// inside the emit, with the number the "device" holds (none when empty).
struct sn_responder {
    // An empty value means no reply, as with no device attached.
    QByteArray device_sn;  // UTF-8, as the device stores it; empty: no device
    int reads = 0;
    void attach(menu_device_user& d) {
        // The context object &d drops the connection with the dialog; sender and receiver share a
        // thread, so the lambda runs inside the emit and the number arrives before the dialog's
        // emit returns.
        QObject::connect(&d, &menu_device_user::send_menu_firmware_read_sn, &d, [this, &d] {
            ++reads;
            // Every request is counted, even one that gets no reply.
            if (!device_sn.isEmpty()) d.get_menu_sn(device_sn.toStdString());
        });
    }
};

}  // namespace

// Each test builds its own menu_device_user on the stack, so no state carries between tests.
class TestMenuDeviceUser : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void window_and_form_at_start() {
        menu_device_user d;
        // The window's fixed title, icon, size and modality, hidden until show().
        QCOMPARE(d.windowTitle(), QStringLiteral("ZQ Device Settings"));
        QVERIFY(!d.windowIcon().isNull());
        QCOMPARE(d.windowModality(), Qt::NonModal);
        QVERIFY(d.isWindow());
        QCOMPARE(d.size(), QSize(625, 585));
        QVERIFY(!d.isVisible());

        auto* tabs = find<QTabWidget>(&d, "tabWidget");
        QCOMPARE(tabs->count(), 2);
        // The Functions tab is current at start; Update is the second tab.
        QCOMPARE(tabs->currentWidget(), find<QWidget>(&d, "tabFunctions"));
        QCOMPARE(tabs->tabText(0), QStringLiteral("Functions"));
        QCOMPARE(tabs->widget(1), find<QWidget>(&d, "tabUpdate"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("Update"));

        const std::pair<const char*, const char*> labels[] = {
            {"lel_timing_sync", "Timing-sync"},
            {"lel_sync_out", "Sync Mode"},
            {"lel_input_sync_polarity", "Input Sync Polarity"},
            {"lel_output_sync_polarity", "Output Sync Polarity"},
            {"lb_functions", "Functions"},
            {"lel_update", "Update"},
            {"lel_connection_settings_2", "Connection Settings"},
            {"lel_zq_ip", "ZQ IP"},
            {"lel_zq_port", "ZQ Port"},
            {"lel_pc_ip", "PC IP"},
            {"lel_pc_port", "PC Port"},
            {"lel_gateway", "PC Gateway"},
            {"lel_network", "PC Netmask"},
            {"lel_firmware_update", "Firmware Update (.bin)"},
            {"lel_fw", "FW"},
        };
        // Each label's text, compared one by one.
        for (const auto& l : labels) QCOMPARE(find<QLabel>(&d, l.first)->text(), QString::fromUtf8(l.second));

        const std::pair<const char*, const char*> buttons[] = {
            {"btn_apply", "Apply"},
            {"btn_clear", "Clear"},
            {"btn_change_network", "Change Connection Settings"},
            {"btn_fw_upload", "Upload"},
        };
        // Every push button has its caption and starts enabled.
        for (const auto& b : buttons) {
            QCOMPARE(find<QPushButton>(&d, b.first)->text(), QString::fromUtf8(b.second));
            QVERIFY(find<QPushButton>(&d, b.first)->isEnabled());
        }
        auto* fw_file = find<QToolButton>(&d, "btn_fw_file");
        QCOMPARE(fw_file->text(), QStringLiteral("..."));
        QVERIFY(fw_file->isEnabled());

        struct Combo {
            const char* name;
            QStringList items;
            bool enabled;
        } combos[] = {
            {"tg_sync_mode", {"Master", "Slave", "Capture"}, true},
            {"tg_input_sync", {QString::fromUtf8("Low→High"), QString::fromUtf8("High→Low")}, false},
            {"tg_output_sync", {QString::fromUtf8("Low→High"), QString::fromUtf8("High→Low")}, true},
        };
        // All three combos start at index 0; with Master selected, only the output polarity is
        // enabled.
        for (const Combo& c : combos) {
            auto* box = find<QComboBox>(&d, c.name);
            QStringList items;
            for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
            QCOMPARE(items, c.items);
            QCOMPARE(box->currentIndex(), 0);
            QVERIFY2(box->isEnabled() == c.enabled, c.name);
        }

        const std::tuple<const char*, const char*, bool> checks[] = {
            {"cb_amb_en", "Ambient Enable", true},     {"cb_depth_en", "Depth Enable", true},
            {"cb_intensity_en", "Intensity Enable", true}, {"cb_multi_en", "Multi-echo Enable", false},
            {"cb_fps", "FPS 10", false},                {"cb_depth_completion", "Super Resolution", false},
        };
        // Three picture switches start on and the other three off.
        for (const auto& c : checks) {
            auto* box = find<QCheckBox>(&d, std::get<0>(c));
            QCOMPARE(box->text(), QString::fromUtf8(std::get<1>(c)));
            QVERIFY2(box->isChecked() == std::get<2>(c), std::get<0>(c));
        }

        // Start network values, both in the fields and in network_list.
        const QStringList network = {"192.168.1.10", "2000", "192.168.1.15", "2000", "192.168.1.1", "255.255.255.0"};
        for (int i = 0; i < 6; ++i) QCOMPARE(find<QLineEdit>(&d, kEdits[i])->text(), network[i]);
        QCOMPARE(QStringList(d.network_list.begin(), d.network_list.end()), network);

        auto* fw = find<QLineEdit>(&d, "le_fw_file");
        QVERIFY(fw->text().isEmpty());
        // The path field is editable, so a path can be typed as well as chosen.
        QVERIFY(!fw->isReadOnly());
        QVERIFY(find<QTextEdit>(&d, "te_log")->toPlainText().isEmpty());

        auto* bar = find<QProgressBar>(&d, "pb_firmware_update");
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 0);
        d.show();
        tabs->setCurrentIndex(1);
        // isVisible() needs every ancestor shown, hence show() and the Update tab first.
        QVERIFY(bar->isVisible());

        // The applied values start as the form shows them.
        QCOMPARE(d.sync_mode, 0);
        // The applied members match the form before any Apply.
        QCOMPARE(d.input_polarity, 0);
        QCOMPARE(d.output_polarity, 0);
        QVERIFY(d.ambient_en && d.depth_en && d.intensity_en);
        QVERIFY(!d.multi_echo_en && !d.fps10_en && !d.depth_completion_en);
        // The first chooser opens in the home directory.
        QCOMPARE(d.fw_last_dir, QDir::homePath());
        // No serial number has been read yet.
        QVERIFY(!d.sn_valid);
        QVERIFY(d.device_sn.isEmpty());
        // An empty path has no valid stamp.
        QVERIFY(!d.fw_stamp_ok);
    }

    // Master drives the sync output, Slave follows the input, Capture uses
    // neither; the rule follows every change of the selection.
    void sync_mode_enables_the_polarity_that_applies() {
        // The steps cover every change between modes, e.g. Capture to Master, Master to Slave,
        // Slave to Capture, and back, each checked right after the selection changes.
        menu_device_user d;
        d.show();
        auto* mode = find<QComboBox>(&d, "tg_sync_mode");
        auto* in = find<QComboBox>(&d, "tg_input_sync");
        auto* out = find<QComboBox>(&d, "tg_output_sync");
        const struct {
            int index;
            bool in_enabled, out_enabled;
        } steps[] = {{2, false, false}, {0, false, true}, {1, true, false}, {2, false, false}, {1, true, false},
                     {0, false, true}};
        for (const auto& s : steps) {
            mode->setCurrentIndex(s.index);
            QCOMPARE(in->isEnabled(), s.in_enabled);
            QCOMPARE(out->isEnabled(), s.out_enabled);
        }
    }

    // Apply reports whether a sync selection changed since the last Apply,
    // and stores all six switches every time.
    void apply_reports_sync_changes_and_stores_switches() {
        menu_device_user d;
        d.show();
        // Each Apply emits once; the argument says whether the sync selection changed.
        QSignalSpy spy(&d, &menu_device_user::send_menu_device_user_function);
        auto* apply = find<QPushButton>(&d, "btn_apply");
        auto* mode = find<QComboBox>(&d, "tg_sync_mode");
        auto* in = find<QComboBox>(&d, "tg_input_sync");
        auto* out = find<QComboBox>(&d, "tg_output_sync");

        // Poison the switches: Apply must overwrite each from its box.
        d.ambient_en = d.depth_en = d.intensity_en = false;
        // Poisoned switches: the first Apply must set each from its box.
        d.multi_echo_en = d.fps10_en = d.depth_completion_en = true;
        click(apply);
        QCOMPARE(spy.count(), 1);
        // From the untouched form nothing changed since the start values, so false.
        QCOMPARE(spy.takeFirst().at(0).toBool(), false);
        QVERIFY(d.ambient_en && d.depth_en && d.intensity_en);
        QVERIFY(!d.multi_echo_en && !d.fps10_en && !d.depth_completion_en);

        struct Step {
            int mode, in, out;
            QVector<bool> boxes;  // kBoxes order
            bool changed;
        } steps[] = {
            {0, 0, 1, {true, true, true, false, false, false}, true},    // output polarity
            {0, 0, 1, {false, true, false, true, true, true}, false},    // switches only
            {1, 1, 1, {false, true, false, true, true, true}, true},     // mode and input
            {1, 1, 1, {true, true, true, true, false, false}, false},
            {2, 1, 1, {true, true, true, true, false, false}, true},     // Capture
            {2, 1, 1, {true, true, true, true, false, false}, false},    // Capture again
            {0, 0, 0, {true, false, true, false, false, true}, true},    // all back
        };
        // Each step sets the whole form, applies once and checks the report and all nine stored
        // values.
        for (const Step& s : steps) {
            mode->setCurrentIndex(s.mode);
            in->setCurrentIndex(s.in);
            out->setCurrentIndex(s.out);
            for (int i = 0; i < 6; ++i) find<QCheckBox>(&d, kBoxes[i])->setChecked(s.boxes[i]);
            click(apply);
            QCOMPARE(spy.count(), 1);
            QCOMPARE(spy.takeFirst().at(0).toBool(), s.changed);
            QCOMPARE(d.sync_mode, s.mode);
            QCOMPARE(d.input_polarity, s.in);
            QCOMPARE(d.output_polarity, s.out);
            const bool stored[] = {d.ambient_en, d.depth_en, d.intensity_en,
                                   d.multi_echo_en, d.fps10_en, d.depth_completion_en};
            for (int i = 0; i < 6; ++i) QVERIFY2(stored[i] == s.boxes[i], kBoxes[i]);
        }
    }

    // The form check of Change Connection Settings, one field at a time.
    void change_network_form_check_data() {
        // The field index points into kEdits and network_list alike.
        QTest::addColumn<int>("field");  // index into kEdits
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("passes");

        // The rows show that the form checks shape, not digits: an address needs three dots with
        // no empty group, and a port must be non-empty and dot-free.
        QTest::newRow("defaults") << 0 << "192.168.1.10" << true;
        QTest::newRow("address letters pass the form") << 0 << "a.b.c.d" << true;
        QTest::newRow("address two dots") << 0 << "192.168.1" << false;
        QTest::newRow("address empty group") << 2 << "192..1.1" << false;
        QTest::newRow("address trailing dot") << 2 << "192.168.1." << false;
        QTest::newRow("address leading dot") << 4 << ".192.168.1" << false;
        QTest::newRow("address four dots") << 5 << "255.255.255.0.0" << false;
        QTest::newRow("address seven dots") << 5 << "1.2.3.4.5.6.7.8" << false;
        QTest::newRow("address empty") << 0 << "" << false;
        QTest::newRow("address only dots") << 0 << "..." << false;
        QTest::newRow("netmask words pass the form") << 5 << "abc.def.ghi.jkl" << true;
        QTest::newRow("gateway without dots") << 4 << "abc" << false;
        QTest::newRow("port with a blank passes the form") << 1 << "2000 " << true;
        QTest::newRow("port letters pass the form") << 3 << "2k" << true;
        QTest::newRow("port empty") << 1 << "" << false;
        QTest::newRow("port with a dot") << 3 << "20.00" << false;
        QTest::newRow("port a dot alone") << 1 << "." << false;
    }
    void change_network_form_check() {
        QFETCH(int, field);
        QFETCH(QString, text);
        QFETCH(bool, passes);

        // Each row gets a new dialog, so only the one retyped field differs from the defaults.
        menu_device_user d;
        dev_test::warnings boxes;
        boxes.attach(d);
        d.show();
        int sends = 0;
        std::vector<QString>* sent = nullptr;
        connect(&d, &menu_device_user::send_menu_current_network, this, [&](std::vector<QString>& msg) {
            ++sends;
            // The slot keeps the address of the vector it receives, to prove the dialog sends its
            // own list.
            sent = &msg;
        });

        // Output switches away from the defaults, members applied that way.
        const bool odd[] = {false, false, false, true, true, true};
        for (int i = 0; i < 6; ++i) find<QCheckBox>(&d, kBoxes[i])->setChecked(odd[i]);
        // Switches set away from the defaults and applied, so both the boxes and the members hold
        // these values.
        click(find<QPushButton>(&d, "btn_apply"));

        // Copied before the edit, to compare after the click.
        const std::vector<QString> before = d.network_list;
        retype(find<QLineEdit>(&d, kEdits[field]), text);
        click(find<QPushButton>(&d, "btn_change_network"));

        if (passes) {
            QVERIFY(boxes.shown.isEmpty());
            QCOMPARE(sends, 1);
            QCOMPARE(sent, &d.network_list);  // the dialog's own list, by reference
            std::vector<QString> expected = before;
            // Only the retyped entry changes in the list.
            expected[static_cast<size_t>(field)] = text;
            QCOMPARE(QStringList(d.network_list.begin(), d.network_list.end()),
                     QStringList(expected.begin(), expected.end()));
            // The boxes show the defaults a network change writes; the applied
            // members wait for the next Apply.
            const bool defaults[] = {true, true, true, false, false, false};
            for (int i = 0; i < 6; ++i) QVERIFY2(find<QCheckBox>(&d, kBoxes[i])->isChecked() == defaults[i], kBoxes[i]);
            // The members keep the applied values: ambient off and the other three on, as applied
            // at 924.
            QVERIFY(!d.ambient_en && d.multi_echo_en && d.fps10_en && d.depth_completion_en);
        } else {
            // A failed check shows exactly one box, sends nothing, and leaves the list and the
            // switches as they were.
            QCOMPARE(boxes.take_one(), kFormatFail);
            QCOMPARE(sends, 0);
            QCOMPARE(QStringList(d.network_list.begin(), d.network_list.end()),
                     QStringList(before.begin(), before.end()));
            for (int i = 0; i < 6; ++i) QVERIFY2(find<QCheckBox>(&d, kBoxes[i])->isChecked() == odd[i], kBoxes[i]);
        }
    }

    // What a user is told for a typed network configuration: the window's
    // form check first, then the main window's checks on the texts it sends.
    void change_network_what_the_user_sees_data() {
        QTest::addColumn<QStringList>("texts");
        // An empty message means the texts passed both checks and were sent.
        QTest::addColumn<QString>("message");  // "" = accepted and sent

        const QStringList base = {"192.168.1.10", "2000", "192.168.1.15", "2000", "192.168.1.1", "255.255.255.0"};
        // with() copies the defaults and replaces one entry.
        auto with = [&base](int i, const QString& t) {
            QStringList l = base;
            l[i] = t;
            return l;
        };
        const QString octet = "Each octet value in an IP address must be between 0 and 255.";
        const QString port = "The port value must be less than 65535.";

        QTest::newRow("defaults") << base << "";
        // These pass the dialog's form check, then the main window's check names the field.
        QTest::newRow("device port with a blank") << with(1, "2000 ") << "ZQ Port values must be numeric.";
        QTest::newRow("host port letters") << with(3, "2k") << "PC Port values must be numeric.";
        QTest::newRow("device address letters") << with(0, "a.b.c.d") << "ZQ IP values must be numeric.";
        QTest::newRow("host address with a minus") << with(2, "192.168.-1.15") << "PC IP values must be numeric.";
        // Leading zeros are accepted and sent unchanged.
        QTest::newRow("leading zeros") << with(0, "192.168.01.010") << "";
        QTest::newRow("octet 256") << with(0, "192.168.1.256") << octet;
        // A group beyond int range is reported as out of range, not as letters.
        QTest::newRow("host octet too long for an int") << with(2, "192.168.1.4294967297") << octet;
        // 65535 and 0 are both accepted.
        QTest::newRow("port 65535") << with(3, "65535") << "";
        QTest::newRow("port 0") << with(1, "0") << "";
        QTest::newRow("port 65536") << with(3, "65536") << port;
        // A port with leading zeros that exceeds int range is also reported as out of range.
        QTest::newRow("port too long for an int") << with(1, "000000000000004294969296") << port;
        QTest::newRow("gateway abc") << with(4, "abc") << kFormatFail;
        // This row passes both checks: the form accepts letters and the gateway entry is not
        // examined.
        QTest::newRow("gateway a.b.c.d is not examined") << with(4, "a.b.c.d") << "";
        QTest::newRow("address with two dots") << with(0, "192.168.1") << kFormatFail;
        QTest::newRow("empty group") << with(2, "192..1.15") << kFormatFail;
    }
    // The dialog's form check comes first; check_network_texts runs only on what it sends.
    void change_network_what_the_user_sees() {
        QFETCH(QStringList, texts);
        QFETCH(QString, message);

        menu_device_user d;
        dev_test::warnings boxes;
        boxes.attach(d);
        QString seen;
        std::vector<QString> delivered;
        connect(&d, &menu_device_user::send_menu_current_network, this, [&](std::vector<QString>& msg) {
            delivered = msg;
            // Runs on the delivered vector as the main window would.
            seen = check_network_texts(msg);
        });
        d.show();
        for (int i = 0; i < 6; ++i) retype(find<QLineEdit>(&d, kEdits[i]), texts[i]);
        click(find<QPushButton>(&d, "btn_change_network"));

        // A box means the form check stopped the texts before any send.
        if (!boxes.shown.isEmpty()) seen = boxes.take_one();
        QCOMPARE(seen, message);
        // An accepted configuration arrives as typed, with no trimming.
        if (message.isEmpty())  // sent exactly as typed
            QCOMPARE(QStringList(delivered.begin(), delivered.end()), texts);
    }

    // The main window fills the first four entries when a stream opens.
    void current_network_from_the_main_window() {
        menu_device_user d;
        std::vector<QString> four = {"10.0.0.2", "2100", "10.0.0.1", "2200"};
        // Four entries fill the first four slots; gateway and netmask keep their values.
        d.get_menu_current_network(four);
        const QStringList expected = {"10.0.0.2", "2100", "10.0.0.1", "2200", "192.168.1.1", "255.255.255.0"};
        QCOMPARE(QStringList(d.network_list.begin(), d.network_list.end()), expected);
        for (int i = 0; i < 6; ++i) QCOMPARE(find<QLineEdit>(&d, kEdits[i])->text(), expected[i]);

        std::vector<QString> none;
        // An empty list changes nothing.
        d.get_menu_current_network(none);
        QCOMPARE(QStringList(d.network_list.begin(), d.network_list.end()), expected);

        // A longer list never grows the six entries.
        std::vector<QString> eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
        // Eight entries fill the six slots, "f" reaches the netmask, and g and h are dropped.
        d.get_menu_current_network(eight);
        QCOMPARE(d.network_list.size(), size_t(6));
        QCOMPARE(find<QLineEdit>(&d, "le_netmask")->text(), QStringLiteral("f"));
    }

    // -2 hides the bar, -1 shows it at 0, values outside 0..100 are ignored.
    void firmware_progress_drives_the_bar() {
        menu_device_user d;
        d.show();
        find<QTabWidget>(&d, "tabWidget")->setCurrentIndex(1);
        auto* bar = find<QProgressBar>(&d, "pb_firmware_update");
        const struct {
            int val;
            bool visible;
            int value;
        } steps[] = {{-1, true, 0}, {45, true, 45},  {150, true, 45}, {-5, true, 45}, {100, true, 100},
                     {-2, false, 0}, {30, false, 30}, {-1, true, 0},   {0, true, 0},   {101, true, 0}};
        for (const auto& s : steps) {
            // Trace: -1 shows 0; 45; 150 and -5 are ignored; 100; -2 hides and resets to 0; 30
            // sets while hidden; -1 shows 0; 0; 101 ignored.
            d.get_menu_firmware_progress(s.val);
            QCOMPARE(bar->isVisible(), s.visible);
            QCOMPARE(bar->value(), s.value);
        }
    }

    void tcp_messages_and_clear() {
        menu_device_user d;
        d.show();
        // Each message becomes its own line, kept as given.
        d.get_menu_tcp_message("[FirmWare] Memory Write Percentage = -1%");
        d.get_menu_tcp_message("second");
        auto* log = find<QTextEdit>(&d, "te_log");
        QCOMPARE(log->toPlainText(), QStringLiteral("[FirmWare] Memory Write Percentage = -1%\nsecond"));
        // Clear empties the log.
        click(find<QPushButton>(&d, "btn_clear"));
        QVERIFY(log->toPlainText().isEmpty());
    }

    void file_chooser() {
        menu_device_user d;
        d.show();
        QStringList asked;
        QString answer = "/data/fw/BOOT_20240901162945_rev2.bin";
        // The chooser seam: it records caption, start directory and filter and returns the chosen
        // path, empty on cancel.
        d.ask_open_path = [&](QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
            asked << caption << dir << filter;
            return answer;
        };
        auto* bar = find<QProgressBar>(&d, "pb_firmware_update");
        auto* fw = find<QLineEdit>(&d, "le_fw_file");

        d.get_menu_firmware_progress(60);
        click(find<QToolButton>(&d, "btn_fw_file"));
        QCOMPARE(asked, QStringList({"Choose the firmware upload file.", QDir::homePath(), "Firmware binary(*.bin)"}));
        QCOMPARE(fw->text(), answer);
        // The whole file path, not its directory, is kept for the next chooser.
        QCOMPARE(d.fw_last_dir, answer);
        // Choosing a file resets the bar from 60 to 0.
        QCOMPARE(bar->value(), 0);
        // The stamp is read from the chosen name.
        QCOMPARE(d.fw_stamp, uint64_t(20240901162945ULL));
        QVERIFY(d.fw_stamp_ok);

        // The next chooser opens at the last file; a cancel empties both.
        asked.clear();
        answer.clear();
        click(find<QToolButton>(&d, "btn_fw_file"));
        QCOMPARE(asked.value(1), QStringLiteral("/data/fw/BOOT_20240901162945_rev2.bin"));
        QVERIFY(fw->text().isEmpty());
        // A cancel empties the path field and the last directory, and the stamp turns invalid.
        QVERIFY(d.fw_last_dir.isEmpty());
        QVERIFY(!d.fw_stamp_ok);

        // Typing a path resets the bar too.
        d.get_menu_firmware_progress(70);
        // Typed into the field, one key is enough to reset the bar from 70.
        QTest::keyClicks(fw, "x");
        QCOMPARE(bar->value(), 0);
    }

    // The build stamp is read from the end of a BOOT_<stamp>_revN.bin name.
    void firmware_stamp_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qulonglong>("stamp");
        QTest::addColumn<bool>("ok");

        // Each revision has its own lowest accepted stamp; the older rows sit one below it and
        // fail.
        QTest::newRow("rev2 current") << "/fw/BOOT_20240901162945_rev2.bin" << qulonglong(20240901162945ULL) << true;
        QTest::newRow("rev2 first") << "BOOT_20230901162945_rev2.bin" << qulonglong(20230901162945ULL) << true;
        QTest::newRow("rev2 older") << "BOOT_20230901162944_rev2.bin" << qulonglong(20230901162944ULL) << false;
        QTest::newRow("rev1 first") << "C:/x/BOOT_20230828152220_rev1.bin" << qulonglong(20230828152220ULL) << true;
        QTest::newRow("rev1 older") << "BOOT_20230828152219_rev1.bin" << qulonglong(20230828152219ULL) << false;
        // A rev1 name accepts a stamp that rev2 refuses, and a path with both markers uses the
        // rev1 bar.
        QTest::newRow("rev1 stamp under the rev2 bar") << "BOOT_20230830000000_rev1.bin"
                                                      << qulonglong(20230830000000ULL) << true;
        QTest::newRow("both markers: rev1 bar") << "/_rev2/BOOT_20230830000000_rev1.bin"
                                                << qulonglong(20230830000000ULL) << true;
        // Rows with a letter or a blank in the stamp, or of the wrong shape, give 0 and false.
        QTest::newRow("letters in the stamp") << "BOOT_2024090116294x_rev2.bin" << qulonglong(0) << false;
        QTest::newRow("blank in the stamp") << "BOOT_ 0240901162945_rev2.bin" << qulonglong(0) << false;
        QTest::newRow("no BOOT_") << "/fw/boot_20240901162945_rev2.bin" << qulonglong(0) << false;
        QTest::newRow("no revision") << "/fw/BOOT_20240901162945_rev3.bin" << qulonglong(0) << false;
        // A name too short for the BOOT_ prefix and a revision marker is refused.
        QTest::newRow("23 characters") << "BOOT_1234567890123_rev1" << qulonglong(0) << false;
        QTest::newRow("22 characters") << "BOOT__rev1012345678901" << qulonglong(0) << false;
        QTest::newRow("short") << "BOOT__rev2" << qulonglong(0) << false;
        QTest::newRow("empty") << "" << qulonglong(0) << false;
        // The stamp is read at fixed places from the end, so a suffix shifts it out.
        QTest::newRow("stamp shifted by a suffix") << "BOOT_20240901162945_rev2.bin.bak" << qulonglong(0) << false;
    }
    void firmware_stamp() {
        QFETCH(QString, path);
        QFETCH(qulonglong, stamp);
        QFETCH(bool, ok);
        // Preset to 12345 so the 0 rows prove the stamp is written even when parsing fails.
        uint64_t got = 12345;
        QCOMPARE(menu_device_user::firmware_stamp(path, &got), ok);
        QCOMPARE(qulonglong(got), stamp);
        // A null output pointer is accepted and gives the same result.
        QCOMPARE(menu_device_user::firmware_stamp(path, nullptr), ok);

        // The window derives the same from its path field.
        menu_device_user d;
        // Setting another text first makes the next setText a change, so even the empty row
        // reaches the window.
        find<QLineEdit>(&d, "le_fw_file")->setText(path + "~");
        find<QLineEdit>(&d, "le_fw_file")->setText(path);
        QCOMPARE(qulonglong(d.fw_stamp), stamp);
        QCOMPARE(d.fw_stamp_ok, ok);
    }

    // Upload: serial number read when unknown, then its checks in order.
    void upload_checks_data() {
        QTest::addColumn<QByteArray>("device_sn");  // what the device holds; empty: no device
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");       // "" = upload requested

        const QString rev1 = "/fw/BOOT_20240901162945_rev1.bin";
        const QString rev2 = "/fw/BOOT_20240901162945_rev2.bin";
        // The serial number must be exactly 16 characters; no reply counts as wrong.
        QTest::newRow("no device") << QByteArray() << rev2 << kSnWrong;
        QTest::newRow("15 characters") << QByteArray("RIR01M712345678") << rev2 << kSnWrong;
        QTest::newRow("17 characters") << QByteArray("RIR01M71234567890") << rev2 << kSnWrong;
        QTest::newRow("rev2 device, rev2 file") << QByteArray("RIR01M1234567890") << rev2 << "";
        QTest::newRow("rev1 device, rev1 file") << QByteArray("RIR01M0234567890") << rev1 << "";
        // The rev1 and rev2 device rows differ in one character; a device and a file that disagree
        // are refused.
        QTest::newRow("rev2 device, rev1 file") << QByteArray("RIR01M1234567890") << rev1 << kMismatch;
        QTest::newRow("rev1 device, rev2 file") << QByteArray("RIR01M0234567890") << rev2 << kMismatch;
        QTest::newRow("unknown revision") << QByteArray("RIR01M2234567890") << rev2 << kMismatch;
        // The file marker is matched with case, and an empty path matches no revision.
        QTest::newRow("marker case differs") << QByteArray("RIR01M1234567890")
                                             << "/fw/BOOT_20240901162945_REV2.bin" << kMismatch;
        // An empty path is refused as a mismatch, before the file check.
        QTest::newRow("no file") << QByteArray("RIR01M1234567890") << "" << kMismatch;
        // A path with both markers passes for either device.
        QTest::newRow("both markers, rev2 device") << QByteArray("RIR01M1234567890")
                                                   << "/fw_rev1/BOOT_20240901162945_rev2.bin" << "";
        QTest::newRow("both markers, rev1 device") << QByteArray("RIR01M0234567890")
                                                   << "/fw_rev1/BOOT_20240901162945_rev2.bin" << "";
        // Once serial and revision pass, the name must hold a stamp above the bar.
        QTest::newRow("not a BOOT_ image") << QByteArray("RIR01M1234567890") << "/fw/update_rev2.bin"
                                           << kFileWrong;
        QTest::newRow("build too old") << QByteArray("RIR01M1234567890") << "/fw/BOOT_20230901162944_rev2.bin"
                                       << kFileWrong;
        // 16 characters, 18 bytes of UTF-8: counted as characters.
        QTest::newRow("non-ASCII serial") << QByteArray("RIR\xc3\xa9" "1M1234567\xc3\xa9" "90") << rev2 << "";
    }
    void upload_checks() {
        QFETCH(QByteArray, device_sn);
        QFETCH(QString, path);
        QFETCH(QString, message);

        menu_device_user d;
        dev_test::warnings boxes;
        boxes.attach(d);
        // Aggregate-initialised: the device holds the row's number.
        sn_responder device{device_sn};
        device.attach(d);
        QSignalSpy uploads(&d, &menu_device_user::send_menu_firmware_upload);
        d.show();
        find<QLineEdit>(&d, "le_fw_file")->setText(path);
        click(find<QPushButton>(&d, "btn_fw_upload"));

        // One click reads the serial number once, even when no reply comes.
        QCOMPARE(device.reads, 1);
        // The number is kept as decoded text.
        QCOMPARE(d.device_sn, QString::fromUtf8(device_sn));
        auto* upload = find<QPushButton>(&d, "btn_fw_upload");
        auto* choose = find<QToolButton>(&d, "btn_fw_file");
        if (message.isEmpty()) {
            QVERIFY(boxes.shown.isEmpty());
            QCOMPARE(uploads.count(), 1);
            QCOMPARE(uploads.at(0).at(0).toString(), path);
            // A requested upload disables the upload and chooser buttons until the upload ends.
            QVERIFY(!upload->isEnabled());
            QVERIFY(!choose->isEnabled());
        } else {
            // A refusal shows one box and leaves both buttons enabled.
            QCOMPARE(boxes.take_one(), message);
            QCOMPARE(uploads.count(), 0);
            QVERIFY(upload->isEnabled());
            QVERIFY(choose->isEnabled());
        }
    }

    // The serial number is read on the first upload after a connection and
    // reused until the main window closes its device.
    void serial_number_read_once_per_connection() {
        menu_device_user d;
        dev_test::warnings boxes;
        boxes.attach(d);
        sn_responder device{"RIR01M1234567890"};
        device.attach(d);
        QSignalSpy uploads(&d, &menu_device_user::send_menu_firmware_upload);
        d.show();
        find<QLineEdit>(&d, "le_fw_file")->setText("/fw/BOOT_20240901162945_rev1.bin");
        auto* upload = find<QPushButton>(&d, "btn_fw_upload");

        click(upload);
        // The mismatch is found after the read, and the number is kept as valid.
        QCOMPARE(boxes.take_one(), kMismatch);
        QVERIFY(d.sn_valid);
        click(upload);
        QCOMPARE(boxes.take_one(), kMismatch);
        // The second click reuses the kept number without a new read.
        QCOMPARE(device.reads, 1);

        // Reconnected to another device: read again.
        d.get_menu_read_sn_init();
        QVERIFY(!d.sn_valid);
        QVERIFY(d.device_sn.isEmpty());
        device.device_sn = "RIR01M0234567890";
        click(upload);
        // The next click reads again, and the new device's revision now matches the file.
        QCOMPARE(device.reads, 2);
        QVERIFY(boxes.shown.isEmpty());
        QCOMPARE(uploads.count(), 1);
    }

    // After an upload the buttons come back whatever the outcome, so that a
    // failed upload can be retried; closing the device does the same.
    void firmware_buttons_after_the_upload() {
        menu_device_user d;
        dev_test::warnings boxes;
        boxes.attach(d);
        sn_responder device{"RIR01M1234567890"};
        device.attach(d);
        QSignalSpy uploads(&d, &menu_device_user::send_menu_firmware_upload);
        d.show();
        find<QLineEdit>(&d, "le_fw_file")->setText("/fw/BOOT_20240901162945_rev2.bin");
        auto* upload = find<QPushButton>(&d, "btn_fw_upload");
        auto* choose = find<QToolButton>(&d, "btn_fw_file");

        // A failed finish brings the buttons back just as a successful one does.
        for (bool success : {false, true}) {
            click(upload);
            QVERIFY(!upload->isEnabled() && !choose->isEnabled());
            d.get_menu_firmware_finished(success);
            QVERIFY(upload->isEnabled() && choose->isEnabled());
        }
        click(upload);
        QVERIFY(!upload->isEnabled());
        // Resetting the serial number during an upload also brings the buttons back.
        d.get_menu_read_sn_init();  // connection dropped during the upload
        QVERIFY(upload->isEnabled() && choose->isEnabled());
        // Three clicks, three uploads, with no warning.
        QCOMPARE(uploads.count(), 3);
        QVERIFY(boxes.shown.isEmpty());
    }

    void escape_hides_other_keys_do_not() {
        menu_device_user d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // Neither key closes the window.
        QTest::keyClick(&d, Qt::Key_A);
        QTest::keyClick(&d, Qt::Key_Return);
        QVERIFY(d.isVisible());
        // Escape hides the window.
        QTest::keyClick(&d, Qt::Key_Escape);
        QVERIFY(!d.isVisible());
        // Hidden, not destroyed: values survive.
        find<QLineEdit>(&d, "le_zq_ip")->setText("10.1.1.1");
        d.show();
        // Hidden, the window keeps what was typed.
        QCOMPARE(find<QLineEdit>(&d, "le_zq_ip")->text(), QStringLiteral("10.1.1.1"));
    }

    // Pictures in the dark theme, saved under <build>/screens/ for a look:
    // the Functions tab at start and the Update tab while an upload runs.
    void picture_of_an_upload_in_progress() {
        QVERIFY(apply_style_sheet(*qApp));
        menu_device_user d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        const QString functions = dev_test::screens_dir() + "/device_settings_functions.png";
        // The Functions tab at start, saved as it appears.
        QVERIFY(d.grab().save(functions));
        qInfo("saved %s", qPrintable(functions));

        find<QTabWidget>(&d, "tabWidget")->setCurrentIndex(1);
        find<QLineEdit>(&d, "le_fw_file")->setText("/home/user/firmware/BOOT_20240901162945_rev2.bin");
        sn_responder device{"RIR01M1234567890"};
        device.attach(d);
        QSignalSpy uploads(&d, &menu_device_user::send_menu_firmware_upload);
        click(find<QPushButton>(&d, "btn_fw_upload"));
        // The upload request goes out, so the buttons are disabled in the picture.
        QCOMPARE(uploads.count(), 1);
        // The progress the main window passes on while the device writes.
        for (int p : {-1, 0, 8, 17, 25, 34, 42}) d.get_menu_firmware_progress(p);
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // Lets pending repaints run before the grab.
        QCoreApplication::processEvents();

        const QImage img = d.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QString path = dev_test::screens_dir() + "/device_settings_update_upload.png";
        QVERIFY(img.save(path));
        qInfo("saved %s (%dx%d)", qPrintable(path), img.width(), img.height());
        // The bar shows the last value passed on, 42.
        QCOMPARE(find<QProgressBar>(&d, "pb_firmware_update")->value(), 42);
        // Over half the pixels dark and at least 0.2% light.
        QVERIFY(dev_test::share(img, [](QRgb c) { return dev_test::luminance(c) < 80; }) > 0.5);
        QVERIFY(dev_test::share(img, [](QRgb c) { return dev_test::luminance(c) > 170; }) > 0.002);
        qApp->setStyleSheet(QString());
    }
};

// One QApplication for all these tests; QTEST_MAIN builds it.
QTEST_MAIN(TestMenuDeviceUser)
#include "test_menu_device_user.moc"
