// Conversion of the raw frame images (ambient, depth, intensity) into 8-bit
// colour pictures. Pure functions over cv::Mat, no widgets: the image viewer
// calls them per frame, tests and benchmarks call them directly.
//
// Pictures are 8-bit, 3-channel, row-major, bytes in red-green-blue order.
#pragma once

#include <array>
#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "LidarZQ.h"

namespace qiv {

enum class image_kind { ambient, depth, intensity };

// Per-kind conversion settings (values in raw image units: photon counts for
// ambient, millimetres for depth, intensity counts for intensity).
struct image_settings {
    bool auto_norm = false;   // range from the image's own minimum and maximum
    bool grey_mode = false;   // grey picture instead of a colour map
    bool hist_mode = false;   // histogram equalisation after normalisation
    double min_val = 0.0;     // lower end of the user range
    double max_val = 1.0;     // upper end of the user range
    int echo = 0;             // echo index for depth and intensity
};

// Width in pixels of the raw ambient image of a frame with `cols` columns:
// three times the grid width when cols is 192, else cols.
int ambient_width(int cols);

// Wraps the frame's raw image of `kind` as a single-channel matrix without
// copying (ambient and depth CV_32S, intensity CV_16U; rows x width).
// Returns an empty matrix when the frame has nothing usable for that kind:
// no source, an echo index outside the frame's echoes, a zero-sized grid, or
// a buffer shorter than rows x width. An ambient buffer that holds only
// rows x cols values when cols is 192 is taken at that width.
cv::Mat wrap_raw_image(const NAVRIX::LidarZQ::scene_t& scene, image_kind kind, int echo);

// Scales `raw` to 8 bits into `out` (CV_8U, same size). Range: the image's
// minimum and maximum with auto_norm, else [min_val, max_val]; a user range
// with max_val == min_val is repaired to min_val + 1 (written back into
// `s.max_val`). Values at or below lo give 0, at or above hi 255; hi < lo
// inverts. An automatic range over a flat image gives 0 everywhere.
// When `lo_hi` is given it receives the range used (lo == hi for a flat image
// under the automatic range).
void normalise_to_8bit(const cv::Mat& raw, image_settings& s, cv::Mat& out, double* lo_hi = nullptr);

// The colour table for ambient and intensity pictures: 1 x 256, CV_8UC3,
// entry v = (red, green, blue) of grey level v.
const cv::Mat& image_colormap();

// The JET colour map of the image library as a 1 x 256 CV_8UC3 table in
// red-green-blue order.
const cv::Mat& jet_colormap_rgb();

// How the colours of a picture read back as raw values: what a colour legend
// shows. Raw units as in image_settings.
struct colour_scale {
    bool valid = false;
    image_kind kind = image_kind::intensity;
    enum map_t { table, jet, grey } map = table;  // image_colormap(), jet_colormap_rgb(), grey ramp
    double lo = 0.0, hi = 1.0;  // the raw values that became grey 0 and 255 (equal: a flat image)
    bool equalised = false;     // histogram equalisation: colours follow the values' ranks
    // The level of the colour map that grey g became (g itself unless equalised).
    std::array<std::uint8_t, 256> grey_to_level{};
};

// The colour (red, green, blue) that a raw value gets in a picture made with
// `scale`: as make_picture maps every pixel of that picture.
std::array<std::uint8_t, 3> scale_colour(const colour_scale& scale, double raw);

// The full chain for one kind: normalise, optional equalisation, grey or the
// kind's colour map. Returns a new CV_8UC3 picture (its own pixel buffer), or
// an empty matrix when `raw` is empty. May update `s.max_val` (see above).
// When `scale` is given it describes the mapping used.
cv::Mat make_picture(const cv::Mat& raw, image_kind kind, image_settings& s, colour_scale* scale = nullptr);

}  // namespace qiv
