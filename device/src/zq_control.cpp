/*
 * Builds and reads the 16-byte header of TCP control messages and splits a received byte stream
 * into whole messages. encode_control writes magic, protocol version, type, status, a zero byte,
 * sequence and body length ahead of the body. decode_control_header rejects a wrong magic, version
 * or zero byte and any body larger than kMaxControlBody. ControlStreamParser keeps arrived bytes
 * in buf_ with pos_ at the first unread byte: feed appends, and next hands out one message once
 * its header and whole body are present.
 */
#include "zq_control.h"

#include "zq_bytes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zq {
namespace wire {

using namespace ::zq::bytes;

// ---- control ---------------------------------------------------------------------

const char* status_text(Status s) {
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
    // Reached for a value outside the enumerators, such as a status byte cast from the wire.
    return "unknown status";
}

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

std::optional<ControlHeader> decode_control_header(const uint8_t* data, std::size_t size) {
    if (!data || size < kControlHeaderSize) return std::nullopt;
    if (std::memcmp(data, kControlMagic, 4) != 0 || data[4] != kProtocolVersion || data[7] != 0)
        return std::nullopt;
    ControlHeader h;
    h.type = data[5];
    h.status = data[6];
    h.seq = get_u32(data + 8);
    h.body_size = get_u32(data + 12);
    // Refusing a huge length here stops the parser from waiting to buffer a body of that size.
    if (h.body_size > kMaxControlBody) return std::nullopt;
    return h;
}

void ControlStreamParser::feed(const uint8_t* data, std::size_t size) {
    if (broken_ || size == 0) return;
    // Drop consumed bytes before growing.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), data, data + size);
}

std::optional<ControlStreamParser::Message> ControlStreamParser::next() {
    if (broken_) return std::nullopt;
    std::size_t avail = buf_.size() - pos_;
    // nullopt here and at the body check means "need more bytes"; callers loop until nullopt and
    // then test broken().
    if (avail < kControlHeaderSize) return std::nullopt;
    auto h = decode_control_header(buf_.data() + pos_, avail);
    if (!h) {
        // Once broken, both feed and next return at once, so no later message is taken from a
        // stream out of step.
        broken_ = true;
        buf_.clear();
        pos_ = 0;
        return std::nullopt;
    }
    if (avail < kControlHeaderSize + h->body_size) return std::nullopt;
    Message m;
    m.header = *h;
    const uint8_t* b = buf_.data() + pos_ + kControlHeaderSize;
    m.body.assign(b, b + h->body_size);
    pos_ += kControlHeaderSize + h->body_size;
    // A fully consumed buffer is reset, so the usual case of whole messages never needs
    // compacting.
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
    return m;
}

}  // namespace wire
}  // namespace zq
