/*
 * Turns the frame file's file header, record headers and index entries into bytes and back, and
 * writes files through Writer. Decoding is strict: a record header is accepted only when its CRC
 * matches, its reserved bytes are zero and its sizes agree with the frame's grid or with the
 * kind's limits. A successful decode can therefore serve readers as a resync point. Writer appends
 * records through a buffer and remembers each record's offset. On close it appends an index
 * record, flushes, and rewrites the file header at offset 0 so that it names the index.
 */
#include "zq_binfile.h"

#include "zq_bytes.h"
#include "zq_crc.h"
#include "zq_model.h"
#include "zq_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zq {
namespace binfile {

namespace {

using namespace ::zq::bytes;

// Reserved fields must read zero; a single nonzero byte rejects the header.
bool all_zero(const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// The largest calibration blob the wire format allows.
constexpr std::size_t kMaxCalibrationBlob = 16 + std::size_t(wire::kMaxRows) * 8 + std::size_t(wire::kMaxCols) * 4 + 4;
// Entries an index may list (one per record; records are at least 64 bytes).
constexpr uint64_t kMaxIndexEntries = (uint64_t(1) << 32) / kIndexEntrySize;

// The payload size the frame's fields call for; 0 with ok false when they break the limits.
uint64_t frame_payload_size(const wire::FrameMeta& m, bool& ok) {
    // ok starts false so that every early return reports a broken limit.
    ok = false;
    if (m.rows == 0 || m.cols == 0 || m.rows > wire::kMaxRows || m.cols > wire::kMaxCols) return 0;
    // The ambient width must be the one the model derives from cols.
    if (m.ambient_cols != zq::model::ambient_width(m.cols)) return 0;
    if (m.echo_count < 1 || m.echo_count > wire::kMaxEchoes) return 0;
    // Only the low five flag bits may be set.
    if (m.flags & ~uint8_t(0x1F)) return 0;
    const uint64_t want = wire::expected_payload_size(m.rows, m.cols, m.ambient_cols, m.echo_count, m.flags);
    // The computed size is returned even when it exceeds kMaxFramePayload; ok is false in that
    // case.
    ok = want <= wire::kMaxFramePayload;
    return want;
}

// True only when the limits hold and the grid calls for exactly payload_size bytes.
bool frame_meta_ok(const wire::FrameMeta& m, uint32_t payload_size) {
    bool ok = false;
    return frame_payload_size(m, ok) == payload_size && ok;
}

// Packets a payload is cut into at `chunk` bytes each (an empty payload takes one).
uint64_t packets_for(uint64_t payload, uint16_t chunk) { return payload == 0 ? 1 : (payload + chunk - 1) / chunk; }

}  // namespace

// ---- file header -----------------------------------------------------------------

std::array<uint8_t, kFileHeaderSize> encode_file_header(const FileHeader& h) {
    // The array starts zeroed, so bytes 40..59 stay zero.
    std::array<uint8_t, kFileHeaderSize> b{};
    std::memcpy(b.data(), kFileMagic, 8);
    put_u16(b.data() + 8, h.version);
    // The header records its own size, and decoding insists on that value.
    put_u16(b.data() + 10, uint16_t(kFileHeaderSize));
    put_u32(b.data() + 12, 0);  // flags
    put_u64(b.data() + 16, h.created_ns);
    put_u64(b.data() + 24, h.index_offset);
    put_u64(b.data() + 32, h.frame_count);
    // The CRC covers bytes 0..59 and sits in the last four bytes.
    put_u32(b.data() + 60, zq::crc32(b.data(), 60));
    return b;
}

bool has_file_magic(const uint8_t* data, std::size_t size) {
    return data && size >= 8 && std::memcmp(data, kFileMagic, 8) == 0;
}

std::optional<FileHeader> decode_file_header(const uint8_t* b, std::size_t size) {
    // The size is checked as well, because the magic test needs only 8 bytes and the CRC below
    // reads 64.
    if (!has_file_magic(b, size) || size < kFileHeaderSize) return std::nullopt;
    if (zq::crc32(b, 60) != get_u32(b + 60)) return std::nullopt;
    FileHeader h;
    h.version = get_u16(b + 8);
    // Only this version, a 64-byte header size and zero flags are accepted.
    if (h.version != kVersion || get_u16(b + 10) != kFileHeaderSize || get_u32(b + 12) != 0) return std::nullopt;
    h.created_ns = get_u64(b + 16);
    h.index_offset = get_u64(b + 24);
    h.frame_count = get_u64(b + 32);
    return h;
}

// ---- record header ---------------------------------------------------------------

std::array<uint8_t, kRecordHeaderSize> encode_record_header(const RecordHeader& h) {
    std::array<uint8_t, kRecordHeaderSize> b{};
    uint8_t* p = b.data();
    put_u32(p, uint32_t(h.kind));
    put_u32(p + 4, h.body_size);
    put_u64(p + 8, h.meta.frame_id);
    put_u64(p + 16, h.meta.start_ns);
    put_u32(p + 24, h.meta.duration_ns);
    put_u32(p + 28, h.meta.calib_id);
    put_u16(p + 32, h.meta.rows);
    put_u16(p + 34, h.meta.cols);
    put_u16(p + 36, h.meta.ambient_cols);
    p[38] = h.meta.echo_count;
    p[39] = h.meta.flags;
    put_u64(p + 40, h.arrival_ns);
    put_u32(p + 48, h.body_crc);
    // Packet counts go into bytes 52..57 only when counts_recorded is set; otherwise those bytes
    // stay zero, which decoding reads as a whole frame at the device's chunk size.
    if (h.kind == Kind::Frame && h.counts_recorded) {
        put_u16(p + 52, h.meta.packet_count);
        put_u16(p + 54, h.packets_received);
        put_u16(p + 56, h.meta.chunk_size);
    }
    // Bytes 58..59 stay zero, and decoding requires that.
    put_u32(p + 60, zq::crc32(p, 60));
    return b;
}

std::optional<RecordHeader> decode_record_header(const uint8_t* p, std::size_t size) {
    if (!p || size < kRecordHeaderSize) return std::nullopt;
    const uint32_t kind = get_u32(p);
    // Any other first word is not a record header, which lets the scan reject random bytes early.
    if (kind != uint32_t(Kind::Frame) && kind != uint32_t(Kind::Calibration) && kind != uint32_t(Kind::Index))
        return std::nullopt;
    if (zq::crc32(p, 60) != get_u32(p + 60) || !all_zero(p + 58, 2)) return std::nullopt;
    // Only frames may use bytes 52..57.
    if (kind != uint32_t(Kind::Frame) && !all_zero(p + 52, 6)) return std::nullopt;
    RecordHeader h;
    h.kind = Kind(kind);
    h.body_size = get_u32(p + 4);
    h.meta.frame_id = get_u64(p + 8);
    h.meta.start_ns = get_u64(p + 16);
    h.meta.duration_ns = get_u32(p + 24);
    h.meta.calib_id = get_u32(p + 28);
    h.meta.rows = get_u16(p + 32);
    h.meta.cols = get_u16(p + 34);
    h.meta.ambient_cols = get_u16(p + 36);
    h.meta.echo_count = p[38];
    h.meta.flags = p[39];
    h.arrival_ns = get_u64(p + 40);
    h.body_crc = get_u32(p + 48);
    switch (h.kind) {
    case Kind::Frame: {
        bool ok = false;
        const uint64_t payload = frame_payload_size(h.meta, ok);
        if (!ok) return std::nullopt;
        h.meta.payload_size = uint32_t(payload);
        // Zero counts mean a whole frame at the device's chunk size, so the body must be exactly
        // the payload and the counts are derived: a 3000-byte payload at a 1024-byte chunk size
        // gives 3 packets, all received.
        if (all_zero(p + 52, 6)) {
            // Whole, cut at the device's chunk size.
            if (h.body_size != payload) return std::nullopt;
            h.meta.chunk_size = uint16_t(wire::kFrameChunkSize);
            h.meta.packet_count = uint16_t(packets_for(payload, h.meta.chunk_size));
            h.packets_received = h.meta.packet_count;
            break;
        }
        h.counts_recorded = true;
        h.meta.packet_count = get_u16(p + 52);
        h.packets_received = get_u16(p + 54);
        h.meta.chunk_size = get_u16(p + 56);
        // Recorded counts must be consistent: a chunk size from 1 to kFrameChunkSize, a
        // packet_count matching the payload cut at that size, and between 1 and packet_count
        // packets received.
        if (h.meta.chunk_size == 0 || h.meta.chunk_size > wire::kFrameChunkSize) return std::nullopt;
        if (packets_for(payload, h.meta.chunk_size) != h.meta.packet_count) return std::nullopt;
        if (h.packets_received == 0 || h.packets_received > h.meta.packet_count) return std::nullopt;
        // A partial frame carries the packet map after its payload: a 2500-byte payload at chunk
        // 1000 is 3 packets, so with 2 received the map is 1 byte and the body must be 2501; with
        // all 3 received it must be 2500.
        const uint64_t map = h.packets_received < h.meta.packet_count ? packet_map_size(h.meta.packet_count) : 0;
        if (h.body_size != payload + map) return std::nullopt;
        break;
    }
    case Kind::Calibration:
        // A calibration header carries only calib_id: bytes 8..27 and 32..47 must be zero, and the
        // body is bounded by the largest blob the wire format allows.
        if (h.body_size > kMaxCalibrationBlob || !all_zero(p + 8, 20) || !all_zero(p + 32, 16)) return std::nullopt;
        break;
    case Kind::Index:
        // An index keeps its entry count in arrival_ns; the count is capped first so its product
        // with kIndexEntrySize cannot overflow, and that product must equal body_size exactly.
        if (h.arrival_ns > kMaxIndexEntries || h.body_size != h.arrival_ns * kIndexEntrySize ||
            !all_zero(p + 8, 32))
            return std::nullopt;
        break;
    }
    return h;
}

void encode_index_entry(const IndexEntry& e, uint8_t* out) {
    put_u64(out, e.offset);
    put_u32(out + 8, uint32_t(e.kind));
    put_u32(out + 12, e.body_size);
    put_u64(out + 16, e.frame_id);
    put_u64(out + 24, e.start_ns);
}

// The kind is not checked here; read_index compares it with the record header found at the offset.
IndexEntry decode_index_entry(const uint8_t* in) {
    IndexEntry e;
    e.offset = get_u64(in);
    e.kind = Kind(get_u32(in + 8));
    e.body_size = get_u32(in + 12);
    e.frame_id = get_u64(in + 16);
    e.start_ns = get_u64(in + 24);
    return e;
}

// ---- writer ------------------------------------------------------------------------

namespace {
constexpr std::size_t kWriteBuffer = 4u << 20;

}  // namespace

// Destroying an open Writer closes it, which still writes the index.
Writer::~Writer() { close(); }

bool Writer::open(const std::string& path, bool overwrite, std::string* error, uint64_t created_ns) {
    // Any file already open is closed first, with its index written.
    close();
    // Without overwrite, O_EXCL makes the open fail on an existing file instead of truncating it.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    failed_ = false;
    offset_ = 0;
    frames_ = 0;
    index_.clear();
    buf_.clear();
    buf_.reserve(kWriteBuffer);
    // A created_ns of 0 picks the current wall-clock time.
    created_ns_ = created_ns ? created_ns : wall_clock_ns();
    FileHeader h;
    h.created_ns = created_ns_;
    auto b = encode_file_header(h);
    // This first header names no index; close() rewrites it, so a file left unclosed is read by
    // walking its records.
    return append(b.data(), b.size());
}

bool Writer::append(const uint8_t* data, std::size_t size) {
    if (fd_ < 0 || failed_) return false;
    // The buffer is flushed before it would grow past kWriteBuffer, which keeps the bytes in
    // order.
    if (buf_.size() + size > kWriteBuffer && !flush()) return false;
    // A block at least as large as the buffer is written straight through, after that flush.
    if (size >= kWriteBuffer) {
        if (!write_all(fd_, data, size)) {
            // failed_ is sticky: every later append, flush and the index write in close are
            // refused.
            failed_ = true;
            return false;
        }
    } else {
        buf_.insert(buf_.end(), data, data + size);
    }
    // offset_ counts buffered bytes too, so it always equals the file position where the next
    // record starts.
    offset_ += size;
    return true;
}

bool Writer::flush() {
    if (fd_ < 0 || failed_) return false;
    if (!buf_.empty() && !write_all(fd_, buf_.data(), buf_.size())) {
        failed_ = true;
        return false;
    }
    buf_.clear();
    return true;
}

bool Writer::write_calibration(const wire::Calibration& cal) {
    std::vector<uint8_t> blob = wire::encode_calibration_blob(cal);
    // An empty encoded blob is refused.
    if (blob.empty() || fd_ < 0) return false;
    RecordHeader h;
    h.kind = Kind::Calibration;
    h.body_size = uint32_t(blob.size());
    h.meta = wire::FrameMeta{};
    h.meta.calib_id = cal.id();
    h.meta.echo_count = 0;
    h.body_crc = zq::crc32(blob.data(), blob.size());
    // The entry takes offset_ before the appends move it, so it points at the record header.
    IndexEntry e{offset_, Kind::Calibration, h.body_size, 0, 0};
    auto hb = encode_record_header(h);
    if (!append(hb.data(), hb.size()) || !append(blob.data(), blob.size())) return false;
    index_.push_back(e);
    return true;
}

bool Writer::write_frame(const wire::FrameMeta& meta, const uint8_t* payload, std::size_t size,
                         uint64_t arrival_ns, const std::vector<uint8_t>& have) {
    if (fd_ < 0 || size > wire::kMaxFramePayload || !frame_meta_ok(meta, uint32_t(size))) return false;
    RecordHeader h;
    h.kind = Kind::Frame;
    h.meta = meta;
    h.arrival_ns = arrival_ns;
    // A chunk_size of 0 means the device's chunk size; larger ones are refused.
    if (h.meta.chunk_size == 0) h.meta.chunk_size = uint16_t(wire::kFrameChunkSize);
    if (h.meta.chunk_size > wire::kFrameChunkSize) return false;
    const uint64_t count = packets_for(size, h.meta.chunk_size);
    // The count must fit the header's 16-bit field.
    if (count > 0xFFFF) return false;
    h.meta.packet_count = uint16_t(count);
    uint32_t received = h.meta.packet_count;
    std::vector<uint8_t> map;
    if (!have.empty()) {
        if (have.size() != count) return false;
        received = 0;
        // Bit k of the map is set when packet k arrived: have {1,0,1} gives map byte 0x05 and
        // received 2.
        map.assign(packet_map_size(h.meta.packet_count), 0);
        for (std::size_t k = 0; k < have.size(); ++k)
            if (have[k]) {
                ++received;
                map[k / 8] |= uint8_t(1u << (k % 8));
            }
        if (received == 0) return false;  // nothing of the frame arrived: no frame
        // When every flag is set, the frame is stored as whole, with no map.
        if (received == count) map.clear();
    }
    h.packets_received = uint16_t(received);
    // Counts go into the header when a map follows or the chunk size differs from the device's,
    // because otherwise decoding derives them.
    h.counts_recorded = !map.empty() || h.meta.chunk_size != wire::kFrameChunkSize;
    h.body_size = uint32_t(size + map.size());
    uint32_t crc = zq::crc32(payload, size);
    // The body CRC is the payload's CRC continued over the map; readers check it over the whole
    // body as one block.
    if (!map.empty()) crc = zq::crc32(map.data(), map.size(), crc);
    h.body_crc = crc;
    IndexEntry e{offset_, Kind::Frame, h.body_size, meta.frame_id, meta.start_ns};
    auto hb = encode_record_header(h);
    if (!append(hb.data(), hb.size()) || !append(payload, size) || (!map.empty() && !append(map.data(), map.size())))
        return false;
    index_.push_back(e);
    ++frames_;
    return true;
}

bool Writer::close() {
    if (fd_ < 0) return false;
    bool ok = !failed_;
    if (ok) {
        // The index body lists every frame and calibration record in write order.
        std::vector<uint8_t> body(index_.size() * kIndexEntrySize);
        for (std::size_t i = 0; i < index_.size(); ++i) encode_index_entry(index_[i], body.data() + i * kIndexEntrySize);
        RecordHeader h;
        h.kind = Kind::Index;
        h.body_size = uint32_t(body.size());
        h.meta = wire::FrameMeta{};
        h.meta.echo_count = 0;
        // arrival_ns carries the entry count, which decoding checks against body_size.
        h.arrival_ns = index_.size();
        h.body_crc = zq::crc32(body.data(), body.size());
        // The index record starts at the current end of the data.
        const uint64_t index_offset = offset_;
        auto hb = encode_record_header(h);
        // Everything is flushed before the header is rewritten, so the header names the index only
        // once the index is written.
        ok = append(hb.data(), hb.size()) && append(body.data(), body.size()) && flush();
        if (ok) {
            FileHeader fh;
            fh.created_ns = created_ns_;
            fh.index_offset = index_offset;
            fh.frame_count = frames_;
            auto b = encode_file_header(fh);
            // pwrite at offset 0 replaces the first header with one naming the index and the frame
            // count.
            ok = ::pwrite(fd_, b.data(), b.size(), 0) == ssize_t(b.size());
        }
    }
    // The descriptor is closed even after a failure, and a failed close also makes the result
    // false.
    ok = (::close(fd_) == 0) && ok;
    fd_ = -1;
    // The buffers are released so a closed Writer holds no memory.
    index_.clear();
    index_.shrink_to_fit();
    buf_.clear();
    buf_.shrink_to_fit();
    return ok;
}

}  // namespace binfile
}  // namespace zq
