/*
 * Holds the device and host address and port for a stream connection and reports the user's
 * choice. The four public members are the store. The constructor, restore_addresses and a finder
 * selection push them into the line edits. Connect pulls the edits back into them before emitting
 * true, so receivers of send_menu_connect_status read fresh values. Disconnect emits false. Every
 * way of closing, including Connect, Disconnect and Escape, passes through closeEvent and emits
 * send_menu_connect_close.
 */
#include "menu_connection.h"

#include "ui_menu_connection.h"

#include <QCloseEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QPushButton>

menu_connection::menu_connection(QWidget* parent)
    : QWidget(parent), ui(new Ui::menu_connection) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("ZQ Connection"));
    setWindowIcon(QIcon(QStringLiteral(":/icon/navrix_logo.ico")));
    // Application modal: while this window is shown, the program's other windows take no input.
    setWindowModality(Qt::ApplicationModal);

    // The line edits start from the members, not from the form's own texts.
    ui->le_device_ip->setText(zq_ip);
    ui->le_pc_ip->setText(pc_ip);
    ui->le_device_port->setText(QString::number(zq_port));
    ui->le_pc_port->setText(QString::number(pc_port));
}

menu_connection::~menu_connection() { delete ui; }

int menu_connection::port_from_text(const QString& text) {
    bool ok = false;
    // toInt reports failure through ok: for example "abc" or "" gives ok false, and the port
    // becomes 0.
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

void menu_connection::restore_addresses(const QString& device_ip, int device_port, const QString& host_ip,
                                        int host_port) {
    zq_ip = device_ip;
    zq_port = device_port;
    pc_ip = host_ip;
    pc_port = host_port;
    ui->le_device_ip->setText(zq_ip);
    ui->le_pc_ip->setText(pc_ip);
    ui->le_device_port->setText(QString::number(zq_port));
    ui->le_pc_port->setText(QString::number(pc_port));
}

void menu_connection::get_menu_btn_connect_control(bool enable) {
    ui->btn_connect->setEnabled(!enable);
    ui->btn_disconnect->setEnabled(enable);
}

void menu_connection::get_menu_connection_ip_finder_select(QString& _zq_ip_arg, QString& /*_pc_ip_arg*/,
                                                           int& _zq_port_arg, int& /*_pc_port_arg*/) {
    zq_ip = _zq_ip_arg;
    zq_port = _zq_port_arg;
    ui->le_device_ip->setText(zq_ip);
    ui->le_device_port->setText(QString::number(zq_port));
}

void menu_connection::on_btn_connect_clicked() {
    zq_ip = ui->le_device_ip->text();
    pc_ip = ui->le_pc_ip->text();
    zq_port = port_from_text(ui->le_device_port->text());
    pc_port = port_from_text(ui->le_pc_port->text());
    // Emitted before close(), so receivers always get the status signal ahead of the close signal.
    emit send_menu_connect_status(true);
    close();
}

void menu_connection::on_btn_disconnect_clicked() {
    emit send_menu_connect_status(false);
    close();
}

void menu_connection::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    // Enter presses the button that has the focus, and Connect from any
    // field, as in a dialog with a default button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        auto* focused = qobject_cast<QPushButton*>(focusWidget());
        // When the focus is on a line edit rather than a button, Enter falls back to Connect. A
        // disabled target makes Enter do nothing.
        QPushButton* target = focused ? focused : ui->btn_connect;
        if (target->isEnabled()) target->click();
        return;
    }
    // Keys other than Escape and Enter go on to the parent widget.
    event->ignore();
}

void menu_connection::closeEvent(QCloseEvent* event) {
    emit send_menu_connect_close(true);
    event->accept();
}
