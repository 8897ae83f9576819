// Stream-mode connection parameters: the device's address and port and the
// host's own address and port. The dialog only stores what the user typed and
// reports Connect / Disconnect; the main window opens the device, reading the
// four public members below.
#pragma once

#include <QString>
#include <QWidget>

namespace Ui {
class menu_connection;
}

class QCloseEvent;
class QKeyEvent;

class menu_connection : public QWidget {
    Q_OBJECT

public:
    explicit menu_connection(QWidget* parent = nullptr);
    ~menu_connection() override;

    // Last values taken over by Connect (or by a finder selection), exactly
    // as typed: no trimming, no format or range checks.
    QString zq_ip = QStringLiteral("192.168.1.10");  // device IPv4 address
    QString pc_ip = QStringLiteral("0.0.0.0");       // host IPv4 address
    int zq_port = 2000;                              // device port
    int pc_port = 0;                                 // host port

    // Port text to number: a base-10 integer, or 0 for anything else (empty,
    // letters, beyond the int range). Surrounding blanks are accepted.
    static int port_from_text(const QString& text);

    // Addresses kept from an earlier run: into the members and the fields.
    void restore_addresses(const QString& device_ip, int device_port, const QString& host_ip, int host_port);

signals:
    // true: Connect pressed, members already updated; false: Disconnect.
    void send_menu_connect_status(bool enable);
    // Always true; emitted whenever the window closes, whatever closed it.
    void send_menu_connect_close(bool enable);

public slots:
    // true: a connection is open (Connect disabled, Disconnect enabled);
    // false: closed (the reverse).
    void get_menu_btn_connect_control(bool enable);
    // A device picked in the finder: takes over the device address and port.
    // The host arguments are not used.
    void get_menu_connection_ip_finder_select(QString& _zq_ip_arg, QString& _pc_ip_arg,
                                              int& _zq_port_arg, int& _pc_port_arg);

private slots:
    void on_btn_connect_clicked();
    void on_btn_disconnect_clicked();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    Ui::menu_connection* ui;
};
