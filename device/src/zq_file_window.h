// Reading a stretch of a file through a bounded window, as both indexers do.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "zq_pcap.h"

namespace zq {

// Reading window: large enough for any pcap record with its look-ahead, small
// enough to stay in the processor's cache while it is walked.
constexpr std::size_t kWindow = 1u << 20;
static_assert(kWindow > 2 * (pcap::kRecordHeaderSize + pcap::kMaxCapLen), "window too small");
static_assert(kWindow > pcap::kMaxBlockSize + 64, "window too small for a pcapng block");

// Reads [begin, end) of a file through a window of at most kWindow bytes.
class WindowReader {
public:
    WindowReader(std::function<bool(uint64_t, uint8_t*, std::size_t)> pread, std::vector<uint8_t>& buf)
        : pread_(std::move(pread)), buf_(buf) {}
    // Makes the window start at `pos` and hold up to kWindow bytes before
    // `end`. False on a read error.
    bool fill(uint64_t pos, uint64_t end) {
        const std::size_t n = std::size_t(std::min<uint64_t>(kWindow, end - pos));
        if (buf_.size() < n) buf_.resize(n);
        base = pos;
        size = n;
        return pread_(pos, buf_.data(), n);
    }
    const uint8_t* data() const { return buf_.data(); }
    uint64_t base = 0;
    std::size_t size = 0;

private:
    std::function<bool(uint64_t, uint8_t*, std::size_t)> pread_;
    std::vector<uint8_t>& buf_;
};

}  // namespace zq
