/*
 * Backs the device settings window: it checks and keeps what the user enters and hands every
 * device action to the main window through signals. Progress, log lines and the serial number come
 * back through the get_menu_* slots. Apply copies the form into the public members and reports
 * whether a sync selection changed. Change Connection Settings validates six texts, stores them in
 * network_list and emits it. A firmware upload needs a 16-character serial number, a path whose
 * _revN matches the serial's revision character, and a passing build stamp. The firmware buttons
 * then stay disabled until get_menu_firmware_finished or get_menu_read_sn_init.
 */
#include "menu_device_user.h"

#include "ui_menu_device_user.h"

#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>

namespace {

// Only the ten ASCII digits pass, so c.unicode() - '0' in firmware_stamp is always 0 to 9.
bool is_ascii_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

}  // namespace

menu_device_user::menu_device_user(QWidget* parent) : QWidget(parent), ui(new Ui::menu_device_user) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("ZQ Device Settings"));
    setWindowIcon(QIcon(QStringLiteral(":/icon/navrix_logo.ico")));
    setWindowModality(Qt::NonModal);
    resize(625, 585);
    ui->tabWidget->setCurrentWidget(ui->tabFunctions);

    fw_last_dir = QDir::homePath();
    // Filled before show_network_list, whose loop writes only as many edits as the list has
    // entries.
    network_list = {QStringLiteral("192.168.1.10"), QStringLiteral("2000"),  QStringLiteral("192.168.1.15"),
                    QStringLiteral("2000"),         QStringLiteral("192.168.1.1"),
                    QStringLiteral("255.255.255.0")};
    show_network_list();

    // The applied values start as the form shows them.
    sync_mode = ui->tg_sync_mode->currentIndex();
    input_polarity = ui->tg_input_sync->currentIndex();
    output_polarity = ui->tg_output_sync->currentIndex();
    depth_completion_en = ui->cb_depth_completion->isChecked();
    fps10_en = ui->cb_fps->isChecked();
    multi_echo_en = ui->cb_multi_en->isChecked();
    ambient_en = ui->cb_amb_en->isChecked();
    depth_en = ui->cb_depth_en->isChecked();
    intensity_en = ui->cb_intensity_en->isChecked();

    show_warning = [](QWidget* p, const QString& title, const QString& text) {
        QMessageBox::warning(p, title, text, QMessageBox::Ok);
    };
    ask_open_path = [](QWidget* p, const QString& caption, const QString& dir, const QString& filter) {
        return QFileDialog::getOpenFileName(p, caption, dir, filter);
    };
}

menu_device_user::~menu_device_user() { delete ui; }

// ---- checks -----------------------------------------------------------------

bool menu_device_user::format_check(const QString& text, text_kind kind) {
    const QStringList groups = text.split(QLatin1Char('.'));
    if (groups.size() > 6) return false;
    if (kind == text_kind::port) return groups.size() == 1 && !text.isEmpty();
    if (groups.size() != 4) return false;
    // Adjacent or edge dots produce an empty group, so "1..2.3" and ".1.2.3" both fail.
    for (const QString& g : groups)
        if (g.isEmpty()) return false;
    return true;
}

bool menu_device_user::firmware_stamp(const QString& path, uint64_t* stamp) {
    // The 14 characters before the last 9 of a name ending in
    // "BOOT_00000000000000_rev2.bin".
    constexpr int tail = 9, digits = 14;
    const bool rev1 = path.contains(QLatin1String("_rev1"));
    const bool rev2 = path.contains(QLatin1String("_rev2"));
    uint64_t value = 0;
    bool ok = false;
    if (path.contains(QLatin1String("BOOT_")) && (rev1 || rev2) && path.size() >= tail + digits) {
        // The length test keeps mid() inside the text: the 14 stamp characters and the 9 tail
        // characters must all exist.
        const QString field = path.mid(path.size() - tail - digits, digits);
        bool numeric = true;
        for (QChar c : field) {
            if (!is_ascii_digit(c)) {
                numeric = false;
                break;
            }
            // Accumulates left to right, so 14 digits give an integer below 10^14, well within
            // uint64_t.
            value = value * 10 + static_cast<uint64_t>(c.unicode() - '0');
        }
        // Any non-digit in the 14-character field gives 0, which is below both minimums, so ok
        // stays false.
        if (!numeric) value = 0;
        // When both _rev1 and _rev2 appear in the path, the rev1 minimum is used.
        ok = value >= (rev1 ? min_stamp_rev1 : min_stamp_rev2);
    }
    // stamp is written on every call, 0 when the name does not match, so fw_stamp never keeps an
    // earlier file's value.
    if (stamp) *stamp = value;
    return ok;
}

// ---- slots from the main window ------------------------------------------------

void menu_device_user::get_menu_current_network(std::vector<QString>& msg) {
    // Entries beyond msg's size keep their current text, and extra msg entries are dropped.
    for (size_t i = 0; i < msg.size() && i < network_list.size(); ++i) network_list[i] = msg[i];
    show_network_list();
}

void menu_device_user::get_menu_firmware_progress(int val) {
    // Both negative codes reset the bar to 0; only -1 leaves it visible for a new upload.
    if (val == -2) {
        ui->pb_firmware_update->setValue(0);
        ui->pb_firmware_update->setVisible(false);
    } else if (val == -1) {
        ui->pb_firmware_update->setVisible(true);
        ui->pb_firmware_update->setValue(0);
    } else {
        ui->pb_firmware_update->setValue(val);  // out of range: ignored by the bar
    }
}

void menu_device_user::get_menu_tcp_message(QString str) { ui->te_log->append(str); }

void menu_device_user::get_menu_sn(std::string sn) {
    // sn_valid is set even for an empty or wrong-length number; the upload checks the length
    // itself.
    sn_valid = true;
    device_sn = QString::fromStdString(sn);
}

void menu_device_user::get_menu_read_sn_init() {
    sn_valid = false;
    device_sn.clear();
    set_firmware_buttons(true);
}

void menu_device_user::get_menu_firmware_finished(bool /*success*/) { set_firmware_buttons(true); }

void menu_device_user::set_firmware_buttons(bool enable) {
    ui->btn_fw_file->setEnabled(enable);
    ui->btn_fw_upload->setEnabled(enable);
}

// ---- form -------------------------------------------------------------------

void menu_device_user::show_network_list() {
    QLineEdit* edits[] = {ui->le_zq_ip, ui->le_zq_port, ui->le_pc_ip, ui->le_pc_port, ui->le_gateway, ui->le_netmask};
    for (size_t i = 0; i < 6 && i < network_list.size(); ++i) edits[i]->setText(network_list[i]);
}

void menu_device_user::on_tg_sync_mode_currentIndexChanged(int index) {
    // Master drives the sync output, Slave follows the sync input, Capture
    // uses neither.
    ui->tg_input_sync->setEnabled(index == 1);
    // For example, index 2 disables both polarity boxes, yet Apply still copies their indices.
    ui->tg_output_sync->setEnabled(index == 0);
}

void menu_device_user::on_btn_apply_clicked() {
    bool changed = false;
    // Only the three sync indices set changed; the six checkboxes are copied unconditionally and
    // never count as a change.
    auto take = [&changed](int& member, int index) {
        if (member != index) {
            member = index;
            changed = true;
        }
    };
    take(sync_mode, ui->tg_sync_mode->currentIndex());
    take(input_polarity, ui->tg_input_sync->currentIndex());
    take(output_polarity, ui->tg_output_sync->currentIndex());

    depth_completion_en = ui->cb_depth_completion->isChecked();
    fps10_en = ui->cb_fps->isChecked();
    ambient_en = ui->cb_amb_en->isChecked();
    depth_en = ui->cb_depth_en->isChecked();
    intensity_en = ui->cb_intensity_en->isChecked();
    multi_echo_en = ui->cb_multi_en->isChecked();

    emit send_menu_device_user_function(changed);
}

void menu_device_user::on_btn_change_network_clicked() {
    const bool ok_zq_ip = format_check(ui->le_zq_ip->text(), text_kind::address);
    const bool ok_zq_port = format_check(ui->le_zq_port->text(), text_kind::port);
    const bool ok_pc_ip = format_check(ui->le_pc_ip->text(), text_kind::address);
    const bool ok_pc_port = format_check(ui->le_pc_port->text(), text_kind::port);
    const bool ok_gateway = format_check(ui->le_gateway->text(), text_kind::address);
    const bool ok_netmask = format_check(ui->le_netmask->text(), text_kind::address);
    // All six texts are checked first, and one failure rejects the whole set without touching
    // network_list.
    if (!(ok_zq_ip && ok_zq_port && ok_pc_ip && ok_pc_port && ok_gateway && ok_netmask)) {
        show_warning(this, tr("IP Setting fail"), tr("IP setting apply fail. Check the format"));
        return;
    }

    network_list = {ui->le_zq_ip->text(),  ui->le_zq_port->text(), ui->le_pc_ip->text(),
                    ui->le_pc_port->text(), ui->le_gateway->text(), ui->le_netmask->text()};

    // A network change also writes the device's output defaults; the boxes
    // show them (the applied members change at the next Apply).
    ui->cb_amb_en->setChecked(true);
    ui->cb_depth_en->setChecked(true);
    ui->cb_intensity_en->setChecked(true);
    ui->cb_multi_en->setChecked(false);
    ui->cb_depth_completion->setChecked(false);
    ui->cb_fps->setChecked(false);

    // network_list is passed by reference, so a directly connected receiver sees the dialog's own
    // vector.
    emit send_menu_current_network(network_list);
}

void menu_device_user::on_btn_clear_clicked() { ui->te_log->clear(); }

void menu_device_user::on_btn_fw_file_clicked() {
    ui->pb_firmware_update->setValue(0);
    // A cancelled chooser gives an empty path. That clears the file field and, through the
    // text-changed slot, makes fw_stamp_ok false.
    const QString path =
        ask_open_path(this, tr("Choose the firmware upload file."), fw_last_dir, tr("Firmware binary(*.bin)"));
    ui->le_fw_file->setText(path);
    fw_last_dir = path;
}

void menu_device_user::on_le_fw_file_textChanged(const QString& text) {
    ui->pb_firmware_update->setValue(0);
    // Recomputed on every edit, including typing by hand, so the upload check always sees the
    // current text.
    fw_stamp_ok = firmware_stamp(text, &fw_stamp);
}

void menu_device_user::on_btn_fw_upload_clicked() {
    // The read runs synchronously through the tool panel and the main window:
    // when the emit returns, get_menu_sn has run if the device gave a number.
    if (!sn_valid) emit send_menu_firmware_read_sn();

    // device_sn can still be empty after the read above if no number came back; this length test
    // then refuses the upload.
    if (device_sn.size() != 16) {
        show_warning(this, tr("Warning"), tr("Serial number wrong"));
        return;
    }

    // The seventh character of the serial number is the hardware revision.
    const QString path = ui->le_fw_file->text();
    const QChar revision = device_sn.at(6);
    // For example, a serial with '1' at index 6 needs "_rev2" in the path. Any revision character
    // other than '0' or '1' matches nothing and is refused.
    const bool match = (revision == QLatin1Char('0') && path.contains(QLatin1String("_rev1"))) ||
                       (revision == QLatin1Char('1') && path.contains(QLatin1String("_rev2")));
    if (!match) {
        show_warning(this, tr("Warning"), tr("Serial number and FW version do not match."));
        return;
    }

    // Only a BOOT_<build stamp>_revN.bin image of a build that takes this
    // upload path goes to the device.
    if (path.isEmpty() || !fw_stamp_ok) {
        show_warning(this, tr("Warning"), tr("Firmware file wrong"));
        return;
    }

    // Disabled before the emit so a second click cannot start another upload; the two finish slots
    // enable them again.
    set_firmware_buttons(false);
    emit send_menu_firmware_upload(path);
}

void menu_device_user::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    // Keys other than Escape go on to the parent.
    event->ignore();
}
