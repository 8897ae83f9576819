// MainWindow: opening and closing a live device or a data file, file
// playback, recording, the frame-rate read-out, frame delivery to the views
// and the settings relays.
#include <QAction>
#include <QApplication>
#include <QStatusBar>
#include <QElapsedTimer>
#include <QTime>
#include <QTimer>
#include <cmath>

#include "MainWindow.h"
#include "firmware_result.h"
#include "frame_rate.h"
#include "index_progress.h"
#include "link_health.h"
#include "wait_cursor.h"
#include "menu_connection.h"
#include "tool_playbar.h"
#include "tool_user.h"
#include "ui_MainWindow.h"

namespace {
// Playback timer interval for a frame rate [frames/s], truncated to whole ms.
int interval_ms(double fps) { return static_cast<int>(1000.0 / fps); }

// Milliseconds on a monotonic clock.
qint64 monotonic_ms() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}
}  // namespace

void MainWindow::warn(const QString& text, const QString& cause) { show_warning(this, tr("Warning"), text, cause); }

// ---- causes reported by the device library -------------------------------------

void MainWindow::remember_note(const std::string& text) {
    static const char kLibraryPrefix[] = "[ZQ] ";
    QString note = QString::fromStdString(text);
    if (note.startsWith(QLatin1String(kLibraryPrefix))) note.remove(0, int(sizeof(kLibraryPrefix)) - 1);
    std::lock_guard<std::mutex> lock(notes_mutex);
    ++note_count;
    last_note = note;
}

uint64_t MainWindow::note_mark() {
    std::lock_guard<std::mutex> lock(notes_mutex);
    return note_count;
}

QString MainWindow::note_since(uint64_t mark) {
    std::lock_guard<std::mutex> lock(notes_mutex);
    return note_count > mark ? last_note : QString();
}

// ---- connect, run, disconnect ---------------------------------------------------

void MainWindow::get_main_device_connect() {
    WaitCursor wait;
    if (dev.lidar) return;

    dev.lidar = std::make_unique<NAVRIX::LidarZQ>();
    dev.mode = dev.play_mode ? device_mode::file : device_mode::live;
    ++device_epoch;
    register_ack_handler();

    play.frame_buffer.ambient_image.clear();
    play.frame_buffer.depth_image.clear();
    play.frame_buffer.intensity_image.clear();
    play.frame_buffer.pointcloud.clear();
    last_timestamp.store(0);

    if (dev.play_mode) {
        // The file is indexed on the library's thread: the window stays
        // live, the frames indexed so far play, the slider grows.
        dev.play_file_std = dev.play_file.toLocal8Bit().toStdString();
        const uint64_t mark = note_mark();
        if (!dev.lidar->play_start_async(dev.play_file_std)) {
            const QString cause = note_since(mark);
            dev.play_mode = false;
            get_main_device_disconnect();
            warn(tr("Cannot read the binary file. Please check the file path."), cause);
            return;
        }
        emit send_main_log_message("[Play mode] Connect File : " + dev.play_file);
        emit send_main_stream_mode(false);
        play.frame_count = 0;
        play.frame_index = 0;
        play.seek_pending = false;
        play.shown_index = kNoFrame;
        first_file_frame_shown = false;
        playbar->set_total_frames(play.frame_count);
        play.base_fps = 20.0;
        emit send_main_playmode_FPS(20.0);
        play_timer->setInterval(interval_ms(play.play_speed * 20.0));
        emit send_main_playmode_FPS(play.play_speed * 20.0);
        play_timer->start();
        health->clear();
        dev.indexing_file = true;
        update_export_action();  // once the whole file is indexed
        indexing->start();
        index_timer->start(20);  // soon for the first frame, then every 100 ms
        poll_index();            // a small file may be indexed already
        return;
    }

    emit send_main_connected(true);
    const menu_connection* conn = user->connection_dialog;
    dev.device_address = {conn->zq_ip.toUtf8().toStdString(), conn->zq_port};
    dev.host_address = {conn->pc_ip.toStdString(), conn->pc_port};
    dev.lidar->register_link_lost_callback(&MainWindow::link_lost_callback, this);
    const uint64_t mark = note_mark();
    if (!dev.lidar->connect(dev.device_address, dev.host_address)) {
        warn(tr("Cannot connect to device. Please check the connection informations."), note_since(mark));
        get_main_device_disconnect();
        return;
    }
    // The health read-out starts afresh with every link.
    link_opened_ms = monotonic_ms();
    link_open = true;
    mailbox_drops_base = live_frames.dropped();
    health->start_live();
    health_timer->start();
    std::vector<QString> network{conn->zq_ip, QString::number(conn->zq_port), conn->pc_ip,
                                 QString::number(conn->pc_port)};
    emit send_main_current_network(network);
    emit send_main_log_message("[Stream mode] Connect ZQ device");
    emit send_main_stream_mode(true);
    ui->act_load->setEnabled(false);
    if (get_main_device_run()) emit send_main_btn_connect_control(true);
}

bool MainWindow::get_main_device_run() {
    if (!dev.lidar) return false;
    dev.lidar->register_scene_callback(&MainWindow::scene_callback, this);
    const uint64_t mark = note_mark();
    if (dev.lidar->run()) {
        last_timestamp.store(0);
        return true;
    }
    warn(tr("TCP device run command is failed."), note_since(mark));
    get_main_device_disconnect();
    emit send_main_btn_connect_control(false);
    return false;
}

void MainWindow::get_main_device_disconnect() {
    WaitCursor wait;
    if (!dev.lidar) return;

    health_timer->stop();
    index_timer->stop();
    indexing->finish();
    dev.indexing_file = false;
    health->clear();
    if (dev.play_mode) {
        dev.lidar->play_stop();  // also stops indexing
        emit send_main_log_message("[Play mode] Disconnect File : " + dev.play_file);
        play_timer->stop();
    } else {
        if (dev.recording) {
            dev.lidar->record_stop();
            dev.recording = false;
            emit send_main_record_status(false);
        }
        log_link_summary();
        emit send_main_log_message("[Stream mode] Disconnect ZQ Device");
    }
    if (dev.fw_state == firmware_state::uploading) {
        // Closed during an upload (by the user, or the window closing): the
        // device object goes, and with it any outcome of the upload.
        dev.fw_state = firmware_state::idle;
        emit send_main_firmware_finished(false);
    }
    dev.lidar->stop();
    dev.lidar->disconnect();
    dev.lidar.reset();
    dev.mode = device_mode::none;
    ++device_epoch;
    // Frames still waiting belong to the closed device, and so do the frame
    // counter, the slider and the rate on the bar.
    live_frames.clear();
    last_timestamp.store(0);
    playbar->clear_readouts();

    emit send_main_connected(false);
    emit send_main_btn_connect_control(false);
    emit send_main_stream_mode(false);
    emit send_main_read_sn_init();
    ui->act_load->setEnabled(true);
}

// ---- acknowledgements ------------------------------------------------------------

void MainWindow::register_ack_handler() { dev.lidar->register_ack_callback(&MainWindow::ack_callback, this); }

// ---- link health and a lost device --------------------------------------------------

void MainWindow::refresh_health() {
    NAVRIX::LidarZQ::stream_stats_t st;
    if (!dev.lidar || dev.play_mode || !dev.lidar->stream_stats(st)) return;
    health->update_live(st, live_frames.dropped() - mailbox_drops_base, monotonic_ms());
}

void MainWindow::log_link_summary() {
    NAVRIX::LidarZQ::stream_stats_t st;
    if (!link_open || !dev.lidar || !dev.lidar->stream_stats(st)) return;  // no link was opened
    link_open = false;
    const double seconds = double(monotonic_ms() - link_opened_ms) / 1000.0;
    emit send_main_log_message("[Link] " + link_health::summary(st, live_frames.dropped() - mailbox_drops_base, seconds));
}

// Called once on the library's thread when the link is lost.
void MainWindow::link_lost_callback(void* user, std::string reason) {
    auto* self = static_cast<MainWindow*>(user);
    const quint64 generation = self->device_epoch.load();
    const QString why = QString::fromStdString(reason);
    QMetaObject::invokeMethod(self, [self, why, generation] { self->on_link_lost(why, generation); },
                              Qt::QueuedConnection);
}

// The device went away: back to the disconnected state by the usual step,
// saying when and why. No automatic retry (docs/decisions.md): Connect in the
// connection dialog connects again.
void MainWindow::on_link_lost(const QString& reason, quint64 generation) {
    if (generation != device_epoch.load() || !dev.lidar || dev.play_mode) return;  // an older link's news
    const QString when = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    emit send_main_log_message(QStringLiteral("[Stream mode] Device lost at %1: %2").arg(when, reason));
    if (dev.fw_state == firmware_state::uploading) {
        // The upload's outcome cannot come any more: it ends here, failed,
        // and closes the connection.
        get_main_firmware_result({firmware_result::outcome::device_lost, reason});
    } else {
        get_main_device_disconnect();  // also empties the play bar's read-outs
    }
    health->show_lost(when);
}

// ---- opening a file ---------------------------------------------------------------

void MainWindow::poll_index() {
    if (!dev.lidar || !dev.play_mode || !dev.indexing_file) {
        index_timer->stop();
        return;
    }
    NAVRIX::LidarZQ::play_progress_t p;
    if (!dev.lidar->play_progress(p)) return;
    if (p.frames != play.frame_count) {
        play.frame_count = p.frames;
        playbar->extend_total_frames(play.frame_count);  // marks set meanwhile stay
    }
    // The first frame shows as soon as it is indexed.
    if (!first_file_frame_shown && play.frame_count > 0) {
        first_file_frame_shown = true;
        index_timer->setInterval(100);
        fetch_and_show(0);
    }
    // The status bar repaints once, with the event loop, not at each
    // change (a progress bar repaints at once, and with the 3-D view in the
    // window every repaint composes the whole window).
    statusBar()->setUpdatesEnabled(false);
    indexing->set_progress(p.bytes_done, p.bytes_total, p.frames);
    NAVRIX::LidarZQ::stream_stats_t st;
    if (dev.lidar->stream_stats(st)) health->show_file(st);
    statusBar()->setUpdatesEnabled(true);
    if (!p.done) return;
    index_timer->stop();
    indexing->finish();
    dev.indexing_file = false;
    update_export_action();
    if (p.failed) {
        // As a file that does not open at once: warned (with the cause), closed.
        dev.play_mode = false;
        get_main_device_disconnect();
        warn(tr("Cannot read the binary file. Please check the file path."), QString::fromStdString(p.reason));
    }
}

void MainWindow::cancel_index() {
    if (!dev.lidar || !dev.play_mode || !dev.indexing_file) return;
    emit send_main_log_message("[Play mode] Opening cancelled : " + dev.play_file);
    get_main_device_disconnect();  // stops the indexing, closes the file
    dev.play_mode = false;
    play.frame_count = 0;
    play.frame_index = 0;
    playbar->set_total_frames(0);
    playbar->set_current_frame(0);
}

// ---- live frames ------------------------------------------------------------------

// Called on the library's thread, one call per frame.
void MainWindow::scene_callback(void* user, NAVRIX::LidarZQ::scene_t& scene) {
    auto* self = static_cast<MainWindow*>(user);
    qRegisterMetaType<NAVRIX::LidarZQ::scene_t>("NAVRIX::LidarZQ::scene_t");

    std::optional<double> rate = 20.0;
    if (!scene.timestamp.empty()) {
        const uint64_t t = scene.timestamp[0];
        rate = live_frame_rate(self->last_timestamp.exchange(t), t);
    }
    // Shown from the interface thread, and only while this device is open:
    // a rate still queued when the device closes does not come back on the
    // cleared read-out.
    if (rate) {
        const uint64_t epoch = self->device_epoch.load();
        const double value = *rate;
        QMetaObject::invokeMethod(
            self,
            [self, epoch, value] {
                if (self->dev.lidar && self->device_epoch.load() == epoch) emit self->send_main_playmode_FPS(value);
            },
            Qt::QueuedConnection);
    }

    // Hand the frame over to the interface thread through the bounded
    // mailbox; wake it only when it has nothing pending yet.
    if (self->live_frames.push(NAVRIX::LidarZQ::scene_t(scene))) {
        QMetaObject::invokeMethod(self, [self] { self->deliver_live_frames(); }, Qt::QueuedConnection);
    }
}

void MainWindow::deliver_live_frames() {
    NAVRIX::LidarZQ::scene_t scene;
    bool more = false;
    if (!live_frames.pop(scene, more)) return;
    emit send_main_data(scene);
    // One frame per pass of the event loop: input and painting stay responsive.
    if (more) QMetaObject::invokeMethod(this, [this] { deliver_live_frames(); }, Qt::QueuedConnection);
}

// ---- file playback ------------------------------------------------------------------

void MainWindow::fetch_and_show(uint64_t index) {
    play.seek_pending = false;
    if (dev.lidar->get_scene(play.frame_buffer, static_cast<int>(index))) {
        play.shown_index = index;
        emit send_main_data(play.frame_buffer);
    }
}

void MainWindow::playmode_tick() {
    if (!dev.lidar || !dev.play_mode) return;
    if (play.playing && play.slider_free) {
        if (play.frame_index < play.frame_count) {
            fetch_and_show(play.frame_index);
            ++play.frame_index;
            playbar->set_current_frame(play.frame_index);
        } else if (play.frame_index == play.frame_count && playbar->repeat_enabled && !dev.indexing_file) {
            play.frame_index = 0;
            playbar->set_current_frame(0);
        }
    } else if (play.stopped && play.slider_free) {
        play.frame_index = 0;
        playbar->set_current_frame(0);
    } else if (play.slider_free && play.frame_buffer.ambient_image.empty() && !play.seek_pending) {
        // paused before any frame was shown, and no frame picked
    } else if (play.frame_index < play.frame_count && (play.frame_index != play.shown_index || play.seek_pending)) {
        // Paused or seeking: show the frame under the slider, once (again
        // after a settings change). An index past the end (a file that
        // ended) has no frame to show.
        fetch_and_show(play.frame_index);
    }
}

void MainWindow::get_main_connect_status(bool enable) {
    if (enable) {
        if (dev.play_mode) {
            get_main_device_disconnect();
            dev.play_mode = false;
        }
        get_main_device_connect();
    } else {
        get_main_device_disconnect();
    }
}

void MainWindow::get_main_playmode_status(bool enable) {
    if (enable) {
        add_recent_file(user->data_file);
        dev.play_mode = true;
        dev.play_file = user->data_file;
        get_main_device_connect();
    } else {
        // Close the file as a file (its close line, playback stopped), then
        // leave play mode.
        get_main_device_disconnect();
        dev.play_mode = false;
    }
}

void MainWindow::get_main_playmode_play_button(bool enable) { play.playing = enable; }
void MainWindow::get_main_playmode_stop_button(bool enable) { play.stopped = enable; }
void MainWindow::get_main_playmode_slider_status(bool enable) { play.slider_free = enable; }
void MainWindow::get_main_playmode_currrent_frame(uint64_t val) {
    // A frame the user picked (slider, keys) is shown even when paused
    // before anything was played; the bar's echo of a tick changes nothing.
    if (val != play.frame_index) play.seek_pending = true;
    play.frame_index = val;
}

void MainWindow::get_main_playmode_speed(double val) {
    play.play_speed = val;
    if (play.base_fps != 0.0) play_timer->setInterval(interval_ms(play.base_fps * val));
    emit send_main_playmode_FPS(play.base_fps * play.play_speed);
}

void MainWindow::get_main_playmode_record(bool enable) {
    if (!enable) {
        if (dev.lidar) dev.lidar->record_stop();
        dev.recording = false;
        emit send_main_record_status(false);
        return;
    }
    if (!dev.lidar) return;
    const uint64_t device = device_generation();
    const QString chosen = ask_record_dir();
    const QString dir = chosen + "/";
    if (!dev.lidar || device_generation() != device) {
        // The device closed while the folder was being chosen (a firmware
        // upload ended, the link was lost, ...): nothing to record.
        if (!chosen.isEmpty())
            emit send_main_log_message(tr("[Stream mode] Recording not started: the device was closed"));
        dev.recording = false;
    } else if (dir.size() > 1) {
        const uint64_t mark = note_mark();
        dev.recording = dev.lidar->record_start(dir.toLocal8Bit().toStdString());
        if (!dev.recording) warn(tr("Cannot start recording in %1").arg(dir), note_since(mark));
    } else {
        dev.recording = false;
    }
    emit send_main_record_status(dev.recording);
}

// ---- settings relays --------------------------------------------------------------------

void MainWindow::get_main_pointcloud(bool enable) {
    play.shown_index = kNoFrame;  // a paused file shows its frame again, with the new settings
    if (!enable) return;
    const pointcloud_setting_t& s = user->pointcloud_setting;
    std::vector<double> values{s.point_size, s.max_distance, s.min_distance};
    emit send_main_pointcloud(s.color_mode, values, s.orthogonal);
}

void MainWindow::get_main_pointcloud_echo(bool) {
    play.shown_index = kNoFrame;  // a paused file shows its frame again, with the new settings
    const pointcloud_setting_t& s = user->pointcloud_setting;
    emit send_main_pointcloud_echo(s.echo1, s.echo2, s.echo3, s.echo4);
}

void MainWindow::get_main_image(bool enable) {
    play.shown_index = kNoFrame;  // a paused file shows its frame again, with the new settings
    if (enable) {
        const image_type_setting_t* kinds[3] = {&user->image_setting.ambient, &user->image_setting.depth,
                                                &user->image_setting.intensity};
        for (int k = 0; k < 3; ++k) {
            image_values[k] = {kinds[k]->echo_index, kinds[k]->auto_norm, kinds[k]->min_val,
                               kinds[k]->max_val,    kinds[k]->hist_equal, kinds[k]->grey};
        }
    }
    const image_values_t &a = image_values[0], &d = image_values[1], &i = image_values[2];
    emit send_main_image_echo_ambient(a.echo);
    emit send_main_image_echo_depth(d.echo);
    emit send_main_image_echo_intensity(i.echo);
    emit send_main_image_auto_norm_ambient(a.auto_norm);
    emit send_main_image_auto_norm_depth(d.auto_norm);
    emit send_main_image_auto_norm_intensity(i.auto_norm);
    emit send_main_image_min_val_ambient(a.min_val);
    emit send_main_image_min_val_depth(d.min_val);
    emit send_main_image_min_val_intensity(i.min_val);
    emit send_main_image_max_val_ambient(a.max_val);
    emit send_main_image_max_val_depth(d.max_val);
    emit send_main_image_max_val_intensity(i.max_val);
    emit send_main_image_hist_mode_ambient(a.hist);
    emit send_main_image_hist_mode_depth(d.hist);
    emit send_main_image_hist_mode_intensity(i.hist);
    emit send_main_image_grey_mode_ambient(a.grey);
    emit send_main_image_grey_mode_depth(d.grey);
    emit send_main_image_grey_mode_intensity(i.grey);
}

void MainWindow::get_main_grid(bool enable) {
    play.shown_index = kNoFrame;  // a paused file shows its frame again, with the new settings
    if (!enable) return;
    const grid_setting_t& g = user->grid_setting;
    std::vector<double> values{g.grid_size, g.grid_max_distance, g.font_size};
    emit send_main_grid_setting(values, g.grid_enable);
}

void MainWindow::get_main_xy_axis(bool enable) {
    play.shown_index = kNoFrame;
    if (enable) emit send_main_xy_axis(true);
}
void MainWindow::get_main_yz_axis(bool enable) {
    play.shown_index = kNoFrame;
    if (enable) emit send_main_yz_axis(true);
}
void MainWindow::get_main_zx_axis(bool enable) {
    play.shown_index = kNoFrame;
    if (enable) emit send_main_zx_axis(true);
}
