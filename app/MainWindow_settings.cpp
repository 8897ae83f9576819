// MainWindow: device output settings, network change, firmware upload with
// the serial-number read, and device discovery.
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <memory>
#include <nlohmann/json.hpp>

#include "MainWindow.h"
#include "wait_cursor.h"
#include "zq_model.h"
#include "firmware_progress.h"
#include "firmware_result.h"
#include "network_texts.h"
#include "tool_user.h"
#include "viewer_pointcloud.h"

namespace {
const char kProgressPrefix[] = "[FirmWare] Memory Write Percentage = ";

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

// ---- output settings ---------------------------------------------------------------

void MainWindow::get_main_device_user_function() {
    // Output settings go to a live device; a data file has none to change and
    // keeps playing.
    if (!live_device()) {
        show_warning(this, tr("Warning"), tr("Device settings need a connected device. Please connect RI-R."),
                     dev.lidar ? tr("A data file is open: %1").arg(dev.play_file) : QString());
        return;
    }
    WaitCursor wait;
    const uint64_t device = device_generation();
    const tool_user& s = *user;
    if (s.sync_mode == 2 && dev.last_sync_mode == 2) {
        dev.lidar->capture();
        dev.last_sync_mode = s.sync_mode;
        return;
    }
    dev.lidar->stop();
    if (s.sync_changed) {
        nlohmann::json config;
        config["PL_Reg"]["sync_mode"] = s.sync_mode;
        config["PL_Reg"]["input_polarity"] = s.input_polarity;
        config["PL_Reg"]["output_polarity"] = s.output_polarity;
        dev.lidar->send_json(config);
    }
    auto pause = [] { QThread::msleep(10); };
    dev.lidar->ambient_enable(s.ambient_en);
    pause();
    dev.lidar->depth_enable(s.depth_en);
    pause();
    dev.lidar->intensity_enable(s.intensity_en);
    pause();
    dev.lidar->fps10(s.fps10_en);
    pause();
    dev.lidar->depth_completion(s.depth_completion_en);
    pause();
    dev.lidar->multi_echo_enable(s.multi_echo_en);
    pause();
    get_main_device_run();
    // The run step may have closed the device (and shown why).
    if (s.sync_mode == 2 && dev.lidar && device_generation() == device) dev.lidar->capture();
    dev.last_sync_mode = s.sync_mode;
}

// ---- network change ------------------------------------------------------------------

void MainWindow::get_main_network_change(std::vector<QString>& msg) {
    const QString problem = check_network_texts(msg);
    if (!problem.isEmpty()) {
        show_warning(this, tr("Warning"), problem);
        return;
    }
    nlohmann::json config;
    config["IP_Setting"] = {{"zq_ip", msg[0].toStdString()},   {"zq_port", msg[1].toInt()},
                            {"pc_ip", msg[2].toStdString()},   {"pc_port", msg[3].toInt()},
                            {"gateway", msg.size() > 4 ? msg[4].toStdString() : std::string()},
                            {"netmask", msg.size() > 5 ? msg[5].toStdString() : std::string()}};
    config["PL_Reg"] = {{"sync_mode", 0},         {"output_polarity", 0},    {"input_polarity", 0},
                        {"packet_ambient_en", 1}, {"packet_depth_en", 1},    {"packet_intensity_en", 1},
                        {"frame_interval", 20},   {"depth_complt_en", 0},    {"packet_multi_echo_en", 0}};
    if (!live_device()) {
        show_warning(this, tr("IP Setting Fail"), tr("IP Setting Fail. Lidar connect check."),
                     dev.lidar ? tr("A data file is open: %1").arg(dev.play_file) : QString());
        return;
    }
    dev.lidar->stop();
    uint64_t mark = note_mark();
    if (!dev.lidar->send_json(config)) {
        show_warning(this, tr("IP Setting fail"), tr("IP setting apply fail."), note_since(mark));
        return;
    }
    mark = note_mark();
    if (!dev.lidar->json_write_to_memory())
        show_warning(this, tr("Warning"), tr("RI-R Save Failed!!!"), note_since(mark));
    get_main_device_disconnect();
    show_information(this, tr("Information"), tr("Save Done. Reconnect RI-R."));
}

// ---- firmware ----------------------------------------------------------------------------

// Called on the library's thread for every acknowledgement. The end of an
// upload travels on as a typed value, queued to the interface thread.
void MainWindow::ack_callback(void* user, std::string text) {
    auto* self = static_cast<MainWindow*>(user);
    self->remember_note(text);
    emit self->send_main_log_message(QString::fromStdString(text));
    if (starts_with(text, kProgressPrefix)) {
        int value = 0;
        if (parse_firmware_progress(text.substr(sizeof(kProgressPrefix) - 1), value))
            emit self->send_main_firmware_progress(value);
    } else if (const auto result = firmware_result_of(text)) {
        emit self->send_main_firmware_result(*result);
    }
}

void MainWindow::get_main_firmware_upload(QString dir) {
    if (!live_device()) {
        show_warning(this, tr("Warning"), tr("Firmware remove fail. Please connect RI-R"),
                     dev.lidar ? tr("A data file is open: %1").arg(dev.play_file) : QString());
        emit send_main_firmware_finished(false);
        return;
    }
    dev.lidar->stop();
    const std::string path = dir.toLocal8Bit().toStdString();
    fw_note_mark = note_mark();
    if (dev.lidar->tcp_fw_upload(path.c_str())) {
        dev.fw_state = firmware_state::uploading;
        emit send_main_log_message(dir + " : FW_Upgrade_Start!");
    } else {
        show_warning(this, tr("Warning"), tr("FW_Upgrade_Start_Fail!"), note_since(fw_note_mark));
        get_main_device_run();
        emit send_main_firmware_finished(false);
    }
}

// The end of the running upload; an outcome with no upload running (a
// late or repeated one) has been logged and changes nothing. Either way
// the upload closes the connection: the device restarts with the new image,
// or is left for the user to look at.
void MainWindow::get_main_firmware_result(firmware_result result) {
    if (dev.fw_state != firmware_state::uploading) return;
    dev.fw_state = firmware_state::idle;
    if (result.kind == firmware_result::outcome::succeeded) {
        emit send_main_firmware_finished(true);
        get_main_device_disconnect();
        show_information(this, tr("Information"), tr("FW Upload Success."));
        return;
    }
    // Why: the library's last note since the upload started, or the reason
    // the link went away.
    QString cause = note_since(fw_note_mark);
    if (result.kind == firmware_result::outcome::device_lost || cause.isEmpty()) cause = result.text;
    get_main_device_disconnect();
    show_warning(this, tr("Warning Message"), tr("FW Upload fail. Check the Log Message"), cause);
    emit send_main_firmware_finished(false);
}

void MainWindow::get_main_firmware_read_sn() {
    if (!dev.lidar || dev.play_mode) return;
    dev.lidar->stop();
    nlohmann::json stored;
    if (!dev.lidar->json_read_from_memory(stored)) {
        emit send_main_log_message("json read from memory failed!");
    } else {
        emit send_main_log_message("json read from memory completed!");
        if (stored.is_object() && stored.contains("serial_number") && stored["serial_number"].is_string())
            emit send_main_sn(stored["serial_number"].get<std::string>());
        else
            emit send_main_log_message("there is no serial number");
    }
    get_main_device_run();
}

// ---- discovery -------------------------------------------------------------------------

void MainWindow::get_main_ip_finder_clicked() {
    WaitCursor wait;
    get_main_device_disconnect();  // a search starts with nothing open
    if (dev.lidar) return;
    dev.mode = device_mode::discovery;
    run_discovery();
    dev.mode = device_mode::none;
}

// The search has a device object of its own, used for the broadcast only and
// gone when the search ends: the session's device stays closed throughout.
void MainWindow::run_discovery() {
    auto close = [](NAVRIX::LidarZQ* d) {
        d->stop();
        d->disconnect();
        delete d;
    };
    std::unique_ptr<NAVRIX::LidarZQ, decltype(close)> finder(new NAVRIX::LidarZQ(), close);
    // The library's texts (why the channel did not open) go to the log.
    finder->register_ack_callback(&MainWindow::ack_callback, this);
    // A failure box shows without the wait cursor; the user enters the
    // address by hand afterwards.
    const uint64_t mark = note_mark();
    auto fail = [this, mark](const QString& text) {
        QApplication::restoreOverrideCursor();
        show_warning(this, tr("IP Finder"), text, note_since(mark));
        emit send_main_ip_finder_fail(true);
        QApplication::setOverrideCursor(Qt::WaitCursor);
    };
    if (!finder->connect_broadcast()) {
        fail(tr("Connect Fail!"));
        return;
    }
    std::string request = "ZQXIPREQ";
    QElapsedTimer clock;
    clock.start();
    do {
        finder->send_str(request);
        QThread::msleep(200);
    } while (clock.elapsed() < 1000);

    auto devices = std::make_shared<std::vector<NAVRIX::LidarZQ::ip_info_t>>();
    if (!finder->get_ip_info(*devices) || devices->empty()) {
        fail(tr("Cannot find Lidar"));
        return;
    }
    emit send_main_horizontal_fov(zq::model::horizontal_fov_deg(devices->front().serial_number));
    get_main_grid(true);
    emit send_main_ip_finder_information(*devices);
}
