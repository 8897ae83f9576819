#include "zq_pcap_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "zq_file_window.h"

namespace zq {

template <typename OnRecord>
bool PcapFile::walk(pcap::CaptureWalker& walker, uint64_t begin, uint64_t end, std::vector<uint8_t>& buf,
                    OnRecord&& on_record, DataFileStats* st, bool cancellable) {
    WindowReader win([this](uint64_t off, uint8_t* dst, std::size_t n) { return pread_all(off, dst, n); }, buf);
    uint64_t pos = begin;
    if (!win.fill(pos, end)) return false;
    pcap::Record rec;
    for (;;) {
        uint64_t skipped = 0;
        const bool at_end = win.base + win.size == end;
        switch (walker.next(win.data(), win.base, win.size, at_end, pos, rec, skipped)) {
        case pcap::Walker::Step::Record:
            on_record(rec);
            break;
        case pcap::Walker::Step::Skipped:
            if (st) st->bytes_skipped += skipped;
            break;
        case pcap::Walker::Step::NeedMore:
            if (cancellable) {
                publish_pending();
                if (cancelled()) return false;
                progress(pos);
            }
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
    publish(pending_.data(), pending_.size(), counts());
    pending_.clear();
}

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

bool PcapFile::build_index() {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<uint8_t> window;
    const bool ok = walk(walker_, walker_.first_offset(), file_size_, window,
                         [this](const pcap::Record& r) {
                             record_begin_ = r.offset;
                             record_end_ = r.end;
                             index_record(r);
                         },
                         &found_, true);
    if (ok) collector_.close_all(*this);  // the file ended: frames still open close as they are
    publish_pending();
    finish_index(counts(), ok);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
    return ok;
}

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
    const uint64_t at = r.time_ns ? r.time_ns : collector_.last_arrival_ns();
    if (auto fp = wire::decode_frame_packet(p, n)) {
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
        if (std::find(known_cals_.begin(), known_cals_.end(), cp->calib_id) == known_cals_.end())
            if (auto cal = cal_collector_.offer(*cp)) {
                if (known_cals_.size() < 4 * kMaxFileCalibrations) known_cals_.push_back(cp->calib_id);
                add_calibration(*cal);
            }
    } else if (n >= 4 && p[3] == uint8_t(wire::UdpType::DiscoveryAnswer) && wire::decode_discovery_answer(p, n)) {
        ++found_.records_foreign;
    } else {
        if (device) collector_.arrival(r.time_ns, *this);
        ++found_.packets_invalid;
    }
}

void PcapFile::frame_opened(std::size_t slot, const FrameState&) { ranges_[slot].begin = record_begin_; }

void PcapFile::packet_taken(std::size_t slot, const FrameState&, const wire::FramePacket&) {
    ranges_[slot].end = record_end_;
}

void PcapFile::frame_closed(std::size_t slot, const FrameState& f) {
    const FrameRef ref{ranges_[slot].begin, ranges_[slot].end, f.meta.frame_id, f.last_ns, f.meta.packet_count,
                       f.received};
    // A pcapng walker learns sections and interfaces as it goes: the one that
    // reads frames back must know them for every frame made readable.
    if (walker_.pcapng()) {
        std::lock_guard<std::mutex> lock(mutex_);
        fetch_walker_ = walker_;
    }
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
            if (r.offset != ref.begin) return;  // the indexed frame starts here
            have_meta = true;
            out.meta = p->meta;
            out.payload.resize(p->meta.payload_size);
            have.assign(p->meta.packet_count, 0);
        } else if (!out.meta.same_frame(p->meta)) {
            return;
        }
        if (have[p->packet_index]) return;
        have[p->packet_index] = 1;
        ++received;
        if (p->size) std::memcpy(out.payload.data() + std::size_t(p->packet_index) * out.meta.chunk_size, p->data, p->size);
    };
    if (!walk(fetch_walker_, ref.begin, ref.end, fetch_window_, on_record, nullptr, false)) return false;
    if (!have_meta || received != ref.packets_received) return false;
    out.packets_received = received;
    if (received < out.meta.packet_count) {
        blank_missing(out.meta, out.payload.data(), out.payload.size(), have);
        out.have = have;
    } else {
        out.have.clear();
    }
    out.arrival_ns = ref.arrival_ns;
    return true;
}

}  // namespace zq
