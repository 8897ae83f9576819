/*
 * Lists the frames of a frame file for DataFile, preferring the trailing index that the file
 * header points to and walking every record when there is no index or the index fails any check.
 * Both paths feed found_ through count_frame and hand FrameRefs to publish in batches together
 * with the running stats. cancelled() is checked between batches. When the index is abandoned part
 * way, the stats, the last-id tracking and any frames already published are reset before the walk
 * starts. fetch later rereads one listed record, checks its header and body CRC again, and unpacks
 * the packet map of a partial frame.
 */
#include "zq_bin_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "zq_assembler.h"
#include "zq_bytes.h"
#include "zq_crc.h"
#include "zq_file_window.h"

namespace zq {

// Only ids skipped going forward, within the collector's resync window, count as lost: after id
// 10, id 13 adds 2 to frames_lost and 2 × this frame's packet_count to packets_expected, while a
// longer jump counts nothing.
void BinFile::count_frame(const binfile::RecordHeader& h) {
    const uint64_t id = h.meta.frame_id;
    if (have_last_ && id > last_id_ + 1 && id - last_id_ <= FrameCollector::kResyncWindow) {
        const uint64_t gap = id - last_id_ - 1;
        found_.frames_lost += gap;
        found_.packets_expected += gap * h.meta.packet_count;
    }
    // last_id_ only moves forward, except when an id lies more than the window behind it: after
    // 10, an id 7 that is within the window leaves 10 in place, but an id farther below replaces
    // it.
    if (!have_last_ || id > last_id_ || last_id_ - id > FrameCollector::kResyncWindow) last_id_ = id;
    have_last_ = true;
    found_.packets += h.packets_received;
    found_.packets_expected += h.meta.packet_count;
    // A frame is partial when fewer packets arrived than it was sent in.
    if (h.packets_received < h.meta.packet_count) ++found_.frames_partial;
}

bool BinFile::build_index() {
    std::array<uint8_t, binfile::kFileHeaderSize> hb{};
    // The size test comes first so that no read is tried on a file shorter than its header; the
    // result still counts as success, with truncated set.
    if (file_size_ < binfile::kFileHeaderSize || !pread_all(0, hb.data(), hb.size())) {
        found_.truncated = true;
        finish_index(found_, true);
        return true;  // a file cut inside its header holds no frame
    }
    auto h = binfile::decode_file_header(hb.data(), hb.size());
    // An index_offset of 0, or a header that does not decode, means there is no index to use, so
    // the code goes straight to the walk.
    if (h && h->index_offset != 0) {
        // Believed only when everything it says holds. Frames checked so far
        // are readable while it is read (opening a large file from disk takes
        // a while); should it prove wrong, they are taken back and the file
        // is walked instead.
        if (read_index(h->index_offset)) {
            finish_index(found_, true);
            return true;
        }
        // A failed read_index may come from cancellation rather than a bad index; in that case no
        // walk is started.
        if (cancelled()) {
            finish_index(found_, false);
            return false;
        }
        // Everything the index attempt counted or published is dropped, so the walk does not count
        // frames twice.
        found_ = DataFileStats{};
        have_last_ = false;
        unpublish();
    }
    const bool ok = scan();
    finish_index(found_, ok);
    return ok;
}

std::optional<wire::Calibration> BinFile::read_calibration(uint64_t offset, const binfile::RecordHeader& h) {
    std::vector<uint8_t> body(h.body_size);
    if (!pread_all(offset + binfile::kRecordHeaderSize, body.data(), body.size())) return std::nullopt;
    if (zq::crc32(body.data(), body.size()) != h.body_crc) return std::nullopt;
    auto cal = wire::decode_calibration_blob(body.data(), body.size());
    if (!cal || cal->id() != h.meta.calib_id) return std::nullopt;
    return cal;
}

// The index is believed only when everything it says holds: each record it
// names is there, intact in its header, in order. Otherwise the file is walked.
bool BinFile::read_index(uint64_t index_offset) {
    const uint64_t hs = binfile::kRecordHeaderSize;
    // Offsets are compared through subtractions so a large index_offset cannot wrap the sums; the
    // index record header must fit before the end of the file.
    if (index_offset < binfile::kFileHeaderSize || index_offset > file_size_ || file_size_ - index_offset < hs)
        return false;
    std::array<uint8_t, binfile::kRecordHeaderSize> rb{};
    if (!pread_all(index_offset, rb.data(), rb.size())) return false;
    auto ih = binfile::decode_record_header(rb.data(), rb.size());
    // body_size is bounded by the bytes left after the index header, so the body read below never
    // reaches past the end of the file.
    if (!ih || ih->kind != binfile::Kind::Index || ih->body_size > file_size_ - index_offset - hs) return false;
    std::vector<uint8_t> body(ih->body_size);
    if (!pread_all(index_offset + hs, body.data(), body.size())) return false;
    if (zq::crc32(body.data(), body.size()) != ih->body_crc) return false;

    // prev_end is the end of the last named record; each entry must start at or after it and end
    // at or before the index, so records come in order and never overlap.
    uint64_t prev_end = binfile::kFileHeaderSize;
    std::vector<FrameRef> batch;
    for (std::size_t i = 0; i < body.size() / binfile::kIndexEntrySize; ++i) {
        const binfile::IndexEntry e = binfile::decode_index_entry(body.data() + i * binfile::kIndexEntrySize);
        if (e.offset < prev_end || e.offset > index_offset || index_offset - e.offset < hs + e.body_size) return false;
        if (!pread_all(e.offset, rb.data(), rb.size())) return false;
        auto rh = binfile::decode_record_header(rb.data(), rb.size());
        // The entry's kind and size must match the record header actually found at that offset,
        // which decode_record_header has already checked against its own CRC.
        if (!rh || rh->kind != e.kind || rh->body_size != e.body_size) return false;
        prev_end = e.offset + hs + e.body_size;
        if (rh->kind == binfile::Kind::Frame) {
            // Frame entries must also agree on id and start time; kinds other than Frame and
            // Calibration reject the whole index.
            if (rh->meta.frame_id != e.frame_id || rh->meta.start_ns != e.start_ns) return false;
            batch.push_back(FrameRef{e.offset, prev_end, e.frame_id, rh->arrival_ns, rh->meta.packet_count,
                                     rh->packets_received});
            count_frame(*rh);
        } else if (rh->kind == binfile::Kind::Calibration) {
            // Calibration bodies are read and CRC-checked here, while frame bodies are checked
            // only when fetched.
            auto cal = read_calibration(e.offset, *rh);
            if (!cal) return false;
            add_calibration(*cal);
        } else {
            return false;
        }
        // Publishing every 64 frames makes early frames readable while a long index is still being
        // checked, and gives a point to stop on cancellation and to report progress.
        if (batch.size() >= 64) {
            publish(batch.data(), batch.size(), found_);
            batch.clear();
            if (cancelled()) return false;
            progress(e.offset);
        }
    }
    // The remainder, possibly empty, is published together with the final stats.
    publish(batch.data(), batch.size(), found_);
    return true;
}

bool BinFile::scan() {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<uint8_t> window;
    // The window holds a buffered span of the file starting at win.base; every access below first
    // checks that the bytes it needs lie within base..base+size and refills otherwise.
    WindowReader win([this](uint64_t off, uint8_t* dst, std::size_t n) { return pread_all(off, dst, n); }, window);
    const uint64_t hs = binfile::kRecordHeaderSize;
    uint64_t pos = binfile::kFileHeaderSize;
    bool ok = win.fill(pos, file_size_);
    std::vector<FrameRef> batch;
    // Each refill first publishes what has been gathered, then checks cancellation; it returns
    // false when cancelled or when the read fails, which ends both loops with ok false.
    auto refill = [&](uint64_t at) {
        if (!batch.empty()) {
            publish(batch.data(), batch.size(), found_);
            batch.clear();
        }
        if (cancelled()) return false;
        progress(at);
        return win.fill(at, file_size_);
    };
    while (ok && pos < file_size_) {
        // When fewer bytes remain than a record header needs, the tail counts as truncation, not
        // as skipped bytes.
        if (file_size_ - pos < hs) {
            found_.truncated = true;
            break;
        }
        if (pos + hs > win.base + win.size) {
            ok = refill(pos);
            continue;
        }
        const uint8_t* p = win.data() + (pos - win.base);
        auto h = binfile::decode_record_header(p, hs);
        if (h) {
            const uint64_t end = pos + hs + h->body_size;
            // A header whose body runs past the end of the file marks a cut-off write; if it is a
            // frame, it also counts as broken.
            if (end > file_size_) {
                found_.truncated = true;
                if (h->kind == binfile::Kind::Frame) ++found_.frames_broken;
                break;
            }
            if (h->kind == binfile::Kind::Frame) {
                batch.push_back(FrameRef{pos, end, h->meta.frame_id, h->arrival_ns, h->meta.packet_count,
                                         h->packets_received});
                count_frame(*h);
            } else if (h->kind == binfile::Kind::Calibration) {
                // A calibration whose body fails its CRC or decodes to a different id is counted
                // among the invalid packets and skipped; Index records are simply stepped over.
                if (auto cal = read_calibration(pos, *h))
                    add_calibration(*cal);
                else
                    ++found_.packets_invalid;
            }
            pos = end;
            continue;
        }
        // A damaged record: count it if it says it held a frame, then look
        // for the next intact record header.
        if (bytes::get_u32(p) == uint32_t(binfile::Kind::Frame)) ++found_.frames_broken;
        // The search moves one byte at a time from just past the bad header: a damaged header at
        // 1000 with the next good one at 1064 adds 64 to bytes_skipped.
        uint64_t q = pos + 1;
        bool found = false;
        while (ok && !found) {
            // When there is no room for another header, the rest of the file is skipped up to its
            // end.
            if (file_size_ - q < hs) {
                q = file_size_;
                break;
            }
            if (q + hs > win.base + win.size) {
                ok = refill(q);
                continue;
            }
            const uint8_t* c = win.data() + (q - win.base);
            // The two-byte test is a cheap filter on the first bytes that every kind shares, run
            // before the full decode with its CRC.
            if ((c[0] == 'Z' && c[1] == 'Q') && binfile::decode_record_header(c, hs)) {
                found = true;
                break;
            }
            ++q;
        }
        found_.bytes_skipped += q - pos;
        pos = q;
    }
    if (!batch.empty()) publish(batch.data(), batch.size(), found_);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
    return ok;
}

bool BinFile::fetch(const FrameRef& ref, RawFrame& out) {
    std::array<uint8_t, binfile::kRecordHeaderSize> hb{};
    // The stored span must hold a header and exactly its body, so a FrameRef that no longer
    // matches the file is refused rather than read.
    if (ref.end - ref.begin < hb.size() || !pread_all(ref.begin, hb.data(), hb.size())) return false;
    auto h = binfile::decode_record_header(hb.data(), hb.size());
    if (!h || h->kind != binfile::Kind::Frame || ref.end - ref.begin != hb.size() + h->body_size) return false;
    out.payload.resize(h->body_size);
    if (!pread_all(ref.begin + hb.size(), out.payload.data(), out.payload.size())) return false;
    // The CRC covers the payload and the packet map together, because the body holds both.
    if (zq::crc32(out.payload.data(), out.payload.size()) != h->body_crc) return false;
    out.meta = h->meta;
    out.packets_received = h->packets_received;
    out.have.clear();
    // For a partial frame, have gets one 0/1 flag per packet: 10 packets with map bytes 0xFB, 0x03
    // set every flag except packet 2, so n is 9 and must equal packets_received.
    if (h->packets_received < h->meta.packet_count) {
        // The packet map follows the payload.
        const uint8_t* map = out.payload.data() + h->meta.payload_size;
        out.have.resize(h->meta.packet_count);
        uint32_t n = 0;
        for (std::size_t k = 0; k < out.have.size(); ++k) n += out.have[k] = (map[k / 8] >> (k % 8)) & 1u;
        if (n != h->packets_received) return false;
    }
    // The map is cut off so that the caller's payload is exactly payload_size bytes.
    out.payload.resize(h->meta.payload_size);
    out.arrival_ns = h->arrival_ns;
    return true;
}

}  // namespace zq
