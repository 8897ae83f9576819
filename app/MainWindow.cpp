/*
 * Builds the application's main window and routes traffic between its panels, viewers, dialogs,
 * status bar and the device library. The constructor creates the panels, wraps each in a dock,
 * restores or fits the layout, and connects the signals in both directions. It ends by reapplying
 * the last run's dialog values and recent files. The rest handles the recent-files menu, menu
 * actions, full-screen keys and user guides. It also handles closing, which saves the layout and
 * shuts the device session down before the window goes.
 */
#include "MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDockWidget>
#include <QFile>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <QFileDialog>

#include <QStatusBar>

#include "LidarZQ.h"
#include "index_progress.h"
#include "link_health.h"
#include "menu_connection.h"
#include "menu_device_user.h"
#include "menu_help.h"
#include "tool_log.h"
#include "tool_playbar.h"
#include "tool_user.h"
#include "ui_MainWindow.h"
#include "settings_store.h"
#include "user_guide.h"
#include "window_fit.h"
#include "window_place.h"
#include "viewer_image.h"
#include "viewer_pointcloud.h"

namespace {
// Applied only to the child widget named "qvtkWidget"; if the 3-D view has no such child, its own
// minimum stays.
const QSize kViewMinimumSize(400, 300);  // 3-D view, px
// Used only when no saved layout could be restored; a restored layout keeps the log height it was
// saved with.
const int kLogStartHeight = 130;          // log dock of a new window, px
}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow) {
    // Makes one modal-box seam per icon; every box has a single Ok button and blocks in exec()
    // until dismissed.
    auto box = [](QMessageBox::Icon icon) {
        return message_box_seam::with_cause(
            [icon](QWidget* p, const QString& title, const QString& text, const QString& cause) {
                QMessageBox box(icon, title, text, QMessageBox::Ok, p);
                // An empty cause leaves the informative text unset, so the box shows the main text
                // only.
                if (!cause.isEmpty()) box.setInformativeText(cause);
                box.exec();
            });
    };
    // These defaults are plain public members, so anything assigned after construction replaces
    // them.
    show_warning = box(QMessageBox::Warning);
    show_information = box(QMessageBox::Information);
    // Desktop openers refuse relative addresses ("file:./x.pdf"): always an
    // absolute file URL.
    open_document = [](const QString& path) { return QDesktopServices::openUrl(guide_url(path)); };
    // Wrapped in a lambda so the folder list is worked out at each guide request, not once at
    // start-up.
    guide_dirs = [] { return guide_search_dirs(); };
    // QFileDialog returns an empty string on cancel, which is the "cancelled" value callers look
    // for.
    ask_record_dir = [] {
        return QFileDialog::getExistingDirectory(nullptr, tr("Record ZQ Data"), QDir::homePath(),
                                                 QFileDialog::ShowDirsOnly);
    };
    qiv_register_viewer_metatypes();

    // Created without a parent; setWidget in configure reparents each one to its dock, and the
    // dock then deletes it.
    log = new tool_log();
    playbar = new tool_playbar();
    user = new tool_user();
    img_viewer = new viewer_image();
    pc_viewer = new viewer_pointcloud();
    // The 3-D view asks for 640 x 480 at least, which with the pictures, the
    // play bar and the log makes the window taller than a 1280 x 800 screen
    // with a panel: it may shrink further, down to 400 x 300.
    if (auto* vtk = pc_viewer->findChild<QWidget*>(QStringLiteral("qvtkWidget"))) vtk->setMinimumSize(kViewMinimumSize);
    // The about box has no parent and is not put in a dock, so the destructor deletes it
    // explicitly.
    about_dialog = new menu_help();
    // The about box alone never keeps the program running.
    about_dialog->setAttribute(Qt::WA_QuitOnClose, false);

    // Parented to the window, so the timers are deleted with it; play_timer gets no interval here.
    play_timer = new QTimer(this);
    health_timer = new QTimer(this);
    health_timer->setInterval(500);
    index_timer = new QTimer(this);
    index_timer->setInterval(100);

    user_dock = new QDockWidget(this);
    playbar_dock = new QDockWidget(this);
    log_dock = new QDockWidget(this);
    image_dock = new QDockWidget(this);
    pointcloud_dock = new QDockWidget(this);

    ui->setupUi(this);

    // A provisional position only: place_window below either restores the saved geometry or moves
    // the window again.
    move(100, 100);
    setDockOptions(QMainWindow::ForceTabbedDocks);

    // The object name is the key saveState/restoreState use to match docks, so renaming a dock
    // makes a saved layout stop applying to it. The blank title-bar widget hides the standard
    // title bar, so the user cannot drag or close the dock; the View menu actions show and hide it
    // instead.
    auto configure = [](QDockWidget* dock, const char* name, const char* title, QWidget* content) {
        dock->setObjectName(QString::fromLatin1(name));
        dock->setWindowTitle(tr(title));
        dock->setFloating(false);
        dock->setTitleBarWidget(new QWidget(dock));
        if (content) dock->setWidget(content);
        dock->adjustSize();
    };

    configure(user_dock, "user_Dock", "User Tool", user);
    addDockWidget(Qt::LeftDockWidgetArea, user_dock);

    configure(playbar_dock, "playbar_Dock", "Playbar Tool", playbar);
    addDockWidget(Qt::BottomDockWidgetArea, playbar_dock);

    configure(log_dock, "log_Dock", "Log Tool", log);
    log_dock->setAllowedAreas(Qt::BottomDockWidgetArea);
    addDockWidget(Qt::BottomDockWidgetArea, log_dock);
    // Without this split, ForceTabbedDocks would stack the log as a tab with the play bar; the
    // split places it below instead.
    splitDockWidget(playbar_dock, log_dock, Qt::Vertical);

    configure(pointcloud_dock, "pointcloud_Dock", "Point Cloud Viewer", pc_viewer);
    // The left area owns both left corners and the right area both right corners, so the user
    // panel runs the full height and the top image dock spans only the space between.
    setCorner(Qt::TopLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::TopRightCorner, Qt::RightDockWidgetArea);
    setCorner(Qt::BottomRightCorner, Qt::RightDockWidgetArea);
    // The point cloud dock becomes the central widget rather than a dock area, so it takes
    // whatever space the docks leave.
    setCentralWidget(pointcloud_dock);

    configure(image_dock, "image_Dock", "Image Viewer", img_viewer);
    addDockWidget(Qt::TopDockWidgetArea, image_dock);
    ui->menu_View->setToolTipsVisible(true);
    setWindowTitle(tr("QIV Studio"));
    setWindowIcon(QIcon(":/icon/navrix_logo.ico"));
    // Must come after every dock is added and named: restoreState can only place docks that
    // already exist.
    place_window();

    // Status bar: opening progress, then the link's health at the right end.
    health = new link_health(this);
    indexing = new index_progress(this);
    // Permanent widgets line up in the order added, so the opening progress sits left of the
    // health read-out.
    statusBar()->addPermanentWidget(indexing);
    statusBar()->addPermanentWidget(health);
    connect(health_timer, &QTimer::timeout, this, &MainWindow::refresh_health);
    connect(index_timer, &QTimer::timeout, this, &MainWindow::poll_index);
    connect(indexing, &index_progress::cancel_requested, this, &MainWindow::cancel_index);

    // The connection dialog belongs to the user panel; the window talks to it directly for the
    // connect button and status.
    menu_connection* conn = user->connection_dialog;
    connect(play_timer, &QTimer::timeout, this, &MainWindow::playmode_tick);                          // 1
    connect(this, &MainWindow::send_main_btn_connect_control, conn,
            &menu_connection::get_menu_btn_connect_control);                                           // 2
    connect(conn, &menu_connection::send_menu_connect_status, this, &MainWindow::get_main_connect_status);  // 3
    connect(user, &tool_user::send_tool_play_mode, this, &MainWindow::get_main_playmode_status);       // 4
    connect(playbar, &tool_playbar::send_tool_play_button, this, &MainWindow::get_main_playmode_play_button);
    connect(playbar, &tool_playbar::send_tool_stop_button, this, &MainWindow::get_main_playmode_stop_button);
    connect(this, &MainWindow::send_main_playmode_FPS, playbar, &tool_playbar::get_tool_FPS);          // 7
    connect(playbar, &tool_playbar::send_tool_speed, this, &MainWindow::get_main_playmode_speed);
    connect(playbar, &tool_playbar::send_tool_current_frame, this,
            &MainWindow::get_main_playmode_currrent_frame);                                            // 9
    connect(playbar, &tool_playbar::send_tool_slider_status, this, &MainWindow::get_main_playmode_slider_status);
    connect(playbar, &tool_playbar::send_tool_record, this, &MainWindow::get_main_playmode_record);    // 11
    // The capture signal also goes to the image viewer further down, so one capture saves both the
    // 3-D view and the pictures.
    connect(playbar, &tool_playbar::send_tool_capture, pc_viewer, &viewer_pointcloud::get_viewer_playmode_capture);
    connect(this, &MainWindow::send_main_stream_mode, playbar, &tool_playbar::get_tool_stream_mode);   // 13
    connect(this, &MainWindow::send_main_stream_mode, user, &tool_user::get_tool_connection_status);
    connect(user, &tool_user::send_tool_network_change, this, &MainWindow::get_main_network_change);   // 16
    connect(this, &MainWindow::send_main_current_network, user->device_user_dialog,
            &menu_device_user::get_menu_current_network);                                              // 17
    connect(user, &tool_user::send_tool_device_user_function, this,
            &MainWindow::get_main_device_user_function);                                               // 18
    connect(this, &MainWindow::send_main_record_status, playbar, &tool_playbar::get_tool_record_status);  // 15
    // Both slots receive the same signal and run in connection order: the colour settings first,
    // then the echo selection.
    connect(user, &tool_user::send_tool_pointcloud, this, &MainWindow::get_main_pointcloud);           // 19
    connect(user, &tool_user::send_tool_pointcloud, this, &MainWindow::get_main_pointcloud_echo);
    connect(this, &MainWindow::send_main_pointcloud, pc_viewer, &viewer_pointcloud::get_viewer_pointcloud);
    connect(this, &MainWindow::send_main_pointcloud_echo, pc_viewer,
            &viewer_pointcloud::get_viewer_pointcloud_echo);                                           // 22
    // The pictures are stored by the 3-D view at once, before it gets the frame.
    connect(img_viewer, &viewer_image::send_viewer_image_ambient_img, pc_viewer,
            &viewer_pointcloud::get_viewer_image_ambient_img);                                         // 23
    // Each picture kind has its own signal, so the 3-D view keeps the latest of each separately.
    connect(img_viewer, &viewer_image::send_viewer_image_depth_img, pc_viewer,
            &viewer_pointcloud::get_viewer_image_depth_img);
    connect(img_viewer, &viewer_image::send_viewer_image_intensity_img, pc_viewer,
            &viewer_pointcloud::get_viewer_image_intensity_img);
    // How each picture's colours read back, for the 3-D view's colour legend.
    connect(img_viewer, &viewer_image::send_viewer_image_scale, pc_viewer, &viewer_pointcloud::get_viewer_image_scale);
    connect(user, &tool_user::send_tool_image, this, &MainWindow::get_main_image);                     // 26
    connect(this, &MainWindow::send_main_image_echo_ambient, img_viewer, &viewer_image::get_main_image_echo_ambient);
    connect(this, &MainWindow::send_main_image_echo_depth, img_viewer, &viewer_image::get_main_image_echo_depth);
    connect(this, &MainWindow::send_main_image_echo_intensity, img_viewer,
            &viewer_image::get_main_image_echo_intensity);
    connect(this, &MainWindow::send_main_image_auto_norm_ambient, img_viewer,
            &viewer_image::get_main_image_auto_norm_ambient);                                          // 30
    connect(this, &MainWindow::send_main_image_auto_norm_depth, img_viewer,
            &viewer_image::get_main_image_auto_norm_depth);
    connect(this, &MainWindow::send_main_image_auto_norm_intensity, img_viewer,
            &viewer_image::get_main_image_auto_norm_intensity);
    connect(this, &MainWindow::send_main_image_min_val_ambient, img_viewer,
            &viewer_image::get_main_image_min_val_ambient);                                            // 33
    connect(this, &MainWindow::send_main_image_min_val_depth, img_viewer, &viewer_image::get_main_image_min_val_depth);
    connect(this, &MainWindow::send_main_image_min_val_intensity, img_viewer,
            &viewer_image::get_main_image_min_val_intensity);
    connect(this, &MainWindow::send_main_image_max_val_ambient, img_viewer,
            &viewer_image::get_main_image_max_val_ambient);                                            // 36
    connect(this, &MainWindow::send_main_image_max_val_depth, img_viewer, &viewer_image::get_main_image_max_val_depth);
    connect(this, &MainWindow::send_main_image_max_val_intensity, img_viewer,
            &viewer_image::get_main_image_max_val_intensity);
    connect(this, &MainWindow::send_main_image_hist_mode_ambient, img_viewer,
            &viewer_image::get_main_image_hist_mode_ambient);                                          // 39
    connect(this, &MainWindow::send_main_image_hist_mode_depth, img_viewer,
            &viewer_image::get_main_image_hist_mode_depth);
    connect(this, &MainWindow::send_main_image_hist_mode_intensity, img_viewer,
            &viewer_image::get_main_image_hist_mode_intensity);
    connect(this, &MainWindow::send_main_image_grey_mode_ambient, img_viewer,
            &viewer_image::get_main_image_grey_mode_ambient);                                          // 42
    connect(this, &MainWindow::send_main_image_grey_mode_depth, img_viewer,
            &viewer_image::get_main_image_grey_mode_depth);
    connect(this, &MainWindow::send_main_image_grey_mode_intensity, img_viewer,
            &viewer_image::get_main_image_grey_mode_intensity);
    connect(playbar, &tool_playbar::send_tool_capture, img_viewer, &viewer_image::get_viewer_playmode_capture);  // 45
    connect(user, &tool_user::send_tool_grid, this, &MainWindow::get_main_grid);                       // 46
    connect(this, &MainWindow::send_main_grid_setting, pc_viewer, &viewer_pointcloud::get_main_grid_setting);
    connect(user, &tool_user::send_tool_xy_axis, this, &MainWindow::get_main_xy_axis);                 // 48
    connect(user, &tool_user::send_tool_yz_axis, this, &MainWindow::get_main_yz_axis);
    connect(user, &tool_user::send_tool_zx_axis, this, &MainWindow::get_main_zx_axis);
    connect(this, &MainWindow::send_main_xy_axis, pc_viewer, &viewer_pointcloud::get_main_xy_axis);    // 51
    connect(this, &MainWindow::send_main_yz_axis, pc_viewer, &viewer_pointcloud::get_main_yz_axis);
    connect(this, &MainWindow::send_main_zx_axis, pc_viewer, &viewer_pointcloud::get_main_zx_axis);
    // One frame feeds both viewers; with direct connections the slots run in connection order, so
    // updateScene runs before updatePointCloud.
    connect(this, &MainWindow::send_main_data, img_viewer, &viewer_image::updateScene);                // 54
    connect(this, &MainWindow::send_main_data, pc_viewer, &viewer_pointcloud::updatePointCloud);
    connect(this, &MainWindow::send_main_log_message, log, &tool_log::get_tool_log_message);           // 56
    connect(this, &MainWindow::send_main_close_all, user, &tool_user::get_tool_close_all);
    connect(user, &tool_user::send_tool_ip_finder_clicked, this, &MainWindow::get_main_ip_finder_clicked);  // 58
    connect(this, &MainWindow::send_main_ip_finder_information, user,
            &tool_user::get_tool_ip_finder_information);                                               // 59
    connect(this, &MainWindow::send_main_ip_finder_fail, user, &tool_user::get_tool_ip_finder_fail);
    connect(this, &MainWindow::send_main_horizontal_fov, pc_viewer, &viewer_pointcloud::get_main_horizontal_fov);
    connect(this, &MainWindow::send_main_connected, user, &tool_user::get_tool_connected);
    // A signal-to-signal connection: the about box's messages are re-emitted as the window's log
    // messages and so reach the log panel.
    connect(about_dialog, &menu_help::send_menu_log_message, this, &MainWindow::send_main_log_message);
    // Snapshots confirm in the log which files were written, and where.
    connect(pc_viewer, &viewer_pointcloud::send_viewer_log, this, &MainWindow::send_main_log_message);
    connect(img_viewer, &viewer_image::send_viewer_log, this, &MainWindow::send_main_log_message);

    // The first log line is the device library's own information text.
    emit send_main_log_message(QString::fromStdString(NAVRIX::LidarZQ::api_info()));

    // The end of a firmware upload comes from the library's thread.
    qRegisterMetaType<firmware_result>("firmware_result");
    // Queued to the window itself, so get_main_firmware_result runs on the interface thread
    // whichever thread emits.
    connect(this, &MainWindow::send_main_firmware_result, this, &MainWindow::get_main_firmware_result,
            Qt::QueuedConnection);
    connect(user, &tool_user::send_tool_firmware_read_sn, this, &MainWindow::get_main_firmware_read_sn);
    connect(this, &MainWindow::send_main_sn, user, &tool_user::get_tool_sn);                           // 63
    connect(this, &MainWindow::send_main_read_sn_init, user, &tool_user::get_tool_read_sn_init);
    connect(user, &tool_user::send_tool_firmware_upload, this, &MainWindow::get_main_firmware_upload);  // 65
    connect(this, &MainWindow::send_main_firmware_progress, user->device_user_dialog,
            &menu_device_user::get_menu_firmware_progress);                                            // 66
    connect(this, &MainWindow::send_main_firmware_finished, user->device_user_dialog,
            &menu_device_user::get_menu_firmware_finished);
    setup_export();
    // The upload's acknowledgements also show in the device settings window,
    // beside its progress bar.
    menu_device_user* device_dialog = user->device_user_dialog;
    // device_dialog is the context object, so the connection ends when the dialog is destroyed.
    // Only firmware lines are forwarded: "[FirmWare] ..." or anything ending " :
    // FW_Upgrade_Start!"; a line such as "[ZQ] link up" is not.
    connect(this, &MainWindow::send_main_log_message, device_dialog, [device_dialog](QString line) {
        if (line.startsWith("[FirmWare]") || line.endsWith(" : FW_Upgrade_Start!"))
            device_dialog->get_menu_tcp_message(line);
    });

    // What an earlier run kept: the dialogs' values (applied to the views as
    // if Apply was pressed) and the recent files.
    user->restore_settings();
    // The stored list is cleaned before use: removeAll drops empty entries and removeDuplicates
    // keeps only the first copy of each path. The while loop then trims it to max_recent_files;
    // seven stored paths, for instance, leave the newest five.
    recent_files = settings_store::load_recent_files();
    recent_files.removeAll(QString());
    recent_files.removeDuplicates();
    while (recent_files.size() > max_recent_files) recent_files.removeLast();
    // With no recent files, no submenu is made yet; the first add_recent_file creates it.
    if (!recent_files.isEmpty()) update_recent_files_menu();
}

// Timers stop first so no refresh or poll fires while the parts they touch are being torn down.
MainWindow::~MainWindow() {
    health_timer->stop();
    index_timer->stop();
    delete ui;
    // The device is stopped, then disconnected, then deleted, so streaming ends before the link
    // closes and the object goes.
    if (dev.lidar) {
        dev.lidar->stop();
        dev.lidar->disconnect();
        dev.lidar.reset();
    }
    delete about_dialog;
}

// ---- recent files -------------------------------------------------------------

void MainWindow::add_recent_file(const QString& path) {
    // The path is moved to the front rather than duplicated. With [a,b,c,d,e], adding c gives
    // [c,a,b,d,e]; adding f gives [f,a,b,c,d] and e is dropped.
    recent_files.removeAll(path);
    recent_files.prepend(path);
    while (recent_files.size() > max_recent_files) recent_files.removeLast();
    // The list is saved on every change, so a crash later still keeps it.
    settings_store::save_recent_files(recent_files);
    update_recent_files_menu();
}

void MainWindow::update_recent_files_menu() {
    // The submenu is made lazily and appended to the File menu on first use; later calls only
    // rebuild its actions.
    if (!recent_files_menu) {
        recent_files_menu = new QMenu(tr("Recent Files"), this);
        ui->menu_File->addMenu(recent_files_menu);
    } else {
        // The old actions go with the rebuild; deleteLater keeps a handler
        // that is running right now alive until it returns.
        for (QAction* a : recent_files_menu->actions()) {
            recent_files_menu->removeAction(a);
            a->deleteLater();
        }
    }
    for (const QString& path : recent_files) {
        // Each action captures its own copy of the path, so it opens that file even after the list
        // changes again.
        auto* act = new QAction(path, this);
        act->setObjectName("recentFilesMenu");
        connect(act, &QAction::triggered, this, [this, path] { open_recent_file(path); }, Qt::DirectConnection);
        recent_files_menu->addAction(act);
    }
}

void MainWindow::open_recent_file(const QString& path) {
    // An empty path is ignored, leaving the current session untouched.
    if (path.isEmpty()) return;
    // The open session is closed first. play_mode and play_file are then set, because the connect
    // step reads them to decide to open this file rather than a device.
    get_main_device_disconnect();
    dev.play_mode = true;
    dev.play_file = path;
    get_main_device_connect();
}

// ---- window events --------------------------------------------------------------

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // F11 always enters full screen; Escape only acts while full screen and returns to the plain
    // state, not to a maximised one.
    if (event->key() == Qt::Key_F11) {
        setWindowState(Qt::WindowFullScreen);
    } else if (event->key() == Qt::Key_Escape && isFullScreen()) {
        setWindowState(Qt::WindowNoState);
    }
}

void MainWindow::place_window() {
    // The layout of the last run, when one was kept: position, size, which
    // docks are shown and how large they are.
    QByteArray geometry, state;
    // A failed geometry restore falls through to the fresh-window sizing; the result of
    // restoreState itself is not checked.
    if (settings_store::load_window(geometry, state) && restoreGeometry(geometry)) {
        restoreState(state);
        // restoreState can hide docks without triggering the View actions, so their check marks
        // are resynced from the docks.
        ui->act_user_tool->setChecked(!user_dock->isHidden());
        ui->act_playbar_tool->setChecked(!playbar_dock->isHidden());
        ui->act_log_tool->setChecked(!log_dock->isHidden());
        ui->act_image_viewer->setChecked(!image_dock->isHidden());
        return;
    }
    // Otherwise a working size (the form's 572 x 505 leaves no room for the
    // pictures and the 3-D view) inside the screen's available area, panels
    // left out, with room for a title bar.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect r = fit_window(screen->availableGeometry(), QSize(1280, 900), minimumSizeHint(), 40);
        resize(r.size());
        move(r.topLeft());
    }
    // The 3-D view gets the height; the log starts at a few lines.
    resizeDocks({log_dock}, {kLogStartHeight}, Qt::Vertical);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Saved first, while the docks are still as the user left them.
    settings_store::save_window(saveGeometry(), saveState());
    // Lets the user panel close its own dialogs before the device session ends.
    emit send_main_close_all();
    // The program ends with its main window: no other window of ours stays
    // open, and the device stops streaming now, not when the process ends.
    about_dialog->close();
    get_main_device_disconnect();
    event->accept();
}

// Ignoring the event suppresses the main window's default popup that lists docks and toolbars.
void MainWindow::contextMenuEvent(QContextMenuEvent* event) { event->ignore(); }

// ---- menu actions ---------------------------------------------------------------

void MainWindow::on_act_connect_triggered() { user->on_btn_connect_clicked(); }
// The load button is expected to have set dev.play_file by the time it returns; the file then goes
// to the front of the recent list.
void MainWindow::on_act_load_triggered() {
    user->on_btn_load_clicked();
    // A cancelled first choice leaves no file: nothing to remember.
    if (!dev.play_file.isEmpty()) add_recent_file(dev.play_file);
}
// Goes through close() so closeEvent saves the layout and disconnects the device.
void MainWindow::on_act_exit_triggered() { close(); }
void MainWindow::on_act_device_user_triggered() { user->on_btn_device_user_clicked(); }
void MainWindow::on_act_pointcloud_triggered() { user->on_btn_pointcloud_clicked(); }
void MainWindow::on_act_image_triggered() { user->on_btn_image_clicked(); }
void MainWindow::on_act_grid_triggered() { user->on_btn_grid_clicked(); }
void MainWindow::on_act_xy_axis_triggered() { user->on_btn_xy_axis_clicked(); }
void MainWindow::on_act_yz_axis_triggered() { user->on_btn_yz_axis_clicked(); }
void MainWindow::on_act_zx_axis_triggered() { user->on_btn_zx_axis_clicked(); }
void MainWindow::on_act_fit_view_triggered() { pc_viewer->fit_view(); }

// Each View action's check state directly drives its dock's visibility.
void MainWindow::on_act_user_tool_triggered(bool checked) { user_dock->setVisible(checked); }
void MainWindow::on_act_playbar_tool_triggered(bool checked) { playbar_dock->setVisible(checked); }
void MainWindow::on_act_log_tool_triggered(bool checked) { log_dock->setVisible(checked); }
void MainWindow::on_act_image_viewer_triggered(bool checked) { image_dock->setVisible(checked); }

void MainWindow::on_act_about_qiv_studio_triggered() {
    // Centred only when hidden, so a box that is already open keeps the position the user gave it.
    if (!about_dialog->isVisible()) centre_over(about_dialog, this);
    if (!about_dialog->isActiveWindow()) about_dialog->activateWindow();
    about_dialog->show();
}

void MainWindow::on_act_guide_kor_triggered() { open_user_guide(QString::fromLatin1(kGuideKorName)); }
void MainWindow::on_act_guide_en_triggered() { open_user_guide(QString::fromLatin1(kGuideEnName)); }

// An empty result from find_guide means the file is in none of the folders. The warning then names
// the file and lists the searched folders one per line.
void MainWindow::open_user_guide(const QString& file_name) {
    const QStringList dirs = guide_dirs();
    const QString path = find_guide(file_name, dirs);
    if (path.isEmpty()) {
        show_warning(this, tr("error"), tr("PDF File not found !"),
                     tr("%1 is in none of these folders:\n%2").arg(file_name, dirs.join(QLatin1Char('\n'))));
        return;
    }
    // A guide that is found but cannot be opened gets only a log line, not a box.
    if (!open_document(path))
        emit send_main_log_message(tr("[Help] The desktop could not open %1").arg(path));
}
