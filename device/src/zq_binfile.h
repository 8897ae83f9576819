// The ZQ frame file (*.bin): one record per whole frame, with a header and a
// trailing index for direct access.
//
//   file header (64 bytes) | record | record | ... | index record
//
// Every record starts with a 64-byte record header (kind, body size, the
// frame's fields, CRC-32 of the body, CRC-32 of the header) followed by its
// body: a calibration blob, a frame payload in the wire layout, or the
// index entries. A frame that arrived with packets missing keeps its payload
// with the missing values blanked, its packet counts in the header's last
// reserved bytes and a map of the packets that arrived after the payload;
// whole frames cut at the device's chunk size leave those bytes zero, as
// readers of the first version of this format require. The file header names the index's offset once the writer
// closed the file; a file without it (the writer stopped early) is read by
// walking the records. All fields little-endian. docs/file-formats.md has
// the byte layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zq_wire.h"

namespace zq {
namespace binfile {

constexpr uint8_t kFileMagic[8] = {'Z', 'Q', 'B', 'I', 'N', '\r', '\n', 0x1A};
constexpr uint16_t kVersion = 1;
constexpr std::size_t kFileHeaderSize = 64;
constexpr std::size_t kRecordHeaderSize = 64;
constexpr std::size_t kIndexEntrySize = 32;

enum class Kind : uint32_t {
    // the bytes "ZQFR", "ZQCA", "ZQIX" read as a little-endian u32
    Frame = 0x5246515Au,
    Calibration = 0x4143515Au,
    Index = 0x5849515Au,
};

struct FileHeader {
    uint16_t version = kVersion;
    uint64_t created_ns = 0;    // ns since the Unix epoch
    uint64_t index_offset = 0;  // offset of the index record; 0 = none
    uint64_t frame_count = 0;   // frames the index lists (0 without an index)
};

std::array<uint8_t, kFileHeaderSize> encode_file_header(const FileHeader& h);
// nullopt: wrong magic, unknown version or a header CRC mismatch.
std::optional<FileHeader> decode_file_header(const uint8_t* data, std::size_t size);
// True when the bytes start with the file magic (whatever else is damaged).
bool has_file_magic(const uint8_t* data, std::size_t size);

struct RecordHeader {
    Kind kind = Kind::Frame;
    uint32_t body_size = 0;
    wire::FrameMeta meta;     // frames: the frame's fields; payload_size, packet_count and chunk_size
                              // as sent (decoded from the counts below, or the device's chunk size
                              // when they are zero); calibrations: calib_id only
    uint64_t arrival_ns = 0;  // frames: host time the frame's last packet arrived (ns since epoch,
                              // 0 = unknown); index: number of entries
    uint32_t body_crc = 0;    // CRC-32 (IEEE) of the body
    // Frames: packets that arrived (of meta.packet_count). Fewer than all:
    // the body is the payload followed by the packet map.
    uint16_t packets_received = 0;
    bool counts_recorded = false;  // bytes 52..57 hold the counts (else zero: whole, device chunk size)
};

// Bytes of the packet map of a frame sent in `packet_count` packets: bit k
// (byte k / 8, least significant bit first) set when packet k arrived.
inline std::size_t packet_map_size(uint16_t packet_count) { return (std::size_t(packet_count) + 7) / 8; }

std::array<uint8_t, kRecordHeaderSize> encode_record_header(const RecordHeader& h);
// nullopt: unknown kind, header CRC mismatch, or fields a reader must not
// trust (a frame whose body size disagrees with its grid and content flags,
// sizes beyond the wire limits).
std::optional<RecordHeader> decode_record_header(const uint8_t* data, std::size_t size);

struct IndexEntry {
    uint64_t offset = 0;     // of the record header
    Kind kind = Kind::Frame;
    uint32_t body_size = 0;
    uint64_t frame_id = 0;   // frames only
    uint64_t start_ns = 0;   // frames only
};
void encode_index_entry(const IndexEntry& e, uint8_t* out);  // kIndexEntrySize bytes
IndexEntry decode_index_entry(const uint8_t* in);

// Writes a frame file. Not thread-safe. Frames and calibrations are
// appended in call order; close() writes the index and completes the header.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // `overwrite` false: fail when the file exists. `created_ns`: the time the
    // header names (ns since the epoch); 0 = now.
    bool open(const std::string& path, bool overwrite, std::string* error = nullptr, uint64_t created_ns = 0);
    bool write_calibration(const wire::Calibration& cal);
    // `meta` as decoded from the wire (packet_count and chunk_size as sent;
    // 0 = unknown, the device's); `payload` the whole frame payload
    // (meta.payload_size bytes, wire layout, missing values blanked).
    // arrival_ns: host time, ns since the epoch (0 = unknown). `have`: one
    // flag per packet, empty when every packet arrived.
    bool write_frame(const wire::FrameMeta& meta, const uint8_t* payload, std::size_t size, uint64_t arrival_ns,
                     const std::vector<uint8_t>& have = {});
    bool close();
    bool is_open() const { return fd_ >= 0; }
    uint64_t frames() const { return frames_; }
    uint64_t bytes() const { return offset_; }

private:
    bool append(const uint8_t* data, std::size_t size);
    bool flush();

    int fd_ = -1;
    bool failed_ = false;
    uint64_t offset_ = 0;  // bytes written so far (buffer included)
    uint64_t frames_ = 0;
    uint64_t created_ns_ = 0;
    std::vector<uint8_t> buf_;
    std::vector<IndexEntry> index_;
};

}  // namespace binfile
}  // namespace zq
