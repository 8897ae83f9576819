// Indexed reading of recordings (the data file interface): captures (pcap, pcapng) and ZQ frame files (*.bin).
//
// Opening a file builds an index of its frames in one pass (file offsets
// only, a few dozen bytes per frame); a frame is then read on demand with one
// positioned read, whatever its place in the file, and turned into the same
// scene_t the live link delivers (same frame collector, same decoder, same
// direction table). Memory stays small whatever the file's size.
//
// A capture's frames are collected by the live link's rules (FrameCollector):
// a frame of which packets are missing is in the index as a partial frame,
// its missing values blanked when it is read, exactly as the live link
// delivered it. Damage is stepped over: a truncated end, garbage between
// packets, corrupt packets (they count as missing), damaged frame records.
//
// The index may be built on another thread while frames already indexed are
// read (open with index = false, then build_index()).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zq_types.h"
#include "zq_geometry.h"
#include "zq_pcap.h"
#include "zq_wire.h"

namespace zq {

// What opening (and reading) a file found.
struct DataFileStats {
    uint64_t file_bytes = 0;
    uint64_t frames = 0;             // frames in the index, whole and partial
    uint64_t frames_partial = 0;     // of them, with packets missing
    uint64_t frames_lost = 0;        // frame ids passed over with no packet in the file
    uint64_t frames_broken = 0;      // frames left out: a damaged frame record, a failed checksum on reading
    uint64_t packets = 0;            // frame packets that went into the indexed frames
    uint64_t packets_expected = 0;   // packets the counted frames were sent in (lost ones estimated)
    uint64_t packets_duplicate = 0;  // copies of a packet already held
    uint64_t packets_late = 0;       // packets of a frame already closed
    uint64_t packets_invalid = 0;    // ZQ datagrams that did not decode or disagreed with their frame
    uint64_t records_foreign = 0;    // packets of other traffic (not ZQ UDP datagrams)
    uint64_t records_malformed = 0;  // records whose link, IP or UDP headers contradict each other
    uint64_t bytes_skipped = 0;      // garbage stepped over
    uint64_t calibrations = 0;       // direction tables found
    bool truncated = false;          // the file ends inside a record
    uint64_t bytes_indexed = 0;      // how far indexing got
    bool indexed = false;            // the index is complete
};

// One frame of a file as it was sent: the frame's header fields and its
// whole payload in the wire layout.
struct RawFrame {
    wire::FrameMeta meta;          // payload_size, packet_count and chunk_size as sent
    std::vector<uint8_t> payload;  // meta.payload_size bytes; values of missing packets blanked
    std::vector<uint8_t> have;     // one flag per packet when packets are missing; empty when whole
    uint32_t packets_received = 0; // of meta.packet_count
    uint64_t arrival_ns = 0;       // host time the frame's last packet arrived, ns since the epoch (0 = unknown)
};

// Distinct direction tables kept from one file (a real file holds one or two).
constexpr std::size_t kMaxFileCalibrations = 16;

class DataFile {
public:
    enum class Format { Pcap, Pcapng, Bin };

    // Where a frame lives in the file (the index holds one per frame).
    struct FrameRef {
        uint64_t begin = 0;       // first byte to read
        uint64_t end = 0;         // one past the last byte to read
        uint64_t frame_id = 0;
        uint64_t arrival_ns = 0;  // ns since the epoch; 0 = unknown
        uint32_t packets_expected = 0;
        uint32_t packets_received = 0;
    };

    // Opens `path` and (with `index`) indexes it. nullptr (reason in
    // `error`) when the file is missing, unreadable, empty, not a recording,
    // or (indexed) holds no frame. Without `index` the file's kind is known
    // and nothing is indexed yet: call build_index().
    static std::unique_ptr<DataFile> open(const std::string& path, std::string* error = nullptr, bool index = true);
    virtual ~DataFile();
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    // Builds the index in one pass (once; any thread). Frames become
    // readable as they are indexed. False on a read error or when
    // cancelled.
    virtual bool build_index() = 0;
    // Makes a running build_index() return soon (thread-safe).
    void cancel() { cancel_.store(true); }
    bool cancelling() const { return cancel_.load(); }
    bool indexed() const { return indexed_.load(); }
    uint64_t bytes_indexed() const { return bytes_indexed_.load(); }
    uint64_t file_size() const { return file_size_; }

    Format format() const { return format_; }
    const std::string& path() const { return path_; }
    std::size_t size() const;                        // frames indexed (so far); no lock taken
    FrameRef frame(std::size_t index) const;         // index < size()
    // Direction tables found in the file, in order of appearance (complete
    // once indexed).
    const std::vector<wire::Calibration>& calibrations() const { return calibrations_; }
    DataFileStats stats() const;

    // Reads frame `index` (0-based). False when out of range or when the
    // frame turns out damaged on reading (then counted as broken); `out` is
    // not valid after false. Thread-safe.
    bool read_raw(std::size_t index, RawFrame& out);
    // The frame as the live link delivers it. `out` is untouched on false.
    bool read_scene(std::size_t index, NAVRIX::scene_t& out);

protected:
    DataFile(Format f, std::string path, int fd, uint64_t size);
    virtual bool fetch(const FrameRef& ref, RawFrame& out) = 0;  // called under mutex_
    bool pread_all(uint64_t offset, uint8_t* dst, std::size_t n) const;
    // Indexing thread: adds a direction table (duplicates and a flood of
    // distinct ones are ignored), makes frames readable, publishes counts.
    void add_calibration(const wire::Calibration& cal);
    void publish(const FrameRef* frames, std::size_t n, const DataFileStats& counts);
    void unpublish();  // takes every frame back (an index that proved wrong)
    void finish_index(const DataFileStats& counts, bool ok);
    bool cancelled() const { return cancel_.load(); }
    void progress(uint64_t bytes) { bytes_indexed_.store(bytes); }

    Format format_;
    std::string path_;
    int fd_ = -1;
    uint64_t file_size_ = 0;
    mutable std::mutex mutex_;  // guards frames_, calibrations_ (changes), stats_, tables_, failed_

private:
    const DirectionTable* geometry(uint32_t calib_id, uint16_t rows, uint16_t cols);

    std::vector<FrameRef> frames_;
    std::vector<wire::Calibration> calibrations_;
    DataFileStats stats_;  // as published by the indexer
    uint64_t broken_on_read_ = 0;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> indexed_{false};
    std::atomic<uint64_t> bytes_indexed_{0};
    std::atomic<std::size_t> published_{0};  // frames_.size(), read without the lock
    RawFrame scratch_;
    std::vector<uint64_t> failed_;  // indexes found damaged on reading (counted once)
    std::map<uint32_t, std::shared_ptr<DirectionTable>> tables_;  // built on first use, a few kept
};

}  // namespace zq
