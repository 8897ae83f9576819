// Geometry: ranges to x, y, z through a per-beam direction table.
//
// Sensor frame: x forward, y left, z up, millimetres. A beam's unit vector is
// built once from the calibration (degrees), then every frame is a multiply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zq_types.h"
#include "zq_wire.h"

namespace zq {

class DirectionTable {
public:
    DirectionTable() = default;
    explicit DirectionTable(const wire::Calibration& cal);

    bool empty() const { return rows_ == 0; }
    uint16_t rows() const { return rows_; }
    uint16_t cols() const { return cols_; }
    uint32_t calib_id() const { return calib_id_; }

    // Unit vector of beam (row, col); row-major index = row * cols + col.
    NAVRIX::point3f direction(std::size_t index) const { return dir_[index]; }

    // ranges: rows x cols ranges in mm, 0 = no return (written as 0,0,0).
    // out receives rows x cols points in mm. `n` must equal rows x cols.
    void to_points(const uint32_t* ranges, std::size_t n, NAVRIX::point3f* out) const;

private:
    uint16_t rows_ = 0;
    uint16_t cols_ = 0;
    uint32_t calib_id_ = 0;
    std::vector<NAVRIX::point3f> dir_;
};

// The calibration of an ideal scanner: `rows` beams evenly spread over
// `fov_v_deg` (row 0 at the top), `cols` steps evenly over `fov_h_deg`
// (col 0 at the left), no per-row azimuth offsets. `stagger_deg` shifts odd
// rows' azimuth by that much, as a staggered emitter array does.
wire::Calibration make_uniform_calibration(uint16_t rows, uint16_t cols, float fov_h_deg, float fov_v_deg,
                                           float stagger_deg = 0.f);

}  // namespace zq
