// The clocks the library reads: wall-clock time for stamps that go into
// frames and files, the steady clock for time limits.
#pragma once

#include <chrono>
#include <cstdint>

namespace zq {

// Nanoseconds since the Unix epoch (the system clock).
inline uint64_t wall_clock_ns() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Milliseconds on the steady clock (for deadlines and silences, never stored).
inline int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zq
