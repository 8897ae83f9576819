// The 3-D view: every frame as a coloured point cloud, the distance grid,
// the axis camera presets, snapshots and point-cloud files; and the aids on
// top: reading a point (Shift+click, or a click in Pick mode), a ruler
// between two points, a colour legend for the picture-coloured modes, an
// axes marker, and fitting the camera to the cloud.
//
// Kept free of PCL and VTK headers: the renderer and the cloud types are only
// forward-declared here.
#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "scene_metatype.h"

namespace pcl {
struct PointXYZRGB;
template <typename PointT>
class PointCloud;
namespace visualization {
class PCLVisualizer;
}
}  // namespace pcl

namespace Ui {
class viewer_pointcloud;
}
namespace qiv {
struct point_origin;
}
class QToolButton;

class viewer_pointcloud : public QWidget {
    Q_OBJECT

public:
    using cloud_type = pcl::PointCloud<pcl::PointXYZRGB>;

    explicit viewer_pointcloud(QWidget* parent = nullptr);
    ~viewer_pointcloud() override;

    // Sets the default OpenGL surface format the render widget needs. Call
    // once before the QApplication is created (main() and the tests do).
    static void prepare_surface_format();

    struct echo_flags {
        bool enable1 = true, enable2 = false, enable3 = false, enable4 = false;
    };

    float horizontal_fov = 120.0f;  // degrees, sector of the polar grid
    Ui::viewer_pointcloud* ui;
    std::shared_ptr<cloud_type> cloud;       // live cloud, id "cloud"
    std::shared_ptr<cloud_type> load_cloud;  // cloud from a file, id "cloud2"
    std::shared_ptr<pcl::visualization::PCLVisualizer> viewer;

    echo_flags echo_enable;
    bool orthogonal = false;
    double max_distance = 200.0;  // m
    double min_distance = 0.0;    // m
    double point_size = 2.0;      // px
    int point_color = 6;          // colour code: 0 white .. 3 blue, 4 ambient, 5 depth, 6 intensity
    cv::Mat ambient_color_image, depth_color_image, intensity_color_image;  // RGB, shared

    // Grid (metres) and the ids of the shapes it added, in order.
    double grid_size = 10.0;
    double grid_max_distance = 50.0;
    double grid_font_size = 0.5;
    std::vector<std::string> grid_ids_cartesian;
    std::vector<std::string> grid_ids_polar;

    // Pending camera presets, consumed one per frame (xy, then yz, then zx).
    bool xy_axis_request = false, yz_axis_request = false, zx_axis_request = false;

    // Seams for the message boxes (title, text); tests replace them.
    std::function<void(const QString& title, const QString& text)> show_critical;
    std::function<void(const QString& title, const QString& text)> show_warning;

    // Renders the view now (instead of on the next paint) - for screenshots,
    // tests and measurements.
    void render_now();

    // Where each slot of `cloud` came from (echo, row, column, intensity),
    // built with the cloud every frame.
    const std::vector<qiv::point_origin>& cloud_origins() const;

    // What a left click in the view does (besides turning it by dragging):
    // nothing, read a point, or set the ends of the ruler. Shift+click reads a
    // point in every mode. The view's "Pick" and "Ruler" buttons set it.
    enum class pick_mode { orbit, point, ruler };
    void set_pick_mode(pick_mode mode);
    pick_mode current_pick_mode() const;
    // A pick at a position of the render widget "qvtkWidget" (Qt's pixels,
    // origin top-left), as the current mode does it (orbit: as a point read).
    // False when no drawn point lies under it (nothing changes then).
    bool pick_at(const QPoint& widget_pos);
    // Removes the read-out, the marks and the ruler (Esc in the view does).
    void clear_picks();
    // The read-out next to the marks as shown (empty when none), the number
    // of marked points and whether the ruler line is drawn.
    QString pick_readout() const;
    int marked_points() const;
    bool ruler_shown() const;

    // The colour legend as drawn: title, the values at the bar's ends (in
    // the title's unit), whether the picture was equalised, and the colour
    // (red, green, blue) the bar shows for a value.
    struct legend_view {
        bool visible = false;
        QString title;
        double lo = 0.0, hi = 0.0;
        bool equalised = false;
    };
    legend_view legend() const;
    std::array<int, 3> legend_colour(double value) const;
    bool axes_marker_shown() const;
    // The grid as drawn: lines and distance labels in its single actor.
    long grid_line_count() const;
    long grid_label_count() const;

public slots:
    void updatePointCloud(const NAVRIX::LidarZQ::scene_t& scene);
    // val = {point size px, max distance m, min distance m}; enable = orthogonal.
    void get_viewer_pointcloud(int color, std::vector<double>& val, bool enable);
    void get_viewer_pointcloud_echo(bool enable1, bool enable2, bool enable3, bool enable4);
    void get_viewer_image_ambient_img(cv::Mat img) { ambient_color_image = img; }
    void get_viewer_image_depth_img(cv::Mat img) { depth_color_image = img; }
    void get_viewer_image_intensity_img(cv::Mat img) { intensity_color_image = img; }
    // How the last picture of a kind maps colours to values (for the legend).
    void get_viewer_image_scale(qiv::colour_scale scale);

    // Sector of the polar grid [degrees], from the model of the device found
    // by a search; drawn with the next grid setting.
    void get_main_horizontal_fov(float degrees) { horizontal_fov = degrees; }
    // setting = {spacing m, maximum distance m, label scale}.
    void get_main_grid_setting(std::vector<double>& setting, bool enable);
    void setGrid_cartesian(pcl::visualization::PCLVisualizer* view);
    void setGrid_polar(pcl::visualization::PCLVisualizer* view);
    void eraseGrid(pcl::visualization::PCLVisualizer* view, std::vector<std::string>& temp_grid_id);
    void get_main_xy_axis(bool enable) { xy_axis_request = enable; }
    void get_main_yz_axis(bool enable) { yz_axis_request = enable; }
    void get_main_zx_axis(bool enable) { zx_axis_request = enable; }
    void setAxisView();
    // Frames every drawn point (the live cloud and a loaded one) keeping the
    // direction the camera looks in; with no point, the grid; with neither,
    // the initial camera. Renders.
    void fit_view();

    // Snapshot: B.pcd and B_pointcloud.png for the base path B = dir.
    void get_viewer_playmode_capture(QString dir);
    void get_menu_load_pcd(QString dir);
    void get_menu_save_pcd(QString dir);

signals:
    // A log line (which snapshot files were written, and where).
    void send_viewer_log(QString msg);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    bool write_pcd(const QString& path);
    void rebuild_grid(pcl::visualization::PCLVisualizer* view);
    bool frame_content(const std::array<double, 3>* direction);
    void refresh_picks();
    void show_picks();
    void update_legend();
};
