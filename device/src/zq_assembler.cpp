/*
 * Turns device datagrams into decoded scenes. FrameAssembler::push sends frame packets to its
 * FrameCollector, which picks a slot for each packet and decides when frames close. The collector
 * calls the assembler back as its Listener: to size the slot's payload buffer, to copy each packet
 * in, and on close to blank missing parts, decode the payload with build_scene and hand the scene
 * to the sink. Calibration packets go through the CalibrationCollector until a blob is complete,
 * and add_calibration then keeps at most four direction tables, evicting the least recently used.
 * The sink pointer is set only during push, expire and flush, so scenes are handed out only from
 * within those calls.
 */
#include "zq_assembler.h"
#include "zq_bytes.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zq {

namespace {
constexpr std::size_t kMaxCalibrations = 4;          // direction tables kept by the live assembler
constexpr std::size_t kMaxPendingCalibrations = 2;   // blobs collected at the same time
constexpr uint64_t kMinPeriodNs = 5'000'000;         // frame period bounds for the idle rule
constexpr uint64_t kMaxPeriodNs = 1'000'000'000;
constexpr uint64_t kDefaultPeriodNs = 100'000'000;   // before two frames were seen

// Keeps a period inside [5 ms, 1 s]; for example 2 ms becomes 5 ms and 3 s becomes 1 s.
uint64_t clamp_period(uint64_t p) { return std::min(kMaxPeriodNs, std::max(kMinPeriodNs, p)); }
}  // namespace

// ---- FrameCollector ------------------------------------------------------------------------

FrameCollector::FrameCollector(std::size_t slots) : slots_(std::max<std::size_t>(1, slots)) {}

// open_ rises when a slot opens in offer and falls in close_slot, so it always equals the number
// of open slots.
bool FrameCollector::busy() const { return open_ != 0; }

// Worked example: period_ns_ is 100 ms and an open frame states 20 ms of exposure, so p = min(100
// ms, 20 ms) = 20 ms and the limit is 15 ms. With nothing known, the 100 ms default gives 75 ms.
// The result is never below 3.75 ms, because p is never below 5 ms.
uint64_t FrameCollector::idle_limit_ns() const {
    // The frame period: the time between frame starts, but no more than the
    // exposure time the frames state (frames on demand, in sync mode
    // Capture, start far apart but take no longer to send).
    uint64_t exposure = 0;
    for (const auto& s : slots_)
        if (s.open) exposure = std::max<uint64_t>(exposure, s.meta.duration_ns);
    // When no open slot states an exposure, for example when nothing is open, the exposure of the
    // newest frame opened is used.
    if (!exposure) exposure = last_duration_;
    uint64_t p = period_ns_ ? period_ns_ : kDefaultPeriodNs;
    // An exposure under 5 ms cannot shorten the period, so very short exposures do not close
    // frames early.
    if (exposure >= kMinPeriodNs) p = std::min(p, clamp_period(exposure));
    return p / 4 * 3;
}

// Counts capacity rather than size, because buffers keep their allocation between frames.
std::size_t FrameCollector::memory_bytes() const {
    std::size_t n = 0;
    for (const auto& s : slots_) n += s.have.capacity();
    for (const auto& c : closed_) n += c.have.capacity();
    return n;
}

// Runs before offer places the packet, so frames that went stale during the silence close before a
// new packet can open a slot. A time equal to or before the last arrival never closes anything.
void FrameCollector::arrival(uint64_t t, Listener& l) {
    // (The limit is at least three quarters of kMinPeriodNs: most datagrams
    // follow the one before far sooner, and need no further look.)
    if (have_arrival_ && t > last_arrival_ && t - last_arrival_ > kMinPeriodNs / 4 * 3 && open_ &&
        t - last_arrival_ > idle_limit_ns())
        close_all(l);
    // A time stamp that goes back (a capture's copy of an older record) does
    // not move the clock back: the next datagram would seem to follow a gap.
    if (!have_arrival_ || t > last_arrival_) last_arrival_ = t;
    have_arrival_ = true;
}

// Uses the same rule as arrival but does not advance last_arrival_. After it has closed
// everything, !busy() makes later calls return false until a frame opens again.
bool FrameCollector::expire(uint64_t now, Listener& l) {
    if (!have_arrival_ || now <= last_arrival_ || now - last_arrival_ <= idle_limit_ns() || !busy()) return false;
    close_all(l);
    return true;
}

// With the largest id as the bound, close_through closes every open slot, lowest id first.
void FrameCollector::close_all(Listener& l) { close_through(std::numeric_limits<uint64_t>::max(), l); }

// Searches only the ring of the last kRecentClosed closed frames. A packet is a duplicate only if
// that frame held its index. Anything else, including packets of frames older than the ring, is
// counted as late.
FrameCollector::Take FrameCollector::refuse_closed(const wire::FramePacket& p) {
    for (const auto& c : closed_)
        if (c.used && c.id == p.meta.frame_id && p.packet_index < c.have.size() && c.have[p.packet_index]) {
            ++stats_.packets_duplicate;
            return Take::Duplicate;
        }
    ++stats_.packets_late;
    return Take::Late;
}

// Unlike new_sequence, this calls no listener and counts nothing: open frames are simply dropped.
// The period estimate, the last arrival time and the payload buffers are kept.
void FrameCollector::restart() {
    for (auto& s : slots_) s.open = false;
    for (auto& c : closed_) c.used = false;
    open_ = 0;
    have_last_ = false;
    last_closed_ = 0;
    have_opened_ = false;
}

// Open frames of the old sequence are still closed and handed out, and counted, before the ring of
// closed frames is cleared. This stops ids from the new counter being matched against old ones.
void FrameCollector::new_sequence(Listener& l) {
    close_all(l);
    for (auto& c : closed_) c.used = false;
    ++stats_.sequence_restarts;
    have_last_ = false;
    last_closed_ = 0;
    have_opened_ = false;
}

void FrameCollector::close_slot(std::size_t i, Listener& l) {
    FrameState& s = slots_[i];
    const uint64_t id = s.meta.frame_id;
    // Example: last closed 10, now closing 13. Ids 11 and 12 count as lost, each at frame 13's
    // packet_count. The first frame of a sequence has no predecessor, so it reveals no gap.
    if (have_last_ && id > last_closed_ + 1) {
        const uint64_t gap = id - last_closed_ - 1;
        stats_.frames_lost += gap;
        stats_.packets_expected += gap * s.meta.packet_count;
    }
    if (s.complete())
        ++stats_.frames_complete;
    else
        ++stats_.frames_partial;
    stats_.packets_expected += s.meta.packet_count;
    stats_.packets_received += s.received;
    last_closed_ = have_last_ ? std::max(last_closed_, id) : id;
    have_last_ = true;
    // The ring overwrites its oldest entry. A copy of the packet flags is kept so that later
    // copies can be told apart from packets that came too late.
    Closed& c = closed_[closed_next_];
    closed_next_ = (closed_next_ + 1) % closed_.size();
    c.id = id;
    c.have = s.have;
    c.used = true;
    // The listener runs while the slot is still marked open and its state is intact. The slot is
    // freed only afterwards.
    l.frame_closed(i, s);
    s.open = false;
    --open_;
}

// Each pass closes the open frame with the smallest id at or below the bound, so frames reach the
// listener in id order.
void FrameCollector::close_through(uint64_t id, Listener& l) {
    for (;;) {
        std::size_t best = slots_.size();
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].open && slots_[i].meta.frame_id <= id &&
                (best == slots_.size() || slots_[i].meta.frame_id < slots_[best].meta.frame_id))
                best = i;
        if (best == slots_.size()) return;
        close_slot(best, l);
    }
}

FrameCollector::Take FrameCollector::offer(const wire::FramePacket& p, uint64_t t, Listener& l) {
    arrival(t, l);
    const uint64_t id = p.meta.frame_id;

    // Where the sequence stands: the newest closed frame, else the newest open one.
    bool have_ref = have_last_;
    uint64_t ref = last_closed_;
    if (!have_ref)
        for (const auto& s : slots_)
            if (s.open && (!have_ref || s.meta.frame_id > ref)) {
                have_ref = true;
                ref = s.meta.frame_id;
            }
    if (have_ref) {
        const uint64_t jump = id > ref ? id - ref : ref - id;
        // Example: last closed 5000, packet id 3, so the jump is 4997, above 1024. Counting
        // restarts, and the packet then opens a frame of its own. A packet within the window but
        // at or below the last closed id is refused.
        if (jump > kResyncWindow) {
            new_sequence(l);
        } else if (have_last_ && id <= last_closed_) {
            return refuse_closed(p);
        }
    }

    std::size_t slot = slots_.size();
    // The packet's own frame can sit in at most one slot, because a matching id is always found
    // here before a new slot is opened.
    if (current_ < slots_.size() && slots_[current_].open && slots_[current_].meta.frame_id == id)
        slot = current_;  // most packets belong to the frame of the one before
    else
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].open && slots_[i].meta.frame_id == id) slot = i;
    if (slot != slots_.size()) {
        const FrameState& s = slots_[slot];
        // A packet whose metadata disagrees with the frame's first packet is refused, and the
        // frame stays as it was.
        if (!s.meta.same_frame(p.meta)) {
            ++stats_.packets_invalid;
            return Take::Invalid;
        }
        if (s.have[p.packet_index]) {
            ++stats_.packets_duplicate;
            return Take::Duplicate;
        }
    } else {
        // A free slot is used first; eviction happens only when all slots are open.
        for (std::size_t i = 0; i < slots_.size() && slot == slots_.size(); ++i)
            if (!slots_[i].open) slot = i;
        if (slot == slots_.size()) {
            // Every slot taken: the oldest frame gives way, unless this one is older still.
            std::size_t oldest = 0;
            for (std::size_t i = 1; i < slots_.size(); ++i)
                if (slots_[i].meta.frame_id < slots_[oldest].meta.frame_id) oldest = i;
            // A packet older than every open frame, with all slots full, gets no slot. It is
            // refused as late or duplicate and nothing is closed.
            if (id < slots_[oldest].meta.frame_id) return refuse_closed(p);
            // Ids are unique among the slots, so this closes only the oldest frame.
            close_through(slots_[oldest].meta.frame_id, l);
            slot = oldest;
        }
        FrameState& s = slots_[slot];
        s.meta = p.meta;
        s.have.assign(p.meta.packet_count, 0);
        s.received = 0;
        s.newer = 0;
        s.last_ns = t;
        s.open = true;
        ++open_;
        last_duration_ = p.meta.duration_ns;
        // The frame period by the device's clock, for the idle rule.
        if (have_opened_ && id > last_opened_id_ && p.meta.start_ns > last_opened_start_)
            period_ns_ = clamp_period((p.meta.start_ns - last_opened_start_) / (id - last_opened_id_));
        if (!have_opened_ || id > last_opened_id_) {
            have_opened_ = true;
            last_opened_id_ = id;
            last_opened_start_ = p.meta.start_ns;
        }
        l.frame_opened(slot, s);
    }

    FrameState& s = slots_[slot];
    current_ = slot;
    // The flag is set and the count raised before packet_taken, so the listener sees the state
    // including this packet.
    s.have[p.packet_index] = 1;
    ++s.received;
    s.last_ns = t;
    l.packet_taken(slot, s, p);

    // Older frames that later packets have passed by far enough cannot
    // complete any more.
    bool passed = false;
    uint64_t passed_id = 0;
    // Each packet of a later frame adds one to every older open frame. At the 33rd such packet
    // that frame is passed. close_through then also closes any frame older than it, keeping id
    // order.
    if (open_ > 1)
        for (auto& o : slots_)
            if (o.open && o.meta.frame_id < id && ++o.newer > kReorderPackets) {
                passed = true;
                passed_id = std::max(passed_id, o.meta.frame_id);
            }
    // A complete frame closes together with every older open frame, so frames are never handed out
    // out of order.
    if (s.complete())
        close_through(id, l);
    else if (passed)
        close_through(passed_id, l);
    return Take::Taken;
}

// ---- blanking what is missing ----------------------------------------------------------------

void blank_missing(const wire::FrameMeta& m, uint8_t* payload, std::size_t size, const std::vector<uint8_t>& have) {
    // An empty have means nothing is missing, and a chunk size of 0 leaves no way to map packets
    // to bytes.
    if (have.empty() || m.chunk_size == 0 || size == 0) return;
    struct Section {
        std::size_t begin, end, width;
        int partner;  // index of the other image of the same echo, or -1
    };
    // Layout: ambient values at 4 bytes, then for each echo the depth at 4 bytes and the intensity
    // at 2 bytes. Depth and intensity of the same echo point to each other through partner.
    Section sec[1 + 2 * wire::kMaxEchoes];
    int n = 0;
    const std::size_t cells = std::size_t(m.rows) * m.cols;
    std::size_t at = 0;
    if (m.flags & wire::kHasAmbient) {
        const std::size_t len = std::size_t(m.rows) * m.ambient_cols * 4;
        sec[n++] = {at, at + len, 4, -1};
        at += len;
    }
    const bool depth = m.flags & wire::kHasDepth, inten = m.flags & wire::kHasIntensity;
    for (uint8_t e = 0; e < m.echo_count && e < wire::kMaxEchoes; ++e) {
        const int d = depth ? n : -1;
        if (depth) {
            sec[n++] = {at, at + cells * 4, 4, -1};
            at += cells * 4;
        }
        if (inten) {
            sec[n] = {at, at + cells * 2, 2, d};
            if (d >= 0) sec[d].partner = n;
            ++n;
            at += cells * 2;
        }
    }
    // The sections must cover exactly the payload; otherwise the offsets would not match the
    // bytes.
    if (at != size) return;  // not a payload of this frame: nothing to do safely
    for (std::size_t k = 0; k < have.size(); ++k) {
        if (have[k]) continue;
        const std::size_t b0 = k * m.chunk_size;
        // have is in packet order, so once a chunk starts past the end, every later one does too.
        if (b0 >= size) break;
        const std::size_t b1 = std::min(size, b0 + m.chunk_size);
        for (int i = 0; i < n; ++i) {
            const Section& s = sec[i];
            const std::size_t lo = std::max(b0, s.begin), hi = std::min(b1, s.end);
            if (lo >= hi) continue;
            // Rounds outward to whole values. Example: a depth section at 0 with chunk bytes
            // 102..203 gives e0 = 25 and e1 = (203+3)/4 = 51, so cells 25..50 are zeroed. The
            // partner then zeroes the same cells at its own width.
            const std::size_t e0 = (lo - s.begin) / s.width, e1 = (hi - s.begin + s.width - 1) / s.width;
            std::memset(payload + s.begin + e0 * s.width, 0, (e1 - e0) * s.width);
            if (s.partner >= 0) {
                const Section& o = sec[s.partner];
                std::memset(payload + o.begin + e0 * o.width, 0, (e1 - e0) * o.width);
            }
        }
    }
}

// ---- CalibrationCollector --------------------------------------------------------------------

std::optional<wire::Calibration> CalibrationCollector::offer(const wire::CalibrationPacket& p) {
    // Blobs are found by id. A differing size, segment count or chunk size under the same id makes
    // the packet invalid, and the pending blob is kept.
    Pending* pc = nullptr;
    for (auto& c : pending_)
        if (c.calib_id == p.calib_id) pc = &c;
    if (pc && (pc->blob_size != p.blob_size || pc->segment_count != p.segment_count || pc->chunk_size != p.chunk_size)) {
        ++invalid_;
        return std::nullopt;
    }
    if (!pc) {
        // At most two blobs are collected at once. Otherwise the least recently touched one is
        // reused, and its partial data is lost.
        if (pending_.size() < kMaxPendingCalibrations) {
            pending_.emplace_back();
            pc = &pending_.back();
        } else {
            pc = &*std::min_element(pending_.begin(), pending_.end(),
                                    [](const Pending& a, const Pending& b) { return a.touched < b.touched; });
        }
        pc->calib_id = p.calib_id;
        pc->blob_size = p.blob_size;
        pc->segment_count = p.segment_count;
        pc->chunk_size = p.chunk_size;
        pc->blob.assign(p.blob_size, 0);
        pc->have.assign(p.segment_count, 0);
        pc->received = 0;
    }
    pc->touched = ++tick_;
    // A repeated segment still refreshes touched, so a blob whose packets keep arriving is not the
    // one reused.
    if (pc->have[p.segment_index]) return std::nullopt;
    pc->have[p.segment_index] = 1;
    ++pc->received;
    std::memcpy(pc->blob.data() + std::size_t(p.segment_index) * p.chunk_size, p.data, p.size);
    if (pc->received < pc->segment_count) return std::nullopt;

    // The pending entry is erased whether or not decoding succeeds. The id is copied first because
    // pc no longer points to it after the erase.
    auto cal = wire::decode_calibration_blob(pc->blob.data(), pc->blob.size());
    const uint32_t want = pc->calib_id;
    pending_.erase(pending_.begin() + (pc - pending_.data()));
    if (!cal || cal->id() != want) {
        ++invalid_;
        return std::nullopt;
    }
    ++completed_;
    return cal;
}

// ---- FrameAssembler ----------------------------------------------------------------------------

FrameAssembler::FrameAssembler(std::size_t max_in_flight)
    : collector_(max_in_flight), payloads_(collector_.slots()) {}

// A known id only has its use tick refreshed; the stored table is not replaced. When four tables
// are held, the one with the smallest tick is evicted. tick_ is shared with push, which refreshes
// it too.
void FrameAssembler::add_calibration(const wire::Calibration& cal) {
    if (!cal.valid()) return;
    const uint32_t id = cal.id();
    auto it = geometry_.find(id);
    if (it != geometry_.end()) {
        it->second.second = ++tick_;
        return;
    }
    if (geometry_.size() >= kMaxCalibrations) {
        auto oldest = std::min_element(geometry_.begin(), geometry_.end(), [](const auto& a, const auto& b) {
            return a.second.second < b.second.second;
        });
        geometry_.erase(oldest);
    }
    geometry_[id] = {std::make_shared<DirectionTable>(cal), ++tick_};
}

bool FrameAssembler::has_calibration(uint32_t calib_id) const { return geometry_.count(calib_id) != 0; }

// The pointer stays valid while the id remains in the map, until eviction.
const DirectionTable* FrameAssembler::geometry(uint32_t calib_id) const {
    auto it = geometry_.find(calib_id);
    return it == geometry_.end() ? nullptr : it->second.first.get();
}

// Every datagram, including calibration packets and undecodable ones, feeds the idle rule, so any
// of them may close frames and reach the sink. A calibration packet for a table already held is
// not collected again.
void FrameAssembler::push(const uint8_t* data, std::size_t size, uint64_t arrival_ns, const Sink& sink) {
    sink_ = &sink;
    if (auto p = wire::decode_frame_packet(data, size)) {
        collector_.offer(*p, arrival_ns, *this);
    } else if (auto c = wire::decode_calibration_packet(data, size)) {
        collector_.arrival(arrival_ns, *this);
        auto known = geometry_.find(c->calib_id);
        if (known != geometry_.end()) {
            known->second.second = ++tick_;
        } else if (auto cal = calibrations_.offer(*c)) {
            add_calibration(*cal);
        }
    } else {
        collector_.arrival(arrival_ns, *this);
        ++decode_invalid_;
    }
    sink_ = nullptr;
}

// sink_ is set so that frames closed by the idle rule can be handed out.
void FrameAssembler::expire(uint64_t now_ns, const Sink& sink) {
    sink_ = &sink;
    collector_.expire(now_ns, *this);
    sink_ = nullptr;
}

void FrameAssembler::flush(const Sink& sink) {
    sink_ = &sink;
    collector_.close_all(*this);
    sink_ = nullptr;
}

// Dropped frames reach neither the sink nor the counts.
void FrameAssembler::reset_sequence() { collector_.restart(); }

AssemblerStats FrameAssembler::stats() const {
    const CollectorStats& c = collector_.stats();
    AssemblerStats s;
    s.frames_completed = c.frames_complete;
    s.frames_partial = c.frames_partial;
    s.frames_dropped = c.frames_lost;
    s.frames_without_geometry = without_geometry_;
    s.packets_expected = c.packets_expected;
    s.packets_received = c.packets_received;
    s.packets_duplicate = c.packets_duplicate;
    s.packets_late = c.packets_late;
    // Sums three sources: collector disagreements, undecodable datagrams and rejected calibration
    // blobs.
    s.packets_invalid = c.packets_invalid + decode_invalid_ + calibrations_.invalid();
    s.calibrations_received = calibrations_.completed();
    s.sequence_restarts = c.sequence_restarts;
    return s;
}

std::size_t FrameAssembler::memory_bytes() const {
    std::size_t n = collector_.memory_bytes();
    for (const auto& p : payloads_) n += p.capacity();
    return n;
}

void FrameAssembler::frame_opened(std::size_t slot, const FrameState& f) {
    // Every byte is written by its packet or blanked when the frame closes.
    // A buffer grown by one huge frame is not kept for small ones.
    std::vector<uint8_t>& p = payloads_[slot];
    // Example: a 4 MiB buffer with a 1.5 MiB frame is released and grows again to 1.5 MiB. A
    // buffer at or under 1 MiB is always kept.
    if (p.capacity() > (1u << 20) && p.capacity() / 2 > f.meta.payload_size) std::vector<uint8_t>().swap(p);
    p.resize(f.meta.payload_size);
}

void FrameAssembler::packet_taken(std::size_t slot, const FrameState& f, const wire::FramePacket& p) {
    // Offsets follow the packet index, so packets may arrive in any order.
    if (p.size) std::memcpy(payloads_[slot].data() + std::size_t(p.packet_index) * f.meta.chunk_size, p.data, p.size);
}

void FrameAssembler::frame_closed(std::size_t slot, const FrameState& f) {
    std::vector<uint8_t>& payload = payloads_[slot];
    // build_scene rejects a payload whose size is wrong, in which case nothing is handed out.
    if (!f.complete()) blank_missing(f.meta, payload.data(), payload.size(), f.have);
    const DirectionTable* geo = geometry(f.meta.calib_id);
    if (!build_scene(f.meta, payload.data(), payload.size(), geo, scene_, f.received)) return;
    // Counts depth frames that got no points, whether from no table or from a table of other
    // dimensions.
    if ((f.meta.flags & wire::kHasDepth) && scene_.pointcloud.empty()) ++without_geometry_;
    if (sink_ && *sink_) (*sink_)(scene_);
}

bool FrameAssembler::build_scene(const wire::FrameMeta& m, const uint8_t* payload, std::size_t size,
                                 const DirectionTable* geo, NAVRIX::scene_t& out,
                                 uint32_t packets_received) {
    // The size check comes first, so the reads below cannot pass the end of the payload.
    if (wire::expected_payload_size(m.rows, m.cols, m.ambient_cols, m.echo_count, m.flags) != size) return false;
    if (m.echo_count < 1 || m.echo_count > wire::kMaxEchoes) return false;
    const std::size_t cells = std::size_t(m.rows) * m.cols;
    out.timestamp.resize(2);
    out.timestamp[0] = m.start_ns;
    // End of exposure; a start time near the end of the clock's range does not wrap.
    out.timestamp[1] = m.start_ns > UINT64_MAX - m.duration_ns ? UINT64_MAX : m.start_ns + m.duration_ns;
    out.frame_id = m.frame_id;
    out.echo_count = m.echo_count;
    out.rows = m.rows;
    out.cols = m.cols;
    // A packet_count of 0 counts as one packet, and the received count is capped at the expected
    // count.
    out.packets_expected = m.packet_count ? m.packet_count : 1;
    out.packets_received = std::min(packets_received, out.packets_expected);

    // r walks the payload in the same order and at the same widths as blank_missing: ambient, then
    // depth and intensity for each echo.
    const uint8_t* r = payload;
    if (m.flags & wire::kHasAmbient) {
        out.ambient_image.resize(std::size_t(m.rows) * m.ambient_cols);
        bytes::get_array(out.ambient_image.data(), r, out.ambient_image.size());
        r += out.ambient_image.size() * 4;
    } else {
        out.ambient_image.clear();
    }
    const bool depth = m.flags & wire::kHasDepth;
    const bool inten = m.flags & wire::kHasIntensity;
    out.depth_image.resize(depth ? m.echo_count : 0);
    out.intensity_image.resize(inten ? m.echo_count : 0);
    for (uint8_t e = 0; e < m.echo_count; ++e) {
        if (depth) {
            out.depth_image[e].resize(cells);
            bytes::get_array(out.depth_image[e].data(), r, cells);
            r += cells * 4;
        }
        if (inten) {
            out.intensity_image[e].resize(cells);
            bytes::get_array(out.intensity_image[e].data(), r, cells);
            r += cells * 2;
        }
    }
    // Points are produced only when the table has exactly the frame's rows and columns; otherwise
    // the cloud is cleared rather than left over from the last frame.
    if (depth && geo && geo->rows() == m.rows && geo->cols() == m.cols) {
        out.pointcloud.resize(m.echo_count);
        for (uint8_t e = 0; e < m.echo_count; ++e) {
            out.pointcloud[e].resize(cells);
            geo->to_points(out.depth_image[e].data(), cells, out.pointcloud[e].data());
        }
    } else {
        out.pointcloud.clear();
    }
    return true;
}

}  // namespace zq
