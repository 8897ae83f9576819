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

// Export works on an open file only.
void MainWindow::update_export_action() { ui->act_export->setEnabled(lidar && play_mode); }

void MainWindow::on_act_export_triggered() { get_main_export(); }

void MainWindow::get_main_export() {
    if (!lidar || !play_mode || play_file.isEmpty()) {
        warn(tr("Open a recording first (Connection > File > Open): Export writes frames of the open file."));
        return;
    }
    if (!export_window) {
        export_window = new menu_export(this);
        export_window->setObjectName(QStringLiteral("menu_export"));
        connect(export_window, &menu_export::send_menu_export_log, this, &MainWindow::send_main_log_message);
    }
    export_window->prepare(play_file, frame_count, playbar->mark_in, playbar->mark_out);
    export_window->show();
    export_window->raise();
    export_window->activateWindow();
}
