// Frame data packets (UDP type 0x10) and the frame payload they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zq_wire_common.h"

namespace zq {
namespace wire {

// ---- frame data packets (UDP type 0x10) --------------------------------------

// Content flags of a frame (byte 35 of the frame packet header).
enum FrameFlags : uint8_t {
    kHasAmbient = 0x01,
    kHasDepth = 0x02,
    kHasIntensity = 0x04,
    kDepthCompleted = 0x08,  // device filled holes in the depth image
    kMultiEcho = 0x10,       // device ran in multi-echo mode
};

constexpr std::size_t kFrameHeaderSize = 48;
constexpr std::size_t kFrameChunkSize = kMaxDatagram - kFrameHeaderSize;  // 1424

// Header fields shared by every packet of one frame.
struct FrameMeta {
    uint64_t frame_id = 0;       // device frame counter
    uint64_t start_ns = 0;       // ns since the Unix epoch, start of exposure
    uint32_t duration_ns = 0;    // ns from start to end of exposure
    uint32_t calib_id = 0;       // calibration the ranges are measured against
    uint16_t rows = 0;           // vertical beams
    uint16_t cols = 0;           // horizontal steps
    uint16_t ambient_cols = 0;   // width of the ambient image
    uint8_t echo_count = 1;      // echoes carried (1..2)
    uint8_t flags = 0;           // FrameFlags
    uint32_t payload_size = 0;   // bytes of the whole frame payload
    uint16_t packet_count = 0;   // packets the payload is cut into
    uint16_t chunk_size = 0;     // payload bytes per packet (the last may carry fewer)

    bool same_frame(const FrameMeta& o) const;
};

// One decoded frame packet; `data` points into the datagram it came from.
struct FramePacket {
    FrameMeta meta;
    uint16_t packet_index = 0;
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Bytes of the frame payload the header fields call for:
//   ambient (rows x ambient_cols x u32) if kHasAmbient, then per echo
//   depth (rows x cols x u32) if kHasDepth and intensity (rows x cols x u16)
//   if kHasIntensity.
uint64_t expected_payload_size(uint16_t rows, uint16_t cols, uint16_t ambient_cols, uint8_t echo_count,
                               uint8_t flags);

// Decodes one datagram as a frame packet; nullopt if it is anything else or
// malformed in any way (sizes, limits, index, payload length).
std::optional<FramePacket> decode_frame_packet(const uint8_t* data, std::size_t size);

// A frame as a device produces it, before it is cut into packets. Images are
// row-major. Arrays of a disabled kind are empty.
struct FrameContent {
    FrameMeta meta;  // payload_size, packet_count and chunk_size are filled by the encoder
    std::vector<uint32_t> ambient;                 // rows x ambient_cols photon counts
    std::vector<std::vector<uint32_t>> depth;      // per echo rows x cols, mm, 0 = no return
    std::vector<std::vector<uint16_t>> intensity;  // per echo rows x cols
};

// Cuts a frame into datagrams of at most kMaxDatagram bytes. `chunk_size` 0
// means the largest that fits. Returns an empty list if the content does not
// agree with its meta (array sizes, limits).
std::vector<std::vector<uint8_t>> encode_frame(const FrameContent& frame, uint16_t chunk_size = 0);

// Reads the sections of a whole frame payload back into a FrameContent
// (the inverse of encode_frame's payload layout). False if sizes disagree.
bool decode_frame_payload(const FrameMeta& meta, const uint8_t* payload, std::size_t size, FrameContent& out);

}  // namespace wire
}  // namespace zq
