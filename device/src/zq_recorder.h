// Recording of the live stream as a pcap capture.
//
// Every datagram the device sent is written as the UDP packet it was (its
// source and destination address and port, its arrival time), so packet
// analysers open the file, and the player reads it back into the same frames.
// The receive thread only copies a datagram into a queue; a writer thread of
// the recorder puts the queue on disk several times a second, so a recording
// cut short by a crash ends with at most a partial last packet, which readers
// step over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zq_pcap.h"
#include "zq_wire.h"

namespace zq {

struct RecorderStats {
    uint64_t packets_written = 0;  // datagrams handed to the file (calibration ones included)
    uint64_t packets_lost = 0;     // datagrams dropped: the queue was full (disk too slow) or a write failed
    uint64_t bytes_written = 0;    // bytes of the file
    bool write_error = false;      // the disk refused a write (full, removed)
};

class PcapRecorder {
public:
    // Bytes the queue may hold before datagrams are dropped (and counted).
    static constexpr std::size_t kMaxQueued = 64u << 20;
    // Longest time a datagram waits in memory before it is written (ms).
    static constexpr int kFlushIntervalMs = 50;

    PcapRecorder();
    ~PcapRecorder();
    PcapRecorder(const PcapRecorder&) = delete;
    PcapRecorder& operator=(const PcapRecorder&) = delete;

    // Creates a new capture in directory `dir` (with or without a trailing
    // '/'), named after the local date and time: "ZQ_20240501_134507.pcap",
    // or "ZQ_20240501_134507_2.pcap" and so on when that name is taken; an
    // existing file is never overwritten. False (reason in `error`) when the
    // directory cannot take it. A recording in progress is stopped first.
    bool start(const std::string& dir, std::string* error = nullptr);

    // Direction table of the device, written ahead of the first datagram as
    // the calibration datagrams the device sends, so that the file alone
    // decodes into points. Call before or after start().
    void set_calibration(const wire::Calibration& cal);

    // One datagram as it arrived at the host. Any thread; copies the bytes and
    // returns without waiting for the disk. Ignored when not recording.
    void add(const uint8_t* data, std::size_t size, const pcap::Endpoint& source, const pcap::Endpoint& destination,
             uint64_t arrival_ns);

    // Writes everything queued and closes the file. Idempotent.
    void stop();

    bool recording() const { return recording_.load(); }
    std::string path() const;  // of the current or last recording
    RecorderStats stats() const;

    // "ZQ_YYYYMMDD_HHMMSS" for a time in ns since the epoch (local time).
    static std::string base_name(uint64_t time_ns);

private:
    void writer_loop();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<uint8_t> queue_;  // framed records waiting for the disk
    std::atomic<bool> recording_{false};
    bool stopping_ = false;
    int fd_ = -1;
    std::string path_;
    std::optional<wire::Calibration> calibration_;
    bool calibration_written_ = false;
    std::atomic<uint16_t> ip_id_{0};
    RecorderStats stats_;
    std::thread writer_;
};

}  // namespace zq
