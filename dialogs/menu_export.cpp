/*
 * Exports a recording's frames as point-cloud files in a background thread and reports the
 * outcome. prepare loads a recording's path, frame count and marks into the range boxes and
 * proposes a folder. Export checks for files it would replace, then starts a QThread that calls
 * zq::export_clouds with its own copies of the job. Progress and the final result return to the
 * GUI thread as queued calls to on_progress and on_finished. The atomic cancel_requested flag is
 * the dialog state the thread reads, and on_finished joins and deletes the thread and re-enables
 * the form.
 */
#include "menu_export.h"

#include "ui_menu_export.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QThread>
#include <climits>
#include <memory>

#include "zq_export.h"

namespace {

// Indexed by the format combo box, so the combo's item order has to follow this array.
const zq::CloudFormat kFormats[] = {zq::CloudFormat::Pcd, zq::CloudFormat::Ply, zq::CloudFormat::Csv};

// Spin boxes and progress bars take int, so larger counts are clamped to INT_MAX.
int to_spin(uint64_t v) { return v > uint64_t(INT_MAX) ? INT_MAX : int(v); }

QString megabytes(uint64_t bytes) { return QString::number(double(bytes) / 1e6, 'f', 1) + QStringLiteral(" MB"); }

}  // namespace

menu_export::menu_export(QWidget* parent) : QWidget(parent), ui(new Ui::menu_export) {
    ui->setupUi(this);
    setWindowFlags(Qt::Window);
    setWindowTitle(QStringLiteral("ZQ Export Frames"));
    setWindowIcon(QIcon(QStringLiteral(":/icon/navrix_logo.ico")));
    ui->pb_export->setRange(0, 1);
    ui->pb_export->setValue(0);

    ask_folder = [this](const QString& caption, const QString& start) {
        return QFileDialog::getExistingDirectory(this, caption, start, QFileDialog::ShowDirsOnly);
    };
    ask_yes_no = [this](const QString& title, const QString& text) {
        return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    connect(ui->le_folder, &QLineEdit::textEdited, this, [this] { folder_chosen = true; });
    // These two links keep from <= to: raising from past to drags to along, and lowering to below
    // from drags from along.
    connect(ui->sb_from, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) {
        if (ui->sb_to->value() < v) ui->sb_to->setValue(v);
    });
    connect(ui->sb_to, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) {
        if (ui->sb_from->value() > v) ui->sb_from->setValue(v);
    });
}

menu_export::~menu_export() {
    if (worker) {
        cancel_requested = true;
        // Waits for the worker, which stops at its next progress callback, so it never runs after
        // the members it reads are gone.
        worker->wait();
        delete worker;
        worker = nullptr;
    }
    delete ui;
}

void menu_export::prepare(const QString& path, uint64_t frames, int64_t mark_in, int64_t mark_out) {
    // Ignored while an export runs, so the running job's form keeps its values.
    if (running()) return;
    // A new recording drops the user's folder choice, so a default folder is proposed for it.
    if (path != recording) folder_chosen = false;
    recording = path;
    frame_count = frames;
    const int last = frames ? to_spin(frames - 1) : 0;
    ui->le_recording->setText(QDir::toNativeSeparators(path));
    ui->sb_from->setRange(0, last);
    ui->sb_to->setRange(0, last);
    // A negative mark means unset, so the range starts at 0 or ends at the last frame. For
    // example, 100 frames with marks 10 and -1 give 10 to 99.
    const int from = mark_in >= 0 ? to_spin(uint64_t(mark_in)) : 0;
    const int to = mark_out >= 0 ? to_spin(uint64_t(mark_out)) : last;
    ui->sb_to->setValue(last);  // widest first, so neither value pushes the other
    ui->sb_from->setValue(std::min(from, last));
    // to is never set below from, so the sb_to link cannot lower from. For example, marks 50 and
    // 20 give 50 to 50.
    ui->sb_to->setValue(std::max(std::min(to, last), ui->sb_from->value()));
    ui->lel_frames->setText(QStringLiteral("of %1 frames").arg(frames));
    if (!folder_chosen) {
        const QFileInfo fi(path);
        // For example, a recording /data/run.bin proposes /data/run_frames beside it.
        ui->le_folder->setText(QDir::toNativeSeparators(fi.absolutePath() + QLatin1Char('/') + fi.completeBaseName() +
                                                        QStringLiteral("_frames")));
    }
    ui->pb_export->setRange(0, 1);
    ui->pb_export->setValue(0);
    ui->lel_status->clear();
    ui->btn_export->setEnabled(frames > 0);
}

void menu_export::on_btn_folder_clicked() {
    const QString dir = ask_folder(QStringLiteral("Export Frames to"), ui->le_folder->text());
    if (dir.isEmpty()) return;
    ui->le_folder->setText(QDir::toNativeSeparators(dir));
    folder_chosen = true;
}

void menu_export::set_running(bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{ui->sb_from, ui->sb_to, ui->cb_format, ui->le_folder,
                                                      ui->btn_folder, ui->btn_export})
        w->setEnabled(!on);
    ui->btn_cancel->setText(on ? QStringLiteral("Cancel") : QStringLiteral("Close"));
    ui->btn_cancel->setEnabled(true);
}

void menu_export::on_btn_cancel_clicked() {
    if (running()) {
        // Cancel only raises the flag. The worker stops when its progress callback returns false,
        // and on_finished later ends the run; the button is disabled so the request is not
        // repeated.
        cancel_requested = true;
        ui->btn_cancel->setEnabled(false);
        ui->lel_status->setText(QStringLiteral("Cancelling..."));
        return;
    }
    close();
}

void menu_export::on_btn_export_clicked() {
    if (running() || recording.isEmpty() || frame_count == 0) return;
    const QString folder = ui->le_folder->text().trimmed();
    if (folder.isEmpty()) {
        ui->lel_status->setText(QStringLiteral("Choose a folder for the files."));
        return;
    }
    zq::CloudExport job;
    job.out_dir = QDir::fromNativeSeparators(folder).toLocal8Bit().toStdString();
    // currentIndex is -1 when nothing is selected; it is clamped to the first format.
    job.format = kFormats[std::max(0, ui->cb_format->currentIndex())];
    job.first = uint64_t(ui->sb_from->value());
    job.last = uint64_t(ui->sb_to->value());
    const std::string path = recording.toLocal8Bit().toStdString();
    const QString format = QString::fromLatin1(zq::cloud_extension(job.format)).toUpper();

    const auto existing = zq::existing_cloud_files(path, frame_count, job);
    if (!existing.empty()) {
        const QString text = QStringLiteral("%1 of the %2 files of this export exist already in %3. Replace them?")
                                 .arg(existing.size())
                                 .arg(job.last - job.first + 1)
                                 .arg(folder);
        // No leaves the files and the dialog as they are; Yes lets the export replace them.
        if (!ask_yes_no(QStringLiteral("Export Frames"), text)) return;
        job.overwrite = true;
    }

    cancel_requested = false;
    ui->pb_export->setRange(0, 0);  // busy until the recording is indexed
    ui->lel_status->setText(QStringLiteral("Reading the recording..."));
    set_running(true);
    emit send_menu_export_log(QStringLiteral("[Export] Frames %1 to %2 of %3 as %4 to %5")
                                  .arg(job.first)
                                  .arg(job.last)
                                  .arg(QFileInfo(recording).fileName(), format, folder));

    // path, job, folder and format are captured by value, so the thread never reads the form or
    // the recording member while it runs.
    worker = QThread::create([this, path, job, folder, format] {
        // A reader of its own: the playback's reader stays with the interface.
        auto result = std::make_shared<zq::CloudExportResult>();
        *result = zq::export_clouds(path, job, [this](uint64_t done, uint64_t total) {
            // Each progress report is posted to the GUI thread, and the returned value tells
            // export_clouds whether to go on.
            QMetaObject::invokeMethod(this, [this, done, total] { on_progress(done, total); }, Qt::QueuedConnection);
            return !cancel_requested.load();
        });
        // The result is held by a shared_ptr, so the queued lambda carries a pointer rather than a
        // copy of the whole result.
        QMetaObject::invokeMethod(this, [this, result, folder, format] { on_finished(*result, folder, format); },
                                  Qt::QueuedConnection);
    });
    worker->setObjectName(QStringLiteral("export"));
    worker->start();
}

void menu_export::on_progress(uint64_t done, uint64_t total) {
    // Calls that arrive when no worker exists leave the bar and the status alone.
    if (!running()) return;
    ui->pb_export->setRange(0, to_spin(total));
    ui->pb_export->setValue(to_spin(done));
    if (!cancel_requested) ui->lel_status->setText(QStringLiteral("%1 of %2 frames written").arg(done).arg(total));
}

void menu_export::on_finished(const zq::CloudExportResult& r, const QString& folder, const QString& format) {
    if (worker) {
        // The thread body ends right after posting this call, so the wait is short and the QThread
        // can then be deleted.
        worker->wait();
        delete worker;
        worker = nullptr;
    }
    set_running(false);
    // A range of at least 1 keeps the bar out of busy mode when the job had no frames.
    ui->pb_export->setRange(0, to_spin(std::max<uint64_t>(r.frames, 1)));
    // Frames left out count as handled, so a run with problems can still fill the bar.
    ui->pb_export->setValue(to_spin(r.frames_written + r.problems.size()));
    QString summary;
    if (r.complete()) {
        summary = QStringLiteral("%1 frames written to %2 as %3 (%4 points, %5).")
                      .arg(r.frames_written)
                      .arg(folder, format)
                      .arg(r.points_written)
                      .arg(megabytes(r.bytes_written));
    } else if (r.cancelled) {
        summary = QStringLiteral("Cancelled: %1 of %2 frames written to %3.").arg(r.frames_written).arg(r.frames).arg(folder);
    } else {
        summary = QStringLiteral("%1 of %2 frames written to %3.").arg(r.frames_written).arg(r.frames).arg(folder);
        if (!r.error.empty()) summary += QStringLiteral(" Stopped: ") + QString::fromLocal8Bit(r.error.c_str());
        if (!r.problems.empty())
            summary += QStringLiteral(" Left out: ") + QString::fromLocal8Bit(r.problems.front().c_str()) +
                       (r.problems.size() > 1 ? QStringLiteral(" (and %1 more)").arg(r.problems.size() - 1) : QString());
    }
    ui->lel_status->setText(summary);
    for (const auto& p : r.problems) emit send_menu_export_log(QStringLiteral("[Export] ") + QString::fromLocal8Bit(p.c_str()));
    emit send_menu_export_log(QStringLiteral("[Export] ") + summary);
    // The flag is complete(), so a cancelled or partial run reports false along with its summary.
    emit send_menu_export_finished(r.complete(), summary);
}
