// Wire format, geometry and frame assembly, without any socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "LidarZQ.h"
#include "zq_assembler.h"
#include "zq_geometry.h"
#include "zq_crc.h"
#include "zq_model.h"
#include "zq_wire.h"

using NAVRIX::LidarZQ;
using namespace zq;

namespace {

// A frame whose every value is derived from its position, so any misplaced
// byte shows.
wire::FrameContent make_frame(uint64_t id, uint16_t rows, uint16_t cols, uint8_t echoes, uint8_t flags,
                              uint32_t calib_id = 0) {
    wire::FrameContent f;
    f.meta.frame_id = id;
    // Starts are 50 ms apart by id; for example, id 5 starts 250,000,000 ns after the base. The 49
    // ms duration sets the end time that expect_scene_matches checks as timestamp[1].
    f.meta.start_ns = 1700000000000000000ull + id * 50000000ull;
    f.meta.duration_ns = 49000000;
    f.meta.calib_id = calib_id;
    f.meta.rows = rows;
    f.meta.cols = cols;
    // The encoder rejects any other ambient width (see
    // EncoderRefusesContentThatDisagreesWithItsHeader), so it is taken from the model.
    f.meta.ambient_cols = zq::model::ambient_width(cols);
    f.meta.echo_count = echoes;
    f.meta.flags = flags;
    const std::size_t cells = std::size_t(rows) * cols;
    if (flags & wire::kHasAmbient) {
        f.ambient.resize(std::size_t(rows) * f.meta.ambient_cols);
        for (std::size_t i = 0; i < f.ambient.size(); ++i) f.ambient[i] = uint32_t(i * 7 + id);
    }
    for (uint8_t e = 0; e < echoes; ++e) {
        if (flags & wire::kHasDepth) {
            f.depth.emplace_back(cells);
            // Every 13th cell is 0, so "no return" cells go through the wire. The e × 100000 term
            // keeps the two echoes apart. For example, cell 1 of echo 1 in frame 5 is 1000 + 1 +
            // 100000 + 5 = 101006.
            for (std::size_t i = 0; i < cells; ++i) f.depth[e][i] = (i % 13 == 0) ? 0 : uint32_t(1000 + i + e * 100000 + id);
        }
        if (flags & wire::kHasIntensity) {
            f.intensity.emplace_back(cells);
            // uint16_t wraps on large grids such as 128 × 1024. The values stay deterministic,
            // which is all the comparison needs.
            for (std::size_t i = 0; i < cells; ++i) f.intensity[e][i] = uint16_t(i * 3 + e * 11 + id);
        }
    }
    return f;
}

// The shape checks are assertions, so the whole-vector comparisons below run only when the
// dimensions already agree. timestamp[1] must be the start plus the duration.
void expect_scene_matches(const wire::FrameContent& f, const LidarZQ::scene_t& s) {
    ASSERT_EQ(s.frame_id, f.meta.frame_id);
    ASSERT_EQ(s.rows, f.meta.rows);
    ASSERT_EQ(s.cols, f.meta.cols);
    ASSERT_EQ(s.echo_count, f.meta.echo_count);
    ASSERT_EQ(s.timestamp.size(), 2u);
    EXPECT_EQ(s.timestamp[0], f.meta.start_ns);
    EXPECT_EQ(s.timestamp[1], f.meta.start_ns + f.meta.duration_ns);
    EXPECT_EQ(s.ambient_image, f.ambient);
    EXPECT_EQ(s.depth_image, f.depth);
    EXPECT_EQ(s.intensity_image, f.intensity);
}

// An empty encoding is how encode_frame refuses content, so it is flagged here and not left to
// fail later.
std::vector<std::vector<uint8_t>> packets_of(const wire::FrameContent& f) {
    auto p = wire::encode_frame(f);
    EXPECT_FALSE(p.empty());
    return p;
}

// An assembler fed datagram by datagram, 0.1 ms apart; the frames it hands
// out are kept in order.
struct Fed {
    FrameAssembler a;
    // Each push first adds 100,000 ns (0.1 ms) to t and passes that as the arrival time. The first
    // datagram therefore arrives 0.1 ms after this base.
    uint64_t t = 1700000000000000000ull;
    std::vector<LidarZQ::scene_t> out;
    // Frames handed out by this datagram.
    int push(const std::vector<uint8_t>& d) { return push(d.data(), d.size()); }
    int push(const uint8_t* d, std::size_t n) {
        const std::size_t before = out.size();
        a.push(d, n, t += 100000, [&](LidarZQ::scene_t& s) { out.push_back(s); });
        // Counts the scenes the callback appended during this one push. This is 0 for most
        // datagrams and 1 for the one that completes a frame.
        return int(out.size() - before);
    }
    const LidarZQ::scene_t& last() const { return out.back(); }
};

}  // namespace

TEST(Crc32, StandardCheckValueAndContinuation) {
    const std::string text = "123456789";
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    // 0xCBF43926 is the standard check value for "123456789".
    EXPECT_EQ(zq::crc32(p, text.size()), 0xCBF43926u);  // the published check value of CRC-32/IEEE
    EXPECT_EQ(zq::crc32(nullptr, 0), 0u);
    // For every split point from 0 to 9 inclusive, the CRC of the prefix passed as the seed for
    // the rest must give the CRC of the whole. Cut 0 also shows that a 0 seed is the same as no
    // seed.
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
        EXPECT_EQ(zq::crc32(p + cut, text.size() - cut, zq::crc32(p, cut)), zq::crc32(p, text.size())) << cut;
}

TEST(DeviceModel, FieldOfViewAndAmbientWidth) {
    struct {
        const char* sn;
        float fov;
    } fovs[] = {{"RIR0M71A00000001", 80.f}, {"rir0m71a00000001", 80.f}, {"RIR1M6XA00000002", 80.f},
                {"RIR1W12A00000003", 120.f}, {"", 120.f}, {"M", 120.f}};
    // The cases show the serial's lookup ignores letter case, and an empty or one-letter serial
    // falls back to 120 degrees.
    for (const auto& c : fovs) EXPECT_EQ(model::horizontal_fov_deg(c.sn), c.fov) << c.sn;
    struct {
        uint16_t cols, width;
    } widths[] = {{192, 576}, {191, 191}, {193, 193}, {576, 576}, {0, 0}, {1024, 1024}};
    // Only 192 columns triple the ambient width; every other count, 0 included, gives a width
    // equal to the column count.
    for (const auto& c : widths) EXPECT_EQ(model::ambient_width(c.cols), c.width) << c.cols;
}

TEST(Wire, FramesRoundTripThroughTheAssemblerForEveryContentMix) {
    struct Case {
        uint16_t rows, cols;
        uint8_t echoes, flags;
    } cases[] = {
        {56, 192, 2, wire::kHasAmbient | wire::kHasDepth | wire::kHasIntensity | wire::kMultiEcho},
        {56, 192, 1, wire::kHasAmbient | wire::kHasDepth | wire::kHasIntensity},
        {56, 192, 1, wire::kHasDepth},
        {56, 192, 2, wire::kHasIntensity},
        {56, 192, 1, wire::kHasAmbient},
        {56, 192, 1, 0},  // nothing enabled: an empty frame still carries id and time
        {16, 64, 2, wire::kHasAmbient | wire::kHasDepth | wire::kHasIntensity},  // ambient as wide as the grid
        {1, 1, 1, wire::kHasAmbient | wire::kHasDepth | wire::kHasIntensity},
        {128, 1024, 2, wire::kHasAmbient | wire::kHasDepth | wire::kHasIntensity},
    };
    // Every mix of content flags and grid sizes is encoded, each datagram is checked against the
    // size limit, and the datagrams are fed in order. The frame must come out exactly once and
    // equal to what was encoded.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " echoes " << int(c.echoes) << " flags "
                                        << int(c.flags));
        auto f = make_frame(5, c.rows, c.cols, c.echoes, c.flags);
        auto pkts = packets_of(f);
        for (const auto& p : pkts) EXPECT_LE(p.size(), wire::kMaxDatagram);
        Fed a;
        int completed = 0;
        for (std::size_t i = 0; i < pkts.size(); ++i) {
            const int done = a.push(pkts[i]);
            // Only the final datagram may complete the frame; an earlier completion would mean
            // packets were counted wrongly.
            EXPECT_EQ(done, i + 1 == pkts.size() ? 1 : 0);
            completed += done;
        }
        ASSERT_EQ(completed, 1);
        const auto& s = a.last();
        expect_scene_matches(f, s);
        EXPECT_EQ(s.packets_expected, pkts.size());
        EXPECT_TRUE(s.complete());
        // When the ambient flag is set, the ambient size is rows × 576 for 192 columns, otherwise
        // rows × cols. For example, 56 × 192 gives 32,256 and 16 × 64 gives 1,024.
        EXPECT_EQ(s.ambient_image.size(), (c.flags & wire::kHasAmbient) ? std::size_t(c.rows) * (c.cols == 192 ? 576 : c.cols) : 0u);
        EXPECT_EQ(a.a.stats().frames_dropped, 0u);
    }
}

// Each copy breaks one agreement between header and content: a short echo plane, a missing
// intensity echo, an echo count above the planes present, and an ambient width not derived from
// the columns.
TEST(Wire, EncoderRefusesContentThatDisagreesWithItsHeader) {
    auto f = make_frame(1, 8, 8, 2, wire::kHasDepth | wire::kHasIntensity);
    auto bad = f;
    bad.depth[1].pop_back();
    EXPECT_TRUE(wire::encode_frame(bad).empty());
    bad = f;
    bad.intensity.pop_back();
    EXPECT_TRUE(wire::encode_frame(bad).empty());
    bad = f;
    bad.meta.echo_count = 3;
    EXPECT_TRUE(wire::encode_frame(bad).empty());
    bad = f;
    // ambient_width(8) is 8, since only 192 columns change the width, so 9 disagrees with the
    // header.
    bad.meta.ambient_cols = 9;  // must follow from cols
    EXPECT_TRUE(wire::encode_frame(bad).empty());
}

TEST(Wire, DecoderRejectsMalformedFramePackets) {
    auto f = make_frame(9, 56, 192, 2, wire::kHasAmbient | wire::kHasDepth | wire::kHasIntensity);
    auto pkts = packets_of(f);
    // Index 3 picks a packet from the middle of a frame, which needs at least four packets; this
    // frame with two echoes and ambient has them. Each mutation changes one byte of a copy, so the
    // original stays valid for the next one.
    const auto& good = pkts[3];
    ASSERT_TRUE(wire::decode_frame_packet(good.data(), good.size()));
    auto mutate = [&](std::size_t off, uint8_t v) {
        auto b = good;
        b[off] = v;
        return wire::decode_frame_packet(b.data(), b.size()).has_value();
    };
    EXPECT_FALSE(mutate(0, 'X'));        // magic
    EXPECT_FALSE(mutate(2, 2));          // version
    EXPECT_FALSE(mutate(3, 0x11));       // type
    EXPECT_FALSE(mutate(28, 57));        // rows no longer match the payload size
    EXPECT_FALSE(mutate(34, 3));         // echo count
    EXPECT_FALSE(mutate(35, 0x27));      // unknown flag bit
    EXPECT_FALSE(mutate(41, 0xFF));      // packet index beyond the count
    EXPECT_FALSE(mutate(46, 1));         // reserved
    auto shorter = good;
    shorter.pop_back();
    // A payload one byte short, and a buffer shorter than the frame header, are both rejected.
    EXPECT_FALSE(wire::decode_frame_packet(shorter.data(), shorter.size()));
    EXPECT_FALSE(wire::decode_frame_packet(good.data(), wire::kFrameHeaderSize - 1));
    const uint8_t discovery[] = {'Z', 'Q', 'X', 'I', 'P', 'R', 'E', 'Q'};
    EXPECT_FALSE(wire::decode_frame_packet(discovery, sizeof discovery));
}

TEST(Assembler, ReorderedAndDuplicatedPacketsGiveTheSameFrame) {
    auto f = make_frame(42, 56, 192, 2, wire::kHasAmbient | wire::kHasDepth | wire::kHasIntensity);
    auto pkts = packets_of(f);
    // The fixed seed makes the five shuffles repeat from run to run.
    std::mt19937 rng(7);
    for (int round = 0; round < 5; ++round) {
        std::vector<std::size_t> order(pkts.size());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        // every third packet twice, the copy somewhere later
        std::vector<std::size_t> sent = order;
        // A copy goes 5 to 24 places after the original's index. min() clamps the position to the
        // end of the vector, so insert never reaches past it.
        for (std::size_t i = 0; i < order.size(); i += 3) sent.insert(sent.begin() + std::ptrdiff_t(std::min(sent.size(), i + 5 + rng() % 20)), order[i]);
        Fed a;
        int completed = 0;
        for (auto i : sent) completed += a.push(pkts[i]);
        ASSERT_EQ(completed, 1);
        expect_scene_matches(f, a.last());
        EXPECT_TRUE(a.last().complete());
        // The copies must appear in at least one of the two counters, whatever their position was.
        EXPECT_GT(a.a.stats().packets_duplicate + a.a.stats().packets_late, 0u);
    }
}

TEST(Assembler, PacketsOfNeighbouringFramesInterleaved) {
    // Tail of frame 1 arrives after the head of frame 2: both complete.
    auto f1 = make_frame(1, 56, 192, 1, wire::kHasDepth);
    auto f2 = make_frame(2, 56, 192, 1, wire::kHasDepth);
    auto p1 = packets_of(f1), p2 = packets_of(f2);
    std::vector<const std::vector<uint8_t>*> seq;
    // The order is: all but the last 3 packets of frame 1, the first 5 of frame 2, the last 3 of
    // frame 1, then the rest of frame 2. The assembler must keep two frames open at once.
    for (std::size_t i = 0; i + 3 < p1.size(); ++i) seq.push_back(&p1[i]);
    for (std::size_t i = 0; i < 5; ++i) seq.push_back(&p2[i]);
    for (std::size_t i = p1.size() - 3; i < p1.size(); ++i) seq.push_back(&p1[i]);
    for (std::size_t i = 5; i < p2.size(); ++i) seq.push_back(&p2[i]);
    Fed a;
    std::vector<uint64_t> ids;
    for (auto* p : seq)
        if (a.push(*p)) ids.push_back(a.last().frame_id);
    // The frames complete in id order, and nothing is counted as dropped.
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(a.out[0].complete());
    EXPECT_TRUE(a.out[1].complete());
    EXPECT_EQ(a.a.stats().frames_dropped, 0u);
}

TEST(Assembler, PacketClaimingAFrameWithOtherGeometryDoesNotCorruptIt) {
    auto f = make_frame(3, 56, 192, 1, wire::kHasDepth | wire::kHasIntensity);
    auto impostor = make_frame(3, 8, 8, 1, wire::kHasDepth | wire::kHasIntensity);
    auto pkts = packets_of(f);
    auto bad = packets_of(impostor);
    Fed a;
    int completed = 0;
    // The impostor packet has the same frame id but an 8 × 8 grid and arrives after the real
    // frame's first packet. It must be counted invalid once and leave the real frame's data
    // untouched.
    completed += a.push(pkts[0]);
    completed += a.push(bad[0]);
    for (std::size_t i = 1; i < pkts.size(); ++i) completed += a.push(pkts[i]);
    ASSERT_EQ(completed, 1);
    expect_scene_matches(f, a.last());
    EXPECT_EQ(a.a.stats().packets_invalid, 1u);
}

TEST(Assembler, RestartedFrameCounterStartsANewSequence) {
    Fed a;
    auto feed = [&](uint64_t id) {
        int n = 0;
        // Every packet of a 4 × 4 depth-only frame is fed, and the number of completed frames is
        // returned.
        for (auto& p : packets_of(make_frame(id, 4, 4, 1, wire::kHasDepth))) n += a.push(p);
        return n;
    };
    EXPECT_EQ(feed(5000), 1);
    EXPECT_EQ(feed(5001), 1);
    // The repeated id 5001 completes nothing. Id 0 after 5001 then counts as a restart of the
    // counter, not as thousands of lost frames, so frames_dropped stays 0.
    EXPECT_EQ(feed(5001), 0);  // a replayed frame is late, not new
    EXPECT_EQ(feed(0), 1);     // the device started again from 0
    EXPECT_EQ(feed(1), 1);
    EXPECT_EQ(a.a.stats().frames_dropped, 0u);
    EXPECT_EQ(a.a.stats().sequence_restarts, 1u);
}

TEST(Geometry, PointsFollowTheDirectionTable) {
    wire::Calibration c;
    c.rows = 2;
    c.cols = 3;
    c.row_elevation_deg = {30.f, 0.f};
    c.row_azimuth_offset_deg = {0.f, 10.f};
    c.col_azimuth_deg = {90.f, 0.f, -45.f};
    ASSERT_TRUE(c.valid());
    DirectionTable t(c);
    // Ranges are row-major: row 0 gets 2000, 1000 and 0, and row 1 gets 1000, 1000 and 500.
    std::vector<uint32_t> r = {2000, 1000, 0, 1000, 1000, 500};
    std::vector<LidarZQ::point3f> p(6);
    t.to_points(r.data(), r.size(), p.data());
    auto near = [](const LidarZQ::point3f& a, float x, float y, float z) {
        return std::fabs(a.x - x) < 0.05f && std::fabs(a.y - y) < 0.05f && std::fabs(a.z - z) < 0.05f;
    };
    // A point is range × (cos el · cos az, cos el · sin az, sin el). For 2000 at elevation 30 and
    // azimuth 90, that gives x ≈ 0, y = 2000 · 0.866 ≈ 1732.05 and z = 1000.
    EXPECT_TRUE(near(p[0], 0.f, 1732.05f, 1000.f));  // left, 30 degrees up
    EXPECT_TRUE(near(p[1], 866.03f, 0.f, 500.f));    // forward, 30 degrees up
    EXPECT_TRUE(near(p[2], 0.f, 0.f, 0.f));          // no return
    // The azimuth is the column's plus the row offset. Row 1 adds 10 degrees, so its columns point
    // at 100, 10 and −35 degrees.
    const float a100 = float(100 * M_PI / 180), a10 = float(10 * M_PI / 180), am35 = float(-35 * M_PI / 180);
    EXPECT_TRUE(near(p[3], 1000 * std::cos(a100), 1000 * std::sin(a100), 0.f));  // row offset applies
    EXPECT_TRUE(near(p[4], 1000 * std::cos(a10), 1000 * std::sin(a10), 0.f));
    EXPECT_TRUE(near(p[5], 500 * std::cos(am35), 500 * std::sin(am35), 0.f));
}

TEST(Calibration, BlobRoundTripAndCorruptionIsRejected) {
    auto c = make_uniform_calibration(56, 192, 120.f, 28.f, 0.05f);
    auto blob = wire::encode_calibration_blob(c);
    auto back = wire::decode_calibration_blob(blob.data(), blob.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id(), c.id());
    EXPECT_EQ(back->col_azimuth_deg, c.col_azimuth_deg);
    EXPECT_EQ(back->row_elevation_deg, c.row_elevation_deg);
    EXPECT_EQ(back->row_azimuth_offset_deg, c.row_azimuth_offset_deg);
    // Flipping bit 0x40 at the first, last and several inner offsets must each make decoding fail.
    // One byte short must fail as well.
    for (std::size_t off : {std::size_t(0), std::size_t(5), std::size_t(9), std::size_t(20), blob.size() - 1}) {
        auto b = blob;
        b[off] ^= 0x40;
        EXPECT_FALSE(wire::decode_calibration_blob(b.data(), b.size())) << "flipped byte " << off;
    }
    EXPECT_FALSE(wire::decode_calibration_blob(blob.data(), blob.size() - 1));
    // The same grid with another field of view must give another id.
    EXPECT_NE(make_uniform_calibration(56, 192, 80.f, 28.f).id(), c.id());
}

TEST(Assembler, CalibrationFromTheDatagramStreamGivesPoints) {
    // A recording holds calibration packets among the frame packets.
    auto cal = make_uniform_calibration(16, 64, 120.f, 28.f);
    auto f = make_frame(1, 16, 64, 2, wire::kHasDepth, cal.id());
    Fed a;
    // Before the calibration: the frame comes without points.
    auto p0 = packets_of(f);
    // A frame whose calibration has not arrived still comes out, but with an empty point cloud,
    // and frames_without_geometry counts it.
    int n = 0;
    for (auto& p : p0) n += a.push(p);
    ASSERT_EQ(n, 1);
    EXPECT_TRUE(a.last().pointcloud.empty());
    EXPECT_EQ(a.a.stats().frames_without_geometry, 1u);
    auto cp = wire::encode_calibration_packets(cal);
    ASSERT_GE(cp.size(), 1u);
    for (auto& p : cp) {
        EXPECT_LE(p.size(), wire::kMaxDatagram);
        // Calibration packets complete no frame; they only make the table known under its id.
        EXPECT_EQ(a.push(p), 0);
    }
    EXPECT_TRUE(a.a.has_calibration(cal.id()));
    auto f2 = make_frame(2, 16, 64, 2, wire::kHasDepth, cal.id());
    n = 0;
    for (auto& p : packets_of(f2)) n += a.push(p);
    ASSERT_EQ(n, 1);
    const auto& s = a.last();
    // Once the table is known, the next frame with that calib_id gets one point cloud per echo.
    ASSERT_EQ(s.pointcloud.size(), 2u);
    DirectionTable t(cal);
    for (std::size_t e = 0; e < 2; ++e)
        for (std::size_t i = 0; i < s.pointcloud[e].size(); ++i) {
            const auto d = t.direction(i);
            const float r = float(f2.depth[e][i]);
            // The tolerance grows with range: 1e-3 × r + 1e-3. For example, r = 2000 allows 2.001.
            ASSERT_NEAR(s.pointcloud[e][i].x, r * d.x, 1e-3f * r + 1e-3f);
            ASSERT_NEAR(s.pointcloud[e][i].y, r * d.y, 1e-3f * r + 1e-3f);
            ASSERT_NEAR(s.pointcloud[e][i].z, r * d.z, 1e-3f * r + 1e-3f);
        }
}

TEST(Calibration, LargeTableSpansSeveralPacketsInAnyOrder) {
    // A 512 × 2048 table does not fit one datagram. Feeding its packets last to first must still
    // give the table, counted as one calibration.
    auto cal = make_uniform_calibration(512, 2048, 120.f, 40.f);
    auto cp = wire::encode_calibration_packets(cal);
    ASSERT_GT(cp.size(), 1u);
    std::reverse(cp.begin(), cp.end());
    Fed a;
    for (auto& p : cp) a.push(p);
    EXPECT_TRUE(a.a.has_calibration(cal.id()));
    EXPECT_EQ(a.a.stats().calibrations_received, 1u);
}

TEST(Control, StreamParserSplitsMessagesAtAnyCut) {
    std::vector<uint8_t> stream;
    auto m1 = wire::encode_control(uint8_t(wire::MsgType::Hello), 0, 1, std::string("{\"protocol\":1}"));
    auto m2 = wire::encode_control(uint8_t(wire::MsgType::Run), 0, 2, std::string());
    auto m3 = wire::encode_control(uint8_t(wire::MsgType::Event), 0, 0, std::string("[FirmWare] Upload Done."));
    for (auto* m : {&m1, &m2, &m3}) stream.insert(stream.end(), m->begin(), m->end());
    // For each cut from 1 to size − 1, the stream is fed in two parts and drained after each. All
    // three messages must come out whole, whichever message or header the cut splits.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        wire::ControlStreamParser p;
        std::vector<wire::ControlStreamParser::Message> got;
        p.feed(stream.data(), cut);
        while (auto m = p.next()) got.push_back(*m);
        p.feed(stream.data() + cut, stream.size() - cut);
        while (auto m = p.next()) got.push_back(*m);
        ASSERT_EQ(got.size(), 3u) << "cut at " << cut;
        EXPECT_EQ(got[0].header.seq, 1u);
        EXPECT_EQ(std::string(got[0].body.begin(), got[0].body.end()), "{\"protocol\":1}");
        EXPECT_EQ(got[1].header.type, uint8_t(wire::MsgType::Run));
        EXPECT_EQ(std::string(got[2].body.begin(), got[2].body.end()), "[FirmWare] Upload Done.");
    }
    wire::ControlStreamParser p;
    const char junk[] = "GET / HTTP/1.1\r\n\r\n";
    // sizeof counts the terminating NUL, so one is subtracted to feed only the text.
    p.feed(reinterpret_cast<const uint8_t*>(junk), sizeof junk - 1);
    EXPECT_FALSE(p.next());
    EXPECT_TRUE(p.broken());
    p.feed(m1.data(), m1.size());
    // Once broken, the parser returns nothing, even for the well-formed message that follows.
    EXPECT_FALSE(p.next());  // broken stays broken
}

TEST(Discovery, AnswerRoundTrip) {
    wire::DiscoveryAnswer a;
    const uint8_t mac[6] = {0x02, 0x5A, 0x51, 0, 1, 2};
    std::copy(mac, mac + 6, a.mac);
    const uint8_t gw[4] = {192, 168, 1, 1}, nm[4] = {255, 255, 255, 0}, dev[4] = {192, 168, 1, 10},
                  loc[4] = {192, 168, 1, 15};
    std::copy(gw, gw + 4, a.gateway);
    std::copy(nm, nm + 4, a.netmask);
    std::copy(dev, dev + 4, a.device_ip);
    std::copy(loc, loc + 4, a.local_ip);
    a.device_port = 2000;
    a.local_port = 2368;
    a.serial_number = "ZQM12A1250100017";
    auto d = wire::encode_discovery_answer(a);
    // The encoded answer has a fixed size, and one byte short fails to decode.
    ASSERT_EQ(d.size(), wire::kDiscoveryAnswerSize);
    auto b = wire::decode_discovery_answer(d.data(), d.size());
    ASSERT_TRUE(b);
    EXPECT_TRUE(std::equal(a.mac, a.mac + 6, b->mac));
    EXPECT_TRUE(std::equal(a.local_ip, a.local_ip + 4, b->local_ip));
    EXPECT_EQ(b->device_port, 2000);
    EXPECT_EQ(b->local_port, 2368);
    EXPECT_EQ(b->serial_number, a.serial_number);
    EXPECT_FALSE(wire::decode_discovery_answer(d.data(), d.size() - 1));
}
