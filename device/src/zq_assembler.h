// Frame assembly: UDP datagrams in, frames (scene_t) out.
//
// Three parts, shared by the live link and the recordings so that both follow
// the same rules:
//   FrameCollector       which frame a packet belongs to and when a frame is
//                        closed (whole, or with packets missing); counts.
//   CalibrationCollector calibration blobs put together from their packets.
//   FrameAssembler       the live link's assembler: the two collectors plus
//                        the payload buffers and the geometry.
// The capture index (zq_pcap_index.cpp) runs the same FrameCollector over the
// records of a capture, so a recording opens with the frames, partial ones
// included, that the live link delivered. docs/protocol.md, section 3.3,
// states the rules. Not thread-safe: one owner each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "zq_types.h"
#include "zq_geometry.h"
#include "zq_wire.h"

namespace zq {

// ---- frame collection ----------------------------------------------------------------

// Counts of a frame collector. A frame is counted once, when it closes;
// frames_complete + frames_partial + frames_lost is the number of frame ids
// from the first frame seen to the newest closed one (summed over sequences).
struct CollectorStats {
    uint64_t frames_complete = 0;    // closed with every packet
    uint64_t frames_partial = 0;     // closed with packets missing (still handed out)
    uint64_t frames_lost = 0;        // ids passed over with no packet seen
    uint64_t packets_expected = 0;   // packets of the counted frames (a lost frame at the
                                     // packet count of the frame that revealed the gap)
    uint64_t packets_received = 0;   // packets taken into closed frames (first copies)
    uint64_t packets_duplicate = 0;  // a copy of a packet already held (also after its frame closed)
    uint64_t packets_late = 0;       // for a frame already closed, and not held by it
    uint64_t packets_invalid = 0;    // disagreeing with the other packets of its frame
    uint64_t sequence_restarts = 0;  // the frame counter jumped: counting started over
};

// A frame being collected.
struct FrameState {
    wire::FrameMeta meta;        // of its first packet; packet_count and chunk_size as sent
    std::vector<uint8_t> have;   // one flag per packet: 1 = held
    uint32_t received = 0;       // packets held
    uint64_t last_ns = 0;        // arrival of its newest packet, ns (the caller's clock)
    uint32_t newer = 0;          // packets of later frames taken since it opened
    bool open = false;
    bool complete() const { return received == meta.packet_count; }
};

// Decides, packet by packet, which frame each packet belongs to and when a
// frame is closed:
//  - whole: at once;
//  - partial: when packets of later frames show it cannot complete any more
//    (more than kReorderPackets of them since it opened), when every slot is
//    taken and a newer frame needs one, or when the device fell silent for
//    idle_limit_ns() (three quarters of the frame period: the time between
//    frame starts, at most the frames' exposure time);
//  - frames close in id order; packets of a closed frame are late (copies
//    of packets it held: duplicates); a jump of the frame counter by more
//    than kResyncWindow starts a new sequence.
// Time is the caller's: arrival times of the datagrams in ns. The live link
// and a capture of it give the same decisions.
class FrameCollector {
public:
    static constexpr std::size_t kDefaultSlots = 4;
    static constexpr uint32_t kReorderPackets = 32;
    static constexpr uint64_t kResyncWindow = 1024;

    // Told about every step; `slot` is 0 .. slots-1. A slot's state is
    // valid until frame_closed returns.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void frame_opened(std::size_t slot, const FrameState& f) = 0;  // before its first packet
        virtual void packet_taken(std::size_t slot, const FrameState& f, const wire::FramePacket& p) = 0;
        virtual void frame_closed(std::size_t slot, const FrameState& f) = 0;
    };

    enum class Take { Taken, Duplicate, Late, Invalid };

    explicit FrameCollector(std::size_t slots = kDefaultSlots);

    // A datagram of the device arrived (any kind, also one that does not
    // decode): closes every frame when the device had been silent for longer
    // than idle_limit_ns(). offer() calls it itself.
    void arrival(uint64_t arrival_ns, Listener& l);
    // One decoded frame packet that arrived at `arrival_ns`.
    Take offer(const wire::FramePacket& p, uint64_t arrival_ns, Listener& l);
    // The idle rule without a datagram (a timer). True when it closed frames.
    bool expire(uint64_t now_ns, Listener& l);
    // End of a stream: closes every frame.
    void close_all(Listener& l);
    // Forgets the frames in collection (uncounted) and the sequence.
    void restart();

    bool busy() const;                        // a frame is open
    uint64_t idle_limit_ns() const;           // silence that closes open frames
    uint64_t last_arrival_ns() const { return last_arrival_; }
    const CollectorStats& stats() const { return stats_; }
    std::size_t slots() const { return slots_.size(); }
    std::size_t memory_bytes() const;  // held for the frames in collection

private:
    void close_through(uint64_t id, Listener& l);  // every open frame with an id up to `id`, in order
    void close_slot(std::size_t i, Listener& l);
    void new_sequence(Listener& l);
    // A packet of a closed frame: a copy of one it held (duplicate), or one
    // that came too late to fill its gap (late).
    Take refuse_closed(const wire::FramePacket& p);

    // The frames closed last, with the packets they held.
    struct Closed {
        uint64_t id = 0;
        std::vector<uint8_t> have;
        bool used = false;
    };
    static constexpr std::size_t kRecentClosed = 8;
    std::vector<Closed> closed_{kRecentClosed};
    std::size_t closed_next_ = 0;

    std::vector<FrameState> slots_;
    std::size_t open_ = 0;      // slots in use
    std::size_t current_ = 0;   // slot of the last packet taken
    bool have_last_ = false;
    uint64_t last_closed_ = 0;  // newest frame id closed in this sequence
    bool have_arrival_ = false;
    uint64_t last_arrival_ = 0;
    bool have_opened_ = false;
    uint64_t last_opened_id_ = 0, last_opened_start_ = 0;
    uint64_t period_ns_ = 0;    // frame period by the device's time stamps; 0 = not known yet
    uint64_t last_duration_ = 0;  // exposure time of the newest frame opened (ns)
    CollectorStats stats_;
};

// Sets every value a missing packet touched to "no return": the bytes of
// missing packets are zeroed, a value cut by a packet boundary is zeroed
// whole, and the depth and intensity of a cell (per echo) are zeroed
// together. `have` holds one flag per packet (meta.packet_count); an empty
// `have` means every packet is there.
void blank_missing(const wire::FrameMeta& m, uint8_t* payload, std::size_t size, const std::vector<uint8_t>& have);

// ---- calibration collection ------------------------------------------------------------

// Puts calibration blobs together from their UDP packets (any order, copies
// ignored); a few blobs at a time, a blob already known is not collected again.
class CalibrationCollector {
public:
    // The calibration this packet completed (once per id), or nullopt.
    // A blob that fails its checks counts as invalid.
    std::optional<wire::Calibration> offer(const wire::CalibrationPacket& p);
    // A calibration known from elsewhere (TCP, a file): not collected again.
    void known(uint32_t calib_id);
    uint64_t invalid() const { return invalid_; }
    uint64_t completed() const { return completed_; }

private:
    struct Pending {
        uint32_t calib_id = 0;
        uint32_t blob_size = 0;
        uint16_t segment_count = 0;
        uint16_t chunk_size = 0;
        std::vector<uint8_t> blob, have;
        uint32_t received = 0;
        uint64_t touched = 0;
    };
    std::vector<Pending> pending_;
    std::vector<uint32_t> known_;  // newest last
    uint64_t tick_ = 0;
    uint64_t invalid_ = 0;
    uint64_t completed_ = 0;
};

// ---- the live link's assembler -----------------------------------------------------------

struct AssemblerStats {
    uint64_t frames_completed = 0;         // whole frames handed out
    uint64_t frames_partial = 0;           // frames handed out with packets missing
    uint64_t frames_dropped = 0;           // frame ids given up with nothing to hand out (lost)
    uint64_t frames_without_geometry = 0;  // handed out with no matching calibration: no points
    uint64_t packets_expected = 0;         // packets of the counted frames (see CollectorStats)
    uint64_t packets_received = 0;         // packets taken into the frames handed out
    uint64_t packets_duplicate = 0;        // a packet already held
    uint64_t packets_late = 0;             // for a frame already closed
    uint64_t packets_invalid = 0;          // malformed, or disagreeing with the frame's other packets
    uint64_t calibrations_received = 0;    // calibration blobs completed from UDP
    uint64_t sequence_restarts = 0;        // frame counter jumped: counting started over
};

class FrameAssembler : private FrameCollector::Listener {
public:
    using Sink = std::function<void(NAVRIX::scene_t&)>;

    // max_in_flight: frames collected at the same time.
    explicit FrameAssembler(std::size_t max_in_flight = FrameCollector::kDefaultSlots);

    // Adds a direction table (from the TCP link or a file). Frames name the
    // calibration they were measured with; the last few are kept.
    void add_calibration(const wire::Calibration& cal);
    bool has_calibration(uint32_t calib_id) const;
    const DirectionTable* geometry(uint32_t calib_id) const;

    // Feeds one datagram (frame or calibration packet; anything else counts
    // as invalid) that arrived at `arrival_ns` (ns since the epoch). Every
    // frame it closes is handed to `sink`, oldest first; the scene passed is
    // the assembler's own buffer, valid during the call (its vectors may be
    // moved out).
    void push(const uint8_t* data, std::size_t size, uint64_t arrival_ns, const Sink& sink);
    // The time rule at `now_ns` without a datagram (a timer of the owner).
    void expire(uint64_t now_ns, const Sink& sink);
    // End of a stream: every frame in collection is closed and handed out.
    void flush(const Sink& sink);
    // Forgets the frame counter and the frames in collection (uncounted),
    // e.g. after a reconnect.
    void reset_sequence();

    bool busy() const { return collector_.busy(); }
    uint64_t idle_limit_ns() const { return collector_.idle_limit_ns(); }
    AssemblerStats stats() const;
    // Bytes held for frames in collection (payload buffers, packet flags):
    // bounded by the slots, whatever arrives.
    std::size_t memory_bytes() const;

    // Decodes a frame payload (missing parts already blanked) into a scene
    // (also used by the file reader). `packets_received` of
    // meta.packet_count arrived (a packet_count of 0 counts as one packet).
    // False if the sizes disagree.
    static bool build_scene(const wire::FrameMeta& meta, const uint8_t* payload, std::size_t size,
                            const DirectionTable* geometry, NAVRIX::scene_t& out,
                            uint32_t packets_received);

private:
    void frame_opened(std::size_t slot, const FrameState& f) override;
    void packet_taken(std::size_t slot, const FrameState& f, const wire::FramePacket& p) override;
    void frame_closed(std::size_t slot, const FrameState& f) override;

    FrameCollector collector_;
    CalibrationCollector calibrations_;
    std::vector<std::vector<uint8_t>> payloads_;  // per slot
    // calibration id -> direction table, with a use counter for eviction
    std::map<uint32_t, std::pair<std::shared_ptr<DirectionTable>, uint64_t>> geometry_;
    uint64_t tick_ = 0;
    NAVRIX::scene_t scene_;
    const Sink* sink_ = nullptr;  // during push/expire/flush
    uint64_t decode_invalid_ = 0;
    uint64_t without_geometry_ = 0;
};

}  // namespace zq
