// The about box: logo, program name, notice line and two links.
#pragma once

#include <QWidget>
#include <functional>

class QUrl;

namespace Ui {
class menu_help;
}

class menu_help : public QWidget {
    Q_OBJECT

public:
    // Addresses behind the two links.
    static const char* const kWebsiteUrl;
    static const char* const kSdkUrl;

    explicit menu_help(QWidget* parent = nullptr);
    ~menu_help() override;

    // Opens an activated link; the desktop's URL opener by default. Tests
    // replace it to see the address without starting a browser.
    std::function<bool(const QUrl&)> open_url;

signals:
    // A link the desktop could not open, as a log line.
    void send_menu_log_message(QString line);

private:
    Ui::menu_help* ui;
};
