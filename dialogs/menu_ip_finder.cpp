/*
 * Shows the devices of one discovery. get_ip_finder_ip_information copies the result into
 * found_devices and builds the parallel item_texts and info_texts, which feed the list and the
 * detail label row by row. Select, by button or by activation, emits the highlighted device's
 * addresses and then closes the window. closeEvent reports each close not flagged by
 * closed_by_program as a cancel, so a Select is followed by a cancel report too.
 */
#include "menu_ip_finder.h"

#include "ui_menu_ip_finder.h"

#include <QCloseEvent>
#include <QIcon>
#include <QScrollBar>
#include <algorithm>
#include <QStringList>

namespace {

template <typename T>
std::shared_ptr<std::vector<T>> make_list() {
    auto list = std::make_shared<std::vector<T>>();
    // Room for ten entries is reserved ahead of time; longer lists still grow.
    list->reserve(10);
    return list;
}

}  // namespace

menu_ip_finder::menu_ip_finder(QWidget* parent)
    : QWidget(parent),
      found_devices(make_list<ip_info_t>()),
      info_texts(make_list<QString>()),
      item_texts(make_list<QString>()),
      ui(new Ui::menu_ip_finder) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("ZQ Select Serial Number"));
    setWindowIcon(QIcon(QStringLiteral(":/icon/navrix_logo.ico")));
    setWindowModality(Qt::NonModal);
    resize(600, 246);
}

menu_ip_finder::~menu_ip_finder() { delete ui; }

QString menu_ip_finder::address_text(const std::vector<uint8_t>& bytes) {
    QStringList parts;
    for (uint8_t b : bytes) parts << QString::number(b);
    return parts.join(QLatin1Char('.'));
}

QString menu_ip_finder::mac_text(const std::vector<uint8_t>& bytes) {
    QStringList parts;
    // The bytes 0x0a and 0xff give "0A::FF".
    for (uint8_t b : bytes) parts << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return parts.join(QStringLiteral("::"));
}

QString menu_ip_finder::item_text(const ip_info_t& info) {
    return QStringLiteral("RI-R / ") + QStringLiteral("Serial Number : ") +
           QString::fromStdString(info.serial_number);
}

QString menu_ip_finder::info_text(const ip_info_t& info) {
    QString text;
    text += QStringLiteral("Serial Number : ") + QString::fromStdString(info.serial_number) + QLatin1Char('\n');
    text += QStringLiteral("MAC Address : ") + mac_text(info.mac) + QLatin1Char('\n');
    text += QStringLiteral("Device IP : ") + address_text(info.device_ip) + QLatin1Char('\n');
    text += QStringLiteral("Device Port : ") + QString::number(info.device_port) + QLatin1Char('\n');
    text += QStringLiteral("Local IP : ") + address_text(info.local_ip) + QLatin1Char('\n');
    text += QStringLiteral("Local Port : ") + QString::number(info.local_port) + QLatin1Char('\n');
    text += QStringLiteral("Gateway : ") + address_text(info.gateway) + QLatin1Char('\n');
    text += QStringLiteral("Netmask : ") + address_text(info.netmask) + QLatin1Char('\n');
    return text;
}

void menu_ip_finder::get_ip_finder_ip_information(std::vector<NAVRIX::LidarZQ::ip_info_t>& ip_info) {
    // Copy first: the caller's list stays untouched even if it were ours.
    const size_t count = std::min(ip_info.size(), max_devices);
    std::vector<ip_info_t> received(ip_info.begin(), ip_info.begin() + static_cast<std::ptrdiff_t>(count));

    found_devices->clear();
    info_texts->clear();
    item_texts->clear();
    *found_devices = std::move(received);
    // The texts are rebuilt before the list widget, so any row-change signal raised while the
    // widget is refilled indexes entries that already match.
    for (const ip_info_t& info : *found_devices) {
        item_texts->push_back(item_text(info));
        info_texts->push_back(info_text(info));
    }

    ui->listWidget_zqx->clear();
    ui->lbl_zqx_ip_info->clear();
    for (const QString& row : *item_texts) ui->listWidget_zqx->addItem(row);
    fit_list_width();
    if (!item_texts->empty()) {
        ui->listWidget_zqx->setCurrentRow(0);
        ui->lbl_zqx_ip_info->setText(info_texts->front());
    }
    show();
}

void menu_ip_finder::fit_list_width() {
    // Wide enough for whole rows (the serial number is what the user picks
    // by), within reason; the window grows if it must.
    QListWidget* list = ui->listWidget_zqx;
    const int rows = list->count() > 0 ? list->sizeHintForColumn(0) : 0;
    // Adds the frame on both sides, the vertical scroll bar and 8 px spare. Rows of 300 px, a
    // frame of 1 and a bar of 17 give 327 px; the width is capped at 600.
    const int chrome = 2 * list->frameWidth() + list->verticalScrollBar()->sizeHint().width() + 8;
    list->setMinimumWidth(std::min(rows + chrome, 600));
}

void menu_ip_finder::on_listWidget_zqx_currentRowChanged(int currentRow) {
    // Clearing the list reports row -1; that row and any row beyond the texts are ignored.
    if (currentRow < 0 || static_cast<size_t>(currentRow) >= info_texts->size()) return;
    ui->lbl_zqx_ip_info->clear();
    ui->lbl_zqx_ip_info->setText(info_texts->at(static_cast<size_t>(currentRow)));
}

void menu_ip_finder::on_btn_ok_clicked() {
    const int row = ui->listWidget_zqx->currentRow();
    if (row >= 0 && static_cast<size_t>(row) < found_devices->size()) {
        const ip_info_t& device = found_devices->at(static_cast<size_t>(row));
        QString zq_ip = address_text(device.device_ip);
        QString pc_ip = address_text(device.local_ip);
        int zq_port = device.device_port;
        int pc_port = device.local_port;
        // The arguments are local copies because the signal takes non-const references.
        emit send_ip_finder_select(zq_ip, pc_ip, zq_port, pc_port);
    }
    // Nothing highlighted (an empty list): a plain close.
    close();
}

void menu_ip_finder::on_btn_cancel_clicked() { close(); }

void menu_ip_finder::on_listWidget_zqx_itemActivated(QListWidgetItem* item) {
    if (!item) return;
    // Makes the activated item current so that on_btn_ok_clicked reads its row.
    ui->listWidget_zqx->setCurrentItem(item);
    on_btn_ok_clicked();
}

void menu_ip_finder::closeEvent(QCloseEvent* event) {
    // The flag covers exactly one close. Resetting it here means the next close by the user
    // reports a cancel again.
    if (!closed_by_program) emit send_ip_finder_cancel(true);
    closed_by_program = false;
    event->accept();
}
