/*
 * Shows the side toolbar: each button opens one of the settings dialogs or sends a request to the
 * main window, and the panel relays signals both ways between the dialogs and the main window. It
 * creates the six dialogs itself as parentless windows and deletes them in its destructor.
 * Applying a point-cloud, image or grid setting copies the dialog's record into this panel, stores
 * it through settings_store and then emits. restore_settings replays the stored records in the
 * same way. Connect disables its button and asks for a device search. The main window's answer
 * fills the IP finder, and the finder's choice or cancel comes back here to the connection dialog.
 */
#include "tool_user.h"

#include "ui_tool_user.h"

#include <QPushButton>

#include "disabled_look.h"
#include "settings_store.h"
#include "window_place.h"

#include <QDir>
#include <QFileDialog>

#include "menu_connection.h"
#include "menu_device_user.h"
#include "menu_ip_finder.h"

tool_user::tool_user(QWidget* parent) : QWidget(parent), data_dir(QDir::homePath()), ui(new Ui::tool_user) {
    ui->setupUi(this);
    // The panel has a fixed size and does not grow with the window.
    setFixedSize(62, 427);
    // Covers every push button created by the form, found at construction time.
    for (QPushButton* b : findChildren<QPushButton*>()) dim_when_disabled(b);

    // The default is the platform's open-file dialog with no parent; tests can replace it.
    ask_open_path = [](const QString& caption, const QString& dir, const QString& filter) {
        return QFileDialog::getOpenFileName(nullptr, caption, dir, filter);
    };

    // The dialogs have no parent, so they are top-level windows; this panel owns them and deletes
    // them in its destructor.
    connection_dialog = new menu_connection();
    device_user_dialog = new menu_device_user();
    grid_dialog = new menu_grid();
    image_dialog = new menu_image();
    pointcloud_dialog = new menu_pointcloud();
    ip_finder_dialog = new menu_ip_finder();
    // The program ends with its main window, whatever dialog is still open.
    for (QWidget* dialog : std::initializer_list<QWidget*>{connection_dialog, device_user_dialog, grid_dialog,
                                                           image_dialog, pointcloud_dialog, ip_finder_dialog})
        dialog->setAttribute(Qt::WA_QuitOnClose, false);

    // The wiring runs after all six dialogs exist, because some relays connect one dialog to
    // another through this panel.
    wire_connection_dialog();
    wire_device_user_dialog();
    wire_ip_finder_dialog();
    wire_pointcloud_dialog();
    wire_image_dialog();
    wire_grid_dialog();
}

tool_user::~tool_user() {
    delete connection_dialog;
    delete device_user_dialog;
    delete image_dialog;
    delete pointcloud_dialog;
    delete grid_dialog;
    delete ip_finder_dialog;
    delete ui;
}

// Holds five dialogs. The IP finder is left out because get_tool_close_all closes it separately
// with its own flag.
std::vector<QWidget*> tool_user::dialogs() const {
    return {connection_dialog, device_user_dialog, pointcloud_dialog, image_dialog, grid_dialog};
}

// ---- relays, one block per dialog ------------------------------------------

void tool_user::wire_connection_dialog() {
    // The addresses of every Connect are kept for the next run.
    connect(connection_dialog, &menu_connection::send_menu_connect_status, this, [this](bool connect_pressed) {
        // Only a Connect press (true) stores the addresses, read from the dialog's fields at that
        // moment.
        if (!connect_pressed) return;
        const menu_connection& c = *connection_dialog;
        settings_store::save_connection({c.zq_ip, c.zq_port, c.pc_ip, c.pc_port});
    });
    connect(connection_dialog, &menu_connection::send_menu_connect_close, this, &tool_user::get_tool_connect_close);
    // The finder's choice reaches the connection dialog through this panel's relay signal.
    connect(this, &tool_user::send_tool_ip_finder_select, connection_dialog,
            &menu_connection::get_menu_connection_ip_finder_select);
}

void tool_user::wire_device_user_dialog() {
    connect(device_user_dialog, &menu_device_user::send_menu_device_user_function, this,
            &tool_user::get_tool_device_user_function);
    connect(device_user_dialog, &menu_device_user::send_menu_current_network, this,
            &tool_user::get_tool_network_change);
    connect(device_user_dialog, &menu_device_user::send_menu_firmware_read_sn, this,
            &tool_user::get_tool_firmware_read_sn);
    connect(device_user_dialog, &menu_device_user::send_menu_firmware_upload, this,
            &tool_user::get_tool_firmware_upload);
    connect(this, &tool_user::send_tool_sn, device_user_dialog, &menu_device_user::get_menu_sn);
    connect(this, &tool_user::send_tool_read_sn_init, device_user_dialog, &menu_device_user::get_menu_read_sn_init);
}

void tool_user::wire_ip_finder_dialog() {
    connect(ip_finder_dialog, &menu_ip_finder::send_ip_finder_select, this, &tool_user::get_tool_ip_finder_select);
    connect(ip_finder_dialog, &menu_ip_finder::send_ip_finder_cancel, this, &tool_user::get_tool_ip_finder_fail);
    connect(this, &tool_user::send_tool_ip_finder_information, ip_finder_dialog,
            &menu_ip_finder::get_ip_finder_ip_information);
}

void tool_user::wire_pointcloud_dialog() {
    connect(pointcloud_dialog, &menu_pointcloud::send_menu_pointcloud, this, &tool_user::get_tool_pointcloud);
    connect(this, &tool_user::send_tool_multi_echo_en, pointcloud_dialog, &menu_pointcloud::get_tool_multi_echo_en);
}

void tool_user::wire_image_dialog() {
    connect(image_dialog, &menu_image::send_menu_image, this, &tool_user::get_tool_image);
}

void tool_user::wire_grid_dialog() {
    connect(grid_dialog, &menu_grid::send_menu_grid, this, &tool_user::get_tool_grid);
}

// ---- buttons ------------------------------------------------------------------

void tool_user::bring_up(QWidget* dialog) {
    // Centres the dialog only when it is not showing, so a dialog the user moved stays in place.
    if (!dialog->isVisible()) centre_over(dialog, this);
    if (!dialog->isActiveWindow()) dialog->activateWindow();
    dialog->show();
}

void tool_user::on_btn_connect_clicked() {
    // While connected, the button only brings up the connection dialog; otherwise it starts a
    // device search.
    if (connected) {
        bring_up(connection_dialog);
        return;
    }
    // Usable again once the connection dialog reports its closing.
    ui->btn_connect->setEnabled(false);
    emit send_tool_ip_finder_clicked();
}

// Qt splits a filter's patterns at blanks only: "*.pcap;" would be taken as a
// pattern of its own and hide every .pcap file, so the patterns are separated
// by blanks. Wireshark and dumpcap write pcapng by default: a second filter.
QString tool_user::data_file_filter() {
    return QStringLiteral("Record ZQ Data(*.pcap *.bin);;pcapng Captures (*.pcapng)");
}

void tool_user::on_btn_load_clicked() {
    const QString previous = data_file;
    // Opens in the last chosen location with both capture filters.
    data_file = ask_open_path(QStringLiteral("Load ZQ Data"), data_dir, data_file_filter());
    data_dir = data_file;
    // A different file sends false and then true; choosing the same file again sends only true;
    // cancelling sends nothing.
    if (!data_file.isEmpty() && data_file != previous) emit send_tool_play_mode(false);
    if (!data_file.isEmpty()) emit send_tool_play_mode(true);
}

void tool_user::on_btn_device_user_clicked() { bring_up(device_user_dialog); }

void tool_user::on_btn_pointcloud_clicked() { bring_up(pointcloud_dialog); }

void tool_user::on_btn_image_clicked() { bring_up(image_dialog); }

void tool_user::on_btn_grid_clicked() { bring_up(grid_dialog); }

void tool_user::on_btn_xy_axis_clicked() { emit send_tool_xy_axis(true); }

void tool_user::on_btn_yz_axis_clicked() { emit send_tool_yz_axis(true); }

void tool_user::on_btn_zx_axis_clicked() { emit send_tool_zx_axis(true); }

// ---- from the dialogs -----------------------------------------------------------

void tool_user::restore_settings() {
    settings_store::connection_t c;
    // With nothing saved, the load returns false and the dialog keeps its own addresses.
    if (settings_store::load_connection(c)) connection_dialog->restore_addresses(c.zq_ip, c.zq_port, c.pc_ip, c.pc_port);
    // Each load starts from the dialog's current record, which is left as it was when nothing is
    // stored.
    pointcloud_setting_t pc = pointcloud_dialog->setting;
    if (settings_store::load_pointcloud(pc)) {
        pointcloud_dialog->restore_setting(pc);
        // Replays an apply: the record is copied here, stored again and announced, as if the user
        // had pressed it.
        get_tool_pointcloud(true);
    }
    image_setting_t img = image_dialog->setting;
    if (settings_store::load_image(img)) {
        image_dialog->restore_setting(img);
        get_tool_image(true);
    }
    grid_setting_t grid = grid_dialog->setting;
    if (settings_store::load_grid(grid)) {
        grid_dialog->restore_setting(grid);
        get_tool_grid(true);
    }
}

void tool_user::get_tool_pointcloud(bool enable) {
    if (enable) {
        // The copy is taken before the save, so the stored record matches the one emitted.
        pointcloud_setting = pointcloud_dialog->setting;
        settings_store::save_pointcloud(pointcloud_setting);
    }
    // Emitted for both states; only true copies and stores the setting.
    emit send_tool_pointcloud(enable);
}

void tool_user::get_tool_image(bool enable) {
    if (enable) {
        image_setting = image_dialog->setting;
        settings_store::save_image(image_setting);
    }
    emit send_tool_image(enable);
}

void tool_user::get_tool_grid(bool enable) {
    if (enable) {
        grid_setting = grid_dialog->setting;
        settings_store::save_grid(grid_setting);
    }
    emit send_tool_grid(enable);
}

void tool_user::get_tool_device_user_function(bool enable) {
    const menu_device_user& d = *device_user_dialog;
    // The sync mode and polarities are taken only when enable is true; the output flags below are
    // copied in both cases.
    sync_changed = enable;
    if (enable) {
        sync_mode = d.sync_mode;
        input_polarity = d.input_polarity;
        output_polarity = d.output_polarity;
    }
    depth_completion_en = d.depth_completion_en;
    ambient_en = d.ambient_en;
    depth_en = d.depth_en;
    intensity_en = d.intensity_en;
    multi_echo_en = d.multi_echo_en;
    // The point-cloud dialog shows its echo row before the device changes.
    emit send_tool_multi_echo_en(multi_echo_en);
    fps10_en = d.fps10_en;
    emit send_tool_device_user_function();
}

void tool_user::get_tool_network_change(std::vector<QString>& msg) {
    // A network change turns the point-cloud dialog's echo row off before the change is relayed.
    emit send_tool_multi_echo_en(false);
    emit send_tool_network_change(msg);
}

void tool_user::get_tool_firmware_read_sn() { emit send_tool_firmware_read_sn(); }

void tool_user::get_tool_firmware_upload(QString dir) { emit send_tool_firmware_upload(dir); }

void tool_user::get_tool_ip_finder_select(QString& zq_ip, QString& pc_ip, int& zq_port, int& pc_port) {
    // The references are passed straight through to the connection dialog's slot.
    emit send_tool_ip_finder_select(zq_ip, pc_ip, zq_port, pc_port);
}

// The connection dialog re-enables (or keeps disabled) the Connect button when it closes.
void tool_user::get_tool_connect_close(bool enable) { ui->btn_connect->setEnabled(enable); }

// ---- from the main window ---------------------------------------------------------

void tool_user::get_tool_ip_finder_information(std::vector<NAVRIX::LidarZQ::ip_info_t>& ip_info) {
    // Read before the emit, because the finder shows itself while handling it; only a newly shown
    // finder is centred.
    const bool was_visible = ip_finder_dialog->isVisible();
    emit send_tool_ip_finder_information(ip_info);  // the finder fills its list and shows itself
    if (!was_visible) centre_over(ip_finder_dialog, this);
}

void tool_user::get_tool_ip_finder_fail(bool enable) {
    // A cancelled search with enable true brings up the connection dialog instead.
    if (enable) bring_up(connection_dialog);
}

void tool_user::get_tool_sn(std::string sn) { emit send_tool_sn(sn); }

void tool_user::get_tool_read_sn_init() { emit send_tool_read_sn_init(); }

// Loading a file is disabled while a device is connected.
void tool_user::get_tool_connection_status(bool enable) { ui->btn_load->setEnabled(!enable); }

void tool_user::get_tool_close_all() {
    // Only visible dialogs get a close.
    for (QWidget* dialog : dialogs())
        if (dialog->isVisible()) dialog->close();
    // The program, not the user, closes the finder: no connection dialog.
    if (ip_finder_dialog->isVisible()) {
        ip_finder_dialog->closed_by_program = true;
        ip_finder_dialog->close();
    }
}
