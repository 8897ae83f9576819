// Arbitrary bytes into the control-stream parser, as the control link
// receives them: cut into reads of sizes the input chooses.
//
// Checks beyond "no crash": the messages and the broken state do not depend
// on how the stream was cut (all at once, byte by byte, or in the chosen
// pieces); every message has the body its header announced, and encoding it
// again gives exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zq_wire.h"

namespace {

using zq::wire::ControlStreamParser;

struct Result {
    std::vector<ControlStreamParser::Message> messages;
    bool broken = false;
};

bool same(const ControlStreamParser::Message& a, const ControlStreamParser::Message& b) {
    return a.header.type == b.header.type && a.header.status == b.header.status && a.header.seq == b.header.seq &&
           a.header.body_size == b.header.body_size && a.body == b.body;
}

// Feeds `data` in pieces of the sizes `cut` gives, taking messages out after each.
template <typename Cut>
Result parse(const uint8_t* data, std::size_t size, Cut cut) {
    Result r;
    ControlStreamParser p;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min(size - at, std::max<std::size_t>(1, cut(at)));
        p.feed(data + at, n);
        at += n;
        while (auto m = p.next()) r.messages.push_back(std::move(*m));
    }
    r.broken = p.broken();
    return r;
}

void expect_same(const Result& a, const Result& b) {
    if (a.broken != b.broken || a.messages.size() != b.messages.size()) std::abort();
    for (std::size_t i = 0; i < a.messages.size(); ++i)
        if (!same(a.messages[i], b.messages[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Bound the byte-by-byte pass: each feed may move the buffer.
    if (size > 1 << 16) return 0;
    const Result whole = parse(data, size, [&](std::size_t) { return size; });
    const Result bytes = parse(data, size, [](std::size_t) { return std::size_t(1); });
    // Piece sizes from the data itself: the byte at the cut, 1..256.
    const Result pieces = parse(data, size, [&](std::size_t at) { return std::size_t(data[at]) + 1; });
    expect_same(whole, bytes);
    expect_same(whole, pieces);

    std::size_t at = 0;
    for (const auto& m : whole.messages) {
        if (m.body.size() != m.header.body_size) std::abort();
        const auto again = zq::wire::encode_control(m.header.type, m.header.status, m.header.seq, m.body.data(),
                                                    m.body.size());
        if (again.size() > size - at || std::memcmp(again.data(), data + at, again.size()) != 0) std::abort();
        at += again.size();
    }
    // Not broken: what is left is less than one message (a header that
    // decodes, waiting for its body, or fewer bytes than a header).
    if (!whole.broken && size - at >= zq::wire::kControlHeaderSize) {
        const auto h = zq::wire::decode_control_header(data + at, size - at);
        if (!h || size - at >= zq::wire::kControlHeaderSize + h->body_size) std::abort();
    }
    return 0;
}
