#include "MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDockWidget>
#include <QFile>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

#include "LidarZQ.h"
#include "tool_log.h"
#include "ui_MainWindow.h"

static const char* const kGuideKor = "./RI-R_User_Guide_v2.3.2(KOR).pdf";
static const char* const kGuideEn = "./RI-R_User_Guide_v2.3.2(EN).pdf";

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow) {
    show_warning = [](QWidget* p, const QString& title, const QString& text) {
        QMessageBox::warning(p, title, text, QMessageBox::Ok);
    };
    open_document = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };

    log = new tool_log();

    play_timer = new QTimer(this);

    user_dock = new QDockWidget(this);
    playbar_dock = new QDockWidget(this);
    log_dock = new QDockWidget(this);
    image_dock = new QDockWidget(this);
    pointcloud_dock = new QDockWidget(this);

    ui->setupUi(this);

    move(100, 100);
    setDockOptions(QMainWindow::ForceTabbedDocks);

    auto configure = [](QDockWidget* dock, const char* name, const char* title, QWidget* content) {
        dock->setObjectName(QString::fromLatin1(name));
        dock->setWindowTitle(tr(title));
        dock->setFloating(false);
        dock->setTitleBarWidget(new QWidget(dock));
        if (content) dock->setWidget(content);
        dock->adjustSize();
    };

    configure(user_dock, "user_Dock", "User Tool", nullptr);
    addDockWidget(Qt::LeftDockWidgetArea, user_dock);

    configure(playbar_dock, "playbar_Dock", "Playbar Tool", nullptr);
    addDockWidget(Qt::BottomDockWidgetArea, playbar_dock);

    configure(log_dock, "log_Dock", "Log Tool", log);
    log_dock->setAllowedAreas(Qt::BottomDockWidgetArea);
    addDockWidget(Qt::BottomDockWidgetArea, log_dock);
    splitDockWidget(playbar_dock, log_dock, Qt::Vertical);

    configure(pointcloud_dock, "pointcloud_Dock", "Point Cloud Viewer", nullptr);
    setCorner(Qt::TopLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::TopRightCorner, Qt::RightDockWidgetArea);
    setCorner(Qt::BottomRightCorner, Qt::RightDockWidgetArea);
    setCentralWidget(pointcloud_dock);

    configure(image_dock, "image_Dock", "Image Viewer", nullptr);
    addDockWidget(Qt::TopDockWidgetArea, image_dock);
    setWindowTitle(tr("QIV Studio"));
    setWindowIcon(QIcon(":/icon/navrix_logo.ico"));

    connect(this, &MainWindow::send_main_log_message, log, &tool_log::get_tool_log_message);

    {
        NAVRIX::LidarZQ probe;
        emit send_main_log_message(QString::fromStdString(NAVRIX::LidarZQ::api_info()));
    }
}

MainWindow::~MainWindow() { delete ui; }

// ---- recent files -------------------------------------------------------------

void MainWindow::add_recent_file(const QString& path) {
    recent_files.removeAll(path);
    recent_files.prepend(path);
    while (recent_files.size() > max_recent_files) recent_files.removeLast();
    update_recent_files_menu();
}

void MainWindow::update_recent_files_menu() {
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
        auto* act = new QAction(path, this);
        act->setObjectName("recentFilesMenu");
        connect(act, &QAction::triggered, this, [this, path] { open_recent_file(path); }, Qt::DirectConnection);
        recent_files_menu->addAction(act);
    }
}

void MainWindow::open_recent_file(const QString& path) {
    if (path.isEmpty()) return;
    play_mode = true;
    play_file = path;
}

// ---- window events --------------------------------------------------------------

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F11) {
        setWindowState(Qt::WindowFullScreen);
    } else if (event->key() == Qt::Key_Escape && isFullScreen()) {
        setWindowState(Qt::WindowNoState);
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    emit send_main_close_all();
    event->accept();
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) { event->ignore(); }

// ---- menu actions ---------------------------------------------------------------

void MainWindow::on_act_connect_triggered() {}
void MainWindow::on_act_load_triggered() { add_recent_file(play_file); }
void MainWindow::on_act_exit_triggered() { close(); }
void MainWindow::on_act_device_user_triggered() {}
void MainWindow::on_act_pointcloud_triggered() {}
void MainWindow::on_act_image_triggered() {}
void MainWindow::on_act_grid_triggered() {}
void MainWindow::on_act_xy_axis_triggered() {}
void MainWindow::on_act_yz_axis_triggered() {}
void MainWindow::on_act_zx_axis_triggered() {}

void MainWindow::on_act_user_tool_triggered(bool checked) { user_dock->setVisible(checked); }
void MainWindow::on_act_playbar_tool_triggered(bool checked) { playbar_dock->setVisible(checked); }
void MainWindow::on_act_log_tool_triggered(bool checked) { log_dock->setVisible(checked); }
void MainWindow::on_act_image_viewer_triggered(bool checked) { image_dock->setVisible(checked); }

void MainWindow::on_act_about_qiv_studio_triggered() {}

void MainWindow::on_act_guide_kor_triggered() { open_user_guide(QString::fromLatin1(kGuideKor)); }
void MainWindow::on_act_guide_en_triggered() { open_user_guide(QString::fromLatin1(kGuideEn)); }

void MainWindow::open_user_guide(const QString& path) {
    if (QFile::exists(path)) {
        open_document(path);
    } else {
        show_warning(this, tr("error"), tr("PDF File not found !"));
    }
}
