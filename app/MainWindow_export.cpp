// MainWindow: the export of frames of the open file (Connection > File >
// Export Frames..., and the play bar's Export button).
#include <QAction>

#include "MainWindow.h"
#include "menu_export.h"
#include "tool_playbar.h"
#include "ui_MainWindow.h"

void MainWindow::setup_export() {
    connect(playbar, &tool_playbar::send_tool_export, this, &MainWindow::get_main_export);
    // Opening or closing a file or a device always ends with this signal.
    connect(this, &MainWindow::send_main_stream_mode, this, [this] { update_export_action(); });
    update_export_action();
}

// Export works on an open file only, once it is indexed (it is opened in the
// background).
void MainWindow::update_export_action() { ui->act_export->setEnabled(dev.lidar && dev.play_mode && !dev.indexing_file); }

void MainWindow::on_act_export_triggered() { get_main_export(); }

void MainWindow::get_main_export() {
    if (!dev.lidar || !dev.play_mode || dev.play_file.isEmpty()) {
        warn(tr("Open a recording first (Connection > File > Open): Export writes frames of the open file."));
        return;
    }
    if (dev.indexing_file) {
        warn(tr("The recording is still being opened: export once its frames are all counted."));
        return;
    }
    if (!export_window) {
        export_window = new menu_export(this);
        export_window->setObjectName(QStringLiteral("menu_export"));
        connect(export_window, &menu_export::send_menu_export_log, this, &MainWindow::send_main_log_message);
    }
    export_window->prepare(dev.play_file, play.frame_count, playbar->mark_in, playbar->mark_out);
    export_window->show();
    export_window->raise();
    export_window->activateWindow();
}
