// The user tool panel: the column of icon buttons beside the view. It owns the
// settings dialogs, brings them up, and is the switchboard between them and
// the main window: a dialog signals the panel, the panel copies the dialog's
// applied record into its own public snapshot and signals the main window,
// which reads the snapshot. Results for a dialog travel back through the
// panel's get_tool_* slots.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "LidarZQ.h"
#include "menu_grid.h"
#include "menu_image.h"
#include "menu_pointcloud.h"

namespace Ui {
class tool_user;
}

class menu_connection;
class menu_device_user;
class menu_ip_finder;

class tool_user : public QWidget {
    Q_OBJECT

public:
    explicit tool_user(QWidget* parent = nullptr);
    ~tool_user() override;

    // Owned dialogs: parentless top-level windows, created once, only hidden
    // and shown afterwards. The main window reads the connection dialog's
    // zq_ip, zq_port, pc_ip and pc_port.
    menu_connection* connection_dialog = nullptr;
    menu_device_user* device_user_dialog = nullptr;
    menu_grid* grid_dialog = nullptr;
    menu_image* image_dialog = nullptr;
    menu_pointcloud* pointcloud_dialog = nullptr;
    menu_ip_finder* ip_finder_dialog = nullptr;

    // True from the start of a live connection attempt until the next
    // disconnect, as the main window tells (get_tool_connected). Decides
    // what Connection does.
    bool connected = false;
    // Path last chosen with Data Load (empty after a cancel); read by the main
    // window on send_tool_play_mode(true).
    QString data_file;
    // Start location of the next Data Load dialog.
    QString data_dir;

    // Device settings snapshot: last applied values of the device settings
    // dialog, read by the main window on send_tool_device_user_function().
    int sync_mode = 0;            // timing-sync selection index
    int input_polarity = 0;       // sync input polarity selection index
    int output_polarity = 0;      // sync output polarity selection index
    bool sync_changed = false;    // the last Apply changed one of the three above
    bool ambient_en = true;       // ambient image output
    bool depth_en = true;         // depth image output
    bool intensity_en = true;     // intensity image output
    bool multi_echo_en = true;    // second echo output
    bool depth_completion_en = false;
    bool fps10_en = false;

    // Point-cloud, image and grid snapshots: copies of the dialogs' records
    // taken at their last Apply, read by the main window on send_tool_pointcloud,
    // send_tool_image and send_tool_grid.
    pointcloud_setting_t pointcloud_setting;
    image_setting_t image_setting;
    grid_setting_t grid_setting;

    // Asks for a data file to open (caption, start location, filter); returns
    // an empty text when cancelled. Defaults to the platform's open-file dialog.
    std::function<QString(const QString&, const QString&, const QString&)> ask_open_path;
    // The filter Data Load offers: recordings (pcap, frame file), then pcapng.
    static QString data_file_filter();

    // Settings of an earlier run (settings_store.h): the connection
    // addresses go into the connection dialog; the point-cloud, image and
    // grid settings into their dialogs and, as if applied, to the main window
    // (call once its connections are made). What was never saved keeps its
    // default. Every Apply and every Connect saves again.
    void restore_settings();

signals:
    // Data Load: false = close what is open, true = open data_file.
    void send_tool_play_mode(bool enable);
    void send_tool_ip_finder_clicked();
    void send_tool_xy_axis(bool enable);
    void send_tool_yz_axis(bool enable);
    void send_tool_zx_axis(bool enable);

    void send_tool_pointcloud(bool enable);
    void send_tool_image(bool enable);
    void send_tool_grid(bool enable);
    void send_tool_device_user_function();
    void send_tool_network_change(std::vector<QString>& msg);
    void send_tool_firmware_read_sn();
    void send_tool_firmware_upload(QString dir);

    // Towards the dialogs.
    void send_tool_multi_echo_en(bool enable);
    void send_tool_ip_finder_select(QString& zq_ip, QString& pc_ip, int& zq_port, int& pc_port);
    void send_tool_ip_finder_information(std::vector<NAVRIX::LidarZQ::ip_info_t>& ip_info);
    void send_tool_sn(std::string sn);
    void send_tool_read_sn_init();

public slots:
    // Button operations; the main window's menu actions call them too.
    void on_btn_connect_clicked();
    void on_btn_load_clicked();
    void on_btn_device_user_clicked();
    void on_btn_pointcloud_clicked();
    void on_btn_image_clicked();
    void on_btn_grid_clicked();
    void on_btn_xy_axis_clicked();
    void on_btn_yz_axis_clicked();
    void on_btn_zx_axis_clicked();

    // From the dialogs.
    void get_tool_pointcloud(bool enable);
    void get_tool_image(bool enable);
    void get_tool_grid(bool enable);
    void get_tool_device_user_function(bool enable);
    void get_tool_network_change(std::vector<QString>& msg);
    void get_tool_firmware_read_sn();
    void get_tool_firmware_upload(QString dir);
    void get_tool_ip_finder_select(QString& zq_ip, QString& pc_ip, int& zq_port, int& pc_port);
    void get_tool_connect_close(bool enable);

    // From the main window.
    void get_tool_ip_finder_information(std::vector<NAVRIX::LidarZQ::ip_info_t>& ip_info);
    void get_tool_ip_finder_fail(bool enable);
    void get_tool_sn(std::string sn);
    void get_tool_read_sn_init();
    void get_tool_connection_status(bool enable);
    void get_tool_connected(bool enable) { connected = enable; }
    void get_tool_close_all();

private:
    // The owned dialogs that close-all closes, in its order (the finder is
    // closed last, marked as closed by the program).
    std::vector<QWidget*> dialogs() const;

    // Activates the window if it is not the active one, then shows it; a
    // hidden dialog opens centred over the main window.
    void bring_up(QWidget* dialog);

    // One function per dialog: its signals to the panel and the panel's
    // signals to it.
    void wire_connection_dialog();
    void wire_device_user_dialog();
    void wire_ip_finder_dialog();
    void wire_pointcloud_dialog();
    void wire_image_dialog();
    void wire_grid_dialog();

    Ui::tool_user* ui;
};
