// Synthetic frames for the viewer tests and benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include "LidarZQ.h"
#include "image_convert.h"

namespace qiv_test {

using scene_t = NAVRIX::LidarZQ::scene_t;

// A rows x cols frame with `echoes` echoes, every image zero and every point
// at the origin (no return). The ambient image is 576 wide when cols is 192.
inline scene_t make_scene(int rows, int cols, int echoes) {
    scene_t s;
    s.timestamp = {1000};
    s.frame_id = 1;
    s.echo_count = static_cast<uint8_t>(echoes);
    s.rows = static_cast<uint16_t>(rows);
    s.cols = static_cast<uint16_t>(cols);
    const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    s.ambient_image.assign(static_cast<size_t>(rows) * static_cast<size_t>(qiv::ambient_width(cols)), 0u);
    s.depth_image.assign(static_cast<size_t>(echoes), std::vector<uint32_t>(cells, 0u));
    s.intensity_image.assign(static_cast<size_t>(echoes), std::vector<uint16_t>(cells, 0u));
    s.pointcloud.assign(static_cast<size_t>(echoes), std::vector<NAVRIX::LidarZQ::point3f>(cells));
    return s;
}

// A frame that looks like a scan: a wall and a floor ahead of the device,
// ranges in mm, intensity and ambient varying across the picture.
inline scene_t make_scan_scene(int rows, int cols, int echoes) {
    scene_t s = make_scene(rows, cols, echoes);
    const double kPi = 3.141592653589793;
    for (int e = 0; e < echoes; ++e) {
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const size_t i = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
                const double az = (60.0 - 120.0 * c / (cols - 1)) * kPi / 180.0;  // left to right
                const double el = (12.0 - 24.0 * r / (rows - 1)) * kPi / 180.0;   // top to bottom
                double range = 15000.0 + 3000.0 * std::sin(3 * az) + 4000.0 * e;    // mm
                if (el < -0.05) range = std::min(range, 1500.0 / std::sin(-el));    // floor 1.5 m below
                auto& p = s.pointcloud[static_cast<size_t>(e)][i];
                p.x = static_cast<float>(range * std::cos(el) * std::cos(az));
                p.y = static_cast<float>(range * std::cos(el) * std::sin(az));
                p.z = static_cast<float>(range * std::sin(el));
                s.depth_image[static_cast<size_t>(e)][i] = static_cast<uint32_t>(range);
                s.intensity_image[static_cast<size_t>(e)][i] =
                    static_cast<uint16_t>(200 + (r * 37 + c * 11) % 2500);
            }
        }
    }
    const int aw = qiv::ambient_width(cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < aw; ++c)
            s.ambient_image[static_cast<size_t>(r) * static_cast<size_t>(aw) + static_cast<size_t>(c)] =
                static_cast<uint32_t>(100 + (c * 4999) / aw);
    return s;
}

}  // namespace qiv_test
