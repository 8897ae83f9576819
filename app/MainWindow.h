// The main window: docks, menus, and the switchboard between the panels, the
// dialogs, the viewers and the device library.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <functional>

class QDockWidget;
class QMenu;
class QTimer;
class tool_log;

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

    // Seams for modal boxes and the desktop opener (tests replace them).
    std::function<void(QWidget* parent, const QString& title, const QString& text)> show_warning;
    std::function<bool(const QString& path)> open_document;

    tool_log* log_panel() const { return log; }

    // What the recent-file handler last asked to open (until the device
    // steps are wired in).
    bool play_mode = false;
    QString play_file;

signals:
    void send_main_close_all();
    void send_main_log_message(QString str);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private slots:
    void on_act_connect_triggered();
    void on_act_load_triggered();
    void on_act_exit_triggered();
    void on_act_device_user_triggered();
    void on_act_pointcloud_triggered();
    void on_act_image_triggered();
    void on_act_grid_triggered();
    void on_act_xy_axis_triggered();
    void on_act_yz_axis_triggered();
    void on_act_zx_axis_triggered();
    void on_act_user_tool_triggered(bool checked);
    void on_act_playbar_tool_triggered(bool checked);
    void on_act_log_tool_triggered(bool checked);
    void on_act_image_viewer_triggered(bool checked);
    void on_act_about_qiv_studio_triggered();
    void on_act_guide_kor_triggered();
    void on_act_guide_en_triggered();

private:
    void open_user_guide(const QString& path);
    void open_recent_file(const QString& path);

    Ui::MainWindow* ui;
    tool_log* log = nullptr;

    QMenu* recent_files_menu = nullptr;
    QStringList recent_files;
    int max_recent_files = 5;

    QTimer* play_timer = nullptr;
    QDockWidget* user_dock = nullptr;
    QDockWidget* playbar_dock = nullptr;
    QDockWidget* log_dock = nullptr;
    QDockWidget* image_dock = nullptr;
    QDockWidget* pointcloud_dock = nullptr;
};
