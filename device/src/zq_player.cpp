/*
 * Opens a recording, either a pcap or pcapng capture or a ZQ frame file, indexes its frames, reads
 * them back on demand, and converts any open recording to a frame file or a pcap capture.
 * DataFile::open reads the first bytes and picks PcapFile or BinFile. build_index then publishes
 * FrameRefs in batches under mutex_, so frames can be read through read_raw or read_scene while
 * indexing goes on. Both kinds read through a WindowReader that is refilled by pread at the offset
 * needed next. PcapFile puts frames together with the live FrameCollector and notes each frame's
 * byte range through the listener callbacks; BinFile believes the file's own index only when every
 * entry checks out, and otherwise scans the records.
 */
#include "zq_player.h"
#include "zq_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "zq_assembler.h"
#include "zq_binfile.h"
#include "zq_pcap.h"
#include "zq_crc.h"

namespace zq {

namespace {

// Reading window: large enough for any pcap record with its look-ahead, small
// enough to stay in the processor's cache while it is walked.
constexpr std::size_t kWindow = 1u << 20;
// The pcap walker takes a record only together with the next record's header, so a window refilled
// at a record start must hold two of the largest records.
static_assert(kWindow > 2 * (pcap::kRecordHeaderSize + pcap::kMaxCapLen), "window too small");
// A refill at a pcapng block start must hold the largest block the walker accepts, plus a little
// room past it.
static_assert(kWindow > pcap::kMaxBlockSize + 64, "window too small for a pcapng block");
// Distinct direction tables kept from one file (a real file holds one or two).
constexpr std::size_t kMaxCalibrations = 16;

// ---- windowed reading ------------------------------------------------------------

// Reads [begin, end) of a file through a window of at most kWindow bytes.
class WindowReader {
public:
    // `pread` returns false on a read error. `buf` is borrowed: it belongs to the caller and is
    // reused on every fill, as fetch_window_ is across fetches.
    WindowReader(std::function<bool(uint64_t, uint8_t*, std::size_t)> pread, std::vector<uint8_t>& buf)
        : pread_(std::move(pread)), buf_(buf) {}
    // Makes the window start at `pos` and hold up to kWindow bytes before
    // `end`. False on a read error.
    bool fill(uint64_t pos, uint64_t end) {
        // Requires pos <= end. For example, end at 1.5 MiB and pos at 1 MiB give n = 0.5 MiB; pos
        // == end gives an empty window, whose read succeeds.
        const std::size_t n = std::size_t(std::min<uint64_t>(kWindow, end - pos));
        // The buffer only grows, and a resize can move it, so pointers taken from data() are
        // invalid after any fill.
        if (buf_.size() < n) buf_.resize(n);
        // The window covers the file offsets [base, base + size), which are the offsets the
        // walkers work in.
        base = pos;
        size = n;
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

// Frames of a capture are put together by the live link's frame collector,
// with the records' time stamps as arrival times; the index notes where each
// frame's packets lie, and fetch() reads them back.
class PcapFile : public DataFile, private FrameCollector::Listener {
public:
    // ranges_ is sized from collector_.slots(), which works only because collector_ is declared
    // before ranges_. fetch_walker_ starts as a copy of the same walker state.
    PcapFile(std::string path, int fd, uint64_t size, const pcap::CaptureWalker& w)
        : DataFile(w.pcapng() ? Format::Pcapng : Format::Pcap, std::move(path), fd, size), walker_(w),
          fetch_walker_(w), ranges_(collector_.slots()) {}

    bool build_index() override;

protected:
    bool fetch(const FrameRef& ref, RawFrame& out) override;

private:
    // Calls `on_record` for every record in [begin, end) through `buf`;
    // false on a read error or (with `cancellable`) when cancelled.
    template <typename OnRecord>
    bool walk(pcap::CaptureWalker& walker, uint64_t begin, uint64_t end, std::vector<uint8_t>& buf,
              OnRecord&& on_record, DataFileStats* st, bool cancellable);
    void index_record(const pcap::Record& r);
    bool from_device(const pcap::UdpDatagram& u) const { return have_device_ && u.source == device_; }

    void frame_opened(std::size_t slot, const FrameState& f) override;
    void packet_taken(std::size_t slot, const FrameState& f, const wire::FramePacket& p) override;
    void frame_closed(std::size_t slot, const FrameState& f) override;
    DataFileStats counts() const;  // what indexing found so far
    void publish_pending();

    pcap::CaptureWalker walker_;         // indexing (the indexing thread)
    // For pcapng, frame_closed replaces this with a copy of walker_, so it knows every section and
    // interface seen before a readable frame.
    pcap::CaptureWalker fetch_walker_;   // reading one frame (under mutex_); knows what indexing found
    std::vector<uint8_t> fetch_window_;  // reading one frame (under mutex_)
    // Per-packet flags of the frame being fetched, reused across calls; fetch runs under mutex_
    // through read_raw and read_scene.
    std::vector<uint8_t> fetch_have_;
    // indexing state (the indexing thread only)
    FrameCollector collector_;
    CalibrationCollector cal_collector_;
    struct Range {
        uint64_t begin = 0, end = 0;
    };
    // For each slot, begin is set when a frame opens and end moves forward with every packet taken
    // into it.
    std::vector<Range> ranges_;  // per collector slot
    uint64_t record_begin_ = 0, record_end_ = 0;  // the record being indexed
    std::vector<FrameRef> pending_;               // closed, not yet readable
    // Ids of calibrations already complete, so that repeated copies in the file do not go back
    // through cal_collector_.
    std::vector<uint32_t> known_cals_;            // calibrations taken from the file
    DataFileStats found_;
    bool have_device_ = false;
    // Set from the source of the first frame packet in the file; frame packets from any other
    // source count as foreign.
    pcap::Endpoint device_;  // the source of the frames this file is played from
};

// Fills the window at `begin` and steps the walker until End, Truncated, a read error or
// cancellation. `st` is null when fetching, so skipped bytes and truncation are then not counted.
template <typename OnRecord>
bool PcapFile::walk(pcap::CaptureWalker& walker, uint64_t begin, uint64_t end, std::vector<uint8_t>& buf,
                    OnRecord&& on_record, DataFileStats* st, bool cancellable) {
    WindowReader win([this](uint64_t off, uint8_t* dst, std::size_t n) { return pread_all(off, dst, n); }, buf);
    uint64_t pos = begin;
    if (!win.fill(pos, end)) return false;
    pcap::Record rec;
    for (;;) {
        uint64_t skipped = 0;
        // `end` is the file size when indexing but ref.end when fetching, so the walker treats a
        // frame's range end as the end of the file.
        const bool at_end = win.base + win.size == end;
        switch (walker.next(win.data(), win.base, win.size, at_end, pos, rec, skipped)) {
        case pcap::Walker::Step::Record:
            on_record(rec);
            break;
        case pcap::Walker::Step::Skipped:
            if (st) st->bytes_skipped += skipped;
            break;
        case pcap::Walker::Step::NeedMore:
            // Published frames, cancellation and progress are handled only at refills, that is,
            // once per window of up to 1 MiB.
            if (cancellable) {
                publish_pending();
                if (cancelled()) return false;
                progress(pos);
            }
            // The refill starts at the walker's pos, so a record that the old window cut off is
            // read again in full.
            if (!win.fill(pos, end)) return false;
            break;
        case pcap::Walker::Step::Truncated:
            if (st) st->truncated = true;
            return true;
        case pcap::Walker::Step::End:
            return true;
        }
    }
}

// Frames found since the last call become readable, in one short hold of the
// lock (the interface thread reads through the same lock).
void PcapFile::publish_pending() {
    if (pending_.empty()) return;
    // The frames and a snapshot of the counts go out together in one publish, so the reading side
    // never sees counts that are behind its frames.
    publish(pending_.data(), pending_.size(), counts());
    pending_.clear();
}

// Combines what the file walk found with the collector's frame and packet counts. packets_invalid
// adds the walk's, the collector's and the calibration collector's own counts.
DataFileStats PcapFile::counts() const {
    DataFileStats s = found_;
    const CollectorStats& c = collector_.stats();
    s.frames_partial = c.frames_partial;
    s.frames_lost = c.frames_lost;
    s.packets = c.packets_received;
    s.packets_expected = c.packets_expected;
    s.packets_duplicate = c.packets_duplicate;
    s.packets_late = c.packets_late;
    s.packets_invalid = found_.packets_invalid + c.packets_invalid + cal_collector_.invalid();
    return s;
}

// The sequential hint is meant for the one pass over the file; afterwards fetch jumps between
// frames, hence the random hint.
bool PcapFile::build_index() {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<uint8_t> window;
    const bool ok = walk(walker_, walker_.first_offset(), file_size_, window,
                         [this](const pcap::Record& r) {
                             // Stored before index_record, because frame_opened and packet_taken
                             // read these fields when the collector calls them for this record.
                             record_begin_ = r.offset;
                             record_end_ = r.end;
                             index_record(r);
                         },
                         &found_, true);
    // Open frames are closed only when the walk reached the end; after a read error or
    // cancellation they are dropped. Frames already closed are still published.
    if (ok) collector_.close_all(*this);  // the file ended: frames still open close as they are
    publish_pending();
    finish_index(counts(), ok);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
    return ok;
}

// Sorts each record into malformed, foreign, a device frame packet, a calibration packet or an
// invalid protocol datagram, and updates found_ or the collectors.
void PcapFile::index_record(const pcap::Record& r) {
    if (r.kind == pcap::PacketKind::Malformed) {
        ++found_.records_malformed;
        return;
    }
    if (r.kind != pcap::PacketKind::Udp) {
        ++found_.records_foreign;
        return;
    }
    const uint8_t* p = r.udp.payload;
    const std::size_t n = r.udp.size;
    // A discovery request ("ZQXIPREQ") is the protocol's too, but no device data.
    if (n < 4 || p[0] != wire::kUdpMagic0 || p[1] != wire::kUdpMagic1 ||
        (n == wire::kDiscoveryRequestSize && std::memcmp(p, wire::kDiscoveryRequest, n) == 0)) {
        ++found_.records_foreign;
        return;
    }
    // Datagrams of the device count for the collector's time rule, as they do
    // live; a record without a time stamp (time 0) does not move the clock.
    const bool device = (!have_device_ || from_device(r.udp)) && r.time_ns != 0;
    // A record with no time stamp takes the collector's last arrival. For example, time_ns 0 after
    // an arrival at 5000 ns gives at = 5000, which keeps arrival times in order.
    const uint64_t at = r.time_ns ? r.time_ns : collector_.last_arrival_ns();
    if (auto fp = wire::decode_frame_packet(p, n)) {
        // The first frame packet fixes the device, whatever its source.
        if (!have_device_) {
            have_device_ = true;
            device_ = r.udp.source;
        }
        if (!from_device(r.udp)) {
            ++found_.records_foreign;  // another device's frames
            return;
        }
        collector_.offer(*fp, at, *this);
    } else if (auto cp = wire::decode_calibration_packet(p, n)) {
        if (device) collector_.arrival(r.time_ns, *this);
        // Ids that are already complete are skipped. Once 64 ids are kept, further ids still reach
        // the collector each time, and add_calibration drops duplicates and anything beyond 16.
        if (std::find(known_cals_.begin(), known_cals_.end(), cp->calib_id) == known_cals_.end())
            if (auto cal = cal_collector_.offer(*cp)) {
                if (known_cals_.size() < 4 * kMaxCalibrations) known_cals_.push_back(cp->calib_id);
                add_calibration(*cal);
            }
    } else if (n >= 4 && p[3] == uint8_t(wire::UdpType::DiscoveryAnswer) && wire::decode_discovery_answer(p, n)) {
        ++found_.records_foreign;
    } else {
        // A protocol datagram that decodes as nothing known still moves the collector's clock when
        // it comes from the device.
        if (device) collector_.arrival(r.time_ns, *this);
        ++found_.packets_invalid;
    }
}

// A frame's range starts at the record that opened it.
void PcapFile::frame_opened(std::size_t slot, const FrameState&) { ranges_[slot].begin = record_begin_; }

void PcapFile::packet_taken(std::size_t slot, const FrameState&, const wire::FramePacket&) {
    // The range ends after the last record taken into the frame. Other records inside it, such as
    // other frames' packets or duplicates, are sorted out again by fetch.
    ranges_[slot].end = record_end_;
}

void PcapFile::frame_closed(std::size_t slot, const FrameState& f) {
    // The frame's arrival time is the time of its last packet (last_ns).
    const FrameRef ref{ranges_[slot].begin, ranges_[slot].end, f.meta.frame_id, f.last_ns, f.meta.packet_count,
                       f.received};
    // A pcapng walker learns sections and interfaces as it goes: the one that
    // reads frames back must know them for every frame made readable.
    if (walker_.pcapng()) {
        // The copy is made under mutex_ because fetch uses fetch_walker_ under that lock. A pcap
        // walker holds only the file header, so it needs no copy.
        std::lock_guard<std::mutex> lock(mutex_);
        fetch_walker_ = walker_;
    }
    // Published at the next refill or at the end of build_index.
    pending_.push_back(ref);  // made readable at the next window (publish_pending)
}

// Reads a frame's packets back: within its byte range, the first copy of
// each of its packets from the device, as the collector took them.
bool PcapFile::fetch(const FrameRef& ref, RawFrame& out) {
    bool have_meta = false;
    uint32_t received = 0;
    std::vector<uint8_t>& have = fetch_have_;
    auto on_record = [&](const pcap::Record& r) {
        if (r.kind != pcap::PacketKind::Udp || !from_device(r.udp)) return;
        auto p = wire::decode_frame_packet(r.udp.payload, r.udp.size);
        if (!p || p->meta.frame_id != ref.frame_id) return;
        if (!have_meta) {
            // Record offsets only grow, so if the record at ref.begin is not a packet of this
            // frame, every later one is refused too and the fetch fails.
            if (r.offset != ref.begin) return;  // the indexed frame starts here
            have_meta = true;
            out.meta = p->meta;
            out.payload.resize(p->meta.payload_size);
            have.assign(p->meta.packet_count, 0);
        } else if (!out.meta.same_frame(p->meta)) {
            return;
        }
        // Only the first copy of each packet counts, as in the collector.
        if (have[p->packet_index]) return;
        have[p->packet_index] = 1;
        ++received;
        // Packet k goes to offset k × chunk_size; for example, index 3 with chunks of 1400 bytes
        // goes to offset 4200.
        if (p->size) std::memcpy(out.payload.data() + std::size_t(p->packet_index) * out.meta.chunk_size, p->data, p->size);
    };
    // Not cancellable and without statistics: a fetch reads one frame's range only.
    if (!walk(fetch_walker_, ref.begin, ref.end, fetch_window_, on_record, nullptr, false)) return false;
    // The count must equal what indexing recorded; any other count means the bytes no longer match
    // the index, and the fetch fails.
    if (!have_meta || received != ref.packets_received) return false;
    out.packets_received = received;
    // A partial frame gets its missing chunks blanked and returns the packet map; a complete frame
    // returns an empty map.
    if (received < out.meta.packet_count) {
        blank_missing(out.meta, out.payload.data(), out.payload.size(), have);
        out.have = have;
    } else {
        out.have.clear();
    }
    out.arrival_ns = ref.arrival_ns;
    return true;
}

// ---- ZQ frame files ------------------------------------------------------------------

class BinFile : public DataFile {
public:
    BinFile(std::string path, int fd, uint64_t size) : DataFile(Format::Bin, std::move(path), fd, size) {}
    bool build_index() override;

protected:
    bool fetch(const FrameRef& ref, RawFrame& out) override;

private:
    bool read_index(uint64_t index_offset);
    bool scan();
    std::optional<wire::Calibration> read_calibration(uint64_t offset, const binfile::RecordHeader& h);
    // Counts a frame the way the frame collector would: lost ids between it
    // and the one before.
    void count_frame(const binfile::RecordHeader& h);
    DataFileStats found_;
    // Last frame id seen by count_frame; only meaningful once have_last_ is set.
    bool have_last_ = false;
    uint64_t last_id_ = 0;
};

// For example, last id 10 and id 14 give a gap of 3 (ids 11 to 13), counted as lost frames, with 3
// × this frame's packet_count added to the expected packets. A jump larger than kResyncWindow
// counts no loss.
void BinFile::count_frame(const binfile::RecordHeader& h) {
    const uint64_t id = h.meta.frame_id;
    if (have_last_ && id > last_id_ + 1 && id - last_id_ <= FrameCollector::kResyncWindow) {
        const uint64_t gap = id - last_id_ - 1;
        found_.frames_lost += gap;
        found_.packets_expected += gap * h.meta.packet_count;
    }
    // An older id within the window (reordering) leaves last_id_ alone; a far jump either way
    // takes the new id as the reference.
    if (!have_last_ || id > last_id_ || last_id_ - id > FrameCollector::kResyncWindow) last_id_ = id;
    have_last_ = true;
    found_.packets += h.packets_received;
    found_.packets_expected += h.meta.packet_count;
    if (h.packets_received < h.meta.packet_count) ++found_.frames_partial;
}

bool BinFile::build_index() {
    std::array<uint8_t, binfile::kFileHeaderSize> hb{};
    // A file shorter than its header is truncated and holds no frame; open then fails with "no
    // frame in the file".
    if (file_size_ < binfile::kFileHeaderSize || !pread_all(0, hb.data(), hb.size())) {
        found_.truncated = true;
        finish_index(found_, true);
        return true;  // a file cut inside its header holds no frame
    }
    auto h = binfile::decode_file_header(hb.data(), hb.size());
    // An index offset of 0 means the file has no index.
    if (h && h->index_offset != 0) {
        // Believed only when everything it says holds. Frames checked so far
        // are readable while it is read (opening a large file from disk takes
        // a while); should it prove wrong, they are taken back and the file
        // is walked instead.
        if (read_index(h->index_offset)) {
            finish_index(found_, true);
            return true;
        }
        // A cancelled read_index ends indexing as failed instead of falling back to a scan.
        if (cancelled()) {
            finish_index(found_, false);
            return false;
        }
        // The counts, the frame-gap state and the frames read_index already published are thrown
        // away before the scan starts over.
        found_ = DataFileStats{};
        have_last_ = false;
        unpublish();
    }
    const bool ok = scan();
    finish_index(found_, ok);
    return ok;
}

// The body follows the record header. It must match the header's CRC and decode to a calibration
// with the header's calib_id.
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
    // The bounds are compared before they are subtracted, so a bad offset cannot wrap around.
    if (index_offset < binfile::kFileHeaderSize || index_offset > file_size_ || file_size_ - index_offset < hs)
        return false;
    std::array<uint8_t, binfile::kRecordHeaderSize> rb{};
    if (!pread_all(index_offset, rb.data(), rb.size())) return false;
    auto ih = binfile::decode_record_header(rb.data(), rb.size());
    if (!ih || ih->kind != binfile::Kind::Index || ih->body_size > file_size_ - index_offset - hs) return false;
    std::vector<uint8_t> body(ih->body_size);
    if (!pread_all(index_offset + hs, body.data(), body.size())) return false;
    if (zq::crc32(body.data(), body.size()) != ih->body_crc) return false;

    uint64_t prev_end = binfile::kFileHeaderSize;
    std::vector<FrameRef> batch;
    // The entry count is the body size divided by the entry size; a partial entry at the end is
    // ignored.
    for (std::size_t i = 0; i < body.size() / binfile::kIndexEntrySize; ++i) {
        const binfile::IndexEntry e = binfile::decode_index_entry(body.data() + i * binfile::kIndexEntrySize);
        // Entries must lie in increasing order without overlap, each record ending at or before
        // the index record.
        if (e.offset < prev_end || e.offset > index_offset || index_offset - e.offset < hs + e.body_size) return false;
        if (!pread_all(e.offset, rb.data(), rb.size())) return false;
        auto rh = binfile::decode_record_header(rb.data(), rb.size());
        // Every named record is read back, and its header must agree with the entry.
        if (!rh || rh->kind != e.kind || rh->body_size != e.body_size) return false;
        prev_end = e.offset + hs + e.body_size;
        if (rh->kind == binfile::Kind::Frame) {
            if (rh->meta.frame_id != e.frame_id || rh->meta.start_ns != e.start_ns) return false;
            batch.push_back(FrameRef{e.offset, prev_end, e.frame_id, rh->arrival_ns, rh->meta.packet_count,
                                     rh->packets_received});
            count_frame(*rh);
        } else if (rh->kind == binfile::Kind::Calibration) {
            auto cal = read_calibration(e.offset, *rh);
            if (!cal) return false;
            add_calibration(*cal);
        } else {
            return false;
        }
        // Frames are published 64 at a time, with a cancellation check and a progress report after
        // each batch.
        if (batch.size() >= 64) {
            publish(batch.data(), batch.size(), found_);
            batch.clear();
            if (cancelled()) return false;
            progress(e.offset);
        }
    }
    publish(batch.data(), batch.size(), found_);
    return true;
}

// Walks the records from the end of the file header, resynchronising byte by byte after damage,
// and publishes frames at every refill and at the end.
bool BinFile::scan() {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<uint8_t> window;
    WindowReader win([this](uint64_t off, uint8_t* dst, std::size_t n) { return pread_all(off, dst, n); }, window);
    const uint64_t hs = binfile::kRecordHeaderSize;
    uint64_t pos = binfile::kFileHeaderSize;
    bool ok = win.fill(pos, file_size_);
    std::vector<FrameRef> batch;
    // Publishes the batch before the window moves, then checks for cancellation.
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
        // Fewer bytes left than one record header means the file is truncated.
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
            // A record that runs past the end of the file ends the scan, and it counts as a broken
            // frame if it is a frame record.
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
                // A calibration with a bad CRC or a bad body counts as one invalid packet. Record
                // kinds other than frames and calibrations are stepped over.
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
        // Searches from the next byte for an intact header. The two bytes 'Z' and 'Q' are checked
        // first, so the full decode runs only at candidates.
        uint64_t q = pos + 1;
        bool found = false;
        while (ok && !found) {
            // With no room left for a header, the rest of the file is skipped.
            if (file_size_ - q < hs) {
                q = file_size_;
                break;
            }
            if (q + hs > win.base + win.size) {
                ok = refill(q);
                continue;
            }
            const uint8_t* c = win.data() + (q - win.base);
            if ((c[0] == 'Z' && c[1] == 'Q') && binfile::decode_record_header(c, hs)) {
                found = true;
                break;
            }
            ++q;
        }
        // The skipped count includes the damaged header itself.
        found_.bytes_skipped += q - pos;
        pos = q;
    }
    if (!batch.empty()) publish(batch.data(), batch.size(), found_);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
    return ok;
}

bool BinFile::fetch(const FrameRef& ref, RawFrame& out) {
    std::array<uint8_t, binfile::kRecordHeaderSize> hb{};
    // The range must hold exactly one frame record: its header plus its body.
    if (ref.end - ref.begin < hb.size() || !pread_all(ref.begin, hb.data(), hb.size())) return false;
    auto h = binfile::decode_record_header(hb.data(), hb.size());
    if (!h || h->kind != binfile::Kind::Frame || ref.end - ref.begin != hb.size() + h->body_size) return false;
    out.payload.resize(h->body_size);
    if (!pread_all(ref.begin + hb.size(), out.payload.data(), out.payload.size())) return false;
    if (zq::crc32(out.payload.data(), out.payload.size()) != h->body_crc) return false;
    out.meta = h->meta;
    out.packets_received = h->packets_received;
    out.have.clear();
    if (h->packets_received < h->meta.packet_count) {
        // The packet map follows the payload.
        const uint8_t* map = out.payload.data() + h->meta.payload_size;
        out.have.resize(h->meta.packet_count);
        uint32_t n = 0;
        // Bit k % 8 of map byte k / 8 says whether packet k arrived; for example, packet 10 is bit
        // 2 of byte 1.
        for (std::size_t k = 0; k < out.have.size(); ++k) n += out.have[k] = (map[k / 8] >> (k % 8)) & 1u;
        // The map must agree with the header's received count.
        if (n != h->packets_received) return false;
    }
    // The map is cut off after it has been read; out.payload then holds the frame payload only.
    out.payload.resize(h->meta.payload_size);
    out.arrival_ns = h->arrival_ns;
    return true;
}

}  // namespace

// ---- DataFile ----------------------------------------------------------------------

DataFile::DataFile(Format f, std::string path, int fd, uint64_t size)
    : format_(f), path_(std::move(path)), fd_(fd), file_size_(size) {
    // Set here so that stats() shows the file size before indexing has published anything.
    stats_.file_bytes = size;
}

DataFile::~DataFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Retries on EINTR and continues after short reads; end of file (a read of 0 bytes) and errors
// return false.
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

// Duplicates by id are ignored, and calibrations beyond kMaxCalibrations are dropped without
// notice.
void DataFile::add_calibration(const wire::Calibration& cal) {
    const uint32_t id = cal.id();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : calibrations_)
        if (c.id() == id) return;
    if (calibrations_.size() >= kMaxCalibrations) return;
    calibrations_.push_back(cal);
}

void DataFile::publish(const FrameRef* frames, std::size_t n, const DataFileStats& counts) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.insert(frames_.end(), frames, frames + n);
    // published_ is atomic so that size() can be read without the lock.
    published_.store(frames_.size());
    stats_ = counts;
    stats_.file_bytes = file_size_;
}

// Also forgets the failed reads, since frame indexes start over.
void DataFile::unpublish() {
    std::lock_guard<std::mutex> lock(mutex_);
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
    // bytes_indexed reaches the file size only on success, but the file is marked indexed either
    // way.
    if (ok) bytes_indexed_.store(file_size_);
    indexed_.store(true);
}

std::size_t DataFile::size() const { return published_.load(); }

DataFile::FrameRef DataFile::frame(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An index out of range gives an empty FrameRef.
    return index < frames_.size() ? frames_[index] : FrameRef{};
}

DataFileStats DataFile::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    DataFileStats s = stats_;
    s.frames = frames_.size();
    // Frames that failed to read back are added to the broken frames found while indexing.
    s.frames_broken += broken_on_read_;
    s.calibrations = calibrations_.size();
    s.bytes_indexed = bytes_indexed_.load();
    s.indexed = indexed_.load();
    return s;
}

// read_scene calls this holding mutex_. The cache keeps at most two tables and is emptied when a
// third is needed. It returns null when the table's size differs from the frame's rows and
// columns.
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
    // failed_ stays sorted and unique, so each index is counted in broken_on_read_ only once
    // however often it fails.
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
    // scratch_ is reused across calls; the lock covers it.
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

// Until a DataFile owns fd, each failure path closes it; after that the destructor does.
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
    // Reads at most 64 bytes, or the whole file when it is shorter; for_file needs at least 24
    // bytes when the file holds that many.
    const std::size_t n = std::size_t(std::min<uint64_t>(size, head.size()));
    ssize_t got = ::pread(fd, head.data(), n, 0);
    if (got != ssize_t(n)) {
        ::close(fd);
        return fail(path + ": cannot read");
    }

    std::unique_ptr<DataFile> f;
    bool ok = false;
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
    // Returning here destroys f, which closes the file.
    if (!ok) return fail(path + ": read error");
    // With indexing on, a recording without a single readable frame is refused.
    if (index && f->size() == 0) return fail(path + ": no frame in the file");
    return f;
}

// ---- conversions --------------------------------------------------------------------

bool write_bin(DataFile& in, const std::string& path, bool overwrite, std::string* error, uint64_t* frames_written) {
    binfile::Writer w;
    if (!w.open(path, overwrite, error)) return false;
    bool ok = true;
    for (const auto& cal : in.calibrations()) ok = ok && w.write_calibration(cal);
    RawFrame f;
    for (std::size_t i = 0; ok && i < in.size(); ++i) {
        if (!in.read_raw(i, f)) continue;
        ok = w.write_frame(f.meta, f.payload.data(), f.payload.size(), f.arrival_ns, f.have);
    }
    if (frames_written) *frames_written = w.frames();
    ok = w.close() && ok;
    // An error the writer already reported is kept.
    if (!ok && error && error->empty()) *error = path + ": write error";
    return ok;
}

bool write_pcap(DataFile& in, const std::string& path, const pcap::Endpoint& device, const pcap::Endpoint& host,
                bool overwrite, std::string* error, uint64_t* frames_written) {
    // append_udp_record needs both endpoints in the same family.
    if (device.v6 != host.v6) {
        if (error) *error = "device and host addresses must be of the same family";
        return false;
    }
    // Without `overwrite`, O_EXCL makes the open fail if the file already exists.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> buf;
    bool ok = true;
    // Continues after partial writes and retries on EINTR; the buffer is emptied even after a
    // failure.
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
    const auto header = pcap::file_header();
    buf.assign(header.begin(), header.end());
    // The IPv4 identification field counts up by one per datagram and wraps at 65536.
    uint16_t ip_id = 0;
    uint64_t written = 0;
    RawFrame f;
    wire::FrameContent content;
    bool calibrations_written = false;
    for (std::size_t i = 0; ok && i < in.size(); ++i) {
        if (!in.read_raw(i, f)) continue;
        // Frames without an arrival time are stamped with their start time.
        const uint64_t t = f.arrival_ns ? f.arrival_ns : f.meta.start_ns;
        // The calibrations are written once, just before the first readable frame, with that
        // frame's time stamp.
        if (!calibrations_written) {
            calibrations_written = true;
            for (const auto& cal : in.calibrations())
                for (const auto& d : wire::encode_calibration_packets(cal))
                    ok = ok && pcap::append_udp_record(buf, t, device, host, d.data(), d.size(), ip_id++);
        }
        // Frames whose payload does not decode are left out and not counted as written.
        if (!wire::decode_frame_payload(f.meta, f.payload.data(), f.payload.size(), content)) continue;
        const auto packets = wire::encode_frame(content, f.meta.chunk_size);
        // Only packets that were received are written, so reading the capture back gives the same
        // partial frame.
        for (std::size_t k = 0; k < packets.size(); ++k)
            if (f.have.empty() || (k < f.have.size() && f.have[k]))
                ok = ok && pcap::append_udp_record(buf, t, device, host, packets[k].data(), packets[k].size(), ip_id++);
        ++written;
        // The buffer is written out whenever it reaches 4 MiB.
        if (buf.size() >= (4u << 20)) flush();
    }
    flush();
    // A failing close also counts as a write error.
    ok = (::close(fd) == 0) && ok;
    if (frames_written) *frames_written = written;
    if (!ok && error) *error = path + ": write error";
    return ok;
}

}  // namespace zq
