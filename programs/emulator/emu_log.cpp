/*
 * Writes one line per call to standard error, stamped with the local time of day to the
 * millisecond. The mutex keeps lines from concurrent threads whole, and each line is flushed.
 */
#include "emu_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace emu {

void log(const std::string& line) {
    static std::mutex m;
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    std::lock_guard<std::mutex> l(m);
    std::fprintf(stderr, "[zq-emulator %s] %s\n", stamp, line.c_str());
    std::fflush(stderr);
}

}  // namespace emu
