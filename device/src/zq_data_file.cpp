/*
 * Holds the shared part of indexed recordings: the format readers build the frame index and fetch
 * frames, while DataFile keeps the index, counts and direction tables under one mutex. The
 * indexing thread calls add_calibration and publish as it goes and finish_index at the end;
 * readers call size, frame, read_raw and read_scene, with published_ letting size() be read
 * without the lock. open() picks the reader from the first 64 bytes of the file and may index at
 * once. Frames that fail on reading go once into the sorted failed_ list and are added to the
 * broken count in stats().
 */
#include "zq_data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "zq_bin_index.h"
#include "zq_pcap_index.h"

namespace zq {

DataFile::DataFile(Format f, std::string path, int fd, uint64_t size)
    : format_(f), path_(std::move(path)), fd_(fd), file_size_(size) {
    stats_.file_bytes = size;
}

DataFile::~DataFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops over short reads and retries on EINTR; an error or end of file (r == 0) gives false, so
// true means all n bytes arrived.
bool DataFile::pread_all(uint64_t offset, uint8_t* dst, std::size_t n) const {
    while (n > 0) {
        ssize_t r = ::pread(fd_, dst, n, off_t(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        dst += r;
        n -= std::size_t(r);
        offset += uint64_t(r);
    }
    return true;
}

void DataFile::add_calibration(const wire::Calibration& cal) {
    // The id is a CRC over the tables, computed before taking the lock; tables are then compared
    // by id alone.
    const uint32_t id = cal.id();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : calibrations_)
        if (c.id() == id) return;
    if (calibrations_.size() >= kMaxFileCalibrations) return;
    calibrations_.push_back(cal);
}

void DataFile::publish(const FrameRef* frames, std::size_t n, const DataFileStats& counts) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.insert(frames_.end(), frames, frames + n);
    published_.store(frames_.size());
    // The indexer's counts replace the stored ones whole; file_bytes is restored from the file
    // size.
    stats_ = counts;
    stats_.file_bytes = file_size_;
}

void DataFile::unpublish() {
    std::lock_guard<std::mutex> lock(mutex_);
    // frame() and the read methods recheck the index under the lock, so an index taken from size()
    // before this clear yields an empty FrameRef or false, never an out-of-range access.
    frames_.clear();
    published_.store(0);
    failed_.clear();
    broken_on_read_ = 0;
}

void DataFile::finish_index(const DataFileStats& counts, bool ok) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_ = counts;
        stats_.file_bytes = file_size_;
    }
    // bytes_indexed jumps to the file size only on success; otherwise it keeps the last progress
    // value.
    if (ok) bytes_indexed_.store(file_size_);
    indexed_.store(true);
}

std::size_t DataFile::size() const { return published_.load(); }

DataFile::FrameRef DataFile::frame(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < frames_.size() ? frames_[index] : FrameRef{};
}

DataFileStats DataFile::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    DataFileStats s = stats_;
    // The frame count comes from the vector and the broken count adds read-time failures to the
    // indexer's.
    s.frames = frames_.size();
    s.frames_broken += broken_on_read_;
    s.calibrations = calibrations_.size();
    s.bytes_indexed = bytes_indexed_.load();
    s.indexed = indexed_.load();
    return s;
}

// Called from read_scene with mutex_ held. Builds a table on first use from the last calibration
// with that id and keeps at most two; returns nullptr when no calibration matches or its rows and
// cols differ from the frame's.
const DirectionTable* DataFile::geometry(uint32_t calib_id, uint16_t rows, uint16_t cols) {
    auto it = tables_.find(calib_id);
    if (it == tables_.end()) {
        const wire::Calibration* cal = nullptr;
        for (const auto& c : calibrations_)
            if (c.id() == calib_id) cal = &c;
        if (!cal) return nullptr;
        if (tables_.size() >= 2) tables_.clear();
        it = tables_.emplace(calib_id, std::make_shared<DirectionTable>(*cal)).first;
    }
    const DirectionTable* t = it->second.get();
    return (t->rows() == rows && t->cols() == cols) ? t : nullptr;
}

bool DataFile::read_raw(std::size_t index, RawFrame& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= frames_.size()) return false;
    if (fetch(frames_[index], out)) return true;
    // failed_ stays sorted, so a frame that keeps failing is counted as broken only once.
    auto it = std::lower_bound(failed_.begin(), failed_.end(), index);
    if (it == failed_.end() || *it != index) {
        failed_.insert(it, index);
        ++broken_on_read_;
    }
    return false;
}

bool DataFile::read_scene(std::size_t index, NAVRIX::scene_t& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= frames_.size()) return false;
    // scratch_ is reused under the lock, so `out` is untouched when fetch fails.
    if (!fetch(frames_[index], scratch_)) {
        auto it = std::lower_bound(failed_.begin(), failed_.end(), index);
        if (it == failed_.end() || *it != index) {
            failed_.insert(it, index);
            ++broken_on_read_;
        }
        return false;
    }
    const wire::FrameMeta& m = scratch_.meta;
    return FrameAssembler::build_scene(m, scratch_.payload.data(), scratch_.payload.size(),
                                       geometry(m.calib_id, m.rows, m.cols), out, scratch_.packets_received);
}

std::unique_ptr<DataFile> DataFile::open(const std::string& path, std::string* error, bool index) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<DataFile> {
        if (error) *error = why;
        return nullptr;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(path + ": not a regular file");
    }
    const uint64_t size = uint64_t(st.st_size);
    if (size == 0) {
        ::close(fd);
        return fail(path + ": empty file");
    }
    std::array<uint8_t, 64> head{};
    // A file shorter than 64 bytes is sniffed with its own length.
    const std::size_t n = std::size_t(std::min<uint64_t>(size, head.size()));
    ssize_t got = ::pread(fd, head.data(), n, 0);
    if (got != ssize_t(n)) {
        ::close(fd);
        return fail(path + ": cannot read");
    }

    std::unique_ptr<DataFile> f;
    bool ok = false;
    // The capture check runs first; only then is the frame-file magic tried.
    if (auto w = pcap::CaptureWalker::for_file(head.data(), n)) {
        auto p = std::unique_ptr<PcapFile>(new PcapFile(path, fd, size, *w));
        ok = !index || p->build_index();
        f = std::move(p);
    } else if (binfile::has_file_magic(head.data(), n)) {
        auto b = std::unique_ptr<BinFile>(new BinFile(path, fd, size));
        ok = !index || b->build_index();
        f = std::move(b);
    } else {
        ::close(fd);
        return fail(path + ": not a recording (unknown file type)");
    }
    // From here the file object owns fd, so these returns close it through its destructor.
    if (!ok) return fail(path + ": read error");
    if (index && f->size() == 0) return fail(path + ": no frame in the file");
    return f;
}

}  // namespace zq
