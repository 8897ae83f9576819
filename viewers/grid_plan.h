// Geometry and ids of the distance grid of the 3-D view, computed without a
// renderer: the point-cloud viewer turns each shape into a line or a 3-D
// text. All coordinates in metres, device frame, ground plane z = 0.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace qiv {

struct grid_shape {
    enum kind_t { line, text } kind = line;
    std::string id;                 // shape id; for a text also its text ("10m")
    std::array<double, 3> a{};      // line start, or text position
    std::array<double, 3> b{};      // line end (unused for a text)
};

// At most this many grid steps are drawn (lines per direction, rings): a
// grid of 1 m over 5 km would be hundreds of thousands of shapes and stall
// the view. Beyond it the spacing grows to the smallest whole multiple of the
// asked spacing that fits, so every line still falls on the asked spacing.
constexpr long long kMaxGridSteps = 50;
long long drawable_spacing(long long spacing, long long max_distance);

// Rectangular grid: spacing s = trunc(grid_size), extent m = trunc(grid_max_distance).
// When m is not a multiple of s, `grid_max_distance` is reduced by the
// remainder (the caller's value is updated). Shapes in the order they are
// added: per step e = 0..m/s the lines "grid_<e>" (across, y = e*s - M/2) and
// "grid_<m/s+1+e>" (along, x = e*s), then the label "<e*s>m" at (e*s, 0, 0).
// A spacing below 1 m draws nothing (and leaves the extent unchanged).
// The spacing used is drawable_spacing() of the asked one.
std::vector<grid_shape> plan_cartesian_grid(double grid_size, double& grid_max_distance);

// Polar grid over the sector 90 +- horizontal_fov/2 degrees (measured from +y
// towards +x): rings k = 1..n of radius k*s (n = trunc(m)/trunc(s)) made of
// one-degree segments "grid_<f>_<k>", and on the outermost ring the two
// radial edges "grid_<f>_<2n>" for the first and last degree. Nothing when n < 1.
std::vector<grid_shape> plan_polar_grid(double grid_size, double grid_max_distance,
                                        float horizontal_fov);

// Where the distance label of the rectangular grid for x = d is drawn. The
// labels lie flat in the ground plane just outside the grid's left edge
// (y = +M/2), each centred on its line, reading from left to right for a
// camera behind or above the device; so they name the lines without covering
// the scene ahead, and a camera at the device's height sees them edge-on.
// Their height follows the step between labels: font_scale x step / 2, so
// neighbours never overlap (the dialog's scale runs from 0.1 to 1.0).
struct label_placement {
    std::array<double, 3> end{};       // right end of the baseline, as read (metres)
    std::array<double, 3> along{};     // unit vector of the reading direction
    std::array<double, 3> up{};        // unit vector from the baseline to the top of the text
    double height = 0.0;               // metres
};
// `label`: a text shape of plan_cartesian_grid (its `a` is the point (d, 0, 0)
// it names); `step`: the distance between labels; `extent`: the grid's M.
label_placement place_grid_label(const grid_shape& label, double step, double extent, double font_scale);

}  // namespace qiv
