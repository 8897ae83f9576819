// Device finder window ("ZQ Select Serial Number"): lists the devices that
// answered the discovery broadcast, shows the network data of the highlighted
// one, and hands the chosen device's addresses on. Every closing by the user,
// Select included, reports itself so that the connection dialog comes up.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "LidarZQ.h"

namespace Ui {
class menu_ip_finder;
}

class QCloseEvent;
class QListWidgetItem;

class menu_ip_finder : public QWidget {
    Q_OBJECT

public:
    using ip_info_t = NAVRIX::LidarZQ::ip_info_t;

    // Longest list shown; further devices of one discovery are left out.
    static constexpr size_t max_devices = 255;

    explicit menu_ip_finder(QWidget* parent = nullptr);
    ~menu_ip_finder() override;

    // Set by the tool panel's close-all just before it closes this window:
    // that one closing is not a user cancel. Cleared by every close.
    bool closed_by_program = false;

    // The last discovery result and its texts; row i of the list, entry i of
    // each vector and device i of the result correspond.
    std::shared_ptr<std::vector<ip_info_t>> found_devices;
    std::shared_ptr<std::vector<QString>> info_texts;
    std::shared_ptr<std::vector<QString>> item_texts;

    // "RI-R / Serial Number : <sn>"
    static QString item_text(const ip_info_t& info);
    // Eight lines, each ending in "\n": serial number, MAC (upper-case hex
    // bytes joined by "::"), device address and port, local (host) address
    // and port, gateway, netmask (addresses as decimal bytes joined by ".").
    static QString info_text(const ip_info_t& info);
    // Decimal bytes joined by "." (every byte the record holds).
    static QString address_text(const std::vector<uint8_t>& bytes);
    // Two-digit upper-case hexadecimal bytes joined by "::".
    static QString mac_text(const std::vector<uint8_t>& bytes);

signals:
    // Select: the highlighted device's address and port and the host
    // address and port it is set to stream to.
    void send_ip_finder_select(QString& zq_ip, QString& pc_ip, int& zq_port, int& pc_port);
    // The user closed the window (Select included); always true.
    void send_ip_finder_cancel(bool enable);

public slots:
    // A discovery result: replaces the list as a whole, highlights the first
    // device and shows the window.
    void get_ip_finder_ip_information(std::vector<NAVRIX::LidarZQ::ip_info_t>& ip_info);

private slots:
    void on_listWidget_zqx_currentRowChanged(int currentRow);
    void on_btn_ok_clicked();
    void on_btn_cancel_clicked();
    // Double-click (or Enter) on a device: Select it.
    void on_listWidget_zqx_itemActivated(QListWidgetItem* item);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void fit_list_width();

    Ui::menu_ip_finder* ui;
};
