/*
 * Records UDP packets into a new pcap file and writes them to disk on a background thread. start
 * creates a file with a unique name, writes the pcap file header and launches writer_loop. add
 * frames each packet as a pcap record and appends it, under the mutex, to a shared byte queue. The
 * writer swaps that queue out and writes it with the lock released, waking on a timer, on a large
 * enough queue, or on stop. stop joins the writer once the queue is drained, then closes the file.
 */
#include "zq_recorder.h"

#include "zq_bytes.h"
#include "zq_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace zq {

namespace {

using ::zq::bytes::write_all;

// The writer wakes early once this much is queued.
constexpr std::size_t kWakeBytes = 1u << 20;

}  // namespace

PcapRecorder::PcapRecorder() = default;

PcapRecorder::~PcapRecorder() { stop(); }

std::string PcapRecorder::base_name(uint64_t time_ns) {
    // Whole seconds only: for example, 1500000000 ns becomes 1 second, so the name drops the
    // fraction.
    const std::time_t t = std::time_t(time_ns / 1000000000ull);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "ZQ_%Y%m%d_%H%M%S", &tm);
    return buf;
}

bool PcapRecorder::start(const std::string& dir, std::string* error) {
    stop();
    if (dir.empty()) {
        if (error) *error = "no directory given";
        return false;
    }
    // A slash is added only when dir lacks one, so "out" and "out/" give the same prefix.
    const std::string prefix = (dir.back() == '/' ? dir : dir + "/") + base_name(wall_clock_ns());
    int fd = -1;
    std::string path;
    // The plain name is tried first, then _2 up to _1000. O_EXCL makes open fail with EEXIST
    // rather than overwrite an existing file, and any other error ends the search.
    for (int n = 1; n <= 1000 && fd < 0; ++n) {
        path = prefix + (n == 1 ? std::string() : "_" + std::to_string(n)) + ".pcap";
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    const auto header = pcap::file_header();
    // On a failed header write the file is removed, so no headerless file remains.
    if (!write_all(fd, header.data(), header.size())) {
        if (error) *error = path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    path_ = path;
    stats_ = RecorderStats{};
    stats_.bytes_written = header.size();
    queue_.clear();
    queue_.reserve(kWakeBytes * 2);
    // Clearing this makes any stored calibration be queued again at the head of the new file.
    calibration_written_ = false;
    stopping_ = false;
    recording_ = true;
    writer_ = std::thread([this] { writer_loop(); });
    return true;
}

void PcapRecorder::set_calibration(const wire::Calibration& cal) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The same id set again is ignored, so its packets are not queued twice.
    if (calibration_ && calibration_->id() == cal.id()) return;
    calibration_ = cal;
    calibration_written_ = false;
}

void PcapRecorder::add(const uint8_t* data, std::size_t size, const pcap::Endpoint& source,
                       const pcap::Endpoint& destination, uint64_t arrival_ns) {
    // This relaxed check only skips framing early. The flag is checked again under the lock
    // because stop may run in between.
    if (!recording_.load(std::memory_order_relaxed)) return;
    // Frame the packet (headers, checksums) before taking the lock, so the
    // writer is never kept waiting by it.
    thread_local std::vector<uint8_t> framed;
    framed.clear();
    const bool ok = pcap::append_udp_record(framed, arrival_ns, source, destination, data, size,
                                            ip_id_.fetch_add(1, std::memory_order_relaxed));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!recording_) return;
    // Calibration packets go out once, before the triggering packet, with its endpoints and
    // arrival time. They are not checked against kMaxQueued.
    if (calibration_ && !calibration_written_) {
        calibration_written_ = true;
        for (const auto& d : wire::encode_calibration_packets(*calibration_)) {
            if (pcap::append_udp_record(queue_, arrival_ns, source, destination, d.data(), d.size(),
                                        ip_id_.fetch_add(1, std::memory_order_relaxed)))
                ++stats_.packets_written;
        }
    }
    // A packet that failed to frame, or that would push the queue past kMaxQueued, is counted lost
    // instead of blocking the caller.
    if (!ok || queue_.size() + framed.size() > kMaxQueued) {
        ++stats_.packets_lost;
        return;
    }
    queue_.insert(queue_.end(), framed.begin(), framed.end());
    ++stats_.packets_written;
    // Below kWakeBytes the writer waits for its kFlushIntervalMs timeout.
    if (queue_.size() >= kWakeBytes) cv_.notify_one();
}

void PcapRecorder::writer_loop() {
    std::vector<uint8_t> batch;
    batch.reserve(kWakeBytes * 2);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait_for(lock, std::chrono::milliseconds(kFlushIntervalMs),
                     [this] { return stopping_ || queue_.size() >= kWakeBytes; });
        if (!queue_.empty()) {
            // The swap leaves queue_ empty, and the write happens unlocked so add can keep
            // queueing.
            batch.swap(queue_);
            const int fd = fd_;
            // After one failed write, later batches are skipped and counted as lost.
            const bool failed_before = stats_.write_error;
            lock.unlock();
            const bool ok = !failed_before && write_all(fd, batch.data(), batch.size());
            lock.lock();
            if (ok) {
                stats_.bytes_written += batch.size();
            } else {
                // Whatever the disk refused is lost; count its packets.
                stats_.write_error = true;
                std::size_t at = 0, n = 0;
                while (at + pcap::kRecordHeaderSize <= batch.size()) {
                    const uint8_t* c = batch.data() + at + 8;
                    // caplen is little-endian at offset 8 of each record header. Bytes 2A 00 00 00
                    // give 42, so the next record starts kRecordHeaderSize + 42 bytes on.
                    const uint32_t caplen = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
                    at += pcap::kRecordHeaderSize + caplen;
                    ++n;
                }
                stats_.packets_lost += n;
                // The clamp keeps packets_written from wrapping below zero.
                stats_.packets_written -= std::min<uint64_t>(stats_.packets_written, n);
            }
            batch.clear();
        }
        // Leaving only once the queue is empty means packets already queued at stop are still
        // written.
        if (stopping_ && queue_.empty()) break;
    }
}

void PcapRecorder::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With no running writer this returns at once, so the destructor and repeated stops do
        // nothing.
        if (!writer_.joinable()) return;
        stopping_ = true;
        recording_ = false;
    }
    cv_.notify_one();
    writer_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
        if (::close(fd_) != 0) stats_.write_error = true;
        fd_ = -1;
    }
}

std::string PcapRecorder::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

RecorderStats PcapRecorder::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

}  // namespace zq
