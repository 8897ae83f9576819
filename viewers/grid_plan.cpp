/*
 * Plans the 3-D view's distance grid as plain records: line segments and text positions, each with
 * a string id. Both planners truncate the spacing and the extent to whole metres and pass the
 * spacing through drawable_spacing, which keeps the shape count bounded. plan_cartesian_grid also
 * shrinks the caller's extent to a whole number of steps, and place_grid_label positions the text
 * shapes it returns.
 */
#include "grid_plan.h"

#include <QString>
#include <algorithm>
#include <cmath>

namespace qiv {
namespace {

std::string grid_id(long long a) { return "grid_" + std::to_string(a); }
std::string grid_id(long long a, long long b) {
    return "grid_" + std::to_string(a) + "_" + std::to_string(b);
}

std::array<double, 3> on_ring(int degree, double radius) {
    // Converts degrees to radians through float; the angle runs from +y towards +x, so 0 degrees
    // lies on +y and 90 degrees on +x.
    const float rad = static_cast<float>(degree * 3.141592653589793 / 180.0);
    return {radius * std::sin(rad), radius * std::cos(rad), 0.0};
}

}  // namespace

long long drawable_spacing(long long spacing, long long max_distance) {
    if (spacing < 1 || max_distance / spacing <= kMaxGridSteps) return spacing;
    // The rounded-up ratio of steps to the limit: spacing 1 over 5000 gives 5000 steps, a factor
    // of (5000 + 49) / 50 = 100, and so a spacing of 100 with exactly 50 steps.
    const long long factor = (max_distance / spacing + kMaxGridSteps - 1) / kMaxGridSteps;
    return spacing * factor;
}

std::vector<grid_shape> plan_cartesian_grid(double grid_size, double& grid_max_distance) {
    std::vector<grid_shape> shapes;
    long long s = static_cast<long long>(grid_size);
    const long long m = static_cast<long long>(grid_max_distance);
    if (s < 1) return shapes;  // no spacing: there is no grid to draw
    s = drawable_spacing(s, m);
    grid_size = static_cast<double>(s);
    const long long q = m / s;
    // The remainder is subtracted from the double itself, so a fraction survives: 25.5 m with
    // spacing 10 becomes 20.5.
    if (m % s != 0) grid_max_distance -= static_cast<double>(m % s);
    const double M = grid_max_distance;
    if (q < 0) return shapes;
    shapes.reserve(static_cast<size_t>(3 * (q + 1)));
    // Spacing 10 over 20 m gives q = 2: across lines grid_0..grid_2 at y = -10, 0, 10, along lines
    // grid_3..grid_5 at x = 0, 10, 20, and labels 0m, 10m, 20m.
    for (long long e = 0; e <= q; ++e) {
        const double d = static_cast<double>(e) * grid_size;
        grid_shape across;
        across.id = grid_id(e);
        across.a = {0.0, d - M / 2, 0.0};
        across.b = {M, d - M / 2, 0.0};
        shapes.push_back(across);

        grid_shape along;
        along.id = grid_id(q + 1 + e);
        along.a = {d, -M / 2, 0.0};
        along.b = {d, M / 2, 0.0};
        shapes.push_back(along);

        grid_shape label;
        label.kind = grid_shape::text;
        label.id = QStringLiteral("%1m").arg(d).toStdString();
        label.a = {d, 0.0, 0.0};
        shapes.push_back(label);
    }
    return shapes;
}

std::vector<grid_shape> plan_polar_grid(double grid_size, double grid_max_distance,
                                        float horizontal_fov) {
    std::vector<grid_shape> shapes;
    long long s = static_cast<long long>(grid_size);
    const long long m = static_cast<long long>(grid_max_distance);
    if (s < 1) return shapes;
    s = drawable_spacing(s, m);
    const long long n = m / s;
    if (n < 1) return shapes;
    const float h = horizontal_fov / 2.f;
    const float a0 = 90.f - h;
    const float a1 = 90.f + h;
    // A field of view of 120 gives a0 = 30 and a1 = 150, so f runs from 30 to 150 and each ring
    // gets 120 segments.
    const int f0 = static_cast<int>(a0);
    for (long long k = 1; k <= n; ++k) {
        const double r = static_cast<double>(k * s);
        for (int f = f0; static_cast<float>(f) <= a1; ++f) {
            if (static_cast<float>(f) != a1) {
                grid_shape seg;
                seg.id = grid_id(f, k);
                seg.a = on_ring(f, r);
                seg.b = on_ring(f + 1, r);
                shapes.push_back(seg);
            }
            // An edge needs a0 or a1 to be a whole degree; with a fractional half-angle no f
            // equals either, so no radial edge is added.
            if ((static_cast<float>(f) == a0 || static_cast<float>(f) == a1) && k == n) {
                grid_shape edge;
                edge.id = grid_id(f, k + n);
                edge.a = {0.0, 0.0, 0.0};
                edge.b = on_ring(f, r);
                shapes.push_back(edge);
            }
        }
    }
    return shapes;
}

label_placement place_grid_label(const grid_shape& label, double step, double extent, double font_scale) {
    label_placement p;
    // A negative scale or step gives height 0. Step 10 with scale 0.5 gives height 2.5 and gap
    // 1.0, which puts the baseline end for d = 10 at (8.75, M/2 + 1).
    p.height = std::max(0.0, font_scale) * std::max(0.0, step) / 2.0;
    const double gap = 0.4 * p.height;
    p.end = {label.a[0] - p.height / 2.0, extent / 2.0 + gap, 0.0};
    p.along = {0.0, -1.0, 0.0};
    p.up = {1.0, 0.0, 0.0};
    return p;
}

}  // namespace qiv
