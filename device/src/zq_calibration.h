// The calibration (direction table): its blob and its UDP packets (type 0x11).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zq_wire_common.h"

namespace zq {
namespace wire {

// ---- calibration (direction table) --------------------------------------------

// Beam directions of a device. A beam at (row, col) points at
//   azimuth   = col_azimuth_deg[col] + row_azimuth_offset_deg[row]
//   elevation = row_elevation_deg[row]
// in degrees; azimuth positive to the left (towards +y), elevation positive up.
struct Calibration {
    uint16_t rows = 0;
    uint16_t cols = 0;
    std::vector<float> row_elevation_deg;       // rows entries, row 0 at the top
    std::vector<float> row_azimuth_offset_deg;  // rows entries
    std::vector<float> col_azimuth_deg;         // cols entries, col 0 at the left

    // Content hash that frames refer to (CRC-32 over the blob's table part).
    uint32_t id() const;
    bool valid() const;
};

// Calibration blob (sent whole over TCP, in slices over UDP):
//   "ZQCB", u32 calib_id, u16 rows, u16 cols, u32 reserved,
//   f32 elevation[rows], f32 azimuth_offset[rows], f32 azimuth[cols], u32 crc32.
std::vector<uint8_t> encode_calibration_blob(const Calibration& cal);
std::optional<Calibration> decode_calibration_blob(const uint8_t* data, std::size_t size);

constexpr std::size_t kCalibrationHeaderSize = 20;
constexpr std::size_t kCalibrationChunkSize = kMaxDatagram - kCalibrationHeaderSize;

struct CalibrationPacket {
    uint32_t calib_id = 0;
    uint32_t blob_size = 0;
    uint16_t segment_index = 0;
    uint16_t segment_count = 0;
    uint16_t chunk_size = 0;
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

std::vector<std::vector<uint8_t>> encode_calibration_packets(const Calibration& cal);
std::optional<CalibrationPacket> decode_calibration_packet(const uint8_t* data, std::size_t size);

}  // namespace wire
}  // namespace zq
