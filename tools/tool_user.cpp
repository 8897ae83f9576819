/*
 * A narrow, fixed-size button column that sits between four settings dialogs and the main window,
 * relaying signals in both directions. It creates the connection, point-cloud, image and grid
 * dialogs without a parent, wires each one in its own wire_ block, and deletes them itself on
 * destruction. Buttons either bring a dialog forward or emit a request. A dialog's enable report
 * first copies that dialog's setting into a member, then re-emits the flag. The connect button is
 * disabled on a connect request and is enabled again only when the connection dialog reports
 * closing.
 */
#include "tool_user.h"

#include "ui_tool_user.h"

#include <QDir>
#include <QFileDialog>

#include "menu_connection.h"

// data_dir starts at the home directory and is later overwritten by each load choice.
tool_user::tool_user(QWidget* parent) : QWidget(parent), data_dir(QDir::homePath()), ui(new Ui::tool_user) {
    ui->setupUi(this);
    setFixedSize(62, 427);

    // File choice goes through this stored callable rather than a direct dialog call, so
    // on_btn_load_clicked only sees the returned path.
    ask_open_path = [](const QString& caption, const QString& dir, const QString& filter) {
        return QFileDialog::getOpenFileName(nullptr, caption, dir, filter);
    };

    // The dialogs have no Qt parent, so nothing deletes them automatically; the destructor does
    // this through dialogs().
    connection_dialog = new menu_connection();
    grid_dialog = new menu_grid();
    image_dialog = new menu_image();
    pointcloud_dialog = new menu_pointcloud();

    wire_connection_dialog();
    wire_pointcloud_dialog();
    wire_image_dialog();
    wire_grid_dialog();
}

tool_user::~tool_user() {
    // dialogs() names each of the four dialogs once, so each is deleted exactly once.
    for (QWidget* dialog : dialogs()) delete dialog;
    delete ui;
}

std::vector<QWidget*> tool_user::dialogs() const {
    return {connection_dialog, pointcloud_dialog, image_dialog, grid_dialog};
}

// ---- relays, one block per dialog ------------------------------------------

void tool_user::wire_connection_dialog() {
    connect(connection_dialog, &menu_connection::send_menu_connect_close, this, &tool_user::get_tool_connect_close);
    connect(this, &tool_user::send_tool_ip_finder_select, connection_dialog,
            &menu_connection::get_menu_connection_ip_finder_select);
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
    // A dialog that is hidden or behind other windows is activated first and then shown; an
    // already active one is only shown.
    if (!dialog->isActiveWindow()) dialog->activateWindow();
    dialog->show();
}

void tool_user::on_btn_connect_clicked() {
    // While connected, a click only raises the connection dialog and sends no new request.
    if (connected) {
        bring_up(connection_dialog);
        return;
    }
    // Usable again once the connection dialog reports its closing.
    ui->btn_connect->setEnabled(false);
    emit send_tool_ip_finder_clicked();
}

void tool_user::on_btn_load_clicked() {
    // previous lets a new file be told apart from the same file picked again.
    const QString previous = data_file;
    data_file = ask_open_path(QStringLiteral("Load ZQ Data"), data_dir, QStringLiteral("Record ZQ Data(*.pcap; *.bin)"));
    data_dir = data_file;
    // Picking a different file emits false and then true, restarting play mode; picking the same
    // file emits only true. An empty result, such as a cancelled dialog, emits nothing.
    if (!data_file.isEmpty() && data_file != previous) emit send_tool_play_mode(false);
    if (!data_file.isEmpty()) emit send_tool_play_mode(true);
}

void tool_user::on_btn_device_user_clicked() {}

void tool_user::on_btn_pointcloud_clicked() { bring_up(pointcloud_dialog); }

void tool_user::on_btn_image_clicked() { bring_up(image_dialog); }

void tool_user::on_btn_grid_clicked() { bring_up(grid_dialog); }

void tool_user::on_btn_xy_axis_clicked() { emit send_tool_xy_axis(true); }

void tool_user::on_btn_yz_axis_clicked() { emit send_tool_yz_axis(true); }

void tool_user::on_btn_zx_axis_clicked() { emit send_tool_zx_axis(true); }

// ---- from the dialogs -----------------------------------------------------------

void tool_user::get_tool_pointcloud(bool enable) {
    // The dialog's setting is copied only on enable, so a disable keeps the last stored setting.
    if (enable) pointcloud_setting = pointcloud_dialog->setting;
    emit send_tool_pointcloud(enable);
}

void tool_user::get_tool_image(bool enable) {
    if (enable) image_setting = image_dialog->setting;
    emit send_tool_image(enable);
}

void tool_user::get_tool_grid(bool enable) {
    if (enable) grid_setting = grid_dialog->setting;
    emit send_tool_grid(enable);
}

void tool_user::get_tool_network_change(std::vector<QString>& msg) {
    // Through the link made in wire_pointcloud_dialog, this first switches multi-echo off in the
    // point-cloud dialog and only then passes the network change on.
    emit send_tool_multi_echo_en(false);
    emit send_tool_network_change(msg);
}

void tool_user::get_tool_firmware_read_sn() { emit send_tool_firmware_read_sn(); }

void tool_user::get_tool_firmware_upload(QString dir) { emit send_tool_firmware_upload(dir); }

void tool_user::get_tool_ip_finder_select(QString& zq_ip, QString& pc_ip, int& zq_port, int& pc_port) {
    emit send_tool_ip_finder_select(zq_ip, pc_ip, zq_port, pc_port);
}

// This is the counterpart of the disable in on_btn_connect_clicked.
void tool_user::get_tool_connect_close(bool enable) { ui->btn_connect->setEnabled(enable); }

// ---- from the main window ---------------------------------------------------------

void tool_user::get_tool_ip_finder_information(std::vector<NAVRIX::LidarZQ::ip_info_t>& ip_info) {
    emit send_tool_ip_finder_information(ip_info);
}

void tool_user::get_tool_ip_finder_fail(bool enable) {
    // A false report is ignored; a true one puts the connection dialog in front of the user.
    if (enable) bring_up(connection_dialog);
}

void tool_user::get_tool_sn(std::string sn) { emit send_tool_sn(sn); }

void tool_user::get_tool_read_sn_init() { emit send_tool_read_sn_init(); }

// Loading a recorded file is possible only while no device is connected.
void tool_user::get_tool_connection_status(bool enable) { ui->btn_load->setEnabled(!enable); }

void tool_user::get_tool_close_all() {
    // Hidden dialogs are skipped, so close() reaches only those on screen.
    for (QWidget* dialog : dialogs())
        if (dialog->isVisible()) dialog->close();
}
