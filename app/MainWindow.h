// The main window: docks, menus, and the switchboard between the panels, the
// dialogs, the viewers and the device library.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LidarZQ.h"
#include "firmware_result.h"
#include "frame_mailbox.h"
#include "message_seam.h"
#include "scene_metatype.h"

class QDockWidget;
class QMenu;
class QTimer;
class index_progress;
class link_health;
class tool_log;
class tool_playbar;
class tool_user;
class viewer_image;
class viewer_pointcloud;
class menu_help;
class menu_export;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Recent data files, newest first, no duplicates, at most max_recent_files.
    void add_recent_file(const QString& path);
    void update_recent_files_menu();
    const QStringList& recent_file_list() const { return recent_files; }
    QMenu* recent_menu() const { return recent_files_menu; }

    // Seams for modal boxes, choosers and the desktop opener (tests replace them).
    // The boxes take an optional cause, shown as the box's informative text.
    message_box_seam show_warning;
    message_box_seam show_information;
    // Hands an existing document (absolute path) to the desktop's opener.
    std::function<bool(const QString& path)> open_document;
    // Folders where the user guides are looked for, in order (user_guide.h).
    std::function<QStringList()> guide_dirs;
    // Asks for the recording folder; empty when cancelled.
    std::function<QString()> ask_record_dir;
    // The export window (frames of the open file as point clouds); made on first use.
    menu_export* export_dialog() const { return export_window; }

    tool_log* log_panel() const { return log; }
    link_health* health_panel() const { return health; }          // status bar: the link's health
    index_progress* index_panel() const { return indexing; }      // status bar: opening a file
    tool_playbar* playbar_panel() const { return playbar; }
    tool_user* user_panel() const { return user; }
    viewer_image* image_view() const { return img_viewer; }
    viewer_pointcloud* pointcloud_view() const { return pc_viewer; }

    // ---- the device session ----
    // What is open now: nothing, a live device, a data file, or the
    // broadcast channel of a device search.
    enum class device_mode { none, live, file, discovery };
    // A firmware upload: none running, or started and waiting for the
    // device's outcome.
    enum class firmware_state { idle, uploading };

    // The device object the window owns and what it is used for. Changed by
    // the window's own steps only; read through session().
    struct device_session {
        device_mode mode = device_mode::none;
        std::unique_ptr<NAVRIX::LidarZQ> lidar;  // set exactly while a device or file is open
        bool play_mode = false;                  // what the next connect step opens: a file (true) or a device
        QString play_file;                       // data file to play
        std::string play_file_std;               // play_file in the local 8-bit encoding
        NAVRIX::IP_ADDRESS_T device_address;
        NAVRIX::IP_ADDRESS_T host_address;
        bool recording = false;
        bool indexing_file = false;              // the open file is still being indexed
        int last_sync_mode = 0;                  // sync mode left in force by the last output apply
        firmware_state fw_state = firmware_state::idle;
    };
    const device_session& session() const { return dev; }

    // Where playback of a data file stands (the play bar's state and the
    // position in the file).
    static constexpr uint64_t kNoFrame = ~uint64_t(0);
    struct playback_state {
        NAVRIX::LidarZQ::scene_t frame_buffer;  // last frame fetched from the file
        uint64_t frame_index = 0;               // next file frame to fetch
        uint64_t shown_index = kNoFrame;        // file frame on screen (kNoFrame: none, or to be shown again)
        uint64_t frame_count = 0;               // frames of the open file
        double base_fps = 0.0;                  // nominal file frame rate [frames/s]
        double play_speed = 1.0;                // playback speed factor
        bool playing = false;
        bool stopped = false;
        bool slider_free = true;
        bool seek_pending = false;              // a frame picked while paused, not shown yet
    };
    const playback_state& playback() const { return play; }

    // Live frames waiting for the interface thread (bounded; oldest dropped).
    const frame_mailbox& live_frame_queue() const { return live_frames; }
    QTimer* playback_timer() const { return play_timer; }
    // Refreshes the health read-out while a device streams (every 500 ms).
    QTimer* health_refresh_timer() const { return health_timer; }
    // Follows the indexing of a file being opened (every 100 ms).
    QTimer* index_poll_timer() const { return index_timer; }

    // Changes whenever a device object is created or deleted. Code that waits
    // for the user (a chooser, a message box) takes it before and compares
    // after: the device may have been closed meanwhile (a firmware upload's
    // end, a lost link, a disconnect).
    uint64_t device_generation() const { return device_epoch.load(); }
    // A live device is open (not a data file).
    bool live_device() const { return dev.mode == device_mode::live; }

    // The device steps; other parts of the window call them too.
    void get_main_device_connect();
    void get_main_device_disconnect();
    bool get_main_device_run();

signals:
    void send_main_close_all();
    void send_main_log_message(QString str);

    void send_main_data(NAVRIX::LidarZQ::scene_t scene);
    void send_main_playmode_FPS(double fps);
    void send_main_stream_mode(bool enable);
    void send_main_btn_connect_control(bool enable);
    void send_main_current_network(std::vector<QString>& msg);
    void send_main_record_status(bool enable);
    void send_main_read_sn_init();
    void send_main_sn(std::string sn);
    void send_main_ip_finder_information(std::vector<NAVRIX::LidarZQ::ip_info_t>& ip_info);
    void send_main_ip_finder_fail(bool enable);
    // The grid's sector for the model a search found first [degrees].
    void send_main_horizontal_fov(float degrees);
    // A live connection is being opened (true) or was closed (false).
    void send_main_connected(bool enable);
    void send_main_firmware_progress(int val);
    // The end of an upload, as the device library reported it. Emitted on
    // the library's thread; the window receives it queued.
    void send_main_firmware_result(firmware_result result);
    // The upload ended (true: the device reported success); the device
    // settings dialog enables its firmware buttons again.
    void send_main_firmware_finished(bool success);

    void send_main_pointcloud(int color_mode, std::vector<double>& values, bool orthogonal);
    void send_main_pointcloud_echo(bool echo1, bool echo2, bool echo3, bool echo4);
    void send_main_image_echo_ambient(int val);
    void send_main_image_echo_depth(int val);
    void send_main_image_echo_intensity(int val);
    void send_main_image_auto_norm_ambient(bool val);
    void send_main_image_auto_norm_depth(bool val);
    void send_main_image_auto_norm_intensity(bool val);
    void send_main_image_min_val_ambient(double val);
    void send_main_image_min_val_depth(double val);
    void send_main_image_min_val_intensity(double val);
    void send_main_image_max_val_ambient(double val);
    void send_main_image_max_val_depth(double val);
    void send_main_image_max_val_intensity(double val);
    void send_main_image_hist_mode_ambient(bool val);
    void send_main_image_hist_mode_depth(bool val);
    void send_main_image_hist_mode_intensity(bool val);
    void send_main_image_grey_mode_ambient(bool val);
    void send_main_image_grey_mode_depth(bool val);
    void send_main_image_grey_mode_intensity(bool val);
    void send_main_grid_setting(std::vector<double>& values, bool enable);
    void send_main_xy_axis(bool enable);
    void send_main_yz_axis(bool enable);
    void send_main_zx_axis(bool enable);

public slots:
    void get_main_connect_status(bool enable);
    void get_main_playmode_status(bool enable);
    void get_main_playmode_play_button(bool enable);
    void get_main_playmode_stop_button(bool enable);
    void get_main_playmode_slider_status(bool enable);
    void get_main_playmode_currrent_frame(uint64_t val);
    void get_main_playmode_speed(double val);
    void get_main_playmode_record(bool enable);
    void get_main_pointcloud(bool enable);
    void get_main_pointcloud_echo(bool enable);
    void get_main_image(bool enable);
    void get_main_grid(bool enable);
    void get_main_xy_axis(bool enable);
    void get_main_yz_axis(bool enable);
    void get_main_zx_axis(bool enable);

    void get_main_device_user_function();
    void get_main_network_change(std::vector<QString>& msg);
    void get_main_firmware_upload(QString dir);
    void get_main_firmware_read_sn();
    void get_main_firmware_result(firmware_result result);
    void get_main_ip_finder_clicked();
    // Export (menu, play bar): brings up the export window for the open file,
    // its range from the play bar's marks.
    void get_main_export();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private slots:
    void on_act_connect_triggered();
    void on_act_load_triggered();
    void on_act_export_triggered();
    void on_act_exit_triggered();
    void on_act_device_user_triggered();
    void on_act_pointcloud_triggered();
    void on_act_image_triggered();
    void on_act_grid_triggered();
    void on_act_xy_axis_triggered();
    void on_act_yz_axis_triggered();
    void on_act_zx_axis_triggered();
    void on_act_fit_view_triggered();
    void on_act_user_tool_triggered(bool checked);
    void on_act_playbar_tool_triggered(bool checked);
    void on_act_log_tool_triggered(bool checked);
    void on_act_image_viewer_triggered(bool checked);
    void on_act_about_qiv_studio_triggered();
    void on_act_guide_kor_triggered();
    void on_act_guide_en_triggered();

private:
    // Texts of the device library ("[ZQ] ...", "[FirmWare] ..."): the last
    // one tells why a call failed. note_mark() before the call, note_since()
    // after it: the last text reported in between, without the "[ZQ] " prefix.
    void remember_note(const std::string& text);
    uint64_t note_mark();
    QString note_since(uint64_t mark);
    std::mutex notes_mutex;
    uint64_t note_count = 0;
    QString last_note;
    std::atomic<uint64_t> device_epoch{0};
    uint64_t fw_note_mark = 0;  // note_mark() at the start of a firmware upload

    // Looks the guide up (user_guide.h) and hands its absolute path to
    // open_document; a failed open is logged.
    void open_user_guide(const QString& file_name);
    void open_recent_file(const QString& path);
    // Restores the last run's window layout, or fits a new window into the
    // screen's available area.
    void place_window();
    void warn(const QString& text, const QString& cause = QString());

    void playmode_tick();
    void fetch_and_show(uint64_t index);
    static void scene_callback(void* user, NAVRIX::LidarZQ::scene_t& scene);
    static void ack_callback(void* user, std::string text);
    static void link_lost_callback(void* user, std::string reason);
    void on_link_lost(const QString& reason, quint64 generation);
    void refresh_health();
    void poll_index();
    void cancel_index();
    void log_link_summary();
    void register_ack_handler();
    void deliver_live_frames();
    void run_discovery();
    void setup_export();
    void update_export_action();

    device_session dev;
    playback_state play;
    // First time stamp of the previous live frame [ns]. Written by the
    // library's thread, reset by the interface thread.
    std::atomic<uint64_t> last_timestamp{0};
    frame_mailbox live_frames{2};

    // Image settings copy: echo index, automatic range, minimum, maximum,
    // equalisation, grey, per kind (0 ambient, 1 depth, 2 intensity).
    struct image_values_t {
        int echo = 0;
        bool auto_norm = false;
        double min_val = 0.0;
        double max_val = 0.0;
        bool hist = false;
        bool grey = false;
    } image_values[3];

    Ui::MainWindow* ui;
    tool_log* log = nullptr;
    tool_playbar* playbar = nullptr;
    tool_user* user = nullptr;
    viewer_image* img_viewer = nullptr;
    viewer_pointcloud* pc_viewer = nullptr;
    menu_help* about_dialog = nullptr;
    menu_export* export_window = nullptr;

    QMenu* recent_files_menu = nullptr;
    QStringList recent_files;
    int max_recent_files = 5;

    QTimer* play_timer = nullptr;
    QTimer* health_timer = nullptr;
    QTimer* index_timer = nullptr;
    link_health* health = nullptr;
    index_progress* indexing = nullptr;
    qint64 link_opened_ms = 0;       // monotonic time of the connect
    bool link_open = false;          // a live link was opened (and not yet closed)
    uint64_t mailbox_drops_base = 0; // the mailbox's drop count at connect
    bool first_file_frame_shown = false;
    QDockWidget* user_dock = nullptr;
    QDockWidget* playbar_dock = nullptr;
    QDockWidget* log_dock = nullptr;
    QDockWidget* image_dock = nullptr;
    QDockWidget* pointcloud_dock = nullptr;
};
