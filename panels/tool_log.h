// The log panel: one time-stamped line per message, save (append) and clear.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

namespace Ui {
class tool_log;
}

class tool_log : public QWidget {
    Q_OBJECT

public:
    explicit tool_log(QWidget* parent = nullptr);
    ~tool_log() override;

    // Appends "[hh:mm:ss] " + message as a new paragraph.
    void get_tool_log_message(QString str);

    // Asks for the file to save the history to; returns an empty text when
    // cancelled. Replaceable (tests answer it without a window).
    std::function<QString(QWidget* parent)> ask_save_path;

    // Plain text of the history, one line per paragraph.
    QString history() const;

private slots:
    void on_btn_clear_clicked();
    void on_btn_save_log_file_clicked();

private:
    Ui::tool_log* ui;
};
