// Live frame rate from the start time stamps of consecutive frames.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

// Rate [frames/s] between two consecutive frames whose first time stamps are
// `previous_ns` and `current_ns` [ns since the epoch]. No rate for the first
// frame of a stream (`previous_ns` 0), for equal or backward stamps, or for
// an interval under 1 ms (more than 1000 frames/s is no rate the device can
// send: a repeated or garbled stamp). Rates of 1 frame/s and more are whole
// numbers (halves away from zero); slower ones (sync mode Capture) keep two
// significant digits, so they never read 0.
inline std::optional<double> live_frame_rate(uint64_t previous_ns, uint64_t current_ns) {
    if (previous_ns == 0 || current_ns <= previous_ns) return std::nullopt;
    const uint64_t d = current_ns - previous_ns;
    if (d < 1000000ull) return std::nullopt;
    const double rate = 1e9 / static_cast<double>(d);
    if (rate >= 1.0) return std::round(rate);
    const double scale = std::pow(10.0, 1.0 - std::floor(std::log10(rate)));
    return std::round(rate * scale) / scale;
}
