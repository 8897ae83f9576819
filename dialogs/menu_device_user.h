// Device settings window ("ZQ Device Settings"). The Functions tab chooses
// the timing-sync mode and the six output switches; the Update tab gives the
// device new network addresses and uploads firmware. The dialog checks the
// form of what was typed and keeps the values; the device work is done by the
// main window, reached through the user tool panel.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Ui {
class menu_device_user;
}

class QKeyEvent;

class menu_device_user : public QWidget {
    Q_OBJECT

public:
    explicit menu_device_user(QWidget* parent = nullptr);
    ~menu_device_user() override;

    // Values of the last Apply; the tool panel copies them on
    // send_menu_device_user_function (the three indices only when changed).
    int sync_mode = 0;        // tg_sync_mode: 0 Master, 1 Slave, 2 Capture
    int input_polarity = 0;   // tg_input_sync: 0 Low->High, 1 High->Low
    int output_polarity = 0;  // tg_output_sync: same meaning
    bool depth_completion_en = false;
    bool fps10_en = false;    // true: 10 frames/s, false: 20 frames/s
    bool multi_echo_en = false;
    bool ambient_en = true;
    bool depth_en = true;
    bool intensity_en = true;

    // Where the firmware file chooser opens: the last chosen path.
    QString fw_last_dir;

    // Connection settings as last accepted or received, always six texts:
    // device address, device port, host address, host port, gateway, netmask.
    std::vector<QString> network_list;

    // Serial number of the connected device (16 characters), valid since the
    // last read; cleared whenever the main window closes its device.
    bool sn_valid = false;
    QString device_sn;

    // Derived from the firmware path each time it changes: the build stamp of
    // a name ending in BOOT_<yyyyMMddhhmmss>_revN.bin and whether that build is
    // recent enough for this upload path. Upload requires fw_stamp_ok.
    uint64_t fw_stamp = 0;
    bool fw_stamp_ok = false;

    // First builds per hardware revision that take an upload from this
    // program (build stamps, yyyyMMddhhmmss).
    static constexpr uint64_t min_stamp_rev1 = 20230828152220ULL;
    static constexpr uint64_t min_stamp_rev2 = 20230901162945ULL;

    // Form check of one connection text, before anything is sent: an address
    // is four non-empty groups joined by three dots, a port is a non-empty
    // text without a dot. The characters are not examined here.
    enum class text_kind { address, port };
    static bool format_check(const QString& text, text_kind kind);

    // Build stamp of a firmware path (see fw_stamp), and whether it is
    // recent enough; `stamp` may be null.
    static bool firmware_stamp(const QString& path, uint64_t* stamp);

    // Seams for the modal boxes and the file chooser; tests replace them.
    // Defaults: a warning box with one OK button; the platform's open-file
    // dialog (returns an empty text when cancelled).
    std::function<void(QWidget* parent, const QString& title, const QString& text)> show_warning;
    std::function<QString(QWidget* parent, const QString& caption, const QString& dir,
                          const QString& filter)>
        ask_open_path;

signals:
    // Change Connection Settings passed the form check; `msg` is network_list.
    void send_menu_current_network(std::vector<QString>& msg);
    // Apply; `enable`: one of the three sync selections changed.
    void send_menu_device_user_function(bool enable);
    // Upload passed the serial-number checks; `dir` is the firmware path.
    void send_menu_firmware_upload(QString dir);
    // Upload needs the serial number and none is known.
    void send_menu_firmware_read_sn();

public slots:
    // A stream-mode connection opened: takes over the first msg.size()
    // entries (the main window sends four) and shows all six.
    void get_menu_current_network(std::vector<QString>& msg);
    // Upload acknowledgement: -2 hides the bar, -1 shows it at 0, anything
    // else is the percentage (values outside 0..100 are ignored by the bar).
    void get_menu_firmware_progress(int val);
    // Appends a line to the Update tab's log box.
    void get_menu_tcp_message(QString str);
    // Serial number read from the device (UTF-8).
    void get_menu_sn(std::string sn);
    // The main window closed its device: forget the serial number. No upload
    // can be running any more, so the two firmware buttons are enabled again
    // (an upload that failed or was cut off can be retried).
    void get_menu_read_sn_init();
    // An upload ended or could not start (success: the device reported
    // success). Either way the firmware buttons are enabled again, so that a
    // failed upload can be retried.
    void get_menu_firmware_finished(bool success);

private slots:
    void on_btn_change_network_clicked();
    void on_btn_clear_clicked();
    void on_btn_fw_file_clicked();
    void on_btn_fw_upload_clicked();
    void on_tg_sync_mode_currentIndexChanged(int index);
    void on_btn_apply_clicked();
    void on_le_fw_file_textChanged(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void show_network_list();
    void set_firmware_buttons(bool enable);

    Ui::menu_device_user* ui;
};
