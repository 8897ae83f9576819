/*
 * Shows messages as time-stamped lines in the panel's text view, saves that history by appending
 * it to a file the user picks, and empties the view on Clear. The save path comes from the
 * replaceable ask_save_path, so a save can run without a window.
 */
#include "tool_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QScrollBar>
#include <QTextStream>

#include "ui_tool_log.h"

tool_log::tool_log(QWidget* parent) : QWidget(parent), ui(new Ui::tool_log) {
    ui->setupUi(this);
    // Starts in the home folder with a .txt filter; a cancelled dialog gives an empty text, which
    // the save treats as nothing to do.
    ask_save_path = [](QWidget* p) {
        return QFileDialog::getSaveFileName(p, tr("Save log file"), QDir::homePath(), tr("Log File (*.txt)"));
    };
}

tool_log::~tool_log() { delete ui; }

void tool_log::get_tool_log_message(QString str) {
    QScrollBar* bar = ui->te_log->verticalScrollBar();
    // Appending moves the scroll bar's maximum, so the old position is read first: a view that was
    // at the bottom follows the new line, and a view scrolled up stays where the reader left it.
    const bool at_end = bar->value() == bar->maximum();
    const int keep = bar->value();
    ui->te_log->append(QDateTime::currentDateTime().toString("[hh:mm:ss] ") + str);
    bar->setValue(at_end ? bar->maximum() : keep);
}

QString tool_log::history() const { return ui->te_log->toPlainText(); }

void tool_log::on_btn_clear_clicked() { ui->te_log->clear(); }

void tool_log::on_btn_save_log_file_clicked() {
    const QString path = ask_save_path ? ask_save_path(this) : QString();
    if (path.isEmpty()) return;
    QFile file(path);
    // An earlier save ends without a line break: start this one on a new line
    // so that two saves never run their lines together.
    const bool needs_break = file.size() > 0 && [&] {
        QFile probe(path);
        if (!probe.open(QFile::ReadOnly)) return false;
        // Reads only the last byte of the existing file.
        probe.seek(probe.size() - 1);
        char last = 0;
        return probe.getChar(&last) && last != '\n';
    }();
    // Append keeps earlier saves; Text mode writes line ends in the platform's form.
    if (!file.open(QFile::WriteOnly | QFile::Append | QFile::Text)) return;
    const QString text = history();
    QTextStream out(&file);
    // The break is written only when there is history to follow it.
    if (needs_break && !text.isEmpty()) out << '\n';
    out << text;
}
