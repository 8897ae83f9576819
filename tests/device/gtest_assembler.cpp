// Frame assembly under loss, reordering, duplicates, silence and garbage:
// which frames come out, when, with what in them, and what is counted.
// No socket: datagrams are fed with arrival times of the test's choosing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "LidarZQ.h"
#include "zq_assembler.h"
#include "zq_wire.h"
#include "zq_model.h"

using NAVRIX::LidarZQ;
using namespace zq;

namespace {

constexpr uint16_t kRows = 8, kCols = 16, kChunk = 32;
constexpr uint64_t kMs = 1000000;                         // ns
constexpr uint64_t kPeriod = 50 * kMs;                    // frames start 50 ms apart
constexpr uint64_t kEpoch = 1700000000000000000ull;
constexpr uint8_t kFlags = wire::kHasAmbient | wire::kHasDepth | wire::kHasIntensity | wire::kMultiEcho;

// A frame in which every value is non-zero and follows from its place and
// the frame id, so a blanked, misplaced or foreign value shows.
wire::FrameContent truth(uint64_t id) {
    wire::FrameContent f;
    f.meta.frame_id = id;
    f.meta.start_ns = kEpoch + id * kPeriod;
    f.meta.duration_ns = uint32_t(kPeriod);
    f.meta.rows = kRows;
    f.meta.cols = kCols;
    f.meta.ambient_cols = zq::model::ambient_width(kCols);
    f.meta.echo_count = 2;
    f.meta.flags = kFlags;
    const std::size_t cells = std::size_t(kRows) * kCols;
    f.ambient.resize(std::size_t(kRows) * f.meta.ambient_cols);
    for (std::size_t i = 0; i < f.ambient.size(); ++i) f.ambient[i] = uint32_t(1 + i * 7 + id);
    for (uint8_t e = 0; e < 2; ++e) {
        f.depth.emplace_back(cells);
        f.intensity.emplace_back(cells);
        for (std::size_t i = 0; i < cells; ++i) {
            f.depth[e][i] = uint32_t(1000 + i + e * 100000 + id);
            f.intensity[e][i] = uint16_t(1 + (i * 3 + e * 11 + id) % 60000);
        }
    }
    return f;
}

std::vector<std::vector<uint8_t>> packets(uint64_t id) { return wire::encode_frame(truth(id), kChunk); }
const int kPackets = int(packets(0).size());  // 2048 bytes in 32-byte chunks: 64

// Expected content of a frame of which the packets in `have` arrived,
// worked out value by value: a value reads as 0 when a byte of it, or of
// its partner image (depth and intensity of one cell and echo), lay in a
// missing packet.
void expect_content(const LidarZQ::scene_t& s, const std::set<int>& have) {
    const wire::FrameContent f = truth(s.frame_id);
    auto missing = [&](std::size_t offset, std::size_t width) {
        for (std::size_t k = offset / kChunk; k <= (offset + width - 1) / kChunk; ++k)
            if (!have.count(int(k))) return true;
        return false;
    };
    const std::size_t cells = std::size_t(kRows) * kCols;
    const std::size_t ambient_bytes = f.ambient.size() * 4;
    ASSERT_EQ(s.ambient_image.size(), f.ambient.size());
    for (std::size_t i = 0; i < f.ambient.size(); ++i)
        ASSERT_EQ(s.ambient_image[i], missing(i * 4, 4) ? 0u : f.ambient[i]) << "ambient " << i;
    for (std::size_t e = 0; e < 2; ++e) {
        const std::size_t depth_at = ambient_bytes + e * cells * 6, inten_at = depth_at + cells * 4;
        for (std::size_t i = 0; i < cells; ++i) {
            const bool gone = missing(depth_at + i * 4, 4) || missing(inten_at + i * 2, 2);
            ASSERT_EQ(s.depth_image[e][i], gone ? 0u : f.depth[e][i]) << "echo " << e << " cell " << i;
            ASSERT_EQ(s.intensity_image[e][i], gone ? 0u : f.intensity[e][i]) << "echo " << e << " cell " << i;
        }
    }
    EXPECT_EQ(s.packets_expected, uint32_t(kPackets));
    EXPECT_EQ(s.packets_received, uint32_t(have.size()));
    EXPECT_EQ(s.complete(), int(have.size()) == kPackets);
}

// Feeds an assembler and keeps what comes out, with the packets of each
// frame that had arrived by the time it came out.
struct Feed {
    FrameAssembler a;
    uint64_t now = kEpoch;
    std::map<uint64_t, std::set<int>> sent;  // frame id -> packets sent so far
    struct Out {
        LidarZQ::scene_t scene;
        std::set<int> have;
    };
    std::vector<Out> out;
    FrameAssembler::Sink sink = [this](LidarZQ::scene_t& s) { out.push_back({s, sent[s.frame_id]}); };

    // Packets of frame `id`, 0.1 ms apart (a device that sends without
    // pause; silence comes from wait()).
    void send(uint64_t id, const std::vector<int>& which) {
        auto pk = packets(id);
        for (int k : which) {
            now += kMs / 10;
            if (!sent[id].count(k) && !delivered(id)) sent[id].insert(k);
            a.push(pk[std::size_t(k)].data(), pk[std::size_t(k)].size(), now, sink);
        }
    }
    void raw(const std::vector<uint8_t>& d) { a.push(d.data(), d.size(), now += kMs / 10, sink); }
    void wait(uint64_t ns) {
        now += ns;
        a.expire(now, sink);
    }
    bool delivered(uint64_t id) const {
        return std::any_of(out.begin(), out.end(), [&](const Out& o) { return o.scene.frame_id == id; });
    }
};

std::vector<int> all() {
    std::vector<int> v(std::size_t(kPackets), 0);
    for (int k = 0; k < kPackets; ++k) v[std::size_t(k)] = k;
    return v;
}
std::vector<int> all_but(std::initializer_list<int> gone) {
    std::vector<int> v;
    for (int k : all())
        if (std::find(gone.begin(), gone.end(), k) == gone.end()) v.push_back(k);
    return v;
}
std::vector<int> range(int from, int to) {  // [from, to)
    std::vector<int> v;
    for (int k = from; k < to; ++k) v.push_back(k);
    return v;
}

}  // namespace

TEST(Assembler, LossReorderingDuplicatesAndSilence) {
    // A step of a case: packets of a frame, time passing, or a check of how
    // many frames came out so far.
    struct Step {
        enum Kind { Send, Wait, Out } kind;
        uint64_t id = 0;
        std::vector<int> which;
        uint64_t ns = 0;
        std::size_t out = 0;
    };
    auto send = [](uint64_t id, std::vector<int> w) { return Step{Step::Send, id, std::move(w), 0, 0}; };
    auto wait = [](uint64_t ns) { return Step{Step::Wait, 0, {}, ns, 0}; };
    auto out = [](std::size_t n) { return Step{Step::Out, 0, {}, 0, n}; };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::pair<uint64_t, int>> frames;  // (id, packets received), in the order handed out
        uint64_t lost, late, duplicate;
    } cases[] = {
        {"whole frames", {send(1, all()), send(2, all()), send(3, all())}, {{1, 64}, {2, 64}, {3, 64}}, 0, 0, 0},
        {"a packet lost in the middle frame",
         {send(1, all()), send(2, all_but({10})), out(1), send(3, all())}, {{1, 64}, {2, 63}, {3, 64}}, 0, 0, 0},
        {"the next frame closes a partial one after the reorder window (32 packets)",
         {send(1, all_but({63})), send(2, range(0, 32)), out(0), send(2, {32}), out(1), send(2, range(33, 64))},
         {{1, 63}, {2, 64}}, 0, 0, 0},
        {"a packet reordered within the window still counts",
         {send(1, all_but({63})), send(2, range(0, 20)), send(1, {63}), out(1), send(2, range(20, 64))},
         {{1, 64}, {2, 64}}, 0, 0, 0},
        {"a packet of a closed frame is late",
         {send(1, all_but({5})), send(2, all()), out(2), send(1, {5}), send(3, all())},
         {{1, 63}, {2, 64}, {3, 64}}, 0, 1, 0},
        {"copies are dropped, before and after the frame is whole",
         {send(1, range(0, 11)), send(1, {3, 3, 7}), send(1, range(11, 64)), send(1, {8})}, {{1, 64}}, 0, 0, 4},
        {"after a frame closed: a copy of a packet it held is a duplicate, one it missed is late",
         {send(1, all_but({9})), send(2, all()), send(1, {9, 10})}, {{1, 63}, {2, 64}}, 0, 1, 1},
        {"a frame lost entirely", {send(1, all()), send(3, all()), send(4, all_but({0}))}, {{1, 64}, {3, 64}, {4, 63}}, 1, 0, 0},
        {"frames arriving out of order come out in id order",
         {send(2, range(0, 10)), send(1, all()), send(2, range(10, 64))}, {{1, 64}, {2, 64}}, 0, 0, 0},
        {"the device falls silent: the partial frame comes after three quarters of a period",
         {send(1, all()), send(2, range(0, 60)), wait(30 * kMs), out(1), wait(10 * kMs), out(2)},
         {{1, 64}, {2, 60}}, 0, 0, 0},
        {"a silence inside a frame closes it; its later packets are late",
         {send(1, range(0, 30)), wait(40 * kMs), out(1), send(1, range(30, 64)), send(2, all())},
         {{1, 30}, {2, 64}}, 0, 34, 0},
        {"more frames at once than slots: the oldest gives way",
         {send(1, {0}), send(2, {0}), send(3, {0}), send(4, {0}), out(0), send(5, {0}), out(1), send(2, range(1, 64))},
         {{1, 1}, {2, 64}, {3, 1}, {4, 1}, {5, 1}}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Feed r;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            if (st.kind == Step::Send) r.send(st.id, st.which);
            if (st.kind == Step::Wait) r.wait(st.ns);
            if (st.kind == Step::Out) {
                ASSERT_EQ(r.out.size(), st.out) << "after step " << i;
            }
        }
        r.a.flush(r.sink);
        std::vector<std::pair<uint64_t, int>> got;
        for (const auto& o : r.out) got.emplace_back(o.scene.frame_id, int(o.scene.packets_received));
        EXPECT_EQ(got, c.frames);
        for (const auto& o : r.out) {
            SCOPED_TRACE("frame " + std::to_string(o.scene.frame_id));
            expect_content(o.scene, o.have);
        }
        const AssemblerStats s = r.a.stats();
        uint64_t partial = 0;
        for (const auto& f : c.frames) partial += f.second < kPackets;
        EXPECT_EQ(s.frames_completed, c.frames.size() - partial);
        EXPECT_EQ(s.frames_partial, partial);
        EXPECT_EQ(s.frames_dropped, c.lost);
        EXPECT_EQ(s.packets_late, c.late);
        EXPECT_EQ(s.packets_duplicate, c.duplicate);
        EXPECT_EQ(s.packets_invalid, 0u);
        // Counters add up: every id from the first to the last is counted once.
        EXPECT_EQ(s.frames_completed + s.frames_partial + s.frames_dropped,
                  c.frames.back().first - c.frames.front().first + 1);
    }
}

TEST(Assembler, MalformedAndConflictingPacketsNeverTouchAFrame) {
    Feed r;
    auto pk = packets(7);
    r.send(7, range(0, 30));
    // Out-of-range packet index, wrong size, wrong reserved field, a frame id
    // claimed with another grid, a truncated header, random bytes.
    auto beyond = pk[3];
    beyond[40] = uint8_t(kPackets);  // packet_index = packet_count
    auto shorter = pk[4];
    shorter.pop_back();
    auto reserved = pk[5];
    reserved[46] = 1;
    wire::FrameContent impostor = truth(7);
    impostor.meta.rows = 4;
    impostor.ambient.resize(4 * kCols);
    for (auto& d : impostor.depth) d.resize(4 * kCols);
    for (auto& i : impostor.intensity) i.resize(4 * kCols);
    auto other = wire::encode_frame(impostor, kChunk);
    ASSERT_EQ(other.size(), 32u);  // half the rows: half the packets
    std::vector<uint8_t> noise(600);
    std::mt19937 rng(1);
    for (auto& b : noise) b = uint8_t(rng());
    for (const auto* d : {&beyond, &shorter, &reserved, &other[20], &other[31], &noise}) r.raw(*d);
    r.raw(std::vector<uint8_t>(pk[6].begin(), pk[6].begin() + 20));
    r.send(7, range(30, 64));
    r.a.flush(r.sink);
    ASSERT_EQ(r.out.size(), 1u);
    expect_content(r.out[0].scene, r.out[0].have);
    EXPECT_TRUE(r.out[0].scene.complete());
    EXPECT_EQ(r.a.stats().packets_invalid, 7u);
}

TEST(Assembler, FloodOfFrameIdsKeepsMemoryBoundedAndLaterFramesWhole) {
    struct Case {
        const char* what;
        std::function<uint64_t(std::mt19937_64&, uint64_t)> next_id;  // from the previous id
    } cases[] = {
        {"ids creeping forward by up to 3", [](std::mt19937_64& g, uint64_t prev) { return prev + g() % 4; }},
        {"ids scattered within the resync window", [](std::mt19937_64& g, uint64_t) { return 10000 + g() % 1000; }},
        {"ids anywhere", [](std::mt19937_64& g, uint64_t) { return g(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Feed r;
        std::mt19937_64 rng(42);
        uint64_t id = 10000, newest = id;
        std::size_t most = 0;
        // Single packets of ever new frames, each claiming a frame of a size of its own.
        for (int i = 0; i < 3000; ++i) {
            id = c.next_id(rng, id);
            newest = (id > newest ? id - newest : newest - id) > FrameCollector::kResyncWindow ? id : std::max(newest, id);
            wire::FrameContent f;
            f.meta.frame_id = id;
            f.meta.start_ns = kEpoch + (id % 1000000) * kPeriod;
            f.meta.duration_ns = uint32_t(kPeriod);
            f.meta.rows = uint16_t(1 + rng() % 64);
            f.meta.cols = uint16_t(1 + rng() % 256);
            f.meta.ambient_cols = zq::model::ambient_width(f.meta.cols);
            f.meta.echo_count = 1;
            f.meta.flags = wire::kHasDepth;
            f.depth.emplace_back(std::size_t(f.meta.rows) * f.meta.cols, 1234);
            auto pk = wire::encode_frame(f);
            r.raw(pk[rng() % pk.size()]);
            most = std::max(most, r.a.memory_bytes());
        }
        // Four slots, each at most one such frame (64 x 256 x 4 bytes), and
        // the packet flags (at most 47 each) of those and of the last 8 closed.
        EXPECT_LE(most, 4u * 64 * 256 * 4 + 12u * 64);
        r.out.clear();
        // A real frame after the newest: whole and untouched.
        const uint64_t real = newest + 1;
        r.send(real, all());
        r.a.flush(r.sink);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back().scene.frame_id, real);
        expect_content(r.out.back().scene, r.out.back().have);
        // Every flood packet came out as a frame of its own (whole when the
        // frame it claims fits one packet), or was refused: claiming an open
        // frame's id with another grid, or a closed frame's.
        const AssemblerStats s = r.a.stats();
        EXPECT_EQ(s.frames_completed - 1 + s.frames_partial + s.packets_invalid + s.packets_late + s.packets_duplicate,
                  3000u);
    }
}

// The blanking alone, against the value-by-value rule, for packet
// boundaries that cut values (chunk sizes not a multiple of 4).
TEST(Assembler, BlankingFollowsPacketBoundariesForAnyChunkSize) {
    for (uint16_t chunk : {uint16_t(1), uint16_t(3), uint16_t(7), uint16_t(32), uint16_t(333), uint16_t(1424)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const wire::FrameContent f = truth(3);
        auto pk = wire::encode_frame(f, chunk);
        ASSERT_FALSE(pk.empty());
        std::mt19937 rng(chunk);
        std::set<int> have;
        for (int k = 0; k < int(pk.size()); ++k)
            if (rng() % 5) have.insert(k);
        FrameAssembler a;
        std::vector<LidarZQ::scene_t> out;
        uint64_t t = kEpoch;
        for (int k : have) a.push(pk[std::size_t(k)].data(), pk[std::size_t(k)].size(), t += 1000, [&](LidarZQ::scene_t& s) { out.push_back(s); });
        a.flush([&](LidarZQ::scene_t& s) { out.push_back(s); });
        ASSERT_EQ(out.size(), 1u);
        // expect_content assumes 32-byte chunks: check against this chunk size.
        const std::size_t cells = std::size_t(kRows) * kCols;
        auto missing = [&](std::size_t offset, std::size_t width) {
            for (std::size_t k = offset / chunk; k <= (offset + width - 1) / chunk; ++k)
                if (!have.count(int(k))) return true;
            return false;
        };
        const auto& s = out[0];
        for (std::size_t i = 0; i < f.ambient.size(); ++i)
            ASSERT_EQ(s.ambient_image[i], missing(i * 4, 4) ? 0u : f.ambient[i]) << i;
        for (std::size_t e = 0; e < 2; ++e) {
            const std::size_t depth_at = f.ambient.size() * 4 + e * cells * 6, inten_at = depth_at + cells * 4;
            for (std::size_t i = 0; i < cells; ++i) {
                const bool gone = missing(depth_at + i * 4, 4) || missing(inten_at + i * 2, 2);
                ASSERT_EQ(s.depth_image[e][i], gone ? 0u : f.depth[e][i]);
                ASSERT_EQ(s.intensity_image[e][i], gone ? 0u : f.intensity[e][i]);
            }
        }
        EXPECT_EQ(s.packets_received, have.size());
        EXPECT_EQ(s.packets_expected, pk.size());
    }
}

// A frame stamped near the end of the clock's range (garbage from a device or
// a damaged file) keeps its end of exposure after its start.
TEST(Assembler, EndOfExposureDoesNotWrap) {
    wire::FrameContent f = truth(1);
    f.meta.start_ns = UINT64_MAX - 10;
    auto pk = wire::encode_frame(f, kChunk);
    FrameAssembler a;
    std::vector<LidarZQ::scene_t> out;
    for (const auto& d : pk) a.push(d.data(), d.size(), kEpoch, [&](LidarZQ::scene_t& s) { out.push_back(s); });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].timestamp[0], UINT64_MAX - 10);
    EXPECT_EQ(out[0].timestamp[1], UINT64_MAX);
}
