/*
 * Stores the panels' connection, point-cloud, image, grid, recent-file and window settings in the
 * platform's native per-user store, one group per record. Each save and load function opens its
 * own QSettings through open(). Loaders read into a local copy and hand it to the caller only
 * after every key has read correctly. A missing or malformed key therefore leaves the caller's
 * values untouched and returns false. Keys and group names must match between each save and its
 * load.
 */
#include "settings_store.h"

#include <QSettings>
#include <cmath>

#include "menu_grid.h"
#include "menu_image.h"
#include "menu_pointcloud.h"

namespace settings_store {

// Every call returns a new QSettings over the same store. It is deleted when the caller's function
// ends, and QSettings writes pending changes back when it is destroyed.
std::unique_ptr<QSettings> open() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("NAVRIX"),
                                       QStringLiteral("QIV Studio"));
}

namespace {

// A record is taken only when every key is present and of the right kind;
// otherwise it keeps what it had.
bool has_all(QSettings& s, const QStringList& keys) {
    for (const QString& k : keys)
        if (!s.contains(k)) return false;
    return true;
}

// Rejects text that does not parse as a number, and NaN or infinite values. For example "abc"
// returns false and leaves out unchanged.
bool read_double(QSettings& s, const QString& key, double& out) {
    bool ok = false;
    const double v = s.value(key).toDouble(&ok);
    if (!ok || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// No range is checked: a port of 70000 is accepted.
bool read_int(QSettings& s, const QString& key, int& out) {
    bool ok = false;
    const int v = s.value(key).toInt(&ok);
    if (!ok) return false;
    out = v;
    return true;
}

// Only the text "true" or "false", in any letter case, is taken. "TRUE" gives true, while "1" or
// "yes" returns false.
bool read_bool(QSettings& s, const QString& key, bool& out) {
    const QVariant v = s.value(key);
    if (!v.canConvert<bool>()) return false;
    const QString text = v.toString().toLower();
    if (text != QLatin1String("true") && text != QLatin1String("false")) return false;
    out = text == QLatin1String("true");
    return true;
}

// The index k used with of() in save_image and load_image picks its subgroup name from here, so
// this order ties each subgroup to an index.
const char* const kImageKinds[3] = {"ambient", "depth", "intensity"};

}  // namespace

void save_connection(const connection_t& c) {
    auto s = open();
    s->beginGroup(QStringLiteral("connection"));
    s->setValue(QStringLiteral("device_ip"), c.zq_ip);
    s->setValue(QStringLiteral("device_port"), c.zq_port);
    s->setValue(QStringLiteral("host_ip"), c.pc_ip);
    s->setValue(QStringLiteral("host_port"), c.pc_port);
}

bool load_connection(connection_t& c) {
    auto s = open();
    s->beginGroup(QStringLiteral("connection"));
    connection_t r;
    // Presence is checked first because an absent IP key would read as an empty string and pass.
    // The IP strings themselves are not validated.
    if (!has_all(*s, {"device_ip", "device_port", "host_ip", "host_port"})) return false;
    r.zq_ip = s->value(QStringLiteral("device_ip")).toString();
    r.pc_ip = s->value(QStringLiteral("host_ip")).toString();
    if (!read_int(*s, QStringLiteral("device_port"), r.zq_port) || !read_int(*s, QStringLiteral("host_port"), r.pc_port))
        return false;
    c = r;
    return true;
}

void save_pointcloud(const pointcloud_setting_t& p) {
    auto s = open();
    s->beginGroup(QStringLiteral("pointcloud"));
    s->setValue(QStringLiteral("echo1"), p.echo1);
    s->setValue(QStringLiteral("echo2"), p.echo2);
    s->setValue(QStringLiteral("orthogonal"), p.orthogonal);
    s->setValue(QStringLiteral("max_distance"), p.max_distance);
    s->setValue(QStringLiteral("min_distance"), p.min_distance);
    s->setValue(QStringLiteral("point_size"), p.point_size);
    s->setValue(QStringLiteral("color_mode"), p.color_mode);
}

// The || chain stops at the first failed key; fields already copied into r are then dropped along
// with it.
bool load_pointcloud(pointcloud_setting_t& p) {
    auto s = open();
    s->beginGroup(QStringLiteral("pointcloud"));
    pointcloud_setting_t r = p;
    if (!read_bool(*s, QStringLiteral("echo1"), r.echo1) || !read_bool(*s, QStringLiteral("echo2"), r.echo2) ||
        !read_bool(*s, QStringLiteral("orthogonal"), r.orthogonal) ||
        !read_double(*s, QStringLiteral("max_distance"), r.max_distance) ||
        !read_double(*s, QStringLiteral("min_distance"), r.min_distance) ||
        !read_double(*s, QStringLiteral("point_size"), r.point_size) ||
        !read_int(*s, QStringLiteral("color_mode"), r.color_mode))
        return false;
    p = r;
    return true;
}

void save_image(const image_setting_t& img) {
    auto s = open();
    s->beginGroup(QStringLiteral("image"));
    for (int k = 0; k < 3; ++k) {
        const image_type_setting_t& t = img.of(k);
        s->beginGroup(QString::fromLatin1(kImageKinds[k]));
        s->setValue(QStringLiteral("auto_norm"), t.auto_norm);
        s->setValue(QStringLiteral("min_val"), t.min_val);
        s->setValue(QStringLiteral("max_val"), t.max_val);
        s->setValue(QStringLiteral("hist_equal"), t.hist_equal);
        s->setValue(QStringLiteral("grey"), t.grey);
        s->endGroup();
    }
}

bool load_image(image_setting_t& img) {
    auto s = open();
    s->beginGroup(QStringLiteral("image"));
    image_setting_t r = img;
    // All three kinds must read correctly. A bad "depth" key, for instance, also discards the
    // "ambient" values read before it.
    for (int k = 0; k < 3; ++k) {
        image_type_setting_t& t = r.of(k);
        s->beginGroup(QString::fromLatin1(kImageKinds[k]));
        const bool ok = read_bool(*s, QStringLiteral("auto_norm"), t.auto_norm) &&
                        read_double(*s, QStringLiteral("min_val"), t.min_val) &&
                        read_double(*s, QStringLiteral("max_val"), t.max_val) &&
                        read_bool(*s, QStringLiteral("hist_equal"), t.hist_equal) &&
                        read_bool(*s, QStringLiteral("grey"), t.grey);
        s->endGroup();
        if (!ok) return false;
    }
    img = r;
    return true;
}

void save_grid(const grid_setting_t& g) {
    auto s = open();
    s->beginGroup(QStringLiteral("grid"));
    s->setValue(QStringLiteral("enable"), g.grid_enable);
    s->setValue(QStringLiteral("size"), g.grid_size);
    s->setValue(QStringLiteral("max_distance"), g.grid_max_distance);
    s->setValue(QStringLiteral("font_size"), g.font_size);
}

bool load_grid(grid_setting_t& g) {
    auto s = open();
    s->beginGroup(QStringLiteral("grid"));
    grid_setting_t r = g;
    if (!read_bool(*s, QStringLiteral("enable"), r.grid_enable) ||
        !read_double(*s, QStringLiteral("size"), r.grid_size) ||
        !read_double(*s, QStringLiteral("max_distance"), r.grid_max_distance) ||
        !read_double(*s, QStringLiteral("font_size"), r.font_size))
        return false;
    g = r;
    return true;
}

// Kept at the top level, outside any group. load_recent_files returns an empty list when the key
// is absent.
void save_recent_files(const QStringList& paths) { open()->setValue(QStringLiteral("recent_files"), paths); }

QStringList load_recent_files() { return open()->value(QStringLiteral("recent_files")).toStringList(); }

void save_window(const QByteArray& geometry, const QByteArray& state) {
    auto s = open();
    s->setValue(QStringLiteral("window/geometry"), geometry);
    s->setValue(QStringLiteral("window/state"), state);
}

bool load_window(QByteArray& geometry, QByteArray& state) {
    auto s = open();
    geometry = s->value(QStringLiteral("window/geometry")).toByteArray();
    state = s->value(QStringLiteral("window/state")).toByteArray();
    // Only the geometry decides success; state may still be empty when this returns true.
    return !geometry.isEmpty();
}

}  // namespace settings_store
