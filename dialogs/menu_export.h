// Export of frames of the open recording as point-cloud files (PCD, PLY or
// CSV), one file per frame: range, format and folder, a progress bar and
// Cancel. The export runs on a worker thread of its own with its own reader
// of the recording, so playback and the interface carry on meanwhile; the
// files are written whole or not at all (zq_export.h).
#pragma once

#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>

namespace Ui {
class menu_export;
}
class QThread;
namespace zq {
struct CloudExportResult;
}

class menu_export : public QWidget {
    Q_OBJECT

public:
    explicit menu_export(QWidget* parent = nullptr);
    ~menu_export() override;  // a running export is cancelled and waited for

    // Fills the form for `recording` (`frames` whole frames): from/to are the
    // marks when set (-1: not set), else the whole file. The folder proposed
    // is "<recording's folder>/<its name>_frames" until the user chooses
    // another. Ignored while an export runs.
    void prepare(const QString& recording, uint64_t frames, int64_t mark_in, int64_t mark_out);

    bool running() const { return worker != nullptr; }
    QString recording_path() const { return recording; }

    // Seams (tests replace them): the folder chooser (caption, start; empty
    // when cancelled) and a yes/no question (title, text; true = yes).
    std::function<QString(const QString&, const QString&)> ask_folder;
    std::function<bool(const QString&, const QString&)> ask_yes_no;

signals:
    // One line for the log panel, "[Export] ...".
    void send_menu_export_log(QString line);
    // The export ended: every frame written (true) or not; the status text.
    void send_menu_export_finished(bool complete, QString summary);

private slots:
    void on_btn_export_clicked();
    void on_btn_cancel_clicked();
    void on_btn_folder_clicked();

private:
    void set_running(bool on);
    void on_progress(uint64_t done, uint64_t total);
    void on_finished(const zq::CloudExportResult& r, const QString& folder, const QString& format);

    Ui::menu_export* ui;
    QString recording;
    uint64_t frame_count = 0;
    bool folder_chosen = false;  // the user picked or typed a folder for this recording
    QThread* worker = nullptr;
    std::atomic<bool> cancel_requested{false};
};
