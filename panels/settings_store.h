// Settings kept between runs (Qt's QSettings: the user's native settings
// file, organisation "NAVRIX", application "QIV Studio"): the connection
// addresses, the point-cloud, image and grid settings as last applied, the
// recent files and the window's layout. With nothing saved every load
// returns false and leaves its record as it was (the program's defaults).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>

class QSettings;
struct grid_setting_t;
struct image_setting_t;
struct pointcloud_setting_t;

namespace settings_store {

std::unique_ptr<QSettings> open();

struct connection_t {
    QString zq_ip;    // device address, as typed
    int zq_port = 0;  // device port
    QString pc_ip;    // host address, as typed
    int pc_port = 0;  // host port
};
void save_connection(const connection_t& c);
bool load_connection(connection_t& c);

void save_pointcloud(const pointcloud_setting_t& s);
bool load_pointcloud(pointcloud_setting_t& s);
void save_image(const image_setting_t& s);
bool load_image(image_setting_t& s);
void save_grid(const grid_setting_t& s);
bool load_grid(grid_setting_t& s);

void save_recent_files(const QStringList& paths);
QStringList load_recent_files();

// QMainWindow::saveGeometry() and saveState().
void save_window(const QByteArray& geometry, const QByteArray& state);
bool load_window(QByteArray& geometry, QByteArray& state);

}  // namespace settings_store
