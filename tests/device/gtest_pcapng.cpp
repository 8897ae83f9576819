// pcapng captures: every layout the reader accepts gives the frames the live
// link delivered, several interfaces and sections, damage stepped over and
// counted, and captures rewritten by the packet analyser's own tools.
#include <gtest/gtest.h>

#include <random>

#include "recording_test_util.h"
#include "zq_data_file.h"

using namespace rt;
using zq::DataFile;

namespace {

std::unique_ptr<DataFile> open_bytes(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes,
                                     std::string* error = nullptr) {
    write_file(dir.file(name), bytes);
    return DataFile::open(dir.file(name), error);
}

std::vector<uint64_t> frame_ids(DataFile& f) {
    std::vector<uint64_t> ids;
    for (std::size_t i = 0; i < f.size(); ++i) ids.push_back(f.frame(i).frame_id);
    return ids;
}

std::vector<uint64_t> ids_of(const Stream& s, std::initializer_list<uint64_t> leave_out = {}) {
    std::vector<uint64_t> ids;
    for (const auto& f : s.frames)
        if (std::find(leave_out.begin(), leave_out.end(), f.meta.frame_id) == leave_out.end())
            ids.push_back(f.meta.frame_id);
    return ids;
}

void expect_frames_are_live_frames(DataFile& f, const std::map<uint64_t, LidarZQ::scene_t>& live) {
    for (std::size_t i = 0; i < f.size(); ++i) {
        LidarZQ::scene_t s;
        ASSERT_TRUE(f.read_scene(i, s)) << "frame " << i;
        auto it = live.find(s.frame_id);
        ASSERT_NE(it, live.end()) << "frame id " << s.frame_id << " was never delivered live";
        expect_same_scene(it->second, s);
    }
}

// Time of the last packet of frame i of a make_stream stream.
uint64_t last_packet_time(const Stream& s, std::size_t i) {
    uint64_t t = 0;
    for (const auto& d : s.datagrams)
        if (!d.calibration && d.frame_id == s.frames[i].meta.frame_id) t = std::max(t, d.time_ns);
    return t;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

TEST(Pcapng, EveryLayoutGivesTheFramesTheLiveLinkDelivered) {
    TempDir dir;
    Stream s = make_stream(6, 8, 16, 2, 256);
    const auto live = live_scenes(s.datagrams);
    auto pcap_file = open_bytes(dir, "ref.pcap", to_pcap(s, s.datagrams).bytes);
    ASSERT_TRUE(pcap_file);
    const auto ref = pcap_file->stats();

    struct Case {
        const char* what;
        NgLayout layout;
        uint64_t resolution_ns;  // what a time may lose: a unit, and below a nanosecond one more; 0: no time
    } cases[] = {
        {"Ethernet, little-endian, microseconds (no option)", {}, 1000},
        {"Ethernet, big-endian, nanoseconds", {true, pcap::kLinkEthernet, 9}, 1},
        {"Linux cooked v1", {false, pcap::kLinkLinuxSll, 6}, 1000},
        {"Linux cooked v2, big-endian", {true, pcap::kLinkLinuxSll2, 9}, 1},
        {"raw IPv4", {false, pcap::kLinkIpv4, 9}, 1},
        {"raw IP", {false, pcap::kLinkRaw, 3}, 1000000},
        {"BSD loopback", {false, pcap::kLinkNull, 9}, 1},
        {"OpenBSD loopback, big-endian", {true, pcap::kLinkLoop, 9}, 1},
        {"binary resolution 2^-30 s", {false, pcap::kLinkEthernet, 0x80 | 30}, 2},
        {"picoseconds after a time offset", {true, pcap::kLinkEthernet, 12, 1699999000}, 1},
        {"a time offset of 1.6e9 s", {false, pcap::kLinkEthernet, 9, 1600000000}, 1},
        {"simple packet blocks", {false, pcap::kLinkEthernet, 9, 0, pcap::kBlockSimplePacket}, 0},
        {"the old packet block, big-endian", {true, pcap::kLinkEthernet, 9, 0, pcap::kBlockPacketObsolete}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        auto f = open_bytes(dir, "c.pcapng", to_pcapng(s, s.datagrams, c.layout).bytes, &err);
        ASSERT_TRUE(f) << err;
        EXPECT_EQ(f->format(), DataFile::Format::Pcapng);
        EXPECT_EQ(frame_ids(*f), ids_of(s));
        EXPECT_EQ(f->calibrations().size(), 1u);
        expect_frames_are_live_frames(*f, live);
        const auto st = f->stats();
        EXPECT_EQ(st.packets, ref.packets);
        EXPECT_EQ(st.frames_broken, 0u);
        EXPECT_EQ(st.bytes_skipped, 0u);
        EXPECT_EQ(st.records_malformed + st.records_foreign + st.packets_invalid, 0u);
        EXPECT_FALSE(st.truncated);
        for (std::size_t i = 0; i < f->size(); ++i) {
            const uint64_t t = last_packet_time(s, i), got = f->frame(i).arrival_ns;
            if (c.resolution_ns == 0) {
                EXPECT_EQ(got, 0u);  // unknown
            } else {
                EXPECT_LE(got, t);
                EXPECT_LT(t - got, c.resolution_ns) << "frame " << i;
            }
        }
    }
}

TEST(Pcapng, SeveralInterfacesAndSectionsInOneFile) {
    TempDir dir;
    Stream s = make_stream(8, 8, 16, 2, 256);  // ids 100..107, 8 packets a frame
    const auto live = live_scenes(s.datagrams);
    const std::size_t half = s.datagrams.size() / 2 + 3;  // frame 103 spans both sections

    // Section 1, little-endian: Ethernet in microseconds and Linux cooked v2
    // in nanoseconds, the packets alternating between them; blocks of no
    // interest in between.
    NgLayout eth{false, pcap::kLinkEthernet, 6};
    NgLayout sll2{false, pcap::kLinkLinuxSll2, 9};
    pcap::PcapngBuilder a(false);
    a.section_header();
    a.block(pcap::kBlockNameResolution, {0, 0, 0, 0});
    ASSERT_EQ(a.interface(eth.linktype, 0, eth.tsresol), 0u);
    ASSERT_EQ(a.interface(sll2.linktype, 65535, sll2.tsresol), 1u);
    uint16_t ip_id = 0;
    for (std::size_t i = 0; i < half; ++i) {
        if (i == 20) a.block(pcap::kBlockCustom, {1, 2, 3, 4, 5, 6, 7, 8});
        if (i % 2) ng_packet(a, sll2, 1, s, s.datagrams[i], ip_id++);
        else ng_packet(a, eth, 0, s, s.datagrams[i], ip_id++);
    }
    a.block(pcap::kBlockInterfaceStats, std::vector<uint8_t>(20, 0));

    // Section 2, big-endian: raw IPv4 in 2^-20 s; its interface 0 is not the
    // first section's.
    NgLayout raw{true, pcap::kLinkIpv4, 0x80 | 20};
    pcap::PcapngBuilder b(true);
    b.section_header();
    ASSERT_EQ(b.interface(raw.linktype, 0, raw.tsresol), 0u);
    for (std::size_t i = half; i < s.datagrams.size(); ++i) ng_packet(b, raw, 0, s, s.datagrams[i], ip_id++);

    auto bytes = a.bytes;
    bytes.insert(bytes.end(), b.bytes.begin(), b.bytes.end());
    std::string err;
    auto f = open_bytes(dir, "two.pcapng", bytes, &err);
    ASSERT_TRUE(f) << err;
    EXPECT_EQ(frame_ids(*f), ids_of(s));
    expect_frames_are_live_frames(*f, live);
    const auto st = f->stats();
    EXPECT_EQ(st.bytes_skipped, 0u);
    EXPECT_EQ(st.frames_broken, 0u);
    for (std::size_t i = 0; i < f->size(); ++i) {
        // Frames finished in the second section carry its time resolution.
        const uint64_t t = last_packet_time(s, i), got = f->frame(i).arrival_ns;
        EXPECT_LE(got, t);
        EXPECT_LT(t - got, i >= 3 ? 955u : 1000u) << "frame " << i;
    }

    // A packet naming an interface its section does not have (interface 1
    // of the first section): stepped over, counted, its frame partial.
    pcap::PcapngBuilder c(true);
    c.section_header();
    c.interface(raw.linktype, 0, raw.tsresol);
    for (std::size_t i = half; i < s.datagrams.size(); ++i)
        ng_packet(c, raw, s.datagrams[i].frame_id == 106 && s.datagrams[i].packet == 2 ? 1 : 0, s, s.datagrams[i],
                  ip_id++);
    bytes = a.bytes;
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    auto g = open_bytes(dir, "wrong.pcapng", bytes, &err);
    ASSERT_TRUE(g) << err;
    EXPECT_EQ(frame_ids(*g), ids_of(s));
    EXPECT_EQ(g->stats().frames_broken, 0u);
    EXPECT_GT(g->stats().bytes_skipped, 0u);
    expect_frames_as_delivered(*g, s, live, {{106, {2}}});
}

// A capture of 10 frames of 8 packets; each case damages it in one way. A
// frame that lost packets to the damage plays as the live link delivers a
// frame that lost them on the way.
TEST(Pcapng, DamagedCapturesOpenWithEveryFrameOfWhichPacketsRemain) {
    TempDir dir;
    Stream s = make_stream(10, 8, 16, 2, 256);  // ids 100..109
    const auto live = live_scenes(s.datagrams);
    const NgLayout layout{false, pcap::kLinkEthernet, 9};
    const Capture base = to_pcapng(s, s.datagrams, layout);
    auto dg = [&](uint64_t id, uint16_t k) {
        for (std::size_t i = 0; i < s.datagrams.size(); ++i)
            if (!s.datagrams[i].calibration && s.datagrams[i].frame_id == id && s.datagrams[i].packet == k) return i;
        ADD_FAILURE() << "no packet " << k << " of frame " << id;
        return std::size_t(0);
    };
    auto at = [&](uint64_t id, uint16_t k) { return base.offsets[dg(id, k)]; };
    auto block_end = [&](uint64_t id, uint16_t k) {
        const std::size_t i = dg(id, k);
        return i + 1 < base.offsets.size() ? base.offsets[i + 1] : base.bytes.size();
    };
    std::mt19937 rng(5);
    auto garbage = [&](std::size_t n) {
        std::vector<uint8_t> g(n);
        for (auto& b : g) b = uint8_t(rng());
        return g;
    };
    auto insert = [](std::vector<uint8_t> b, std::size_t where, const std::vector<uint8_t>& what) {
        b.insert(b.begin() + std::ptrdiff_t(where), what.begin(), what.end());
        return b;
    };
    auto cut = [&](std::size_t n) { return std::vector<uint8_t>(base.bytes.begin(), base.bytes.begin() + std::ptrdiff_t(n)); };

    pcap::PcapngBuilder unknown;
    unknown.block(0x00001234, std::vector<uint8_t>(52, 0xAB));  // a 64-byte block of a type nobody knows
    pcap::PcapngBuilder stray;
    stray.enhanced_packet(7, 0, base.bytes.data() + at(104, 1) + 28, 100);  // interface 7 does not exist
    auto trailer_hit = base.bytes;
    trailer_hit[block_end(105, 3) - 2] ^= 0x01;  // the repeated length no longer matches
    auto length_hit = base.bytes;
    length_hit[at(106, 0) + 5] = 0x7F;  // an implausible length
    auto shb_hit = base.bytes;  // a second section header whose byte-order magic is spoilt
    pcap::PcapngBuilder second;
    second.section_header();
    second.bytes[9] ^= 0xFF;
    shb_hit = insert(shb_hit, at(102, 0), second.bytes);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<uint64_t> ids;
        Missing missing;
        bool truncated;
        uint64_t skipped;  // bytes; ~0: some
    } cases[] = {
        {"cut inside the last packet", cut(base.bytes.size() - 100), ids_of(s), {{109, {7}}}, true, 0},
        {"cut inside a block header", cut(at(108, 2) + 7), ids_of(s, {109}), {{108, {2, 3, 4, 5, 6, 7}}}, true, 0},
        {"cut between two frames", cut(at(107, 0)), ids_of(s, {107, 108, 109}), {}, false, 0},
        {"garbage between packets", insert(base.bytes, at(104, 4), garbage(37)), ids_of(s), {}, false, 37},
        {"garbage between frames", insert(base.bytes, at(101, 0), garbage(3000)), ids_of(s), {}, false, 3000},
        {"garbage at the end", insert(base.bytes, base.bytes.size(), garbage(50)), ids_of(s), {}, false, 50},
        {"a block of an unknown type", insert(base.bytes, at(103, 5), unknown.bytes), ids_of(s), {}, false, 64},
        {"a packet of an interface never described", insert(base.bytes, at(104, 2), stray.bytes), ids_of(s), {},
         false, stray.bytes.size()},
        {"a packet block with a wrong trailing length", trailer_hit, ids_of(s), {{105, {3}}}, false, ~0ull},
        {"a packet block with an implausible length", length_hit, ids_of(s), {{106, {0}}}, false, ~0ull},
        {"a damaged section header", shb_hit, ids_of(s), {}, false, second.bytes.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        auto f = open_bytes(dir, "d.pcapng", c.bytes, &err);
        ASSERT_TRUE(f) << err;
        EXPECT_EQ(frame_ids(*f), c.ids);
        const auto st = f->stats();
        EXPECT_EQ(st.frames_broken, 0u);
        EXPECT_EQ(st.truncated, c.truncated);
        if (c.skipped == ~0ull) EXPECT_GT(st.bytes_skipped, 0u);
        else EXPECT_EQ(st.bytes_skipped, c.skipped);
        expect_frames_as_delivered(*f, s, live, c.missing);
        EXPECT_EQ(f->stats().frames_broken, 0u);  // nothing found broken on reading either
    }
}

TEST(Pcapng, AFloodOfDescriptionsEndsTheReadableFile) {
    // Every section header costs the reader a few bytes of memory: beyond a
    // limit the rest of the file is skipped, the frames before it stay.
    TempDir dir;
    Stream s = make_stream(10, 8, 16, 2, 256);
    const auto live = live_scenes(s.datagrams);
    const NgLayout l{false, pcap::kLinkEthernet, 9};
    pcap::PcapngBuilder b;
    b.section_header();
    b.interface(l.linktype, 0, l.tsresol);
    const std::size_t first_half = 1 + 5 * 8;  // calibration, frames 100..104
    uint16_t ip_id = 0;
    for (std::size_t i = 0; i < first_half; ++i) ng_packet(b, l, 0, s, s.datagrams[i], ip_id++);
    const std::size_t flood_at = b.bytes.size();
    for (std::size_t k = 0; k < pcap::kMaxPcapngDescriptions + 10; ++k) {
        b.section_header();
        b.interface(l.linktype, 0, l.tsresol);
    }
    for (std::size_t i = first_half; i < s.datagrams.size(); ++i) ng_packet(b, l, 0, s, s.datagrams[i], ip_id++);
    std::string err;
    auto f = open_bytes(dir, "flood.pcapng", b.bytes, &err);
    ASSERT_TRUE(f) << err;
    EXPECT_EQ(frame_ids(*f), std::vector<uint64_t>({100, 101, 102, 103, 104}));
    expect_frames_are_live_frames(*f, live);
    const auto st = f->stats();
    EXPECT_GT(st.bytes_skipped, 0u);
    EXPECT_LT(st.bytes_skipped, b.bytes.size() - flood_at);  // the sections up to the limit were taken
}

TEST(Pcapng, CapturesRewrittenByThePacketAnalysersToolsAreRead) {
    if (!have("editcap")) GTEST_SKIP() << "editcap (wireshark's tools) is not installed";
    TempDir dir;
    Stream s = make_stream(4, 8, 16, 2, 256);
    const auto live = live_scenes(s.datagrams);
    write_file(dir.file("ours.pcap"), to_pcap(s, s.datagrams).bytes);
    struct Case {
        const char* what;
        std::string args;
        uint32_t linktype;
    } cases[] = {
        {"pcapng with nanoseconds", "-F pcapng", pcap::kLinkEthernet},
        {"pcapng, Ethernet header cut off, raw IPv4", "-F pcapng -C 14 -T rawip4", pcap::kLinkIpv4},
        {"pcapng, raw IP", "-F pcapng -C 14 -T rawip", pcap::kLinkRaw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file("t.pcapng");
        std::remove(out.c_str());
        ASSERT_EQ(std::system(("editcap " + c.args + " " + dir.file("ours.pcap") + " " + out + " 2>&1").c_str()), 0);
        const auto bytes = read_file(out);
        ASSERT_GE(bytes.size(), 4u);
        EXPECT_EQ(bytes[0], 0x0A);  // a section header
        std::string err;
        auto f = DataFile::open(out, &err);
        ASSERT_TRUE(f) << err;
        EXPECT_EQ(f->format(), DataFile::Format::Pcapng);
        EXPECT_EQ(frame_ids(*f), ids_of(s));
        expect_frames_are_live_frames(*f, live);
        EXPECT_EQ(f->frame(0).arrival_ns, last_packet_time(s, 0));  // editcap keeps nanoseconds
    }
}

// A window deep into a large file: the walkers address its bytes relative to
// the window, never through a pointer placed before it. The walk must read the
// same records as a walk of the bytes at offset 0 (under the sanitizer build a
// pointer formed outside the window is reported).
TEST(CaptureWalker, AWindowFarIntoTheFileReadsTheSameRecords) {
    const auto src = pcap::Endpoint::v4(10, 0, 0, 2, 2368), dst = pcap::Endpoint::v4(10, 0, 0, 1, 40000);
    const std::vector<uint8_t> payload(300, 0x5A);

    std::vector<uint8_t> classic;
    const auto head = pcap::file_header();
    classic.assign(head.begin(), head.end());
    classic.insert(classic.end(), {1, 2, 3});  // garbage to step over
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pcap::append_udp_record(classic, 1000000000ull * (i + 1), src, dst, payload.data(), payload.size()));

    pcap::PcapngBuilder ng;
    ng.section_header();
    const uint32_t itf = ng.interface(pcap::kLinkEthernet, 0, 9);
    const auto pkt = pcap::udp_packet(pcap::kLinkEthernet, src, dst, payload.data(), payload.size());
    for (int i = 0; i < 4; ++i) ng.enhanced_packet(itf, 1000000000ull * (i + 1), pkt.data(), pkt.size());

    struct Seen {
        uint64_t offset, end;
        uint32_t caplen;
        bool udp;
        bool operator==(const Seen& o) const {
            return offset == o.offset && end == o.end && caplen == o.caplen && udp == o.udp;
        }
    };
    auto walk = [](const std::vector<uint8_t>& file, uint64_t base) {
        std::vector<Seen> seen;
        auto w = pcap::CaptureWalker::for_file(file.data(), file.size());
        EXPECT_TRUE(w);
        if (!w) return seen;
        uint64_t pos = base + w->first_offset(), skipped = 0;
        pcap::Record rec;
        for (int steps = 0; steps < 1000; ++steps) {
            const auto step = w->next(file.data(), base, file.size(), true, pos, rec, skipped);
            if (step == pcap::CaptureWalker::Step::Skipped) continue;
            if (step != pcap::CaptureWalker::Step::Record) break;
            seen.push_back({rec.offset - base, rec.end - base, rec.caplen, rec.kind == pcap::PacketKind::Udp});
        }
        return seen;
    };
    const uint64_t far = uint64_t(1) << 62;  // beyond any address a pointer can hold here
    for (const auto* file : {&classic, &ng.bytes}) {
        const auto near = walk(*file, 0);
        EXPECT_EQ(near.size(), 4u);
        EXPECT_TRUE(walk(*file, far) == near);
    }
}
