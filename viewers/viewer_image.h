// The picture strip: ambient, depth and intensity of every frame as 8-bit
// colour pictures, each stretched into its label under its name, kept for
// snapshots and handed on to the point-cloud viewer with the scale of its
// colours. Hovering a picture reads the raw value under the cursor into the
// name line; a double-click opens the picture large in a window of its own
// that follows the stream.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <functional>

#include <opencv2/core/mat.hpp>

#include "scene_metatype.h"

namespace Ui {
class viewer_image;
}
class QLabel;
class picture_window;

class viewer_image : public QWidget {
    Q_OBJECT

public:
    explicit viewer_image(QWidget* parent = nullptr);
    ~viewer_image() override;

    // Conversion settings per kind (raw image units). Changed only through
    // the slots below, and max_val_* by the repair of an empty user range.
    bool auto_norm_ambient = false, auto_norm_depth = false, auto_norm_intensity = true;
    bool grey_mode_ambient = false, grey_mode_depth = false, grey_mode_intensity = false;
    bool hist_mode_ambient = false, hist_mode_depth = false, hist_mode_intensity = true;
    double max_val_ambient = 5000.0, max_val_depth = 50000.0, max_val_intensity = 3000.0;
    double min_val_ambient = 0.0, min_val_depth = 0.0, min_val_intensity = 0.0;
    // Echo shown in the depth and intensity pictures (0 first echo). The
    // ambient picture has no echoes.
    int echo_depth = 0, echo_intensity = 0;

    // Own copies of the last displayed pictures (8-bit, 3 channels, RGB).
    cv::Mat ambient_img, depth_img, intensity_img;
    // Own copies of the raw images of the last frame (as wrap_raw_image gives
    // them), read by the hover read-out.
    cv::Mat ambient_raw, depth_raw, intensity_raw;

    // The large window of a picture kind (0 ambient, 1 depth, 2 intensity),
    // made on the first double-click; nullptr before.
    picture_window* large_window(int kind) const { return windows[kind]; }
    // Opens (or raises) the large window of a kind, showing its last picture.
    void show_large(int kind);

    Ui::viewer_image* ui;

    // Seam for the warning box that lists snapshot files not written
    // (title, text). Tests replace it.
    std::function<void(const QString& title, const QString& text)> show_warning;

public slots:
    // One frame: converts, shows and emits each image kind the frame carries.
    void updateScene(const NAVRIX::LidarZQ::scene_t& scene);

    void get_main_image_auto_norm_ambient(bool enable) { auto_norm_ambient = enable; }
    void get_main_image_auto_norm_depth(bool enable) { auto_norm_depth = enable; }
    void get_main_image_auto_norm_intensity(bool enable) { auto_norm_intensity = enable; }
    // The ambient image has one layer whatever echo is chosen: the index is
    // accepted with the other settings and changes nothing.
    void get_main_image_echo_ambient(int) {}
    void get_main_image_echo_depth(int val) { echo_depth = val; }
    void get_main_image_echo_intensity(int val) { echo_intensity = val; }
    void get_main_image_grey_mode_ambient(bool enable) { grey_mode_ambient = enable; }
    void get_main_image_grey_mode_depth(bool enable) { grey_mode_depth = enable; }
    void get_main_image_grey_mode_intensity(bool enable) { grey_mode_intensity = enable; }
    void get_main_image_hist_mode_ambient(bool enable) { hist_mode_ambient = enable; }
    void get_main_image_hist_mode_depth(bool enable) { hist_mode_depth = enable; }
    void get_main_image_hist_mode_intensity(bool enable) { hist_mode_intensity = enable; }
    void get_main_image_max_val_ambient(double val) { max_val_ambient = val; }
    void get_main_image_max_val_depth(double val) { max_val_depth = val; }
    void get_main_image_max_val_intensity(double val) { max_val_intensity = val; }
    void get_main_image_min_val_ambient(double val) { min_val_ambient = val; }
    void get_main_image_min_val_depth(double val) { min_val_depth = val; }
    void get_main_image_min_val_intensity(double val) { min_val_intensity = val; }

    // Snapshot: writes B_intensity.png, B_depth.png, B_ambient.png for the
    // base path B = dir (suffixes appended to the string as received).
    void get_viewer_playmode_capture(QString dir);

signals:
    void send_viewer_image_ambient_img(cv::Mat img);
    void send_viewer_image_depth_img(cv::Mat img);
    void send_viewer_image_intensity_img(cv::Mat img);
    void send_viewer_log(QString msg);
    // After each picture: how its colours read back (for the colour legend).
    void send_viewer_image_scale(qiv::colour_scale scale);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_picture(const cv::Mat& picture, QLabel* label);
    // The name line of a kind: its name, and while the cursor is over one of
    // its pictures the cell under it with the raw value.
    void update_caption(int kind);

    struct hover_t {
        bool inside = false;
        int row = 0, col = 0;  // pixel of the raw image under the cursor
    };
    std::array<hover_t, 3> hover{};
    std::array<picture_window*, 3> windows{};
};
