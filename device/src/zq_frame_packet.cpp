/*
 * Encodes and decodes frame data packets. Each packet is a 48-byte header repeating the frame's
 * FrameMeta plus a packet index, followed by one chunk of the frame payload. expected_payload_size
 * fixes the payload length from the dimensions and flags, and meta_is_sane ties every header field
 * to it; both decode_frame_packet and encode_frame apply it. encode_frame lays the whole payload
 * out once (ambient, then depth and intensity per echo) and slices it into chunk_size pieces.
 * decode_frame_payload reads a whole payload back in the same order, and same_frame compares every
 * FrameMeta field so packets of one frame can be matched.
 */
#include "zq_frame_packet.h"

#include "zq_bytes.h"
#include "zq_model.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zq {
namespace wire {

using namespace ::zq::bytes;

// ---- frames --------------------------------------------------------------------

bool FrameMeta::same_frame(const FrameMeta& o) const {
    // packet_index is not part of FrameMeta, so packets of one frame compare equal here.
    return frame_id == o.frame_id && start_ns == o.start_ns && duration_ns == o.duration_ns &&
           calib_id == o.calib_id && rows == o.rows && cols == o.cols && ambient_cols == o.ambient_cols &&
           echo_count == o.echo_count && flags == o.flags && payload_size == o.payload_size &&
           packet_count == o.packet_count && chunk_size == o.chunk_size;
}

uint64_t expected_payload_size(uint16_t rows, uint16_t cols, uint16_t ambient_cols, uint8_t echo_count,
                               uint8_t flags) {
    // Products are taken in 64 bits so large dimensions cannot overflow before the limit checks.
    // For example, rows 64, cols 1024, one echo, depth and intensity: 65536 cells give 262144 +
    // 131072 = 393216 bytes.
    uint64_t cells = uint64_t(rows) * cols;
    uint64_t n = 0;
    if (flags & kHasAmbient) n += uint64_t(rows) * ambient_cols * 4u;
    if (flags & kHasDepth) n += uint64_t(echo_count) * cells * 4u;
    if (flags & kHasIntensity) n += uint64_t(echo_count) * cells * 2u;
    return n;
}

namespace {

bool meta_is_sane(const FrameMeta& m) {
    if (m.rows == 0 || m.cols == 0 || m.rows > kMaxRows || m.cols > kMaxCols) return false;
    // The ambient width is not free; model::ambient_width derives it from the column count.
    if (m.ambient_cols != model::ambient_width(m.cols)) return false;
    if (m.echo_count < 1 || m.echo_count > kMaxEchoes) return false;
    // Only the five defined FrameFlags bits may be set.
    if (m.flags & ~uint8_t(0x1F)) return false;
    uint64_t want = expected_payload_size(m.rows, m.cols, m.ambient_cols, m.echo_count, m.flags);
    if (want != m.payload_size || want > kMaxFramePayload) return false;
    if (m.chunk_size == 0 || m.chunk_size > kFrameChunkSize) return false;
    // Packet count is the ceiling of payload over chunk size, and an empty payload still takes one
    // packet. For example, 393216 bytes at chunk 1424 need 277 packets.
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
    // The reserved field at 46 must be zero.
    if (get_u16(data + 46) != 0) return std::nullopt;  // reserved
    if (!meta_is_sane(m)) return std::nullopt;
    if (p.packet_index >= m.packet_count) return std::nullopt;
    uint64_t offset = uint64_t(p.packet_index) * m.chunk_size;
    // Every chunk is full except the last, which carries the remainder. In the example above,
    // index 276 starts at 393024 and carries 192 bytes. The inner min keeps the subtraction from
    // going below zero, and an empty payload wants 0 bytes.
    uint64_t want = std::min<uint64_t>(m.chunk_size, m.payload_size - std::min<uint64_t>(offset, m.payload_size));
    if (size - kFrameHeaderSize != want) return std::nullopt;
    // data points into the caller's datagram, which must outlive p.
    p.data = data + kFrameHeaderSize;
    p.size = size - kFrameHeaderSize;
    return p;
}

std::vector<std::vector<uint8_t>> encode_frame(const FrameContent& frame, uint16_t chunk_size) {
    std::vector<std::vector<uint8_t>> out;
    FrameMeta m = frame.meta;
    // A chunk size of 0 or one that is too large falls back to kFrameChunkSize.
    if (chunk_size == 0 || chunk_size > kFrameChunkSize) chunk_size = uint16_t(kFrameChunkSize);
    m.chunk_size = chunk_size;
    const std::size_t cells = std::size_t(m.rows) * m.cols;
    const uint64_t psize = expected_payload_size(m.rows, m.cols, m.ambient_cols, m.echo_count, m.flags);
    // This check runs before the narrowing to uint32 on the next line.
    if (psize > kMaxFramePayload) return out;
    m.payload_size = uint32_t(psize);
    // The count is narrowed to 16 bits here. The next line checks the true count against 0xFFFF,
    // because this truncation would hide an overflow.
    m.packet_count = uint16_t(psize == 0 ? 1 : (psize + chunk_size - 1) / chunk_size);
    if (psize != 0 && (psize + chunk_size - 1) / chunk_size > 0xFFFF) return out;
    // Also checks the caller's rows, cols, ambient_cols, echo_count and flags against their
    // limits.
    if (!meta_is_sane(m)) return out;
    // Content must agree with the flags.
    if ((m.flags & kHasAmbient) && frame.ambient.size() != std::size_t(m.rows) * m.ambient_cols) return out;
    if (m.flags & kHasDepth) {
        // Extra echo arrays beyond echo_count are ignored.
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
    // The order matches decode_frame_payload: ambient first, then for each echo its depth followed
    // by its intensity. Depth and intensity interleave per echo rather than all depth first.
    uint8_t* w = payload.data();
    if (m.flags & kHasAmbient) {
        put_array(w, frame.ambient.data(), frame.ambient.size());
        w += frame.ambient.size() * 4;
    }
    for (uint8_t e = 0; e < m.echo_count; ++e) {
        if (m.flags & kHasDepth) {
            put_array(w, frame.depth[e].data(), cells);
            w += cells * 4;
        }
        if (m.flags & kHasIntensity) {
            put_array(w, frame.intensity[e].data(), cells);
            w += cells * 2;
        }
    }

    out.reserve(m.packet_count);
    for (uint16_t i = 0; i < m.packet_count; ++i) {
        std::size_t off = std::size_t(i) * chunk_size;
        // Uses the same slice rule that decode_frame_packet checks, so every datagram produced
        // here decodes.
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

bool decode_frame_payload(const FrameMeta& m, const uint8_t* payload, std::size_t size, FrameContent& out) {
    uint64_t want = expected_payload_size(m.rows, m.cols, m.ambient_cols, m.echo_count, m.flags);
    // Only the total size and echo range are checked, not meta_is_sane. echo_count is checked
    // because the loop and resizes below depend on it.
    if (want != size || m.echo_count < 1 || m.echo_count > kMaxEchoes) return false;
    const std::size_t cells = std::size_t(m.rows) * m.cols;
    out.meta = m;
    const uint8_t* r = payload;
    // out is cleared first, so arrays of disabled kinds end up empty even when out is reused.
    out.ambient.clear();
    out.depth.clear();
    out.intensity.clear();
    if (m.flags & kHasAmbient) {
        out.ambient.resize(std::size_t(m.rows) * m.ambient_cols);
        get_array(out.ambient.data(), r, out.ambient.size());
        r += out.ambient.size() * 4;
    }
    if (m.flags & kHasDepth) out.depth.resize(m.echo_count);
    if (m.flags & kHasIntensity) out.intensity.resize(m.echo_count);
    for (uint8_t e = 0; e < m.echo_count; ++e) {
        if (m.flags & kHasDepth) {
            out.depth[e].resize(cells);
            get_array(out.depth[e].data(), r, cells);
            r += cells * 4;
        }
        if (m.flags & kHasIntensity) {
            out.intensity[e].resize(cells);
            get_array(out.intensity[e].data(), r, cells);
            r += cells * 2;
        }
    }
    return true;
}

}  // namespace wire
}  // namespace zq
