// Wire format of the ZQ protocol: encoding and decoding over byte buffers.
//
// No I/O happens here; the transport, the emulator, the recorder and the fuzz
// target all go through these functions. Every multi-byte field on the wire
// is little-endian. docs/protocol.md describes the same layouts byte by byte;
// keep the two in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zq {
namespace wire {

// ---- constants ---------------------------------------------------------------

constexpr uint8_t kProtocolVersion = 1;

// UDP datagrams never exceed this many bytes of payload (1500-byte Ethernet
// MTU minus 20 bytes of IPv4 and 8 bytes of UDP header): no IP fragmentation.
constexpr std::size_t kMaxDatagram = 1472;

// UDP packets start with 'Z' 'Q', the protocol version and the packet type.
constexpr uint8_t kUdpMagic0 = 'Z';
constexpr uint8_t kUdpMagic1 = 'Q';

enum class UdpType : uint8_t {
    FrameData = 0x10,        // one slice of a frame's payload
    Calibration = 0x11,      // one slice of the calibration blob
    DiscoveryAnswer = 0x12,  // a device's answer to "ZQXIPREQ"
};

// The discovery request is the bare 8-character text, no header.
constexpr char kDiscoveryRequest[] = "ZQXIPREQ";
constexpr std::size_t kDiscoveryRequestSize = 8;

// Default ports of a device.
constexpr uint16_t kDefaultControlPort = 2000;    // TCP control
constexpr uint16_t kDefaultDiscoveryPort = 2001;  // UDP, "ZQXIPREQ"
constexpr uint16_t kDefaultDataPort = 2002;       // UDP source port of frames

// Limits a decoder enforces (anything beyond is a malformed packet).
constexpr uint16_t kMaxRows = 1024;
constexpr uint16_t kMaxCols = 4096;
constexpr uint8_t kMaxEchoes = 2;
constexpr uint32_t kMaxFramePayload = 64u * 1024u * 1024u;  // bytes
constexpr uint32_t kMaxControlBody = 16u * 1024u * 1024u;   // bytes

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

// Little-endian array readers (bounds are the caller's: n elements).
void read_le_u32(uint32_t* dst, const uint8_t* src, std::size_t n);
void read_le_u16(uint16_t* dst, const uint8_t* src, std::size_t n);

// Reads the sections of a whole frame payload back into a FrameContent
// (the inverse of encode_frame's payload layout). False if sizes disagree.
bool decode_frame_payload(const FrameMeta& meta, const uint8_t* payload, std::size_t size, FrameContent& out);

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

// ---- discovery answer (UDP type 0x12) -----------------------------------------

struct DiscoveryAnswer {
    uint8_t mac[6] = {};
    uint8_t gateway[4] = {};    // a.b.c.d in this order
    uint8_t netmask[4] = {};
    uint8_t device_ip[4] = {};
    uint8_t local_ip[4] = {};   // host the device streams to by default
    uint16_t device_port = 0;   // TCP control port
    uint16_t local_port = 0;    // UDP port frames go to by default
    std::string serial_number;  // 16 characters
};

constexpr std::size_t kDiscoveryAnswerSize = 48;
std::vector<uint8_t> encode_discovery_answer(const DiscoveryAnswer& a);
std::optional<DiscoveryAnswer> decode_discovery_answer(const uint8_t* data, std::size_t size);

// ---- TCP control messages -----------------------------------------------------

constexpr uint8_t kControlMagic[4] = {'Z', 'Q', 'C', 'T'};
constexpr std::size_t kControlHeaderSize = 16;

enum class MsgType : uint8_t {
    Hello = 0x01,           // JSON: protocol, client, udp_ip, udp_port -> JSON device info
    GetCalibration = 0x02,  // -> calibration blob
    Run = 0x03,
    Stop = 0x04,
    SetConfig = 0x05,       // JSON device configuration object ("IP_Setting", "PL_Reg")
    WriteMemory = 0x06,     // persist "IP_Setting" and "PL_Reg"
    ReadMemory = 0x07,      // -> JSON stored object with "serial_number"
    Capture = 0x08,         // one frame, sync mode Capture
    Ping = 0x09,
    Bye = 0x0A,
    GetStatus = 0x0B,       // -> JSON running state and counters

    // Firmware upload (reserved; the sequence is described in docs/protocol.md).
    FwBegin = 0x20,
    FwData = 0x21,
    FwEnd = 0x22,
    FwAbort = 0x23,

    // Device to client, unsolicited: an acknowledgement text (UTF-8 body).
    Event = 0x40,
};

constexpr uint8_t kReplyBit = 0x80;  // reply type = request type | 0x80

enum class Status : uint8_t {
    Ok = 0,
    BadRequest = 1,    // malformed body or unknown type
    Busy = 2,          // another client holds the device
    InvalidState = 3,  // e.g. capture outside sync mode Capture
    InvalidValue = 4,  // a configuration value out of range
    StorageError = 5,  // memory write/read failed
    Unsupported = 6,
    Internal = 7,
};

const char* status_text(Status s);

struct ControlHeader {
    uint8_t type = 0;     // MsgType, with kReplyBit on replies
    uint8_t status = 0;   // Status on replies, 0 on requests
    uint32_t seq = 0;     // chosen by the client; replies echo it; events carry 0
    uint32_t body_size = 0;
};

std::vector<uint8_t> encode_control(uint8_t type, uint8_t status, uint32_t seq, const uint8_t* body,
                                    std::size_t body_size);
std::vector<uint8_t> encode_control(uint8_t type, uint8_t status, uint32_t seq, const std::string& body);

// Decodes a 16-byte header; nullopt on a wrong magic, version or oversized body.
std::optional<ControlHeader> decode_control_header(const uint8_t* data, std::size_t size);

// Splits a byte stream into control messages. Feed bytes as they arrive;
// take whole messages out. After a malformed header the stream is broken and
// stays broken (the connection must be closed).
class ControlStreamParser {
public:
    struct Message {
        ControlHeader header;
        std::vector<uint8_t> body;
    };
    void feed(const uint8_t* data, std::size_t size);
    std::optional<Message> next();
    bool broken() const { return broken_; }

private:
    std::vector<uint8_t> buf_;
    std::size_t pos_ = 0;
    bool broken_ = false;
};

}  // namespace wire
}  // namespace zq
