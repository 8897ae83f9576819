// TCP control messages: header, types, status codes, and the stream parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zq_wire_common.h"

namespace zq {
namespace wire {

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
