/*
 * Turns calibration angles into unit direction vectors and scales them by measured ranges to get
 * 3D points. DirectionTable precomputes one vector per beam cell from the row elevation, the
 * column azimuth and a per-row azimuth offset. The table is stored row-major, so index r*cols+c
 * lines up with a row-major range image. make_uniform_calibration produces evenly spaced angle
 * arrays in the form the table consumes.
 */
#include "zq_geometry.h"

#include <cmath>

namespace zq {

namespace {
constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
}

DirectionTable::DirectionTable(const wire::Calibration& cal) {
    // An invalid calibration leaves the table empty, so to_points then converts nothing.
    if (!cal.valid()) return;
    rows_ = cal.rows;
    cols_ = cal.cols;
    calib_id_ = cal.id();
    dir_.resize(std::size_t(rows_) * cols_);
    for (uint16_t r = 0; r < rows_; ++r) {
        const double el = double(cal.row_elevation_deg[r]) * kDegToRad;
        // Elevation depends only on the row, so its cosine and sine are computed once per row.
        const double ce = std::cos(el), se = std::sin(el);
        for (uint16_t c = 0; c < cols_; ++c) {
            const double az = (double(cal.col_azimuth_deg[c]) + double(cal.row_azimuth_offset_deg[r])) * kDegToRad;
            NAVRIX::point3f& d = dir_[std::size_t(r) * cols_ + c];
            // Each vector has unit length: x points toward azimuth 0, y toward positive azimuth, z
            // up.
            d.x = float(ce * std::cos(az));
            d.y = float(ce * std::sin(az));
            d.z = float(se);
        }
    }
}

void DirectionTable::to_points(const uint32_t* ranges, std::size_t n, NAVRIX::point3f* out) const {
    // n is clamped to the table size, and out must have room for n points.
    if (n > dir_.size()) n = dir_.size();
    const NAVRIX::point3f* d = dir_.data();
    for (std::size_t i = 0; i < n; ++i) {
        // A zero range multiplies to (0,0,0): no branch needed.
        const float r = float(ranges[i]);
        out[i].x = r * d[i].x;
        out[i].y = r * d[i].y;
        out[i].z = r * d[i].z;
    }
}

wire::Calibration make_uniform_calibration(uint16_t rows, uint16_t cols, float fov_h_deg, float fov_v_deg,
                                           float stagger_deg) {
    wire::Calibration c;
    c.rows = rows;
    c.cols = cols;
    c.row_elevation_deg.resize(rows);
    c.row_azimuth_offset_deg.resize(rows);
    c.col_azimuth_deg.resize(cols);
    // Beam centres: the field of view is split into equal cells.
    for (uint16_t r = 0; r < rows; ++r) {
        // For example, fov_v 30 and 4 rows give elevations 11.25, 3.75, -3.75 and -11.25, with the
        // top row first.
        c.row_elevation_deg[r] = float(fov_v_deg * 0.5 - (r + 0.5) * double(fov_v_deg) / rows);
        // Odd rows are shifted in azimuth by stagger_deg.
        c.row_azimuth_offset_deg[r] = (r % 2) ? stagger_deg : 0.f;
    }
    // Column 0 sits at the positive edge. For example, fov_h 90 and 4 columns give 33.75, 11.25,
    // -11.25 and -33.75.
    for (uint16_t k = 0; k < cols; ++k)
        c.col_azimuth_deg[k] = float(fov_h_deg * 0.5 - (k + 0.5) * double(fov_h_deg) / cols);
    return c;
}

}  // namespace zq
