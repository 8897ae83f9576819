/*
 * Rebuilds whole frames and calibration blobs from decoded UDP packets. push sorts each datagram
 * to push_frame_packet, which fills one of a fixed set of Pending slots keyed by frame id, or to
 * push_calibration_packet, which fills a PendingCalibration until every segment is in and then
 * passes the decoded blob to add_calibration. Ordering rests on last_id_ and have_last_:
 * note_completed counts the id gap as dropped and frees older slots, flush gives up on all slots,
 * and reset_sequence forgets the counter. One counter, tick_, orders both the calibration cache
 * and the pending calibrations for eviction.
 */
#include "zq_assembler.h"

#include <algorithm>
#include <cstring>

namespace zq {

namespace {
// A frame counter that jumps by more than this (either way) means the device
// started counting anew (a restart); counting of drops starts over too.
constexpr uint64_t kResyncWindow = 1024;
// At most this many direction tables are cached; a new id evicts the one with the smallest use
// tick.
constexpr std::size_t kMaxCalibrations = 4;
// Calibration blobs collected at once; a further new id takes over the least recently touched
// entry and discards its partial segments.
constexpr std::size_t kMaxPendingCalibrations = 2;
}  // namespace

// At least one slot always exists, so the eviction path in push_frame_packet can start from
// slots_[0]; a max_in_flight of 0 gives 1 slot.
FrameAssembler::FrameAssembler(std::size_t max_in_flight) : slots_(std::max<std::size_t>(1, max_in_flight)) {}

void FrameAssembler::add_calibration(const wire::Calibration& cal) {
    if (!cal.valid()) return;
    const uint32_t id = cal.id();
    auto it = geometry_.find(id);
    // A known id only refreshes its use tick; the existing table is kept, not rebuilt from the new
    // calibration.
    if (it != geometry_.end()) {
        it->second.second = ++tick_;
        return;
    }
    // Cache full: the smallest tick is the table least recently added or refreshed. E.g. ids A, B,
    // C, D at ticks 1 to 4 with A refreshed to 5 evicts B.
    if (geometry_.size() >= kMaxCalibrations) {
        auto oldest = std::min_element(geometry_.begin(), geometry_.end(), [](const auto& a, const auto& b) {
            return a.second.second < b.second.second;
        });
        geometry_.erase(oldest);
    }
    geometry_[id] = {std::make_shared<DirectionTable>(cal), ++tick_};
}

bool FrameAssembler::has_calibration(uint32_t calib_id) const { return geometry_.count(calib_id) != 0; }

// The pointer is owned by the cache and stays valid only until that id is evicted.
const DirectionTable* FrameAssembler::geometry(uint32_t calib_id) const {
    auto it = geometry_.find(calib_id);
    return it == geometry_.end() ? nullptr : it->second.first.get();
}

bool FrameAssembler::push(const uint8_t* data, std::size_t size, NAVRIX::LidarZQ::scene_t& out) {
    // Frame decoding is tried first; a datagram that is neither a frame nor a calibration packet
    // counts once as invalid.
    if (auto p = wire::decode_frame_packet(data, size)) return push_frame_packet(*p, out);
    if (auto c = wire::decode_calibration_packet(data, size)) {
        push_calibration_packet(*c);
        return false;
    }
    ++stats_.packets_invalid;
    return false;
}

void FrameAssembler::reset_sequence() {
    // Unlike flush, nothing is added to frames_dropped.
    for (auto& s : slots_) s.used = false;
    have_last_ = false;
    last_id_ = 0;
}

void FrameAssembler::flush() {
    bool any = false;
    uint64_t max_id = 0;
    uint64_t count = 0;
    for (auto& s : slots_) {
        if (!s.used) continue;
        s.used = false;
        // Ids not past the last completed one were already counted in an earlier gap, so these
        // slots are freed silently.
        if (have_last_ && s.meta.frame_id <= last_id_) continue;
        any = true;
        ++count;
        max_id = std::max(max_id, s.meta.frame_id);
    }
    if (!any) return;
    // Every id up to the newest frame in progress is lost, seen or not.
    stats_.frames_dropped += have_last_ ? max_id - last_id_ : count;
    // E.g. last_id_ 10 with slots 12 and 14 in progress adds 4 (ids 11 to 14); with no previous id
    // there is no base, and only the 2 slots seen are counted.
    last_id_ = max_id;
    have_last_ = true;
}

void FrameAssembler::note_completed(uint64_t frame_id) {
    // Counts the ids skipped since the previous completion: last_id_ 7 then frame 10 adds 2 (ids 8
    // and 9). Without a previous id, only slots holding older ids are counted.
    if (have_last_) {
        if (frame_id > last_id_ + 1) stats_.frames_dropped += frame_id - last_id_ - 1;
    } else {
        for (const auto& s : slots_)
            if (s.used && s.meta.frame_id < frame_id) ++stats_.frames_dropped;
    }
    // Older frames still in progress can no longer be delivered in order;
    // they were counted above as part of the gap.
    for (auto& s : slots_)
        if (s.used && s.meta.frame_id <= frame_id) s.used = false;
    last_id_ = frame_id;
    have_last_ = true;
}

bool FrameAssembler::push_frame_packet(const wire::FramePacket& p, NAVRIX::LidarZQ::scene_t& out) {
    const uint64_t id = p.meta.frame_id;
    if (have_last_) {
        // A jump beyond kResyncWindow either way is a restart: state is cleared and this packet
        // opens a new sequence. A smaller backward step, including the id just completed, is late.
        // E.g. last 5000: packet 3 restarts, packet 4990 is late.
        const bool backwards = id <= last_id_;
        const uint64_t jump = backwards ? last_id_ - id : id - last_id_;
        if (jump > kResyncWindow) {
            ++stats_.sequence_restarts;
            reset_sequence();
        } else if (backwards) {
            ++stats_.packets_late;
            return false;
        }
    }

    Pending* slot = nullptr;
    // A slot already collecting this id must agree with the packet's meta (same_frame), or the
    // packet is invalid.
    for (auto& s : slots_)
        if (s.used && s.meta.frame_id == id) slot = &s;
    if (slot) {
        if (!slot->meta.same_frame(p.meta)) {
            ++stats_.packets_invalid;
            return false;
        }
    } else {
        for (auto& s : slots_)
            if (!s.used) {
                slot = &s;
                break;
            }
        if (!slot) {
            // All slots busy: give up the oldest frame, unless this packet is
            // older still.
            Pending* oldest = &slots_[0];
            // Every slot is in use here, so the scan finds the lowest id among all of them.
            for (auto& s : slots_)
                if (s.meta.frame_id < oldest->meta.frame_id) oldest = &s;
            if (id < oldest->meta.frame_id) {
                ++stats_.packets_late;
                return false;
            }
            slot = oldest;  // counted as dropped by the gap when a later frame completes
        }
        // A fresh or evicted slot gets a payload buffer of the announced size and cleared
        // per-packet flags.
        slot->used = true;
        slot->meta = p.meta;
        slot->payload.resize(p.meta.payload_size);
        slot->have.assign(p.meta.packet_count, 0);
        slot->received = 0;
    }

    // Duplicates are counted but not stored, so received reaches packet_count only once each index
    // has arrived.
    if (slot->have[p.packet_index]) {
        ++stats_.packets_duplicate;
        return false;
    }
    slot->have[p.packet_index] = 1;
    ++slot->received;
    ++stats_.packets_accepted;
    // Each packet lands at index times chunk_size: packet 3 with chunk_size 1400 is copied to
    // offset 4200.
    if (p.size) std::memcpy(slot->payload.data() + std::size_t(p.packet_index) * slot->meta.chunk_size, p.data, p.size);
    if (slot->received < slot->meta.packet_count) return false;

    // The calibration may be missing; build_scene then fills the images but no point cloud.
    const DirectionTable* geo = geometry(slot->meta.calib_id);
    const bool ok = build_scene(slot->meta, slot->payload.data(), slot->payload.size(), geo, out);
    note_completed(id);  // frees the slot
    // note_completed has already run, so a payload that fails to decode still advances last_id_,
    // and its later packets count as late; the frame is counted as dropped and not delivered.
    if (!ok) {
        ++stats_.frames_dropped;
        return false;
    }
    // Same grid test as build_scene: depth without a matching table yields a scene with no points.
    if ((slot->meta.flags & wire::kHasDepth) && !(geo && geo->rows() == slot->meta.rows && geo->cols() == slot->meta.cols))
        ++stats_.frames_without_geometry;
    ++stats_.frames_completed;
    return true;
}

void FrameAssembler::push_calibration_packet(const wire::CalibrationPacket& p) {
    // Segments for an already cached id only refresh that table's use tick.
    auto known = geometry_.find(p.calib_id);
    if (known != geometry_.end()) {
        known->second.second = ++tick_;
        return;
    }
    PendingCalibration* pc = nullptr;
    for (auto& c : cal_pending_)
        if (c.calib_id == p.calib_id) pc = &c;
    // Later segments must agree with the blob size, segment count and chunk size first seen for
    // that id.
    if (pc && (pc->blob_size != p.blob_size || pc->segment_count != p.segment_count || pc->chunk_size != p.chunk_size)) {
        ++stats_.packets_invalid;
        return;
    }
    if (!pc) {
        if (cal_pending_.size() < kMaxPendingCalibrations) {
            cal_pending_.emplace_back();
            pc = &cal_pending_.back();
        } else {
            // No free entry: the least recently touched partial blob is overwritten.
            pc = &*std::min_element(cal_pending_.begin(), cal_pending_.end(),
                                    [](const auto& a, const auto& b) { return a.last_touch < b.last_touch; });
        }
        pc->calib_id = p.calib_id;
        pc->blob_size = p.blob_size;
        pc->segment_count = p.segment_count;
        pc->chunk_size = p.chunk_size;
        pc->blob.assign(p.blob_size, 0);
        pc->have.assign(p.segment_count, 0);
        pc->received = 0;
    }
    // The entry is touched before the duplicate check, so a repeated segment still protects it
    // from eviction; duplicates are not counted in stats.
    pc->last_touch = ++tick_;
    if (pc->have[p.segment_index]) return;
    pc->have[p.segment_index] = 1;
    ++pc->received;
    // Segment 2 with chunk_size 1000 lands at byte 2000.
    std::memcpy(pc->blob.data() + std::size_t(p.segment_index) * p.chunk_size, p.data, p.size);
    if (pc->received < pc->segment_count) return;

    auto cal = wire::decode_calibration_blob(pc->blob.data(), pc->blob.size());
    const uint32_t want = pc->calib_id;
    // pc minus data() gives the entry's index; the entry is removed whether or not decoding
    // succeeded, so pc is not used after this.
    cal_pending_.erase(cal_pending_.begin() + (pc - cal_pending_.data()));
    // A blob whose decoded id differs from the id its packets carried is rejected.
    if (!cal || cal->id() != want) {
        ++stats_.packets_invalid;
        return;
    }
    add_calibration(*cal);
    ++stats_.calibrations_received;
}

bool FrameAssembler::build_scene(const wire::FrameMeta& m, const uint8_t* payload, std::size_t size,
                                 const DirectionTable* geo, NAVRIX::LidarZQ::scene_t& out) {
    // The reads below consume, in order, rows times ambient_cols u32 ambient values, then for each
    // echo cells u32 depths and cells u16 intensities; the size is compared before any read.
    if (wire::expected_payload_size(m.rows, m.cols, m.ambient_cols, m.echo_count, m.flags) != size) return false;
    if (m.echo_count < 1 || m.echo_count > wire::kMaxEchoes) return false;
    const std::size_t cells = std::size_t(m.rows) * m.cols;
    // Start and end of the frame: start 1000 ns with duration 500 ns gives {1000, 1500}.
    out.timestamp.resize(2);
    out.timestamp[0] = m.start_ns;
    out.timestamp[1] = m.start_ns + m.duration_ns;
    out.frame_id = m.frame_id;
    out.echo_count = m.echo_count;
    out.rows = m.rows;
    out.cols = m.cols;

    const uint8_t* r = payload;
    if (m.flags & wire::kHasAmbient) {
        out.ambient_image.resize(std::size_t(m.rows) * m.ambient_cols);
        wire::read_le_u32(out.ambient_image.data(), r, out.ambient_image.size());
        r += out.ambient_image.size() * 4;
    } else {
        out.ambient_image.clear();
    }
    const bool depth = m.flags & wire::kHasDepth;
    const bool inten = m.flags & wire::kHasIntensity;
    // Vectors are resized, not rebuilt, so the caller's storage is reused between frames.
    out.depth_image.resize(depth ? m.echo_count : 0);
    out.intensity_image.resize(inten ? m.echo_count : 0);
    for (uint8_t e = 0; e < m.echo_count; ++e) {
        if (depth) {
            out.depth_image[e].resize(cells);
            wire::read_le_u32(out.depth_image[e].data(), r, cells);
            r += cells * 4;
        }
        if (inten) {
            out.intensity_image[e].resize(cells);
            wire::read_le_u16(out.intensity_image[e].data(), r, cells);
            r += cells * 2;
        }
    }
    // Points only when the table's grid matches the frame exactly; otherwise pointcloud is emptied
    // so no points from an earlier frame remain.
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
