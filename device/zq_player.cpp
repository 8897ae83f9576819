/*
 * Opens a recording, either a packet capture or a ZQ frame file, indexes its whole frames in one
 * sequential pass, and then serves single frames by index through random reads. DataFile::open
 * sniffs the first bytes, builds a PcapFile or a BinFile and calls its build_index before
 * returning it. The index (frames_, calibrations_) and stats_ are filled during indexing. The read
 * paths then call the subclass's fetch under mutex_, so later failures and the shared scratch
 * frame are guarded too. write_bin and write_pcap convert any opened file by reading each frame
 * raw and re-encoding it.
 */
#include "zq_player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include "zq_assembler.h"
#include "zq_binfile.h"
#include "zq_pcap.h"

namespace zq {

namespace {

// Reading window: large enough for any pcap record with its look-ahead, small
// enough to stay in the processor's cache while it is walked.
constexpr std::size_t kWindow = 1u << 20;
// walk refills from the same pos on NeedMore and never checks for progress, so the window must
// hold a largest record plus the look-ahead the walker uses to judge it; a smaller window could
// ask for more forever.
static_assert(kWindow > 2 * (pcap::kRecordHeaderSize + pcap::kMaxCapLen), "window too small");
// The same holds for the largest pcapng block, with a margin.
static_assert(kWindow > pcap::kMaxBlockSize + 64, "window too small for a pcapng block");
// Distinct direction tables kept from one file (a real file holds one or two).
constexpr std::size_t kMaxCalibrations = 16;
// Frames collected at the same time while indexing a capture.
constexpr std::size_t kInFlight = 16;
// A frame in progress is given up once frames this far ahead of it turn up.
constexpr uint64_t kGiveUpDistance = 64;
// Frame ids remembered after completion, so late copies are not taken for new frames.
constexpr std::size_t kRecent = 64;

// ---- windowed reading ------------------------------------------------------------

// Reads [begin, end) of a file through a window of at most kWindow bytes.
class WindowReader {
public:
    // The buffer belongs to the caller and must outlive the reader; this lets the owner reuse it
    // across walks and free it afterwards.
    WindowReader(std::function<bool(uint64_t, uint8_t*, std::size_t)> pread, std::vector<uint8_t>& buf)
        : pread_(std::move(pread)), buf_(buf) {}
    // Makes the window start at `pos` and hold up to kWindow bytes before
    // `end`. False on a read error.
    bool fill(uint64_t pos, uint64_t end) {
        // Needs pos <= end. For example, pos at 3 MiB and end at 3.5 MiB gives n = 512 KiB; pos ==
        // end gives n = 0, which reads nothing and succeeds.
        const std::size_t n = std::size_t(std::min<uint64_t>(kWindow, end - pos));
        // The buffer only grows here, so refilling never reallocates once it is large enough.
        if (buf_.size() < n) buf_.resize(n);
        base = pos;
        size = n;
        // base and size are set before the read, so after a false return the window's bytes are
        // undefined; every caller stops on false.
        return pread_(pos, buf_.data(), n);
    }
    const uint8_t* data() const { return buf_.data(); }
    uint64_t base = 0;
    std::size_t size = 0;

private:
    std::function<bool(uint64_t, uint8_t*, std::size_t)> pread_;
    std::vector<uint8_t>& buf_;
};

// ---- pcap captures -----------------------------------------------------------------

class PcapFile : public DataFile {
public:
    PcapFile(std::string path, int fd, uint64_t size, const pcap::CaptureWalker& w)
        : DataFile(w.pcapng() ? Format::Pcapng : Format::Pcap, std::move(path), fd, size), walker_(w) {}

    bool build_index();

protected:
    bool fetch(const FrameRef& ref, RawFrame& out) override;

private:
    // One frame being reassembled. begin and end span the records seen so far, have marks each
    // packet index received, and received counts them.
    struct Building {
        bool used = false;
        wire::FrameMeta meta;
        uint64_t begin = 0, end = 0, last_ns = 0;
        std::vector<uint8_t> have;
        uint32_t received = 0;
    };
    // One calibration blob being reassembled from segments. touched is a tick value used to evict
    // the least recently used entry.
    struct PendingCalibration {
        wire::CalibrationPacket first;  // shape of the blob
        std::vector<uint8_t> blob, have;
        uint32_t received = 0;
        uint64_t touched = 0;
    };

    // Calls `on_record` for every record in [begin, end); false on a read error.
    template <typename OnRecord>
    bool walk(uint64_t begin, uint64_t end, OnRecord&& on_record, DataFileStats* st);
    void index_record(const pcap::Record& r);
    void on_frame_packet(const wire::FramePacket& p, const pcap::Record& r);
    void on_calibration_packet(const wire::CalibrationPacket& p);
    bool from_device(const pcap::UdpDatagram& u) const { return have_device_ && u.source == device_; }

    pcap::CaptureWalker walker_;
    std::vector<uint8_t> window_;
    // Reused by every fetch so that reading a frame does not allocate a new bitmap.
    std::vector<uint8_t> scratch_have_;  // packets held, while reading one frame
    // indexing state
    std::vector<Building> building_;
    // Ring of the last kRecent completed frame ids. recent_next_ is the slot overwritten next and
    // recent_count_ the number of valid entries.
    std::array<uint64_t, kRecent> recent_{};
    std::size_t recent_count_ = 0, recent_next_ = 0;
    std::vector<PendingCalibration> cal_pending_;
    uint64_t tick_ = 0;
    bool have_device_ = false;
    // Set from the source of the first valid frame packet. Frame packets from any other source are
    // then ignored, both when indexing and when fetching.
    pcap::Endpoint device_;  // the source of the frames this file is played from
};

template <typename OnRecord>
bool PcapFile::walk(uint64_t begin, uint64_t end, OnRecord&& on_record, DataFileStats* st) {
    WindowReader win([this](uint64_t off, uint8_t* dst, std::size_t n) { return pread_all(off, dst, n); },
                     window_);
    uint64_t pos = begin;
    if (!win.fill(pos, end)) return false;
    pcap::Record rec;
    for (;;) {
        uint64_t skipped = 0;
        // end is the end of the range, not always of the file. fetch passes a frame's end, so the
        // walker treats that offset as the file's end.
        const bool at_end = win.base + win.size == end;
        // next moves pos itself, so a NeedMore refill starts at the record that did not fit.
        switch (walker_.next(win.data(), win.base, win.size, at_end, pos, rec, skipped)) {
        case pcap::Walker::Step::Record:
            on_record(rec);
            break;
        case pcap::Walker::Step::Skipped:
            if (st) st->bytes_skipped += skipped;
            break;
        case pcap::Walker::Step::NeedMore:
            if (!win.fill(pos, end)) return false;
            break;
        // A record cut by the end of the range ends the walk successfully; it only raises a flag.
        case pcap::Walker::Step::Truncated:
            if (st) st->truncated = true;
            return true;
        case pcap::Walker::Step::End:
            return true;
        }
    }
}

bool PcapFile::build_index() {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    // kInFlight slots, all free, so the search in on_frame_packet always has a fixed set to scan.
    building_.assign(kInFlight, Building{});
    const bool ok = walk(walker_.first_offset(), file_size_, [this](const pcap::Record& r) { index_record(r); },
                         &stats_);
    // Frames still open when the file ends never became whole.
    for (auto& b : building_)
        if (b.used) ++stats_.frames_broken;  // the file ended before they were whole
    building_.clear();
    building_.shrink_to_fit();
    cal_pending_.clear();
    // Frames are pushed when they complete, not when they start. Frame 7 can start before frame 8
    // yet complete after it if packets interleave, so sorting by begin restores file order.
    std::stable_sort(frames_.begin(), frames_.end(),
                     [](const FrameRef& a, const FrameRef& b) { return a.begin < b.begin; });
    // Keep the window only as large as a frame needs.
    window_.clear();
    window_.shrink_to_fit();
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
    return ok;
}

void PcapFile::index_record(const pcap::Record& r) {
    if (r.kind == pcap::PacketKind::Malformed) {
        ++stats_.records_malformed;
        return;
    }
    if (r.kind != pcap::PacketKind::Udp) {
        ++stats_.records_foreign;
        return;
    }
    const uint8_t* p = r.udp.payload;
    const std::size_t n = r.udp.size;
    // A discovery request ("ZQXIPREQ") is the protocol's too, but no device data.
    if (n < 4 || p[0] != wire::kUdpMagic0 || p[1] != wire::kUdpMagic1 ||
        (n == wire::kDiscoveryRequestSize && std::memcmp(p, wire::kDiscoveryRequest, n) == 0)) {
        ++stats_.records_foreign;
        return;
    }
    // The first source to send a decodable frame packet becomes the device. Frames from a second
    // device are counted foreign rather than mixed in.
    if (auto fp = wire::decode_frame_packet(p, n)) {
        if (!have_device_) {
            have_device_ = true;
            device_ = r.udp.source;
        }
        if (!from_device(r.udp)) {
            ++stats_.records_foreign;  // another device's frames
            return;
        }
        on_frame_packet(*fp, r);
    } else if (auto cp = wire::decode_calibration_packet(p, n)) {
        on_calibration_packet(*cp);
    } else if (n >= 4 && p[3] == uint8_t(wire::UdpType::DiscoveryAnswer) && wire::decode_discovery_answer(p, n)) {
        ++stats_.records_foreign;
    } else {
        // The magic matched but no packet type decoded.
        ++stats_.packets_invalid;
    }
}

void PcapFile::on_frame_packet(const wire::FramePacket& p, const pcap::Record& r) {
    // A new slot is made only when no slot holds this id, so at most one slot matches.
    const uint64_t id = p.meta.frame_id;
    Building* slot = nullptr;
    for (auto& b : building_)
        if (b.used && b.meta.frame_id == id) slot = &b;
    if (slot) {
        // Later packets must agree with the slot's first packet. A mismatch drops the packet but
        // keeps the slot.
        if (!slot->meta.same_frame(p.meta)) {
            ++stats_.packets_invalid;
            return;
        }
        if (slot->have[p.packet_index]) {
            ++stats_.packets_duplicate;
            return;
        }
    } else {
        // An id not in building may be a late copy of a frame already completed and emitted.
        for (std::size_t i = 0; i < recent_count_; ++i)
            if (recent_[i] == id) {
                ++stats_.packets_duplicate;  // a late copy of a frame already whole
                return;
            }
        // Frames far behind this one will not be completed any more.
        for (auto& b : building_) {
            if (!b.used) continue;
            // The distance is measured both ways so that out-of-order ids work. A slot for frame
            // 100 is dropped when frame 170 starts (distance 70 > 64) but kept for frame 150
            // (distance 50).
            const uint64_t dist = id > b.meta.frame_id ? id - b.meta.frame_id : b.meta.frame_id - id;
            if (dist > kGiveUpDistance) {
                b.used = false;
                ++stats_.frames_broken;
            }
        }
        for (auto& b : building_)
            if (!b.used) {
                slot = &b;
                break;
            }
        // All slots are busy: the frame whose first record lies earliest in the file is given up
        // and its slot reused.
        if (!slot) {
            slot = &building_[0];
            for (auto& b : building_)
                if (b.begin < slot->begin) slot = &b;
            ++stats_.frames_broken;
        }
        slot->used = true;
        slot->meta = p.meta;
        // begin is the offset of the first packet seen, whatever its packet index. fetch starts
        // its walk here.
        slot->begin = r.offset;
        slot->have.assign(p.meta.packet_count, 0);
        slot->received = 0;
    }
    slot->have[p.packet_index] = 1;
    ++slot->received;
    // end grows to just past the latest record, so [begin, end) covers every record of the frame.
    slot->end = r.end;
    slot->last_ns = r.time_ns;
    // Duplicates were rejected above, so received reaches packet_count only when each index has
    // arrived once.
    if (slot->received < slot->meta.packet_count) return;

    // The arrival time of a frame is the time stamp of its last packet.
    frames_.push_back(FrameRef{slot->begin, slot->end, id, slot->last_ns});
    stats_.packets += slot->meta.packet_count;
    slot->used = false;
    // Once 64 ids are held, the oldest is overwritten.
    recent_[recent_next_] = id;
    recent_next_ = (recent_next_ + 1) % kRecent;
    recent_count_ = std::min(recent_count_ + 1, kRecent);
}

void PcapFile::on_calibration_packet(const wire::CalibrationPacket& p) {
    for (const auto& c : calibrations_)
        if (c.id() == p.calib_id) return;  // known already
    PendingCalibration* pc = nullptr;
    for (auto& c : cal_pending_)
        if (c.first.calib_id == p.calib_id) pc = &c;
    // A pending blob keeps the shape of its first packet. A packet with another size, count or
    // chunk size for the same id is rejected.
    if (pc && (pc->first.blob_size != p.blob_size || pc->first.segment_count != p.segment_count ||
               pc->first.chunk_size != p.chunk_size)) {
        ++stats_.packets_invalid;
        return;
    }
    if (!pc) {
        // At most 4 blobs are built at once. A fifth id takes over the least recently touched
        // entry and restarts it.
        if (cal_pending_.size() < 4) {
            cal_pending_.emplace_back();
            pc = &cal_pending_.back();
        } else {
            pc = &*std::min_element(cal_pending_.begin(), cal_pending_.end(),
                                    [](const auto& a, const auto& b) { return a.touched < b.touched; });
        }
        pc->first = p;
        pc->blob.assign(p.blob_size, 0);
        pc->have.assign(p.segment_count, 0);
        pc->received = 0;
    }
    pc->touched = ++tick_;
    // Duplicate segments are ignored without being counted, but they still refresh touched.
    if (pc->have[p.segment_index]) return;
    pc->have[p.segment_index] = 1;
    ++pc->received;
    // Segment i goes to offset i * chunk_size; for example, segment 3 with a chunk size of 1024
    // lands at byte 3072.
    std::memcpy(pc->blob.data() + std::size_t(p.segment_index) * p.chunk_size, p.data, p.size);
    if (pc->received < pc->first.segment_count) return;
    // The decode and the copy of the id come before the erase because the erase invalidates pc.
    auto cal = wire::decode_calibration_blob(pc->blob.data(), pc->blob.size());
    const uint32_t want = pc->first.calib_id;
    cal_pending_.erase(cal_pending_.begin() + (pc - cal_pending_.data()));
    // The id decoded from the blob must equal the id its packets carried.
    if (!cal || cal->id() != want) {
        ++stats_.packets_invalid;
        return;
    }
    add_calibration(*cal);
}

bool PcapFile::fetch(const FrameRef& ref, RawFrame& out) {
    // Rebuilds one frame by walking its records again and keeping only the device's packets with
    // this frame id.
    bool have_meta = false;
    uint32_t received = 0;
    std::vector<uint8_t>& have = scratch_have_;
    auto on_record = [&](const pcap::Record& r) {
        if (r.kind != pcap::PacketKind::Udp || !from_device(r.udp)) return;
        auto p = wire::decode_frame_packet(r.udp.payload, r.udp.size);
        if (!p || p->meta.frame_id != ref.frame_id) return;
        if (!have_meta) {
            // The meta is taken only from the record indexing saw first. If the walk never yields
            // that record, have_meta stays false and fetch fails.
            if (r.offset != ref.begin) return;  // the indexed frame starts here
            have_meta = true;
            out.meta = p->meta;
            out.payload.resize(p->meta.payload_size);
            have.assign(p->meta.packet_count, 0);
        } else if (!out.meta.same_frame(p->meta)) {
            return;
        }
        // Copies are ignored so that received counts distinct indexes.
        if (have[p->packet_index]) return;
        have[p->packet_index] = 1;
        ++received;
        // Each packet is placed at packet_index * chunk_size; empty packets copy nothing.
        if (p->size) std::memcpy(out.payload.data() + std::size_t(p->packet_index) * out.meta.chunk_size, p->data, p->size);
    };
    // The walk gets no stats, so fetching never changes the indexing counters.
    if (!walk(ref.begin, ref.end, on_record, nullptr)) return false;
    // The frame is returned only when every packet index was found.
    if (!have_meta || received != out.meta.packet_count) return false;
    out.arrival_ns = ref.arrival_ns;
    return true;
}

// ---- ZQ frame files ------------------------------------------------------------------

class BinFile : public DataFile {
public:
    BinFile(std::string path, int fd, uint64_t size) : DataFile(Format::Bin, std::move(path), fd, size) {}
    bool build_index();

protected:
    bool fetch(const FrameRef& ref, RawFrame& out) override;

private:
    bool read_index(uint64_t index_offset);
    bool scan();
    bool take_calibration(uint64_t offset, const binfile::RecordHeader& h);
    // file_bytes is set once by the constructor, so it survives the reset.
    void reset() {
        frames_.clear();
        calibrations_.clear();
        const uint64_t bytes = stats_.file_bytes;
        stats_ = DataFileStats{};
        stats_.file_bytes = bytes;
    }
    std::vector<uint8_t> window_;
};

bool BinFile::build_index() {
    std::array<uint8_t, binfile::kFileHeaderSize> hb{};
    // A file cut inside its header is not a read error: the file is marked truncated and holds no
    // frames, so open rejects it.
    if (file_size_ < binfile::kFileHeaderSize || !pread_all(0, hb.data(), hb.size())) {
        stats_.truncated = true;
        return true;  // a file cut inside its header holds no frame
    }
    auto h = binfile::decode_file_header(hb.data(), hb.size());
    // read_index may have pushed frames or calibrations before it failed, so that partial state is
    // cleared before the scan rebuilds it.
    if (h && h->index_offset != 0 && read_index(h->index_offset)) return true;
    reset();
    return scan();
}

// Reads the whole body; the CRC must match and the decoded id must equal the header's calibration
// id, else false.
bool BinFile::take_calibration(uint64_t offset, const binfile::RecordHeader& h) {
    std::vector<uint8_t> body(h.body_size);
    if (!pread_all(offset + binfile::kRecordHeaderSize, body.data(), body.size())) return false;
    if (binfile::crc32(body.data(), body.size()) != h.body_crc) return false;
    auto cal = wire::decode_calibration_blob(body.data(), body.size());
    if (!cal || cal->id() != h.meta.calib_id) return false;
    add_calibration(*cal);
    return true;
}

// The index is believed only when everything it says holds: each record it
// names is there, intact in its header, in order. Otherwise the file is walked.
bool BinFile::read_index(uint64_t index_offset) {
    const uint64_t hs = binfile::kRecordHeaderSize;
    // The bounds are compared by subtraction so that a huge index_offset cannot overflow.
    if (index_offset < binfile::kFileHeaderSize || index_offset > file_size_ || file_size_ - index_offset < hs)
        return false;
    std::array<uint8_t, binfile::kRecordHeaderSize> rb{};
    if (!pread_all(index_offset, rb.data(), rb.size())) return false;
    auto ih = binfile::decode_record_header(rb.data(), rb.size());
    // The index body must end within the file.
    if (!ih || ih->kind != binfile::Kind::Index || ih->body_size > file_size_ - index_offset - hs) return false;
    std::vector<uint8_t> body(ih->body_size);
    if (!pread_all(index_offset + hs, body.data(), body.size())) return false;
    if (binfile::crc32(body.data(), body.size()) != ih->body_crc) return false;

    // Entries must be in order and must not overlap. For an entry at offset 1000 with a 500-byte
    // body, prev_end becomes 1000 + hs + 500, and the next entry may start there or later.
    uint64_t prev_end = binfile::kFileHeaderSize;
    // Trailing bytes shorter than one entry are ignored by the integer division.
    for (std::size_t i = 0; i < body.size() / binfile::kIndexEntrySize; ++i) {
        const binfile::IndexEntry e = binfile::decode_index_entry(body.data() + i * binfile::kIndexEntrySize);
        // Each entry must also end at or before the index record.
        if (e.offset < prev_end || e.offset > index_offset || index_offset - e.offset < hs + e.body_size) return false;
        if (!pread_all(e.offset, rb.data(), rb.size())) return false;
        auto rh = binfile::decode_record_header(rb.data(), rb.size());
        if (!rh || rh->kind != e.kind || rh->body_size != e.body_size) return false;
        prev_end = e.offset + hs + e.body_size;
        if (rh->kind == binfile::Kind::Frame) {
            // A frame header must agree with the entry's frame id and start time. The arrival time
            // is taken from the header.
            if (rh->meta.frame_id != e.frame_id || rh->meta.start_ns != e.start_ns) return false;
            frames_.push_back(FrameRef{e.offset, prev_end, e.frame_id, rh->arrival_ns});
        } else if (rh->kind == binfile::Kind::Calibration) {
            if (!take_calibration(e.offset, *rh)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool BinFile::scan() {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    WindowReader win([this](uint64_t off, uint8_t* dst, std::size_t n) { return pread_all(off, dst, n); },
                     window_);
    const uint64_t hs = binfile::kRecordHeaderSize;
    uint64_t pos = binfile::kFileHeaderSize;
    bool ok = win.fill(pos, file_size_);
    while (ok && pos < file_size_) {
        // Fewer bytes remain than a record header needs.
        if (file_size_ - pos < hs) {
            stats_.truncated = true;
            break;
        }
        // The header crosses the window's end: refill from pos. Since the window is far larger
        // than a header, this always makes progress.
        if (pos + hs > win.base + win.size) {
            ok = win.fill(pos, file_size_);
            continue;
        }
        // Only the header is read here. Frame bodies are checked against their CRC in fetch, not
        // during the scan.
        const uint8_t* p = win.data() + (pos - win.base);
        auto h = binfile::decode_record_header(p, hs);
        if (h) {
            const uint64_t end = pos + hs + h->body_size;
            // The body runs past the end of the file; a cut frame counts as broken.
            if (end > file_size_) {
                stats_.truncated = true;
                if (h->kind == binfile::Kind::Frame) ++stats_.frames_broken;
                break;
            }
            if (h->kind == binfile::Kind::Frame)
                frames_.push_back(FrameRef{pos, end, h->meta.frame_id, h->arrival_ns});
            else if (h->kind == binfile::Kind::Calibration && !take_calibration(pos, *h))
                ++stats_.packets_invalid;
            pos = end;
            continue;
        }
        // A damaged record: count it if it says it held a frame, then look
        // for the next intact record header.
        uint32_t kind = 0;
        // The raw first 4 bytes are compared in host byte order with the frame kind.
        std::memcpy(&kind, p, 4);
        if (kind == uint32_t(binfile::Kind::Frame)) ++stats_.frames_broken;
        // Searches byte by byte for the next header that decodes.
        uint64_t q = pos + 1;
        bool found = false;
        while (ok && !found) {
            // Fewer bytes than a header remain, so the rest of the file is skipped.
            if (file_size_ - q < hs) {
                q = file_size_;
                break;
            }
            if (q + hs > win.base + win.size) {
                ok = win.fill(q, file_size_);
                continue;
            }
            const uint8_t* c = win.data() + (q - win.base);
            // A cheap check of two bytes comes before the full decode.
            if ((c[0] == 'Z' && c[1] == 'Q') && binfile::decode_record_header(c, hs)) {
                found = true;
                break;
            }
            ++q;
        }
        // Counts the bytes from the damaged header to the next good one, or to the end.
        stats_.bytes_skipped += q - pos;
        pos = q;
    }
    window_.clear();
    window_.shrink_to_fit();
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
    return ok;
}

bool BinFile::fetch(const FrameRef& ref, RawFrame& out) {
    std::array<uint8_t, binfile::kRecordHeaderSize> hb{};
    if (ref.end - ref.begin < hb.size() || !pread_all(ref.begin, hb.data(), hb.size())) return false;
    auto h = binfile::decode_record_header(hb.data(), hb.size());
    // The indexed span must still match what the header says: a frame record of header plus body.
    if (!h || h->kind != binfile::Kind::Frame || ref.end - ref.begin != hb.size() + h->body_size) return false;
    out.payload.resize(h->body_size);
    if (!pread_all(ref.begin + hb.size(), out.payload.data(), out.payload.size())) return false;
    // A damaged body is found only here, and read_raw or read_scene then counts it as broken.
    if (binfile::crc32(out.payload.data(), out.payload.size()) != h->body_crc) return false;
    out.meta = h->meta;
    out.meta.payload_size = h->body_size;
    // The body is one contiguous payload, not split into packets, so the packet fields are zeroed.
    out.meta.packet_count = 0;
    out.meta.chunk_size = 0;
    out.arrival_ns = h->arrival_ns;
    return true;
}

}  // namespace

// ---- DataFile ----------------------------------------------------------------------

DataFile::DataFile(Format f, std::string path, int fd, uint64_t size)
    : format_(f), path_(std::move(path)), fd_(fd), file_size_(size) {
    stats_.file_bytes = size;
}

DataFile::~DataFile() {
    // The descriptor is owned from construction on, so destroying a file that failed to index also
    // closes it.
    if (fd_ >= 0) ::close(fd_);
}

// Loops over short reads and retries EINTR. A return of 0 (end of file) fails, so reads past the
// end fail.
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

// Keeps one calibration per id, up to kMaxCalibrations; further ones are dropped silently.
void DataFile::add_calibration(const wire::Calibration& cal) {
    const uint32_t id = cal.id();
    for (const auto& c : calibrations_)
        if (c.id() == id) return;
    if (calibrations_.size() >= kMaxCalibrations) return;
    calibrations_.push_back(cal);
}

DataFileStats DataFile::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    DataFileStats s = stats_;
    // Counts are taken from the containers, not kept in stats_.
    s.frames = frames_.size();
    s.calibrations = calibrations_.size();
    return s;
}

// Caches direction tables by calibration id. A third id clears the cache first, so at most two are
// held. Returns null when no calibration has this id or when the table's rows and columns differ
// from the frame's.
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

// failed_ stays sorted so that each failing index is counted broken once. With {2, 9}, index 5 is
// inserted to give {2, 5, 9} and +1; a second failure of 5 adds nothing.
bool DataFile::read_raw(std::size_t index, RawFrame& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= frames_.size()) return false;
    if (fetch(frames_[index], out)) return true;
    auto it = std::lower_bound(failed_.begin(), failed_.end(), index);
    if (it == failed_.end() || *it != index) {
        failed_.insert(it, index);
        ++stats_.frames_broken;
    }
    return false;
}

bool DataFile::read_scene(std::size_t index, NAVRIX::LidarZQ::scene_t& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= frames_.size()) return false;
    // scratch_ is a member shared by all calls, so it is used only under the lock.
    if (!fetch(frames_[index], scratch_)) {
        auto it = std::lower_bound(failed_.begin(), failed_.end(), index);
        if (it == failed_.end() || *it != index) {
            failed_.insert(it, index);
            ++stats_.frames_broken;
        }
        return false;
    }
    const wire::FrameMeta& m = scratch_.meta;
    return FrameAssembler::build_scene(m, scratch_.payload.data(), scratch_.payload.size(),
                                       geometry(m.calib_id, m.rows, m.cols), out);
}

std::unique_ptr<DataFile> DataFile::open(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<DataFile> {
        if (error) *error = why;
        return nullptr;
    };
    // The descriptor is closed on every failure below, either directly or by the DataFile that
    // owns it.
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
    // Up to 64 bytes are sniffed; a shorter file reads only its own size.
    std::array<uint8_t, 64> head{};
    const std::size_t n = std::size_t(std::min<uint64_t>(size, head.size()));
    // A single pread; a short read counts as failure.
    ssize_t got = ::pread(fd, head.data(), n, 0);
    if (got != ssize_t(n)) {
        ::close(fd);
        return fail(path + ": cannot read");
    }

    std::unique_ptr<DataFile> f;
    bool ok = false;
    // Capture formats are tried first, then the frame file's magic.
    if (auto w = pcap::CaptureWalker::for_file(head.data(), n)) {
        auto p = std::unique_ptr<PcapFile>(new PcapFile(path, fd, size, *w));
        ok = p->build_index();
        f = std::move(p);
    } else if (binfile::has_file_magic(head.data(), n)) {
        auto b = std::unique_ptr<BinFile>(new BinFile(path, fd, size));
        ok = b->build_index();
        f = std::move(b);
    } else {
        ::close(fd);
        return fail(path + ": not a recording (unknown file type)");
    }
    // Returning here destroys f, which closes the descriptor.
    if (!ok) return fail(path + ": read error");
    // A file that opens cleanly but holds no whole frame is still rejected.
    if (f->size() == 0) return fail(path + ": no whole frame in the file");
    return f;
}

// ---- conversions --------------------------------------------------------------------

bool write_bin(DataFile& in, const std::string& path, bool overwrite, std::string* error, uint64_t* frames_written) {
    // Writes all calibrations first, then each frame that can be read. Unreadable frames are
    // skipped, and the first write failure stops the loop.
    binfile::Writer w;
    if (!w.open(path, overwrite, error)) return false;
    bool ok = true;
    for (const auto& cal : in.calibrations()) ok = ok && w.write_calibration(cal);
    RawFrame f;
    for (std::size_t i = 0; ok && i < in.size(); ++i) {
        if (!in.read_raw(i, f)) continue;
        ok = w.write_frame(f.meta, f.payload.data(), f.payload.size(), f.arrival_ns);
    }
    if (frames_written) *frames_written = w.frames();
    // close is always attempted, even after a failure.
    ok = w.close() && ok;
    // An error already set by the writer is kept.
    if (!ok && error && error->empty()) *error = path + ": write error";
    return ok;
}

bool write_pcap(DataFile& in, const std::string& path, const pcap::Endpoint& device, const pcap::Endpoint& host,
                bool overwrite, std::string* error, uint64_t* frames_written) {
    // Every record pairs device and host, and append_udp_record needs both of one family.
    if (device.v6 != host.v6) {
        if (error) *error = "device and host addresses must be of the same family";
        return false;
    }
    // Without overwrite, O_EXCL refuses an existing file.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> buf;
    bool ok = true;
    // Writes the whole buffer, retrying EINTR. After a failure it stops writing but still clears
    // buf so memory cannot grow.
    auto flush = [&]() {
        const uint8_t* p = buf.data();
        std::size_t n = buf.size();
        while (ok && n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else p += w, n -= std::size_t(w);
        }
        buf.clear();
    };
    // The file header goes out with the first flush.
    const auto header = pcap::file_header();
    buf.assign(header.begin(), header.end());
    // 16-bit identification; it wraps after 65535 records.
    uint16_t ip_id = 0;
    uint64_t written = 0;
    RawFrame f;
    wire::FrameContent content;
    bool calibrations_written = false;
    for (std::size_t i = 0; ok && i < in.size(); ++i) {
        if (!in.read_raw(i, f)) continue;
        // Falls back to the frame's start time when no arrival time is known.
        const uint64_t t = f.arrival_ns ? f.arrival_ns : f.meta.start_ns;
        // Calibrations are written once, just before the first readable frame and with its time
        // stamp; if no frame is readable, none are written.
        if (!calibrations_written) {
            calibrations_written = true;
            for (const auto& cal : in.calibrations())
                for (const auto& d : wire::encode_calibration_packets(cal))
                    ok = ok && pcap::append_udp_record(buf, t, device, host, d.data(), d.size(), ip_id++);
        }
        // Frames whose payload does not decode are skipped and not counted as written.
        if (!wire::decode_frame_payload(f.meta, f.payload.data(), f.payload.size(), content)) continue;
        for (const auto& d : wire::encode_frame(content, f.meta.chunk_size))
            ok = ok && pcap::append_udp_record(buf, t, device, host, d.data(), d.size(), ip_id++);
        ++written;
        // Flushes at 4 MiB to bound memory.
        if (buf.size() >= (4u << 20)) flush();
    }
    flush();
    // A failed close also fails the conversion.
    ok = (::close(fd) == 0) && ok;
    if (frames_written) *frames_written = written;
    if (!ok && error) *error = path + ": write error";
    return ok;
}

}  // namespace zq
