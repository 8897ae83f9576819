// Frame assembly: UDP datagrams in, whole frames (scene_t) out.
//
// Tolerates loss, reordering and duplicates. A frame is delivered only when
// every one of its packets arrived; a frame with a missing packet is dropped
// and counted, never delivered half-filled. Calibration packets that arrive in
// the same stream are collected too, so a recording of the datagrams alone
// decodes into the same frames as the live link. Not thread-safe: one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "LidarZQ.h"
#include "zq_geometry.h"
#include "zq_wire.h"

namespace zq {

struct AssemblerStats {
    uint64_t frames_completed = 0;      // frames handed out
    uint64_t frames_dropped = 0;        // frame ids given up on (missing packets or never seen)
    uint64_t frames_without_geometry = 0;  // completed with no matching calibration: no points
    uint64_t packets_accepted = 0;      // frame packets stored
    uint64_t packets_duplicate = 0;     // a packet already held
    uint64_t packets_late = 0;          // for a frame already completed or given up
    uint64_t packets_invalid = 0;       // malformed, or disagreeing with the frame's other packets
    uint64_t calibrations_received = 0; // calibration blobs completed from UDP
    uint64_t sequence_restarts = 0;     // frame counter jumped: counting started over
};

class FrameAssembler {
public:
    // max_in_flight: frames collected at the same time (packets of the next
    // frames may arrive before the current one is whole).
    explicit FrameAssembler(std::size_t max_in_flight = 4);

    // Adds a direction table (from the TCP link or a file). Frames name the
    // calibration they were measured with; the last few are kept.
    void add_calibration(const wire::Calibration& cal);
    bool has_calibration(uint32_t calib_id) const;
    const DirectionTable* geometry(uint32_t calib_id) const;

    // Feeds one datagram (frame or calibration packet; anything else counts
    // as invalid). Returns true when it completed a frame, which is then
    // written to `out` (its vectors are reused).
    bool push(const uint8_t* data, std::size_t size, NAVRIX::LidarZQ::scene_t& out);

    // Gives up on every frame in progress, counting them as dropped (end of
    // a stream, or a stop).
    void flush();

    // Forgets the frame counter: the next frame starts a fresh sequence
    // (after a reconnect). Frames in progress are discarded without counting.
    void reset_sequence();

    const AssemblerStats& stats() const { return stats_; }

    // Decodes a whole frame payload into a scene (also used by the file
    // reader). False if the sizes disagree.
    static bool build_scene(const wire::FrameMeta& meta, const uint8_t* payload, std::size_t size,
                            const DirectionTable* geometry, NAVRIX::LidarZQ::scene_t& out);

private:
    struct Pending {
        bool used = false;
        wire::FrameMeta meta;
        std::vector<uint8_t> payload;
        std::vector<uint8_t> have;  // one flag per packet
        uint32_t received = 0;
    };
    struct PendingCalibration {
        uint32_t calib_id = 0;
        uint32_t blob_size = 0;
        uint16_t segment_count = 0;
        uint16_t chunk_size = 0;
        std::vector<uint8_t> blob;
        std::vector<uint8_t> have;
        uint32_t received = 0;
        uint64_t last_touch = 0;
    };

    bool push_frame_packet(const wire::FramePacket& p, NAVRIX::LidarZQ::scene_t& out);
    void push_calibration_packet(const wire::CalibrationPacket& p);
    void note_completed(uint64_t frame_id);

    std::vector<Pending> slots_;
    std::vector<PendingCalibration> cal_pending_;
    // calibration id -> direction table, with a use counter for eviction
    std::map<uint32_t, std::pair<std::shared_ptr<DirectionTable>, uint64_t>> geometry_;
    uint64_t tick_ = 0;
    bool have_last_ = false;
    uint64_t last_id_ = 0;  // newest frame id completed or given up on
    AssemblerStats stats_;
};

}  // namespace zq
