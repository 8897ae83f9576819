// Value types of the device library: what a frame, a point and a discovery
// answer hold. They sit below every other header of the library, so that the
// frame assembler, the geometry, the transport, the data file readers and
// discovery can use them without the LidarZQ facade; LidarZQ names them as
// its own members (LidarZQ::scene_t, LidarZQ::point3f, LidarZQ::ip_info_t).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NAVRIX {

// An IPv4 address in dotted-decimal text and a port.
struct IP_ADDRESS_T {
    std::string ip;   // "192.168.1.10"; "0.0.0.0" = any local address
    int port = 0;     // 0 = any free port (host side only)
};

struct point3f {
    float x = 0.f;  // mm, forward
    float y = 0.f;  // mm, left
    float z = 0.f;  // mm, up
};

// One frame as the device delivered it. A copyable value.
typedef struct _ZQ_SCENE_T {
    std::vector<uint64_t> timestamp;  // ns since epoch; [0] = start of frame
    uint64_t frame_id = 0;            // device frame counter (wraps at 2^64)
    uint8_t echo_count = 0;           // echoes carried by this frame (1 or 2)
    uint16_t rows = 0;                // vertical beams
    uint16_t cols = 0;                // horizontal steps
    // rows x 576 when cols == 192 (three times the horizontal resolution),
    // else rows x cols; photon counts.
    std::vector<uint32_t> ambient_image;
    // per echo: rows x cols ranges in mm (0 = no return)
    std::vector<std::vector<uint32_t>> depth_image;
    // per echo: rows x cols return intensities (0..65535)
    std::vector<std::vector<uint16_t>> intensity_image;
    // per echo: rows x cols points in mm, sensor frame; (0,0,0) = no return
    std::vector<std::vector<point3f>> pointcloud;
    // Datagrams the frame was sent in, and how many of them arrived. A
    // frame with packets missing is still delivered: every value the
    // missing packets carried reads as no return (range 0, point
    // (0,0,0), intensity 0, ambient 0). Frames of a frame file carry the
    // counts recorded with them.
    uint32_t packets_expected = 0;
    uint32_t packets_received = 0;
    bool complete() const { return packets_received >= packets_expected; }
} scene_t;

// One device's answer to the discovery broadcast.
typedef struct IP_INFO_T {
    std::vector<uint8_t> mac;        // 6 bytes
    std::vector<uint8_t> gateway;    // 4 bytes, network order (a.b.c.d)
    std::vector<uint8_t> netmask;    // 4 bytes
    std::vector<uint8_t> device_ip;  // 4 bytes
    std::vector<uint8_t> local_ip;   // 4 bytes: the host the device streams to
    uint16_t device_port = 0;        // TCP control port
    uint16_t local_port = 0;         // UDP port frames go to
    std::string serial_number;       // 16 characters
} ip_info_t;

}  // namespace NAVRIX
