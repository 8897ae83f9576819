/*
 * Encodes and decodes every ZQ message over plain byte buffers: frame datagrams, the calibration
 * blob and its UDP slices, the discovery answer and TCP control messages. A frame is laid out once
 * as one payload (ambient, then per echo depth and intensity) and cut into packets that each
 * repeat the full header. On decode, meta_is_sane makes each header describe one consistent
 * layout, and decode_frame_payload reads a reassembled payload back in the same order. The
 * calibration blob carries a content id and a trailing CRC. ControlStreamParser buffers a TCP
 * stream and yields whole messages until a bad header breaks it for good.
 */
#include "zq_wire.h"

#include "zq_bytes.h"
#include "zq_model.h"
#include "zq_crc.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zq {
namespace wire {

namespace {

using namespace ::zq::bytes;

// Without the compiler's byte-order macros this returns false, so the byte-by-byte path is taken;
// that path is correct on either byte order, only slower.
constexpr bool host_is_little_endian() {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#else
    return false;
#endif
}

// Bulk copies of little-endian arrays (plain memcpy on little-endian hosts).
template <typename T>
void write_array(uint8_t* dst, const T* src, std::size_t n) {
    // On a little-endian host the wire layout matches memory, so one copy suffices; the n check
    // keeps memcpy away from the possibly null data() of an empty vector.
    if (host_is_little_endian()) {
        if (n) std::memcpy(dst, src, n * sizeof(T));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // The element width picks the encoder: 2-byte elements go out as u16 and any other width
        // as u32.
        if (sizeof(T) == 2)
            put_u16(dst + 2 * i, uint16_t(src[i]));
        else
            put_u32(dst + 4 * i, uint32_t(src[i]));
    }
}
template <typename T>
void read_array(T* dst, const uint8_t* src, std::size_t n) {
    if (host_is_little_endian()) {
        if (n) std::memcpy(dst, src, n * sizeof(T));
        return;
    }
    // Mirrors write_array, choosing get_u16 or get_u32 from the element width.
    for (std::size_t i = 0; i < n; ++i) dst[i] = sizeof(T) == 2 ? T(get_u16(src + 2 * i)) : T(get_u32(src + 4 * i));
}

// The size test comes first so a short buffer is never read past its end.
bool udp_prefix_ok(const uint8_t* data, std::size_t size, UdpType type) {
    return size >= 4 && data[0] == kUdpMagic0 && data[1] == kUdpMagic1 && data[2] == kProtocolVersion &&
           data[3] == uint8_t(type);
}

void put_udp_prefix(uint8_t* p, UdpType type) {
    p[0] = kUdpMagic0;
    p[1] = kUdpMagic1;
    p[2] = kProtocolVersion;
    p[3] = uint8_t(type);
}

}  // namespace

void read_le_u32(uint32_t* dst, const uint8_t* src, std::size_t n) { read_array(dst, src, n); }
void read_le_u16(uint16_t* dst, const uint8_t* src, std::size_t n) { read_array(dst, src, n); }

// ---- frames --------------------------------------------------------------------

bool FrameMeta::same_frame(const FrameMeta& o) const {
    // Every header field except packet_index is compared, so two packets count as one frame only
    // when all of them agree.
    return frame_id == o.frame_id && start_ns == o.start_ns && duration_ns == o.duration_ns &&
           calib_id == o.calib_id && rows == o.rows && cols == o.cols && ambient_cols == o.ambient_cols &&
           echo_count == o.echo_count && flags == o.flags && payload_size == o.payload_size &&
           packet_count == o.packet_count && chunk_size == o.chunk_size;
}

// Example: rows 64, cols 1024, echo_count 2, flags kHasDepth|kHasIntensity gives 65536 cells,
// 2*65536*4 = 524288 depth bytes plus 2*65536*2 = 262144 intensity bytes, 786432 in all. Ambient
// does not depend on echo_count. 64-bit arithmetic keeps the products from wrapping.
uint64_t expected_payload_size(uint16_t rows, uint16_t cols, uint16_t ambient_cols, uint8_t echo_count,
                               uint8_t flags) {
    uint64_t cells = uint64_t(rows) * cols;
    uint64_t n = 0;
    if (flags & kHasAmbient) n += uint64_t(rows) * ambient_cols * 4u;
    if (flags & kHasDepth) n += uint64_t(echo_count) * cells * 4u;
    if (flags & kHasIntensity) n += uint64_t(echo_count) * cells * 2u;
    return n;
}

namespace {

// Every frame packet header must pass this check. ambient_cols must match model::ambient_width
// even when ambient is off, and only the five known flag bits may be set.
bool meta_is_sane(const FrameMeta& m) {
    if (m.rows == 0 || m.cols == 0 || m.rows > kMaxRows || m.cols > kMaxCols) return false;
    if (m.ambient_cols != model::ambient_width(m.cols)) return false;
    if (m.echo_count < 1 || m.echo_count > kMaxEchoes) return false;
    if (m.flags & ~uint8_t(0x1F)) return false;
    uint64_t want = expected_payload_size(m.rows, m.cols, m.ambient_cols, m.echo_count, m.flags);
    if (want != m.payload_size || want > kMaxFramePayload) return false;
    if (m.chunk_size == 0 || m.chunk_size > kFrameChunkSize) return false;
    // An empty payload still takes one header-only packet. Example: 786432 bytes in 1424-byte
    // chunks needs 553 packets, the last carrying 384 bytes.
    uint64_t count = m.payload_size == 0 ? 1 : (uint64_t(m.payload_size) + m.chunk_size - 1) / m.chunk_size;
    return count == m.packet_count;
}

}  // namespace

std::optional<FramePacket> decode_frame_packet(const uint8_t* data, std::size_t size) {
    if (!data || size < kFrameHeaderSize || size > kMaxDatagram) return std::nullopt;
    if (!udp_prefix_ok(data, size, UdpType::FrameData)) return std::nullopt;
    FramePacket p;
    FrameMeta& m = p.meta;
    m.frame_id = get_u64(data + 4);
    m.start_ns = get_u64(data + 12);
    m.duration_ns = get_u32(data + 20);
    m.calib_id = get_u32(data + 24);
    m.rows = get_u16(data + 28);
    m.cols = get_u16(data + 30);
    m.ambient_cols = get_u16(data + 32);
    m.echo_count = data[34];
    m.flags = data[35];
    m.payload_size = get_u32(data + 36);
    p.packet_index = get_u16(data + 40);
    m.packet_count = get_u16(data + 42);
    m.chunk_size = get_u16(data + 44);
    // The reserved field must be zero.
    if (get_u16(data + 46) != 0) return std::nullopt;  // reserved
    if (!meta_is_sane(m)) return std::nullopt;
    if (p.packet_index >= m.packet_count) return std::nullopt;
    uint64_t offset = uint64_t(p.packet_index) * m.chunk_size;
    // Computes this packet's share of the payload. For packet 552 of the example, the offset is
    // 786048 and the packet must carry min(1424, 384) = 384 bytes. The inner min keeps the
    // unsigned subtraction from wrapping.
    uint64_t want = std::min<uint64_t>(m.chunk_size, m.payload_size - std::min<uint64_t>(offset, m.payload_size));
    if (size - kFrameHeaderSize != want) return std::nullopt;
    // data points into the caller's datagram and is valid only while that buffer lives.
    p.data = data + kFrameHeaderSize;
    p.size = size - kFrameHeaderSize;
    return p;
}

std::vector<std::vector<uint8_t>> encode_frame(const FrameContent& frame, uint16_t chunk_size) {
    std::vector<std::vector<uint8_t>> out;
    FrameMeta m = frame.meta;
    // A chunk_size of 0, or one larger than fits, becomes kFrameChunkSize. The caller's
    // payload_size, packet_count and chunk_size are overwritten below.
    if (chunk_size == 0 || chunk_size > kFrameChunkSize) chunk_size = uint16_t(kFrameChunkSize);
    m.chunk_size = chunk_size;
    const std::size_t cells = std::size_t(m.rows) * m.cols;
    const uint64_t psize = expected_payload_size(m.rows, m.cols, m.ambient_cols, m.echo_count, m.flags);
    // This runs before the uint32 cast so an oversized payload fails instead of being truncated.
    if (psize > kMaxFramePayload) return out;
    m.payload_size = uint32_t(psize);
    m.packet_count = uint16_t(psize == 0 ? 1 : (psize + chunk_size - 1) / chunk_size);
    // The uint16 cast above truncates counts over 0xFFFF, so the real count is checked here; a
    // very small chunk_size on a large frame fails this way.
    if (psize != 0 && (psize + chunk_size - 1) / chunk_size > 0xFFFF) return out;
    if (!meta_is_sane(m)) return out;
    // Content must agree with the flags.
    if ((m.flags & kHasAmbient) && frame.ambient.size() != std::size_t(m.rows) * m.ambient_cols) return out;
    if (m.flags & kHasDepth) {
        // Extra echo arrays beyond echo_count are ignored; too few, or a wrong size, fail the
        // encode.
        if (frame.depth.size() < m.echo_count) return out;
        for (uint8_t e = 0; e < m.echo_count; ++e)
            if (frame.depth[e].size() != cells) return out;
    }
    if (m.flags & kHasIntensity) {
        if (frame.intensity.size() < m.echo_count) return out;
        for (uint8_t e = 0; e < m.echo_count; ++e)
            if (frame.intensity[e].size() != cells) return out;
    }

    // Lay the payload out once, then slice it.
    std::vector<uint8_t> payload(psize);
    // The write order is ambient, then for each echo its depth and then its intensity.
    // decode_frame_payload reads in exactly this order, so the two must change together.
    uint8_t* w = payload.data();
    if (m.flags & kHasAmbient) {
        write_array(w, frame.ambient.data(), frame.ambient.size());
        w += frame.ambient.size() * 4;
    }
    for (uint8_t e = 0; e < m.echo_count; ++e) {
        if (m.flags & kHasDepth) {
            write_array(w, frame.depth[e].data(), cells);
            w += cells * 4;
        }
        if (m.flags & kHasIntensity) {
            write_array(w, frame.intensity[e].data(), cells);
            w += cells * 2;
        }
    }

    out.reserve(m.packet_count);
    for (uint16_t i = 0; i < m.packet_count; ++i) {
        std::size_t off = std::size_t(i) * chunk_size;
        // With a zero-byte payload the only packet has len 0 and carries just the header.
        std::size_t len = std::min<std::size_t>(chunk_size, psize - std::min<std::size_t>(off, psize));
        std::vector<uint8_t> d(kFrameHeaderSize + len);
        uint8_t* p = d.data();
        put_udp_prefix(p, UdpType::FrameData);
        put_u64(p + 4, m.frame_id);
        put_u64(p + 12, m.start_ns);
        put_u32(p + 20, m.duration_ns);
        put_u32(p + 24, m.calib_id);
        put_u16(p + 28, m.rows);
        put_u16(p + 30, m.cols);
        put_u16(p + 32, m.ambient_cols);
        put_u8(p + 34, m.echo_count);
        put_u8(p + 35, m.flags);
        put_u32(p + 36, m.payload_size);
        put_u16(p + 40, i);
        put_u16(p + 42, m.packet_count);
        put_u16(p + 44, m.chunk_size);
        put_u16(p + 46, 0);
        if (len) std::memcpy(p + kFrameHeaderSize, payload.data() + off, len);
        out.push_back(std::move(d));
    }
    return out;
}

// Only the size and the echo count are checked here, not the full sanity rules. The size must
// match before any read, which keeps every read within the buffer. All three arrays are cleared,
// so kinds that are off stay empty.
bool decode_frame_payload(const FrameMeta& m, const uint8_t* payload, std::size_t size, FrameContent& out) {
    uint64_t want = expected_payload_size(m.rows, m.cols, m.ambient_cols, m.echo_count, m.flags);
    if (want != size || m.echo_count < 1 || m.echo_count > kMaxEchoes) return false;
    const std::size_t cells = std::size_t(m.rows) * m.cols;
    out.meta = m;
    const uint8_t* r = payload;
    out.ambient.clear();
    out.depth.clear();
    out.intensity.clear();
    if (m.flags & kHasAmbient) {
        out.ambient.resize(std::size_t(m.rows) * m.ambient_cols);
        read_array(out.ambient.data(), r, out.ambient.size());
        r += out.ambient.size() * 4;
    }
    if (m.flags & kHasDepth) out.depth.resize(m.echo_count);
    if (m.flags & kHasIntensity) out.intensity.resize(m.echo_count);
    for (uint8_t e = 0; e < m.echo_count; ++e) {
        if (m.flags & kHasDepth) {
            out.depth[e].resize(cells);
            read_array(out.depth[e].data(), r, cells);
            r += cells * 4;
        }
        if (m.flags & kHasIntensity) {
            out.intensity[e].resize(cells);
            read_array(out.intensity[e].data(), r, cells);
            r += cells * 2;
        }
    }
    return true;
}

// ---- calibration ---------------------------------------------------------------

namespace {
constexpr uint8_t kCalMagic[4] = {'Z', 'Q', 'C', 'B'};
constexpr std::size_t kCalFixed = 16;  // magic, id, rows, cols, reserved

// Example: 64 rows and 1024 columns give 16 + 64*8 + 1024*4 + 4 = 4628 bytes.
std::size_t cal_blob_size(uint16_t rows, uint16_t cols) {
    return kCalFixed + std::size_t(rows) * 8 + std::size_t(cols) * 4 + 4;
}

// Writes everything but magic, id and crc; returns the blob.
std::vector<uint8_t> cal_layout(const Calibration& c) {
    std::vector<uint8_t> b(cal_blob_size(c.rows, c.cols), 0);
    std::memcpy(b.data(), kCalMagic, 4);
    put_u16(b.data() + 8, c.rows);
    put_u16(b.data() + 10, c.cols);
    put_u32(b.data() + 12, 0);
    uint8_t* w = b.data() + kCalFixed;
    for (uint16_t r = 0; r < c.rows; ++r, w += 4) put_f32(w, c.row_elevation_deg[r]);
    for (uint16_t r = 0; r < c.rows; ++r, w += 4) put_f32(w, c.row_azimuth_offset_deg[r]);
    for (uint16_t k = 0; k < c.cols; ++k, w += 4) put_f32(w, c.col_azimuth_deg[k]);
    return b;
}
}  // namespace

bool Calibration::valid() const {
    return rows >= 1 && cols >= 1 && rows <= kMaxRows && cols <= kMaxCols && row_elevation_deg.size() == rows &&
           row_azimuth_offset_deg.size() == rows && col_azimuth_deg.size() == cols;
}

// The CRC skips the magic and the id field itself, so storing the id in the blob does not change
// it. An invalid table gives 0.
uint32_t Calibration::id() const {
    if (!valid()) return 0;
    std::vector<uint8_t> b = cal_layout(*this);
    // The id covers rows, cols, reserved and the tables.
    return zq::crc32(b.data() + 8, b.size() - 8 - 4);
}

std::vector<uint8_t> encode_calibration_blob(const Calibration& cal) {
    if (!cal.valid()) return {};
    std::vector<uint8_t> b = cal_layout(cal);
    // The id is stored before the trailing CRC is computed, because that CRC covers every byte
    // before it, id included.
    uint32_t id = zq::crc32(b.data() + 8, b.size() - 8 - 4);
    put_u32(b.data() + 4, id);
    put_u32(b.data() + b.size() - 4, zq::crc32(b.data(), b.size() - 4));
    return b;
}

std::optional<Calibration> decode_calibration_blob(const uint8_t* data, std::size_t size) {
    // The size is matched against rows and cols, and both CRCs are checked, before any table is
    // read.
    if (!data || size < kCalFixed + 4 || std::memcmp(data, kCalMagic, 4) != 0) return std::nullopt;
    Calibration c;
    c.rows = get_u16(data + 8);
    c.cols = get_u16(data + 10);
    if (c.rows == 0 || c.cols == 0 || c.rows > kMaxRows || c.cols > kMaxCols) return std::nullopt;
    if (size != cal_blob_size(c.rows, c.cols)) return std::nullopt;
    if (get_u32(data + 12) != 0) return std::nullopt;
    if (zq::crc32(data, size - 4) != get_u32(data + size - 4)) return std::nullopt;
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

// Slices the blob into 1452-byte chunks. Each slice repeats the id, the blob size, its index, the
// count and the chunk size. Example: a 4628-byte blob goes out as 4 packets, the last carrying 272
// bytes.
std::vector<std::vector<uint8_t>> encode_calibration_packets(const Calibration& cal) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> blob = encode_calibration_blob(cal);
    if (blob.empty()) return out;
    const std::size_t chunk = kCalibrationChunkSize;
    const std::size_t count = (blob.size() + chunk - 1) / chunk;
    // Keeps the uint16 casts of the index and the count below exact.
    if (count > 0xFFFF) return out;
    uint32_t id = get_u32(blob.data() + 4);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t off = i * chunk;
        std::size_t len = std::min(chunk, blob.size() - off);
        std::vector<uint8_t> d(kCalibrationHeaderSize + len);
        uint8_t* p = d.data();
        put_udp_prefix(p, UdpType::Calibration);
        put_u32(p + 4, id);
        put_u32(p + 8, uint32_t(blob.size()));
        put_u16(p + 12, uint16_t(i));
        put_u16(p + 14, uint16_t(count));
        put_u16(p + 16, uint16_t(chunk));
        put_u16(p + 18, 0);
        std::memcpy(p + kCalibrationHeaderSize, blob.data() + off, len);
        out.push_back(std::move(d));
    }
    return out;
}

// Checks only one slice's header and length against the blob size it states. It does not check the
// id or the blob content; that happens once the blob is whole, in decode_calibration_blob.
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
    // The blob size must lie between the smallest possible blob and the one kMaxRows by kMaxCols
    // would need.
    if (p.blob_size < kCalFixed + 4 || p.blob_size > cal_blob_size(kMaxRows, kMaxCols)) return std::nullopt;
    if (p.segment_count != (uint64_t(p.blob_size) + p.chunk_size - 1) / p.chunk_size) return std::nullopt;
    if (p.segment_index >= p.segment_count) return std::nullopt;
    std::size_t off = std::size_t(p.segment_index) * p.chunk_size;
    // off stays below blob_size because segment_index is less than the ceiling count, so the
    // subtraction cannot wrap.
    std::size_t want = std::min<std::size_t>(p.chunk_size, p.blob_size - off);
    if (size - kCalibrationHeaderSize != want) return std::nullopt;
    p.data = data + kCalibrationHeaderSize;
    p.size = want;
    return p;
}

// ---- discovery -------------------------------------------------------------------

std::vector<uint8_t> encode_discovery_answer(const DiscoveryAnswer& a) {
    // The buffer is zero-filled, so reserved bytes 30..31 and the serial padding go out as zeros.
    std::vector<uint8_t> d(kDiscoveryAnswerSize, 0);
    uint8_t* p = d.data();
    put_udp_prefix(p, UdpType::DiscoveryAnswer);
    std::memcpy(p + 4, a.mac, 6);
    std::memcpy(p + 10, a.gateway, 4);
    std::memcpy(p + 14, a.netmask, 4);
    std::memcpy(p + 18, a.device_ip, 4);
    std::memcpy(p + 22, a.local_ip, 4);
    put_u16(p + 26, a.device_port);
    put_u16(p + 28, a.local_port);
    // 30..31 reserved, 32..47 serial number (padded with NUL)
    std::memcpy(p + 32, a.serial_number.data(), std::min<std::size_t>(16, a.serial_number.size()));
    return d;
}

std::optional<DiscoveryAnswer> decode_discovery_answer(const uint8_t* data, std::size_t size) {
    if (!data || size != kDiscoveryAnswerSize || !udp_prefix_ok(data, size, UdpType::DiscoveryAnswer))
        return std::nullopt;
    DiscoveryAnswer a;
    std::memcpy(a.mac, data + 4, 6);
    std::memcpy(a.gateway, data + 10, 4);
    std::memcpy(a.netmask, data + 14, 4);
    std::memcpy(a.device_ip, data + 18, 4);
    std::memcpy(a.local_ip, data + 22, 4);
    a.device_port = get_u16(data + 26);
    a.local_port = get_u16(data + 28);
    const char* sn = reinterpret_cast<const char*>(data + 32);
    // strnlen stops at the first NUL or after 16 bytes, so a serial that fills all 16 bytes
    // without a terminator still reads within the datagram.
    a.serial_number.assign(sn, strnlen(sn, 16));
    return a;
}

// ---- control ---------------------------------------------------------------------

const char* status_text(Status s) {
    // Values outside the enum fall through to "unknown status".
    switch (s) {
    case Status::Ok: return "ok";
    case Status::BadRequest: return "bad request";
    case Status::Busy: return "busy";
    case Status::InvalidState: return "invalid state";
    case Status::InvalidValue: return "invalid value";
    case Status::StorageError: return "storage error";
    case Status::Unsupported: return "unsupported";
    case Status::Internal: return "internal error";
    }
    return "unknown status";
}

// Header layout: magic, version, type, status, a zero reserved byte, seq, then body size. The
// decoder rejects bodies above kMaxControlBody.
std::vector<uint8_t> encode_control(uint8_t type, uint8_t status, uint32_t seq, const uint8_t* body,
                                    std::size_t body_size) {
    std::vector<uint8_t> d(kControlHeaderSize + body_size);
    std::memcpy(d.data(), kControlMagic, 4);
    d[4] = kProtocolVersion;
    d[5] = type;
    d[6] = status;
    d[7] = 0;
    put_u32(d.data() + 8, seq);
    put_u32(d.data() + 12, uint32_t(body_size));
    if (body_size) std::memcpy(d.data() + kControlHeaderSize, body, body_size);
    return d;
}

std::vector<uint8_t> encode_control(uint8_t type, uint8_t status, uint32_t seq, const std::string& body) {
    return encode_control(type, status, seq, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

// Only the 16 header bytes are needed. Capping body_size means next() never waits for more than
// kMaxControlBody plus the header.
std::optional<ControlHeader> decode_control_header(const uint8_t* data, std::size_t size) {
    if (!data || size < kControlHeaderSize) return std::nullopt;
    if (std::memcmp(data, kControlMagic, 4) != 0 || data[4] != kProtocolVersion || data[7] != 0)
        return std::nullopt;
    ControlHeader h;
    h.type = data[5];
    h.status = data[6];
    h.seq = get_u32(data + 8);
    h.body_size = get_u32(data + 12);
    if (h.body_size > kMaxControlBody) return std::nullopt;
    return h;
}

// Once broken, the parser ignores further input.
void ControlStreamParser::feed(const uint8_t* data, std::size_t size) {
    if (broken_ || size == 0) return;
    // Drop consumed bytes before growing.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), data, data + size);
}

// nullopt means either that more bytes are needed or that the stream is broken; broken() tells the
// two apart.
std::optional<ControlStreamParser::Message> ControlStreamParser::next() {
    if (broken_) return std::nullopt;
    std::size_t avail = buf_.size() - pos_;
    if (avail < kControlHeaderSize) return std::nullopt;
    auto h = decode_control_header(buf_.data() + pos_, avail);
    // A bad header makes every later byte boundary unknown, so the buffer is dropped and the
    // parser stays broken.
    if (!h) {
        broken_ = true;
        buf_.clear();
        pos_ = 0;
        return std::nullopt;
    }
    // Waits until the whole body has arrived; pos_ does not move until then.
    if (avail < kControlHeaderSize + h->body_size) return std::nullopt;
    Message m;
    m.header = *h;
    const uint8_t* b = buf_.data() + pos_ + kControlHeaderSize;
    m.body.assign(b, b + h->body_size);
    pos_ += kControlHeaderSize + h->body_size;
    // Resets when everything is consumed, so a steady stream of whole messages never grows the
    // buffer.
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
    return m;
}

}  // namespace wire
}  // namespace zq
