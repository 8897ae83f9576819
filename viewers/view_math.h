// Geometry of the 3-D view that needs no renderer: which point lies under the
// cursor, where to put the camera so that a cloud fills the view, and the
// distances a ruler shows. Plain C++ over small arrays, so tests can check it
// with hand-made cameras.
//
// Units: world coordinates in metres (device frame: x forward, y left, z up);
// display positions in pixels with the origin at the bottom-left corner of the
// view (as the renderer counts them).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace qiv {

using vec3 = std::array<double, 3>;
using point3 = std::array<float, 3>;
// Row-major 4 x 4 matrix; applied to (x, y, z, 1) as a column vector.
using mat4 = std::array<double, 16>;

struct pick_hit {
    long index = -1;          // index into the points given, -1 = nothing under the cursor
    double distance_px = 0.0; // from the cursor to the point on screen
};

// Finds the point under the display position (px, py). `world_to_clip` is the
// camera's composite projection (world -> clip coordinates); `width` x
// `height` the view in pixels. Points behind the camera or outside the view
// never count. Among the points within `tolerance_px` of the cursor, the one
// nearest the camera wins among those no more than `layer_px` farther from the
// cursor than the nearest one: a click on a wall picks the wall, not a point
// of the floor that lies behind it on screen.
pick_hit pick_point(const std::vector<point3>& points, const mat4& world_to_clip, int width, int height,
                    double px, double py, double tolerance_px = 8.0, double layer_px = 2.0);

// A camera as position, focal point and view-up vector (metres), with the
// parallel scale (half the view height in metres) used by an orthogonal view.
struct camera_pose {
    vec3 position{};
    vec3 focal{};
    vec3 view_up{0, 0, 1};
    double parallel_scale = 1.0;
};

// Places the camera so that every point is in view, keeping the direction it
// looks in (focal - position of `current`) and its view-up vector: the focal
// point goes to the centre of the points' bounding box and the camera moves
// along its view direction until the farthest point is inside the view with
// `margin` (0.05 = 5 % of the half-width) to spare. `view_angle_deg` is the
// vertical view angle, `aspect` width / height. For a parallel projection the
// parallel scale is set instead and the camera stands in front of all points.
// Returns false (and leaves `out` = `current`) when there is no point.
bool fit_camera(const std::vector<point3>& points, const camera_pose& current, double view_angle_deg,
                double aspect, bool parallel, camera_pose& out, double margin = 0.05);

// The distances a ruler shows between two points: straight (3-D), in the
// ground plane (x and y only) and the height difference (b - a), in metres.
struct ruler_distances {
    double straight = 0.0;
    double horizontal = 0.0;
    double height = 0.0;
};
ruler_distances measure(const vec3& a, const vec3& b);

// What a pick reads at one cell of the frame.
struct picked_point {
    vec3 xyz{};             // m
    int echo = 0;           // 0 = first echo
    int row = 0, col = 0;   // cell of the frame
    long intensity = -1;    // raw intensity; -1 = the frame carries none
};

// The read-out text of a pick, three lines:
//   "x 12.345  y -1.234  z 0.456 m"
//   "range 12.420 m  intensity 1234"
//   "echo 1  row 12  col 40"
// Echoes count from 1 for people; rows and columns from 0 as in the pictures.
std::string pick_text(const picked_point& p);

// The ruler's label, two lines: "3-D 12.345 m" and "horizontal 12.300 m  height -0.456 m".
std::string ruler_text(const ruler_distances& d);

}  // namespace qiv
