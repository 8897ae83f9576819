// Indexed reading of recordings: captures (pcap, pcapng) and ZQ frame files (*.bin).
//
// Opening a file builds an index of its whole frames in one pass (file
// offsets only, a few dozen bytes per frame); a frame is then read on demand
// with one positioned read, whatever its place in the file, and turned into
// the same scene_t the live link delivers (same decoder, same direction
// table). Memory stays small whatever the file's size.
//
// Damage is stepped over: a truncated end, garbage between packets, corrupt
// packets and frames with packets missing. Such frames are left out of the
// index and counted; a frame is never handed out half-filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LidarZQ.h"
#include "zq_geometry.h"
#include "zq_pcap.h"
#include "zq_wire.h"

namespace zq {

// What opening (and reading) a file found.
struct DataFileStats {
    uint64_t file_bytes = 0;
    uint64_t frames = 0;             // whole frames in the index
    uint64_t frames_broken = 0;      // frames left out: packets missing, a damaged record, a failed checksum
    uint64_t packets = 0;            // frame packets that went into whole frames
    uint64_t packets_duplicate = 0;  // copies of a packet already held
    uint64_t packets_invalid = 0;    // ZQ datagrams that did not decode or disagreed with their frame
    uint64_t records_foreign = 0;    // packets of other traffic (not ZQ UDP datagrams)
    uint64_t records_malformed = 0;  // records whose link, IP or UDP headers contradict each other
    uint64_t bytes_skipped = 0;      // garbage stepped over
    uint64_t calibrations = 0;       // direction tables found
    bool truncated = false;          // the file ends inside a record
};

// One frame of a file as it was sent: the frame's header fields and its
// whole payload in the wire layout.
struct RawFrame {
    wire::FrameMeta meta;          // payload_size is set; packet_count/chunk_size as recorded (pcap) or 0 (bin)
    std::vector<uint8_t> payload;  // meta.payload_size bytes
    uint64_t arrival_ns = 0;       // host time the frame was whole, ns since the epoch (0 = unknown)
};

class DataFile {
public:
    enum class Format { Pcap, Pcapng, Bin };

    // Where a frame lives in the file (the index holds one per whole frame).
    struct FrameRef {
        uint64_t begin = 0;       // first byte to read
        uint64_t end = 0;         // one past the last byte to read
        uint64_t frame_id = 0;
        uint64_t arrival_ns = 0;  // ns since the epoch; 0 = unknown
    };

    // Opens and indexes `path`. nullptr (reason in `error`) when the file is
    // missing, unreadable, empty, not a recording, or holds no whole frame.
    static std::unique_ptr<DataFile> open(const std::string& path, std::string* error = nullptr);
    virtual ~DataFile();
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    Format format() const { return format_; }
    const std::string& path() const { return path_; }
    std::size_t size() const { return frames_.size(); }  // whole frames
    const FrameRef& frame(std::size_t index) const { return frames_[index]; }
    // Direction tables found in the file, in order of appearance.
    const std::vector<wire::Calibration>& calibrations() const { return calibrations_; }
    DataFileStats stats() const;

    // Reads frame `index` (0-based). False when out of range or when the
    // frame turns out damaged on reading (then counted as broken); `out` is
    // not valid after false. Thread-safe.
    bool read_raw(std::size_t index, RawFrame& out);
    // The frame as the live link delivers it. `out` is untouched on false.
    bool read_scene(std::size_t index, NAVRIX::LidarZQ::scene_t& out);

protected:
    DataFile(Format f, std::string path, int fd, uint64_t size);
    virtual bool fetch(const FrameRef& ref, RawFrame& out) = 0;  // called under mutex_
    bool pread_all(uint64_t offset, uint8_t* dst, std::size_t n) const;
    // Adds a direction table (duplicates and a flood of distinct ones are ignored).
    void add_calibration(const wire::Calibration& cal);

    Format format_;
    std::string path_;
    int fd_ = -1;
    uint64_t file_size_ = 0;
    std::vector<FrameRef> frames_;
    std::vector<wire::Calibration> calibrations_;
    DataFileStats stats_;
    mutable std::mutex mutex_;

private:
    const DirectionTable* geometry(uint32_t calib_id, uint16_t rows, uint16_t cols);

    RawFrame scratch_;
    std::vector<uint64_t> failed_;  // indexes found damaged on reading (counted once)
    std::map<uint32_t, std::shared_ptr<DirectionTable>> tables_;  // built on first use, a few kept
};

// ---- conversions ------------------------------------------------------------------

// Writes every whole frame of `in` (and its direction tables) as a ZQ frame
// file. `overwrite` false: fail when `path` exists. Frames that turn out
// damaged on reading are left out; `frames_written` receives the count.
bool write_bin(DataFile& in, const std::string& path, bool overwrite, std::string* error = nullptr,
               uint64_t* frames_written = nullptr);

// Writes every whole frame of `in` as a capture, as a device at `device`
// would have sent it to `host`: direction tables first, then each frame cut
// into datagrams (time stamps: the frame's arrival time, or its start time
// when unknown).
bool write_pcap(DataFile& in, const std::string& path, const pcap::Endpoint& device, const pcap::Endpoint& host,
                bool overwrite, std::string* error = nullptr, uint64_t* frames_written = nullptr);

}  // namespace zq
