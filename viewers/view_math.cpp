/*
 * Plain vector arithmetic for the 3-D view: finding the point under the cursor from a projection
 * matrix, framing a camera around a set of points, and the distances and texts shown for a picked
 * point and the ruler. The small helpers in the anonymous namespace work on vec3. pick_point and
 * fit_camera take the camera as plain values and return their results, changing nothing else.
 */
#include "view_math.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qiv {
namespace {

vec3 sub(const vec3& a, const vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const vec3& a, const vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
vec3 cross(const vec3& a, const vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const vec3& a) { return std::sqrt(dot(a, a)); }
vec3 scaled(const vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

}  // namespace

pick_hit pick_point(const std::vector<point3>& points, const mat4& m, int width, int height, double px,
                    double py, double tolerance_px, double layer_px) {
    struct candidate {
        long index;
        double dist;   // on screen, px
        double depth;  // clip w: distance along the view direction
    };
    std::vector<candidate> near;
    const double tol2 = tolerance_px * tolerance_px;
    for (size_t i = 0; i < points.size(); ++i) {
        const double x = points[i][0], y = points[i][1], z = points[i][2];
        // m is read row by row: m[0..3] gives clip x, m[4..7] y, m[8..11] z and m[12..15] w.
        const double cw = m[12] * x + m[13] * y + m[14] * z + m[15];
        if (!(cw > 1e-9)) continue;  // behind the camera (or on its plane)
        const double cx = (m[0] * x + m[1] * y + m[2] * z + m[3]) / cw;
        const double cy = (m[4] * x + m[5] * y + m[6] * z + m[7]) / cw;
        const double cz = (m[8] * x + m[9] * y + m[10] * z + m[11]) / cw;
        // Points outside the normalized device cube are off screen or beyond the clip planes.
        if (cx < -1 || cx > 1 || cy < -1 || cy > 1 || cz < -1 || cz > 1) continue;  // not in view
        // Screen x runs from the left and y from the bottom (cy = 1 maps to height), so px and py
        // must use the same origin; cx = 0 on an 800 px wide view gives sx = 400.
        const double sx = (cx + 1) * 0.5 * width;
        const double sy = (cy + 1) * 0.5 * height;
        const double d2 = (sx - px) * (sx - px) + (sy - py) * (sy - py);
        if (d2 <= tol2) near.push_back({static_cast<long>(i), std::sqrt(d2), cw});
    }
    pick_hit hit;
    if (near.empty()) return hit;
    double nearest = std::numeric_limits<double>::max();
    for (const auto& c : near) nearest = std::min(nearest, c.dist);
    const candidate* best = nullptr;
    // Every candidate within layer_px of the closest on-screen distance may win, and the one
    // nearest the camera does; with distances 2 and 4 px and layer_px 3 both qualify, while one at
    // 6 px does not.
    for (const auto& c : near)
        if (c.dist <= nearest + layer_px && (!best || c.depth < best->depth)) best = &c;
    hit.index = best->index;
    hit.distance_px = best->dist;
    return hit;
}

bool fit_camera(const std::vector<point3>& points, const camera_pose& current, double view_angle_deg,
                double aspect, bool parallel, camera_pose& out, double margin) {
    // The current pose is copied first, so an empty set returns false with the camera unchanged.
    out = current;
    if (points.empty()) return false;
    vec3 lo{points[0][0], points[0][1], points[0][2]};
    vec3 hi = lo;
    for (const auto& p : points)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], double(p[k]));
            hi[k] = std::max(hi[k], double(p[k]));
        }
    const vec3 centre{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};

    vec3 d = sub(current.focal, current.position);
    // When position and focal point coincide the camera looks along +x.
    if (norm(d) < 1e-12) d = {1, 0, 0};
    d = scaled(d, 1.0 / norm(d));
    vec3 up = current.view_up;
    up = sub(up, scaled(d, dot(up, d)));  // square to the view direction
    if (norm(up) < 1e-9) {  // up along the view direction: take any square one
        // Takes z as up unless the view direction is nearly along z, then x; either is squared to
        // the view direction below.
        up = std::fabs(d[2]) < 0.9 ? vec3{0, 0, 1} : vec3{1, 0, 0};
        up = sub(up, scaled(d, dot(up, d)));
    }
    up = scaled(up, 1.0 / norm(up));
    const vec3 right = cross(d, up);

    if (aspect <= 0) aspect = 1.0;
    // A margin of 0.1 gives shrink 1/1.1, about 0.91, so the points fill about 91% of the view; a
    // negative margin counts as zero.
    const double shrink = 1.0 / (1.0 + std::max(0.0, margin));
    double x_max = 0, y_max = 0, z_min = 0, z_max = 0;
    bool first = true;
    for (const auto& p : points) {
        const vec3 q = sub({p[0], p[1], p[2]}, centre);
        const double x = std::fabs(dot(q, right)), y = std::fabs(dot(q, up)), z = dot(q, d);
        x_max = std::max(x_max, x);
        y_max = std::max(y_max, y);
        z_min = first ? z : std::min(z_min, z);
        z_max = first ? z : std::max(z_max, z);
        first = false;
    }

    double distance;
    if (parallel) {
        // The parallel scale is half the view height: with x_max 4, y_max 1 and aspect 2 it is 2,
        // then divided by shrink, never below 0.5.
        out.parallel_scale = std::max({y_max, x_max / aspect, 0.5}) / shrink;
        distance = (z_max - z_min) + out.parallel_scale + 1.0;
        // Also keeps the camera at least a metre beyond the point nearest to it along the view
        // direction.
        distance = std::max(distance, -z_min + 1.0);
    } else {
        // The view angle is clamped to 0.001..179 degrees and halved, in radians.
        const double half_v = std::max(1e-3, std::min(179.0, view_angle_deg)) * 3.141592653589793 / 360.0;
        const double tan_v = std::tan(half_v) * shrink;
        const double tan_h = std::tan(half_v) * aspect * shrink;
        distance = 1.0;  // never closer than a metre
        for (const auto& p : points) {
            const vec3 q = sub({p[0], p[1], p[2]}, centre);
            const double x = std::fabs(dot(q, right)), y = std::fabs(dot(q, up)), z = dot(q, d);
            // A point stays in view when x / (distance + z) <= tan_h, so distance >= x / tan_h -
            // z; x = 2, z = 0 with tan_h = 1 needs 2. The last term keeps every point at least 0.1
            // in front of the camera.
            distance = std::max({distance, x / tan_h - z, y / tan_v - z, -z + 0.1});
        }
        // Half the view height at the focal distance, should the view turn orthogonal later.
        out.parallel_scale = std::max(0.5, distance * std::tan(half_v));
    }
    out.focal = centre;
    // The camera keeps its viewing direction and up, moved back from the box centre by the
    // computed distance.
    out.position = sub(centre, scaled(d, distance));
    out.view_up = up;
    return true;
}

ruler_distances measure(const vec3& a, const vec3& b) {
    const vec3 v = sub(b, a);
    ruler_distances r;
    r.straight = norm(v);
    // Horizontal is the distance in the x-y plane; height is the signed z change from a to b.
    r.horizontal = std::sqrt(v[0] * v[0] + v[1] * v[1]);
    r.height = v[2];
    return r;
}

namespace {
// A value as printed to the millimetre, without a "-0.000".
double mm(double v) { return std::fabs(v) < 0.0005 ? 0.0 : v; }
}  // namespace

std::string pick_text(const picked_point& p) {
    char buf[256];
    const double range = norm(p.xyz);
    // A negative intensity is printed as "-".
    std::string intensity = p.intensity >= 0 ? std::to_string(p.intensity) : std::string("-");
    std::snprintf(buf, sizeof buf, "x %.3f  y %.3f  z %.3f m\nrange %.3f m  intensity %s\necho %d  row %d  col %d",
                  mm(p.xyz[0]), mm(p.xyz[1]), mm(p.xyz[2]), range, intensity.c_str(), p.echo + 1, p.row, p.col);
    return buf;
}

std::string ruler_text(const ruler_distances& d) {
    char buf[160];
    // The height keeps its sign, written with "+" when positive.
    std::snprintf(buf, sizeof buf, "3-D %.3f m\nhorizontal %.3f m  height %+.3f m", d.straight, d.horizontal,
                  mm(d.height));
    return buf;
}

}  // namespace qiv
