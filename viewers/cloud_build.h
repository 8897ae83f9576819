// Frame to coloured point cloud: the pure part of the point-cloud viewer,
// testable without a window.
#pragma once

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "LidarZQ.h"

namespace qiv {

// Colour codes of the point-cloud settings: 0 white, 1 red, 2 green, 3 blue,
// 4 ambient, 5 depth, 6 intensity picture; anything else black.
enum point_color_code { kWhite = 0, kRed, kGreen, kBlue, kAmbient, kDepth, kIntensity };

struct cloud_settings {
    int point_color = kIntensity;
    double min_distance = 0.0;    // m, exclusive
    double max_distance = 200.0;  // m, exclusive
    bool enable1 = true;          // first echo
    bool enable2 = false;         // second echo
};

// Colour pictures of the frame (8-bit, 3 channels, bytes red, green, blue),
// as the image viewer made them; any may be empty.
struct cloud_pictures {
    cv::Mat ambient, depth, intensity;
};

// Where one slot of the cloud came from, kept beside the cloud so that a
// point picked in the view maps back to the frame's cell and values.
struct point_origin {
    std::uint16_t row = 0, col = 0;  // cell of the frame (row-major, as the pictures)
    std::uint8_t echo = 0;           // 0 = first echo
    bool drawn = false;              // false: a blank slot at the origin (no return, filtered out)
    bool has_intensity = false;      // the frame carried this echo's intensity image
    std::uint16_t intensity = 0;     // raw intensity of the cell
};

// Number of echo layers in the cloud: min(echoes in the frame, enabled flags
// among the first two).
int cloud_layers(const NAVRIX::LidarZQ::scene_t& scene, const cloud_settings& s);

// Rebuilds `cloud` from the frame, reusing its storage: width 1, height
// N = layers x rows x cols, every slot first (0, 0, 0) black with alpha 255.
// Layer k holds the k-th drawn echo in slots k x P .. k x P + P - 1
// (P = rows x cols, cell i = row x cols + col). A point is written, in
// metres, when min_distance < |p| < max_distance (p in mm, distance truncated
// to whole mm). With only the second echo enabled, layer 0 shows the second
// echo. Picture colours are read at the cell's position scaled to the
// picture's size (so a 576-wide ambient picture of a 192-column frame gives
// column 3 x col); an empty or non-8UC3 picture gives white.
// With `origins`, it is resized to N and slot k describes point k.
void build_cloud(const NAVRIX::LidarZQ::scene_t& scene, const cloud_settings& s,
                 const cloud_pictures& pictures, pcl::PointCloud<pcl::PointXYZRGB>& cloud,
                 std::vector<point_origin>* origins = nullptr);

}  // namespace qiv
