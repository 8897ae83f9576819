/*
 * Packs a beam direction table into a checksummed blob and back, and cuts that blob into UDP
 * datagrams and checks each received one. cal_layout writes the magic, the row and column counts
 * and the three float tables. id() and encode_calibration_blob both hash bytes 8 up to the
 * trailing CRC, so a table's id equals the one stamped into its blob. The blob encoder then writes
 * that id at offset 4 and a CRC-32 of every earlier byte at the end. Packet decoding checks one
 * datagram against its own header and returns a view of its slice; joining the slices is left to
 * the caller.
 */
#include "zq_calibration.h"

#include "zq_bytes.h"
#include "zq_crc.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zq {
namespace wire {

using namespace ::zq::bytes;

// ---- calibration ---------------------------------------------------------------

namespace {
constexpr uint8_t kCalMagic[4] = {'Z', 'Q', 'C', 'B'};
// Offsets are magic 0, id 4, rows 8, cols 10, reserved 12; the tables start at 16.
constexpr std::size_t kCalFixed = 16;  // magic, id, rows, cols, reserved

// Each row adds two floats (elevation and azimuth offset) and each column one; e.g. rows 2, cols 3
// gives 16 + 16 + 12 + 4 = 48 bytes.
std::size_t cal_blob_size(uint16_t rows, uint16_t cols) {
    return kCalFixed + std::size_t(rows) * 8 + std::size_t(cols) * 4 + 4;
}

// Writes everything but magic, id and crc; returns the blob.
std::vector<uint8_t> cal_layout(const Calibration& c) {
    // The zero fill leaves the id field and the trailing CRC at zero until the caller fills them;
    // the table loops index the vectors by rows and cols, so callers check valid() first.
    std::vector<uint8_t> b(cal_blob_size(c.rows, c.cols), 0);
    std::memcpy(b.data(), kCalMagic, 4);
    put_u16(b.data() + 8, c.rows);
    put_u16(b.data() + 10, c.cols);
    put_u32(b.data() + 12, 0);
    uint8_t* w = b.data() + kCalFixed;
    // The order elevation, azimuth offset, column azimuth must match the read order in
    // decode_calibration_blob.
    for (uint16_t r = 0; r < c.rows; ++r, w += 4) put_f32(w, c.row_elevation_deg[r]);
    for (uint16_t r = 0; r < c.rows; ++r, w += 4) put_f32(w, c.row_azimuth_offset_deg[r]);
    for (uint16_t k = 0; k < c.cols; ++k, w += 4) put_f32(w, c.col_azimuth_deg[k]);
    return b;
}
}  // namespace

// Requiring each vector's length to equal its count is what keeps cal_layout's indexing inside the
// vectors.
bool Calibration::valid() const {
    return rows >= 1 && cols >= 1 && rows <= kMaxRows && cols <= kMaxCols && row_elevation_deg.size() == rows &&
           row_azimuth_offset_deg.size() == rows && col_azimuth_deg.size() == cols;
}

uint32_t Calibration::id() const {
    if (!valid()) return 0;
    // The hashed range starts at byte 8, past the id field, so the id never depends on itself.
    std::vector<uint8_t> b = cal_layout(*this);
    // The id covers rows, cols, reserved and the tables.
    return zq::crc32(b.data() + 8, b.size() - 8 - 4);
}

std::vector<uint8_t> encode_calibration_blob(const Calibration& cal) {
    if (!cal.valid()) return {};
    std::vector<uint8_t> b = cal_layout(cal);
    // The id must be written before the trailing CRC, because that CRC covers bytes 0 to size-4,
    // including the id.
    uint32_t id = zq::crc32(b.data() + 8, b.size() - 8 - 4);
    put_u32(b.data() + 4, id);
    put_u32(b.data() + b.size() - 4, zq::crc32(b.data(), b.size() - 4));
    return b;
}

std::optional<Calibration> decode_calibration_blob(const uint8_t* data, std::size_t size) {
    // At least the fixed part and the CRC must be present before rows and cols are read at bytes 8
    // to 11.
    if (!data || size < kCalFixed + 4 || std::memcmp(data, kCalMagic, 4) != 0) return std::nullopt;
    Calibration c;
    c.rows = get_u16(data + 8);
    c.cols = get_u16(data + 10);
    if (c.rows == 0 || c.cols == 0 || c.rows > kMaxRows || c.cols > kMaxCols) return std::nullopt;
    // An exact size is required, e.g. 48 bytes for rows 2, cols 3; this also keeps the table reads
    // below inside `data`.
    if (size != cal_blob_size(c.rows, c.cols)) return std::nullopt;
    if (get_u32(data + 12) != 0) return std::nullopt;
    if (zq::crc32(data, size - 4) != get_u32(data + size - 4)) return std::nullopt;
    // The id is recomputed from the content and must match the stamp, so a blob with a consistent
    // CRC but a wrong id is still refused.
    if (zq::crc32(data + 8, size - 8 - 4) != get_u32(data + 4)) return std::nullopt;
    const uint8_t* r = data + kCalFixed;
    c.row_elevation_deg.resize(c.rows);
    c.row_azimuth_offset_deg.resize(c.rows);
    c.col_azimuth_deg.resize(c.cols);
    for (auto& v : c.row_elevation_deg) v = get_f32(r), r += 4;
    for (auto& v : c.row_azimuth_offset_deg) v = get_f32(r), r += 4;
    for (auto& v : c.col_azimuth_deg) v = get_f32(r), r += 4;
    // Directions must be finite and within a sphere's range.
    for (float v : c.row_elevation_deg)
        if (!(v >= -90.f && v <= 90.f)) return std::nullopt;
    for (float v : c.row_azimuth_offset_deg)
        if (!(v >= -360.f && v <= 360.f)) return std::nullopt;
    for (float v : c.col_azimuth_deg)
        if (!(v >= -360.f && v <= 360.f)) return std::nullopt;
    return c;
}

std::vector<std::vector<uint8_t>> encode_calibration_packets(const Calibration& cal) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> blob = encode_calibration_blob(cal);
    if (blob.empty()) return out;
    const std::size_t chunk = kCalibrationChunkSize;
    // Ceiling division: a blob of S bytes with chunk C gives ceil(S / C) packets; e.g. S = 2500, C
    // = 1000 gives 3, the last carrying 500 bytes.
    const std::size_t count = (blob.size() + chunk - 1) / chunk;
    // Segment index and count travel as u16.
    if (count > 0xFFFF) return out;
    // The id is read back from the blob so every packet carries exactly the id stamped into it.
    uint32_t id = get_u32(blob.data() + 4);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t off = i * chunk;
        std::size_t len = std::min(chunk, blob.size() - off);
        std::vector<uint8_t> d(kCalibrationHeaderSize + len);
        uint8_t* p = d.data();
        put_udp_prefix(p, UdpType::Calibration);
        // Header layout: bytes 0 to 3 are the prefix, then id at 4, blob size at 8, index at 12,
        // count at 14, chunk at 16 and a zero u16 at 18, 20 bytes in all.
        put_u32(p + 4, id);
        put_u32(p + 8, uint32_t(blob.size()));
        put_u16(p + 12, uint16_t(i));
        put_u16(p + 14, uint16_t(count));
        // The full chunk size is sent even in the last, shorter packet, so a receiver places any
        // slice at index * chunk.
        put_u16(p + 16, uint16_t(chunk));
        put_u16(p + 18, 0);
        std::memcpy(p + kCalibrationHeaderSize, blob.data() + off, len);
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<CalibrationPacket> decode_calibration_packet(const uint8_t* data, std::size_t size) {
    if (!data || size < kCalibrationHeaderSize || size > kMaxDatagram) return std::nullopt;
    if (!udp_prefix_ok(data, size, UdpType::Calibration)) return std::nullopt;
    CalibrationPacket p;
    p.calib_id = get_u32(data + 4);
    p.blob_size = get_u32(data + 8);
    p.segment_index = get_u16(data + 12);
    p.segment_count = get_u16(data + 14);
    p.chunk_size = get_u16(data + 16);
    if (get_u16(data + 18) != 0) return std::nullopt;
    if (p.chunk_size == 0 || p.chunk_size > kCalibrationChunkSize) return std::nullopt;
    if (p.blob_size < kCalFixed + 4 || p.blob_size > cal_blob_size(kMaxRows, kMaxCols)) return std::nullopt;
    // The check is done in 64 bits so blob_size + chunk_size cannot wrap; a sender that sets a
    // count disagreeing with the sizes is refused.
    if (p.segment_count != (uint64_t(p.blob_size) + p.chunk_size - 1) / p.chunk_size) return std::nullopt;
    if (p.segment_index >= p.segment_count) return std::nullopt;
    std::size_t off = std::size_t(p.segment_index) * p.chunk_size;
    // Since index < count, off is below blob_size; only the last slice is shorter than chunk_size.
    std::size_t want = std::min<std::size_t>(p.chunk_size, p.blob_size - off);
    if (size - kCalibrationHeaderSize != want) return std::nullopt;
    // p.data points into the caller's buffer and is valid only while that buffer is.
    p.data = data + kCalibrationHeaderSize;
    p.size = want;
    return p;
}

}  // namespace wire
}  // namespace zq
