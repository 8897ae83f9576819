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
#include "device_model.h"
#include "firmware_progress.h"
#include "network_texts.h"
#include "tool_user.h"
#include "viewer_pointcloud.h"

namespace {
const char kProgressPrefix[] = "[FirmWare] Memory Write Percentage = ";
const char kFailPrefix[] = "[FirmWare] FW_Upload_Fail";
const char kDonePrefix[] = "[FirmWare] Upload Done.";

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

// ---- output settings ---------------------------------------------------------------

void MainWindow::get_main_device_user_function() {
    // Output settings go to a live device; a data file has none to change and
    // keeps playing.
    if (!live_device()) {
        show_warning(this, tr("Warning"), tr("Device settings need a connected device. Please connect RI-R."),
                     lidar ? tr("A data file is open: %1").arg(play_file) : QString());
        return;
    }
    WaitCursor wait;
    const uint64_t device = device_generation();
    const tool_user& s = *user;
    if (s.sync_mode == 2 && last_sync_mode == 2) {
        lidar->capture();
        last_sync_mode = s.sync_mode;
        return;
    }
    lidar->stop();
    if (s.sync_changed) {
        nlohmann::json config;
        config["PL_Reg"]["sync_mode"] = s.sync_mode;
        config["PL_Reg"]["input_polarity"] = s.input_polarity;
        config["PL_Reg"]["output_polarity"] = s.output_polarity;
        lidar->send_json(config);
    }
    auto pause = [] { QThread::msleep(10); };
    lidar->ambient_enable(s.ambient_en);
    pause();
    lidar->depth_enable(s.depth_en);
    pause();
    lidar->intensity_enable(s.intensity_en);
    pause();
    lidar->fps10(s.fps10_en);
    pause();
    lidar->depth_completion(s.depth_completion_en);
    pause();
    lidar->multi_echo_enable(s.multi_echo_en);
    pause();
    get_main_device_run();
    // The run step may have closed the device (and shown why).
    if (s.sync_mode == 2 && lidar && device_generation() == device) lidar->capture();
    last_sync_mode = s.sync_mode;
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
                     lidar ? tr("A data file is open: %1").arg(play_file) : QString());
        return;
    }
    lidar->stop();
    uint64_t mark = note_mark();
    if (!lidar->send_json(config)) {
        show_warning(this, tr("IP Setting fail"), tr("IP setting apply fail."), note_since(mark));
        return;
    }
    mark = note_mark();
    if (!lidar->json_write_to_memory())
        show_warning(this, tr("Warning"), tr("RI-R Save Failed!!!"), note_since(mark));
    get_main_device_disconnect();
    show_information(this, tr("Information"), tr("Save Done. Reconnect RI-R."));
}

// ---- firmware ----------------------------------------------------------------------------

// Called on the library's thread for every acknowledgement.
void MainWindow::ack_callback(void* user, std::string text) {
    auto* self = static_cast<MainWindow*>(user);
    self->remember_note(text);
    emit self->send_main_log_message(QString::fromStdString(text));
    if (starts_with(text, kProgressPrefix)) {
        int value = 0;
        if (parse_firmware_progress(text.substr(sizeof(kProgressPrefix) - 1), value))
            emit self->send_main_firmware_progress(value);
    } else if (starts_with(text, kFailPrefix)) {
        self->fw_state.store(3);
    } else if (starts_with(text, kDonePrefix)) {
        self->fw_state.store(2);
    }
}

void MainWindow::get_main_firmware_upload(QString dir) {
    if (!live_device()) {
        show_warning(this, tr("Warning"), tr("Firmware remove fail. Please connect RI-R"),
                     lidar ? tr("A data file is open: %1").arg(play_file) : QString());
        emit send_main_firmware_finished(false);
        return;
    }
    lidar->stop();
    const std::string path = dir.toLocal8Bit().toStdString();
    fw_note_mark = note_mark();
    if (lidar->tcp_fw_upload(path.c_str())) {
        emit send_main_log_message(dir + " : FW_Upgrade_Start!");
        fw_poll_timer->start(1000);
    } else {
        show_warning(this, tr("Warning"), tr("FW_Upgrade_Start_Fail!"), note_since(fw_note_mark));
        get_main_device_run();
        emit send_main_firmware_finished(false);
    }
}

void MainWindow::firmware_poll() {
    const int state = fw_state.load();
    if (state == 1) return;
    if (state == 3) {
        const QString cause = note_since(fw_note_mark);
        get_main_device_disconnect();
        show_warning(this, tr("Warning Message"), tr("FW Upload fail. Check the Log Message"), cause);
        emit send_main_firmware_finished(false);
    } else if (state == 2) {
        emit send_main_firmware_finished(true);
        get_main_device_disconnect();
        show_information(this, tr("Information"), tr("FW Upload Success."));
    }
    fw_state.store(1);
    fw_poll_timer->stop();
}

void MainWindow::get_main_firmware_read_sn() {
    if (!lidar || play_mode) return;
    lidar->stop();
    nlohmann::json stored;
    if (!lidar->json_read_from_memory(stored)) {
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
    {
        WaitCursor wait;
        get_main_device_disconnect();
        if (!lidar) run_discovery();
    }
    get_main_device_disconnect();
}

void MainWindow::run_discovery() {
    lidar = new NAVRIX::LidarZQ();
    ++device_epoch;
    // The library's texts (why the channel did not open) go to the log.
    register_ack_handler();
    // A failure box shows without the wait cursor; the user enters the
    // address by hand afterwards.
    const uint64_t mark = note_mark();
    auto fail = [this, mark](const QString& text) {
        QApplication::restoreOverrideCursor();
        show_warning(this, tr("IP Finder"), text, note_since(mark));
        emit send_main_ip_finder_fail(true);
        QApplication::setOverrideCursor(Qt::WaitCursor);
    };
    if (!lidar->connect_broadcast()) {
        fail(tr("Connect Fail!"));
        return;
    }
    std::string request = "ZQXIPREQ";
    QElapsedTimer clock;
    clock.start();
    do {
        lidar->send_str(request);
        QThread::msleep(200);
    } while (clock.elapsed() < 1000);

    auto devices = std::make_shared<std::vector<NAVRIX::LidarZQ::ip_info_t>>();
    if (!lidar->get_ip_info(*devices) || devices->empty()) {
        fail(tr("Cannot find Lidar"));
        return;
    }
    pc_viewer->horizontal_fov = fov_for_serial(devices->front().serial_number);
    get_main_grid(true);
    emit send_main_ip_finder_information(*devices);
}
