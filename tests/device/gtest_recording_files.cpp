// Recordings without a socket: captures and frame files written from a
// synthetic device stream, read back through the index, compared with what
// the live assembler delivers; damaged files; other tools' captures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "recording_test_util.h"
#include "zq_binfile.h"
#include "zq_data_file.h"
#include "zq_file_convert.h"
#include "zq_recorder.h"

using namespace rt;
using zq::DataFile;

namespace {

// Writes the bytes under the given name in the temporary folder and opens that path, so each call
// with the same name replaces the previous file; a refused open gives an empty pointer and, when
// error is given, its reason.
std::unique_ptr<DataFile> open_bytes(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes,
                                     std::string* error = nullptr) {
    write_file(dir.file(name), bytes);
    return DataFile::open(dir.file(name), error);
}

// Collects the frame ids in index order from the index entries alone, without reading any payload;
// tests compare the result with ids_of() to check both which frames were kept and their order.
std::vector<uint64_t> frame_ids(DataFile& f) {
    std::vector<uint64_t> ids;
    for (std::size_t i = 0; i < f.size(); ++i) ids.push_back(f.frame(i).frame_id);
    return ids;
}

// Every frame of the file, fetched, equals the live frame of the same id.
void expect_frames_are_live_frames(DataFile& f, const std::map<uint64_t, LidarZQ::scene_t>& live) {
    for (std::size_t i = 0; i < f.size(); ++i) {
        LidarZQ::scene_t s;
        ASSERT_TRUE(f.read_scene(i, s)) << "frame " << i;
        // The live frame is looked up by id rather than by position, so a file that leaves some
        // frames out can still pass here; which ids are present and in what order is checked
        // separately through frame_ids().
        auto it = live.find(s.frame_id);
        ASSERT_NE(it, live.end()) << "frame id " << s.frame_id << " was never delivered live";
        expect_same_scene(it->second, s);
    }
}

// Returns the stream's frame ids in stream order, dropping any listed in leave_out; for example
// ids_of(s, {109}) on a stream of ids 100..109 gives 100..108.
std::vector<uint64_t> ids_of(const Stream& s, std::initializer_list<uint64_t> leave_out = {}) {
    std::vector<uint64_t> ids;
    for (const auto& f : s.frames)
        if (std::find(leave_out.begin(), leave_out.end(), f.meta.frame_id) == leave_out.end())
            ids.push_back(f.meta.frame_id);
    return ids;
}

// std::system runs the line in a shell; `command -v` exits with 0 only when the program is found
// on the PATH, and its output is discarded.
bool have_tshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }


}  // namespace

// ---- both formats give the live frames -----------------------------------------------

TEST(DataFiles, CaptureAndFrameFileGiveTheFramesTheLiveLinkDelivered) {
    // Each case builds a stream, assembles it live, then checks that the capture, the frame file
    // written from it and a capture written back from that frame file all give the live frames.
    TempDir dir;
    struct Case {
        const char* what;
        int frames;
        uint16_t rows, cols, chunk;
        uint8_t echoes;
    } cases[] = {
        {"small grid, many packets per frame", 12, 8, 16, 256, 2},
        {"device grid, both echoes", 3, 56, 192, 0, 2},
        {"device grid, one echo", 2, 56, 192, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A chunk of 0 is used in the device-grid cases, which the later record-header check
        // treats as the device's own chunk size.
        Stream s = make_stream(c.frames, c.rows, c.cols, c.echoes, c.chunk);
        const auto live = live_scenes(s.datagrams);
        ASSERT_EQ(live.size(), std::size_t(c.frames));
        ASSERT_FALSE(live.begin()->second.pointcloud.empty());  // the calibration reached the assembler

        // to_pcap returns the capture bytes along with the offset of each record; only the bytes
        // are needed here.
        auto cap = open_bytes(dir, "a.pcap", to_pcap(s, s.datagrams).bytes);
        ASSERT_TRUE(cap);
        EXPECT_EQ(cap->format(), DataFile::Format::Pcap);
        // Every frame of a stream with no loss must appear, in the order it was sent.
        EXPECT_EQ(frame_ids(*cap), ids_of(s));
        EXPECT_EQ(cap->calibrations().size(), 1u);
        expect_frames_are_live_frames(*cap, live);

        std::string err;
        ASSERT_TRUE(zq::write_bin(*cap, dir.file("a.bin"), true, &err)) << err;
        auto bin = DataFile::open(dir.file("a.bin"), &err);
        ASSERT_TRUE(bin) << err;
        EXPECT_EQ(bin->format(), DataFile::Format::Bin);
        EXPECT_EQ(frame_ids(*bin), ids_of(s));
        expect_frames_are_live_frames(*bin, live);
        EXPECT_EQ(bin->stats().frames_broken, 0u);

        // And back: a capture made from the frame file plays the same frames.
        ASSERT_TRUE(zq::write_pcap(*bin, dir.file("b.pcap"), s.device, s.host, true, &err)) << err;
        auto back = DataFile::open(dir.file("b.pcap"), &err);
        ASSERT_TRUE(back) << err;
        EXPECT_EQ(frame_ids(*back), ids_of(s));
        expect_frames_are_live_frames(*back, live);
        // Arrival times travel with the frames.
        for (std::size_t i = 0; i < cap->size(); ++i) {
            EXPECT_EQ(bin->frame(i).arrival_ns, cap->frame(i).arrival_ns);
            // A frame's arrival time is that of its last packet: the start time plus 1 ms plus 20
            // µs for each packet number; with packet numbers 0..7 the last one arrives 1 ms + 140
            // µs after the start.
            EXPECT_EQ(cap->frame(i).arrival_ns, s.frames[i].meta.start_ns + 1000000 +
                                                    (s.datagrams.back().packet) * 20000ull);
        }
    }
}

// A capture of a lossy stream: every frame of which packets arrived is in
// it, as the live link delivered it; the frame-file twin and the capture made
// back from that give the same frames, packet counts included. Whole frames
// cut at the device's chunk size keep the record header of the first
// version of the frame file (its reserved bytes zero).
TEST(DataFiles, PartialFramesPlayAndSurviveConversionBothWays) {
    TempDir dir;
    struct Case {
        const char* what;
        uint16_t rows, cols, chunk;
    } cases[] = {
        {"device grid, device chunk size", 56, 192, 0},
        {"small grid, small chunks", 8, 16, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Stream s = make_stream(8, c.rows, c.cols, 2, c.chunk);  // ids 100..107
        // Uses the packet count the frame metadata carries, and when that is zero counts the
        // non-empty stream's datagrams for frame 100 instead.
        const uint16_t count = s.frames[0].meta.packet_count ? s.frames[0].meta.packet_count
                                                             : uint16_t(std::count_if(s.datagrams.begin(), s.datagrams.end(),
                                                                                      [](const Stream::Datagram& d) { return d.frame_id == 100; }));
        // With at least four packets, the first, middle and last packet of frame 103 are three
        // different packets; for example a count of 8 gives packets 0, 4 and 7.
        ASSERT_GE(count, 4);
        // Lost on the way: the first packet of 101, three of 103 (first,
        // middle, last), all of 105.
        const std::map<uint64_t, std::vector<uint16_t>> lost = {
            {101, {0}}, {103, {0, uint16_t(count / 2), uint16_t(count - 1)}}};
        std::vector<Stream::Datagram> arrived;
        for (const auto& d : s.datagrams) {
            if (d.frame_id == 105) continue;
            auto it = lost.find(d.frame_id);
            // Calibration datagrams are always kept, even when their frame id and packet fields
            // would match an entry in the loss list.
            if (!d.calibration && it != lost.end() &&
                std::find(it->second.begin(), it->second.end(), d.packet) != it->second.end())
                continue;
            arrived.push_back(d);
        }
        const auto live = live_scenes(arrived);
        // Eight frames were sent and frame 105 lost every packet, so seven reach the assembler.
        ASSERT_EQ(live.size(), 7u);
        EXPECT_EQ(live.at(101).packets_received, count - 1u);
        EXPECT_EQ(live.at(103).packets_received, count - 3u);

        std::string err;
        auto cap = open_bytes(dir, "lossy.pcap", to_pcap(s, arrived).bytes, &err);
        ASSERT_TRUE(cap) << err;
        ASSERT_TRUE(zq::write_bin(*cap, dir.file("lossy.bin"), true, &err)) << err;
        auto bin = DataFile::open(dir.file("lossy.bin"), &err);
        ASSERT_TRUE(bin) << err;
        ASSERT_TRUE(zq::write_pcap(*bin, dir.file("back.pcap"), s.device, s.host, true, &err)) << err;
        auto back = DataFile::open(dir.file("back.pcap"), &err);
        ASSERT_TRUE(back) << err;

        const std::vector<uint64_t> ids = {100, 101, 102, 103, 104, 106, 107};
        // The three files must agree on frames and counters alike, so a partial frame survives
        // both conversions with its packet counts.
        for (DataFile* f : {cap.get(), bin.get(), back.get()}) {
            SCOPED_TRACE(f->path());
            EXPECT_EQ(frame_ids(*f), ids);
            expect_frames_are_live_frames(*f, live);
            const auto st = f->stats();
            EXPECT_EQ(st.frames_partial, 2u);
            EXPECT_EQ(st.frames_lost, 1u);
            EXPECT_EQ(st.frames_broken, 0u);
            // Seven frames arrived, each expecting count packets, minus one lost from 101 and
            // three from 103; with count 8 that is 56 − 4 = 52. The expected total still counts
            // the lost frame: 8 × 8 = 64.
            EXPECT_EQ(st.packets, 7u * count - 4u);
            EXPECT_EQ(st.packets_expected, 8u * count);
        }
        // The frame file's record headers.
        const auto bytes = read_file(dir.file("lossy.bin"));
        for (std::size_t i = 0; i < bin->size(); ++i) {
            const auto ref = bin->frame(i);
            // Bytes 52 to 60 of each record, counted from the record's start, are the reserved
            // bytes of the frame record header.
            const bool reserved_zero =
                std::all_of(bytes.begin() + std::ptrdiff_t(ref.begin + 52), bytes.begin() + std::ptrdiff_t(ref.begin + 60),
                            [](uint8_t b) { return b == 0; });
            const bool whole = ref.packets_received == ref.packets_expected;
            // Reserved bytes are all zero only for a frame that got every packet and was cut at
            // the device's chunk size; partial frames and small-chunk frames must set something
            // there.
            EXPECT_EQ(reserved_zero, whole && c.chunk == 0) << "frame " << ref.frame_id;
        }
    }
}

TEST(DataFiles, FramesAreFetchedDirectlyInAnyOrder) {
    TempDir dir;
    // Forty frames are indexed, so the valid positions for read_scene are 0..39.
    Stream s = make_stream(40);
    const auto live = live_scenes(s.datagrams);
    auto cap = open_bytes(dir, "r.pcap", to_pcap(s, s.datagrams).bytes);
    ASSERT_TRUE(cap);
    ASSERT_TRUE(zq::write_bin(*cap, dir.file("r.bin"), true));
    auto bin = DataFile::open(dir.file("r.bin"));
    ASSERT_TRUE(bin);
    std::vector<std::size_t> order(40);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 rng(11);
    // A fixed seed gives the same shuffled order on every run.
    std::shuffle(order.begin(), order.end(), rng);
    // backwards, repeated and the ends
    order.insert(order.end(), {39, 0, 39, 38, 1, 1, 20, 19, 18});
    for (DataFile* f : {cap.get(), bin.get()}) {
        LidarZQ::scene_t s1;
        for (std::size_t i : order) {
            // The same scene object is reused for every read, so read_scene must fully replace
            // what the previous frame left in it.
            ASSERT_TRUE(f->read_scene(i, s1));
            EXPECT_EQ(s1.frame_id, s.frames[i].meta.frame_id);
            expect_same_scene(live.at(s1.frame_id), s1);
        }
        // Out of range: refused, and the frame passed in stays as it was.
        const auto before = s1;
        EXPECT_FALSE(f->read_scene(40, s1));
        // size_t(-1) is the largest index, which checks that the bounds test does not wrap around.
        EXPECT_FALSE(f->read_scene(std::size_t(-1), s1));
        EXPECT_EQ(s1.frame_id, before.frame_id);
        EXPECT_EQ(s1.depth_image, before.depth_image);
    }
}

TEST(DataFiles, OpeningRefusesWhatIsNotARecording) {
    TempDir dir;
    Stream s = make_stream(2);
    // Only other traffic: a UDP datagram with a payload that is not ours.
    Stream other = s;
    other.datagrams.assign(1, Stream::Datagram{{'h', 'e', 'l', 'l', 'o'}, 1, 0, 0, false});
    std::vector<uint8_t> random(5000);
    std::mt19937 rng(3);
    for (auto& b : random) b = uint8_t(rng());
    // A pcap file header with no records after it, and below a frame-file header built from a
    // default header, are both meant to be refused as holding no frame.
    const auto ph = pcap::file_header();
    const std::vector<uint8_t> pcap_header_only(ph.begin(), ph.end());
    const auto bh = zq::binfile::encode_file_header({});
    const std::vector<uint8_t> bin_header_only(bh.begin(), bh.end());
    auto good = to_pcap(s, s.datagrams).bytes;
    // Keeps only the first datagram of the stream, which the case name treats as the calibration.
    auto no_calibration_no_frames = to_pcap(s, {s.datagrams.begin(), s.datagrams.begin() + 1}).bytes;
    auto bad_magic = good;
    // Flipping every bit of the first byte makes the magic number unrecognisable while leaving the
    // rest of the capture intact.
    bad_magic[0] ^= 0xFF;
    pcap::PcapngBuilder ng;
    ng.section_header();
    ng.interface(pcap::kLinkEthernet);
    const std::vector<uint8_t> ng_descriptions_only = ng.bytes;

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"random bytes", random},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}},
        {"a capture cut inside its header", std::vector<uint8_t>(good.begin(), good.begin() + 10)},
        {"a capture with a wrong magic", bad_magic},
        {"a capture header and nothing else", pcap_header_only},
        {"a capture of other traffic", to_pcap(other, other.datagrams).bytes},
        {"a capture with a calibration only", no_calibration_no_frames},
        {"a frame-file header and nothing else", bin_header_only},
        {"a pcapng section header cut short", {0x0A, 0x0D, 0x0D, 0x0A, 28, 0, 0, 0, 0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0}},
        {"a pcapng capture without packets", ng_descriptions_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        // Every case must be refused and must give a non-empty reason.
        EXPECT_FALSE(open_bytes(dir, "x.pcap", c.bytes, &err));
        EXPECT_FALSE(err.empty());
    }
    std::string err;
    EXPECT_FALSE(DataFile::open(dir.file("missing.pcap"), &err));
    // A path that does not exist must report the system's own "No such file" text in its reason.
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    EXPECT_FALSE(DataFile::open(dir.path, &err));  // a folder
    write_file(dir.file("locked.pcap"), good);
    ::chmod(dir.file("locked.pcap").c_str(), 0);
    if (::geteuid() != 0) {  // root reads anything
        EXPECT_FALSE(DataFile::open(dir.file("locked.pcap"), &err));
    }
}

// ---- damage -----------------------------------------------------------------------

// A capture of 10 frames of 8 packets; each case damages it in one way. A
// frame that lost packets to the damage plays as the live link delivers a
// frame that lost them on the way.
TEST(DataFiles, DamagedCapturesOpenWithEveryFrameOfWhichPacketsRemain) {
    // The small grid cut into 256-byte chunks gives eight packets per frame, which lets each case
    // name one packet exactly.
    TempDir dir;
    Stream s = make_stream(10, 8, 16, 2, 256);  // ids 100..109
    const auto live = live_scenes(s.datagrams);
    const Capture base = to_pcap(s, s.datagrams);
    // index of packet k of frame id
    auto dg = [&](uint64_t id, uint16_t k) {
        for (std::size_t i = 0; i < s.datagrams.size(); ++i)
            if (!s.datagrams[i].calibration && s.datagrams[i].frame_id == id && s.datagrams[i].packet == k) return i;
        ADD_FAILURE() << "no packet " << k << " of frame " << id;
        return std::size_t(0);
    };
    auto rec_start = [&](uint64_t id, uint16_t k) { return base.offsets[dg(id, k)]; };
    auto rec_end = [&](uint64_t id, uint16_t k) {
        const std::size_t i = dg(id, k);
        // A record ends where the next one starts, and the last record ends at the end of the
        // file.
        return i + 1 < base.offsets.size() ? base.offsets[i + 1] : base.bytes.size();
    };
    // Ten frames share every datagram but one, so (81 − 1) / 10 = 8 when each frame has eight
    // packets.
    const std::size_t packets_per_frame = (s.datagrams.size() - 1) / 10;
    ASSERT_EQ(packets_per_frame, 8u);
    std::mt19937 rng(5);
    auto garbage = [&](std::size_t n) {
        std::vector<uint8_t> g(n);
        for (auto& b : g) b = uint8_t(rng());
        return g;
    };
    auto insert = [](std::vector<uint8_t> b, std::size_t at, const std::vector<uint8_t>& what) {
        b.insert(b.begin() + std::ptrdiff_t(at), what.begin(), what.end());
        return b;
    };
    auto erase = [](std::vector<uint8_t> b, std::size_t from, std::size_t to) {
        b.erase(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(to));
        return b;
    };
    // A record header that looks right, over 100 bytes of noise.
    std::vector<uint8_t> fake(base.bytes.begin() + std::ptrdiff_t(rec_start(103, 2)),
                              base.bytes.begin() + std::ptrdiff_t(rec_start(103, 2)) + 16);
    // In a pcap record header, bytes 8 to 11 hold the captured length and bytes 12 to 15 the
    // original length, little-endian here; both are set to 100 to match the 100 noise bytes that
    // follow.
    fake[8] = fake[12] = 100;
    fake[9] = fake[10] = fake[11] = fake[13] = fake[14] = fake[15] = 0;
    auto fake_record = fake;
    auto noise = garbage(100);
    fake_record.insert(fake_record.end(), noise.begin(), noise.end());

    // Corrupt bytes inside the ZQ header of packet 3 of frame 105 (its IP and
    // UDP headers stay intact), and a record header of frame 106 overwritten.
    auto zq_header_hit = base.bytes;
    // The offset walks the 16-byte record header, the 14-byte Ethernet header, the 20-byte IPv4
    // header and the 8-byte UDP header to reach the payload.
    zq_header_hit[rec_start(105, 3) + 16 + 14 + 20 + 8 + 46] = 0x5A;  // the reserved field
    auto record_header_hit = base.bytes;
    // All 16 bytes of the record header of packet 4 of frame 106 become 0xFF, so its lengths no
    // longer describe the record.
    std::fill_n(record_header_hit.begin() + std::ptrdiff_t(rec_start(106, 4)), 16, uint8_t(0xFF));
    auto ip_header_hit = base.bytes;
    // Byte 8 of the IPv4 header is the TTL; changing it without recomputing the header checksum
    // makes that packet fail its check.
    ip_header_hit[rec_start(104, 0) + 16 + 14 + 8] ^= 0x40;  // TTL: the header checksum no longer holds
    // Packets swapped and repeated: not damage, the frames are all whole.
    // (Frames here are 49 ms of silence apart: a packet held back past that
    // would be late, as on a live link.)
    auto shuffled = s.datagrams;
    // Swaps stay inside a frame, so the assembler still gets every packet of 102 and 107.
    std::swap(shuffled[dg(102, 1)], shuffled[dg(102, 6)]);
    std::swap(shuffled[dg(107, 6)], shuffled[dg(107, 7)]);
    // A repeat of packet 3 of frame 104 placed just after that frame; a second copy of packet 3 of
    // frame 103 is placed much later, before frame 109.
    shuffled.insert(shuffled.begin() + std::ptrdiff_t(dg(105, 0)), s.datagrams[dg(104, 3)]);
    shuffled.insert(shuffled.begin() + std::ptrdiff_t(dg(109, 0)), s.datagrams[dg(103, 3)]);  // late copy
    auto missing = s.datagrams;
    missing.erase(missing.begin() + std::ptrdiff_t(dg(103, 5)));

    // Each case gives the damaged bytes, the ids expected in the index, which packets of which
    // frames are gone (by packet number) and whether the file should be reported as cut short. The
    // "cut out with its record" case erases from 5 bytes into one record to 5 bytes into the next,
    // leaving a record header pieced together from two records.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<uint64_t> ids;
        Missing missing;
        bool truncated;
    } cases[] = {
        {"cut inside the last packet", erase(base.bytes, base.bytes.size() - 100, base.bytes.size()), ids_of(s), {{109, {7}}}, true},
        {"cut inside a record header", std::vector<uint8_t>(base.bytes.begin(), base.bytes.begin() + std::ptrdiff_t(rec_start(108, 2) + 7)), ids_of(s, {109}), {{108, {2, 3, 4, 5, 6, 7}}}, true},
        {"cut between two frames", std::vector<uint8_t>(base.bytes.begin(), base.bytes.begin() + std::ptrdiff_t(rec_start(107, 0))), ids_of(s, {107, 108, 109}), {}, false},
        {"garbage between packets", insert(base.bytes, rec_start(104, 4), garbage(37)), ids_of(s), {}, false},
        {"garbage between frames", insert(base.bytes, rec_start(101, 0), garbage(3000)), ids_of(s), {}, false},
        {"garbage that looks like a record", insert(base.bytes, rec_start(103, 2), fake_record), ids_of(s), {}, false},
        {"garbage at the end", insert(base.bytes, base.bytes.size(), garbage(50)), ids_of(s), {}, false},
        {"a corrupt packet in the middle", zq_header_hit, ids_of(s), {{105, {3}}}, false},
        {"a record header overwritten", record_header_hit, ids_of(s), {{106, {4}}}, false},
        {"an IP header that fails its checksum", ip_header_hit, ids_of(s), {{104, {0}}}, false},
        {"a packet missing", to_pcap(s, missing).bytes, ids_of(s), {{103, {5}}}, false},
        {"a packet cut out with its record", erase(base.bytes, rec_start(102, 1) + 5, rec_end(102, 1) + 5), ids_of(s), {{102, {1}}}, false},
        {"packets reordered and repeated", to_pcap(s, shuffled).bytes, ids_of(s), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        auto f = open_bytes(dir, "d.pcap", c.bytes, &err);
        ASSERT_TRUE(f) << err;
        // A cut between two frames at a record boundary keeps the frames before it and is not
        // reported as truncated; a cut inside a record header drops the rest of that frame,
        // keeping its packets 0 and 1.
        EXPECT_EQ(frame_ids(*f), c.ids);
        const auto st = f->stats();
        EXPECT_EQ(st.frames_broken, 0u);
        EXPECT_EQ(st.truncated, c.truncated);
        // Frames listed in c.missing are compared with what the live link delivers without those
        // packets; every other frame must equal its live frame.
        expect_frames_as_delivered(*f, s, live, c.missing);
        // Reading every frame must not turn up a broken one that indexing missed.
        EXPECT_EQ(f->stats().frames_broken, 0u);  // nothing found broken on reading either
    }
}

TEST(DataFiles, DamagedFrameFilesOpenWithTheirWholeFrames) {
    TempDir dir;
    Stream s = make_stream(10);  // ids 100..109
    const auto live = live_scenes(s.datagrams);
    auto cap = open_bytes(dir, "s.pcap", to_pcap(s, s.datagrams).bytes);
    ASSERT_TRUE(cap);
    ASSERT_TRUE(zq::write_bin(*cap, dir.file("s.bin"), true));
    // The untouched frame-file bytes; every case below is a copy changed in one place.
    const std::vector<uint8_t> base = read_file(dir.file("s.bin"));
    auto whole = DataFile::open(dir.file("s.bin"));
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), 10u);
    // The begin and end offsets of each frame record, taken from the undamaged file's index,
    // locate the places to damage.
    auto at = [&](std::size_t i) { return std::size_t(whole->frame(i).begin); };
    auto end_of = [&](std::size_t i) { return std::size_t(whole->frame(i).end); };
    // Size of a record header in the frame file; the index is also preceded by one, which the
    // index_hit offset relies on.
    const std::size_t hs = zq::binfile::kRecordHeaderSize;

    auto erase = [](std::vector<uint8_t> b, std::size_t from, std::size_t to) {
        b.erase(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(to));
        return b;
    };
    std::vector<uint8_t> noise(777);
    std::mt19937 rng(9);
    for (auto& b : noise) b = uint8_t(rng());
    auto garbage_between = base;
    garbage_between.insert(garbage_between.begin() + std::ptrdiff_t(at(4)), noise.begin(), noise.end());
    auto never_closed = base;  // the writer stopped before its index: header names none
    {
        zq::binfile::FileHeader h;
        auto hb = zq::binfile::encode_file_header(h);
        // The default file header is written over the real one, so it names no index, and the file
        // is cut right after frame 9's record, dropping the index.
        std::copy(hb.begin(), hb.end(), never_closed.begin());
        never_closed.resize(end_of(9));
    }
    auto header_hit = base;
    // Byte 20 of frame 3's record header lies in its start time; one flipped bit makes the header
    // CRC fail, so that frame is left out and counted broken.
    header_hit[at(3) + 20] ^= 0x01;  // the start time: the header CRC no longer holds
    auto index_hit = base;
    // The index follows the last frame record and its own record header; a damaged entry must not
    // cost any frame.
    index_hit[end_of(9) + hs + 5] ^= 0x10;  // an index entry
    auto file_header_hit = base;
    file_header_hit[30] ^= 0x01;

    // A frame cut inside its payload, or cut out after its first 10 header bytes, is counted
    // broken and left out; a cut inside a record header or inside the index only marks the file
    // truncated.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<uint64_t> ids;
        uint64_t broken;
        bool truncated;
    } cases[] = {
        {"cut inside a frame", std::vector<uint8_t>(base.begin(), base.begin() + std::ptrdiff_t(at(7) + hs + 100)), ids_of(s, {107, 108, 109}), 1, true},
        {"cut inside a record header", std::vector<uint8_t>(base.begin(), base.begin() + std::ptrdiff_t(at(8) + 9)), ids_of(s, {108, 109}), 0, true},
        {"cut inside the index", std::vector<uint8_t>(base.begin(), base.end() - 10), ids_of(s), 0, true},
        {"never closed (no index)", never_closed, ids_of(s), 0, false},
        {"garbage between records", garbage_between, ids_of(s), 0, false},
        {"a frame's record header damaged", header_hit, ids_of(s, {103}), 1, false},
        {"a frame cut out but the start of its header", erase(base, at(5) + 10, end_of(5)), ids_of(s, {105}), 1, false},
        {"the index damaged", index_hit, ids_of(s), 0, false},
        {"the file header damaged", file_header_hit, ids_of(s), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        auto f = open_bytes(dir, "d.bin", c.bytes, &err);
        ASSERT_TRUE(f) << err;
        EXPECT_EQ(frame_ids(*f), c.ids);
        EXPECT_EQ(f->stats().frames_broken, c.broken);
        EXPECT_EQ(f->stats().truncated, c.truncated);
        // Every frame that remains must still equal its live frame, whatever damage was found
        // around it.
        expect_frames_are_live_frames(*f, live);
    }

    // A damaged payload shows when the frame is read: refused, counted once,
    // the frames around it unharmed.
    auto payload_hit = base;
    // One bit flipped 1000 bytes into frame 6's payload; the record header stays valid, so the
    // frame is indexed and the damage shows only when it is read.
    payload_hit[at(6) + hs + 1000] ^= 0x80;
    auto f = open_bytes(dir, "p.bin", payload_hit);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 10u);
    LidarZQ::scene_t sc;
    sc.frame_id = 4242;
    EXPECT_FALSE(f->read_scene(6, sc));
    EXPECT_EQ(sc.frame_id, 4242u);  // untouched
    // A second refused read of the same frame must not add to the broken count.
    EXPECT_FALSE(f->read_scene(6, sc));
    EXPECT_EQ(f->stats().frames_broken, 1u);
    ASSERT_TRUE(f->read_scene(5, sc));
    expect_same_scene(live.at(105), sc);
    ASSERT_TRUE(f->read_scene(7, sc));
    expect_same_scene(live.at(107), sc);
}

// ---- captures of other tools ------------------------------------------------------------

namespace {

// Rewrites a capture of ours with another link type, byte order and time
// resolution, as other capture tools write them.
std::vector<uint8_t> rewrite(const std::vector<uint8_t>& ours, uint32_t linktype, bool big_endian, bool micros,
                             bool vlan = false) {
    // Writes a 32-bit value in the byte order chosen for the output file.
    auto put32 = [&](std::vector<uint8_t>& b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(big_endian ? v >> (24 - 8 * i) : v >> (8 * i)));
    };
    auto put16 = [&](std::vector<uint8_t>& b, uint16_t v) {
        b.push_back(uint8_t(big_endian ? v >> 8 : v));
        b.push_back(uint8_t(big_endian ? v : v >> 8));
    };
    // Fields of our own capture are read as little-endian, and its timestamps are taken as
    // nanoseconds.
    auto le32 = [](const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); };
    std::vector<uint8_t> out;
    // The global header: magic for the time resolution, version 2.4, zero time-zone and accuracy
    // fields, a 262144-byte snap length and the requested link type.
    put32(out, micros ? pcap::kMagicMicro : pcap::kMagicNano);
    put16(out, 2);
    put16(out, 4);
    put32(out, 0);
    put32(out, 0);
    put32(out, 262144);
    put32(out, linktype);
    std::size_t pos = pcap::kGlobalHeaderSize;
    // Copies one record per pass while a whole 16-byte record header remains; a short tail is
    // dropped.
    while (pos + 16 <= ours.size()) {
        const uint32_t sec = le32(&ours[pos]), ns = le32(&ours[pos + 4]), cap = le32(&ours[pos + 8]);
        const uint8_t* eth = &ours[pos + 16];
        const uint8_t* ip = eth + 14;
        // Our records carry a 14-byte Ethernet header before the IP packet, so cap − 14 is the IP
        // packet's length.
        const std::size_t ip_len = cap - 14;
        std::vector<uint8_t> link;
        switch (linktype) {
        case pcap::kLinkEthernet:
            // Keeps the 12 address bytes of our Ethernet header, optionally adds an 802.1Q tag,
            // then the IPv4 EtherType.
            link.assign(eth, eth + 12);
            if (vlan) link.insert(link.end(), {0x81, 0x00, 0x00, 0x07});
            link.insert(link.end(), {0x08, 0x00});
            break;
        case pcap::kLinkRaw: break;
        case pcap::kLinkLinuxSll: link = {0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00}; break;
        case pcap::kLinkLinuxSll2: link = {0x08, 0x00, 0, 0, 0, 0, 0, 1, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0}; break;
        case pcap::kLinkNull: put32(link, 2); break;
        }
        // The new link header replaces the Ethernet one, so the captured and original lengths are
        // both recomputed from it.
        const uint32_t len = uint32_t(link.size() + ip_len);
        put32(out, sec);
        // Converting to microseconds truncates, so sub-microsecond parts of the arrival times are
        // lost.
        put32(out, micros ? ns / 1000 : ns);
        put32(out, len);
        put32(out, len);
        out.insert(out.end(), link.begin(), link.end());
        out.insert(out.end(), ip, ip + ip_len);
        pos += 16 + cap;
    }
    return out;
}

}  // namespace

TEST(DataFiles, CapturesOfOtherToolsAreRead) {
    TempDir dir;
    Stream s = make_stream(4);
    const auto live = live_scenes(s.datagrams);
    const auto ours = to_pcap(s, s.datagrams).bytes;
    struct Case {
        const char* what;
        uint32_t link;
        bool big_endian, micros, vlan;
    } cases[] = {
        {"Ethernet, big-endian, microseconds", pcap::kLinkEthernet, true, true, false},
        {"Ethernet with a VLAN tag", pcap::kLinkEthernet, false, true, true},
        {"raw IP", pcap::kLinkRaw, false, false, false},
        {"Linux cooked v1", pcap::kLinkLinuxSll, false, true, false},
        {"Linux cooked v2", pcap::kLinkLinuxSll2, true, false, false},
        {"BSD loopback", pcap::kLinkNull, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        auto f = open_bytes(dir, "o.pcap", rewrite(ours, c.link, c.big_endian, c.micros, c.vlan), &err);
        ASSERT_TRUE(f) << err;
        EXPECT_EQ(frame_ids(*f), ids_of(s));
        expect_frames_are_live_frames(*f, live);
        // The first frame's last packet is packet 7, so its arrival time is the frame start plus 1
        // ms plus 7 × 20 µs.
        const uint64_t t = s.frames[0].meta.start_ns + 1000000 + 7 * 20000;  // its last packet
        // For microsecond captures the expected time is truncated to whole microseconds, as
        // rewrite() stored it.
        EXPECT_EQ(f->frame(0).arrival_ns, c.micros ? t / 1000 * 1000 : t);
    }
}

TEST(DataFiles, FramesOfASecondDeviceInTheSameCaptureAreLeftOut) {
    TempDir dir;
    Stream a = make_stream(5, 8, 16, 2, 256, 100);
    Stream b = make_stream(5, 8, 16, 2, 256, 900);
    // Gives the second stream a different device address, so its records can be told apart from
    // the first stream's.
    b.device = pcap::Endpoint::v4(192, 168, 1, 11, 2002);
    Capture ca = to_pcap(a, a.datagrams);
    Capture cb = to_pcap(b, b.datagrams);
    // interleave b's records after a's
    std::vector<uint8_t> mixed = ca.bytes;
    // The second capture's global header is skipped and its records appended after all of the
    // first capture's.
    mixed.insert(mixed.end(), cb.bytes.begin() + pcap::kGlobalHeaderSize, cb.bytes.end());
    auto f = open_bytes(dir, "two.pcap", mixed);
    ASSERT_TRUE(f);
    EXPECT_EQ(frame_ids(*f), ids_of(a));
    // Five frames of eight packets each from the other device: 40 records set aside.
    EXPECT_EQ(f->stats().records_foreign, b.frames.size() * 8);
}

// ---- tshark -----------------------------------------------------------------------------

TEST(DataFiles, PacketAnalyserReadsOurCaptures) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
    TempDir dir;
    Stream s = make_stream(3, 56, 192, 2, 0);
    // The host address is set so the destination column of the analyser's output has a known
    // value.
    s.host = pcap::Endpoint::v4(127, 0, 0, 1, 40123);
    const auto cap = to_pcap(s, s.datagrams);
    write_file(dir.file("t.pcap"), cap.bytes);
    // Every datagram is a UDP packet with its addresses, ports and both
    // checksums right.
    const std::string out = run("tshark -n -r " + dir.file("t.pcap") +
                                " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE"
                                " -T fields -E separator=, -e ip.src -e udp.srcport -e ip.dst -e udp.dstport"
                                " -e ip.checksum.status -e udp.checksum.status -e udp.length 2>/dev/null");
    std::istringstream lines(out);
    std::string line;
    std::size_t n = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        const auto& d = s.datagrams[n];
        // The source and destination must match the endpoints, both checksums must hold, and the
        // UDP length is the payload plus the 8-byte UDP header.
        EXPECT_EQ(line, "192.168.1.10,2002,127.0.0.1,40123,1,1," + std::to_string(d.bytes.size() + 8));
        ++n;
    }
    // The analyser must have printed one line per datagram, calibration ones included.
    EXPECT_EQ(n, s.datagrams.size());
    // Arrival times as recorded, to the nanosecond.
    const std::string t = run("tshark -n -r " + dir.file("t.pcap") + " -c 1 -T fields -e frame.time_epoch 2>/dev/null");
    // The first 20 characters cover the seconds and nine decimal digits, so the first packet's
    // time must survive at nanosecond resolution.
    EXPECT_EQ(t.substr(0, 20), "1700000000.000000000");
}

// ---- recorder ------------------------------------------------------------------------------

TEST(Recorder, NamesFilesAfterTheTimeAndNeverOverwrites) {
    TempDir dir;
    std::set<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        zq::PcapRecorder r;
        std::string err;
        // with and without the trailing '/'
        ASSERT_TRUE(r.start(i % 2 ? dir.path : dir.path + "/", &err)) << err;
        // Removes the folder and its separator, which shows that r.path() is built the same way
        // with or without a trailing '/'.
        const std::string name = r.path().substr(dir.path.size() + 1);
        // ZQ_YYYYMMDD_HHMMSS[_n].pcap
        EXPECT_EQ(name.rfind("ZQ_20", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 5), ".pcap");
        // The name is at least as long as the pattern without a counter; a suffix is allowed when
        // the same second's name is already taken.
        EXPECT_GE(name.size(), std::string("ZQ_20240501_134507.pcap").size());
        paths.insert(r.path());
        r.stop();
    }
    // Three files even when started in the same second; an empty recording
    // is still a valid capture (just its header).
    EXPECT_EQ(paths.size(), 3u);
    // No datagram was added, so each file holds just the pcap global header.
    for (const auto& p : paths) EXPECT_EQ(read_file(p).size(), pcap::kGlobalHeaderSize);

    zq::PcapRecorder r;
    std::string err;
    // A folder that does not exist must be refused with a reason; an empty path must be refused as
    // well.
    EXPECT_FALSE(r.start(dir.file("no/such/folder/"), &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(r.start("", &err));
    EXPECT_FALSE(r.recording());
    // add() without a recording does nothing
    const uint8_t d[4] = {1, 2, 3, 4};
    // Without a recording in progress the call must write nothing and count nothing.
    r.add(d, 4, pcap::Endpoint::v4(1, 2, 3, 4, 5), pcap::Endpoint::v4(1, 2, 3, 5, 6), 1);
    EXPECT_EQ(r.stats().packets_written, 0u);
}

TEST(Recorder, RecordingFromSeveralThreadsPlaysBackAndSurvivesACutEnd) {
    TempDir dir;
    Stream s = make_stream(20);
    const auto live = live_scenes(s.datagrams);
    zq::PcapRecorder r;
    // The direction table comes from the control link, not from the stream:
    // the recorder puts it ahead of the first datagram.
    r.set_calibration(s.cal);
    // A calibration set before start() is written into the new file.
    ASSERT_TRUE(r.start(dir.path));
    // Frames 0..9 from one thread, then 10..19 from another (the receive
    // thread of a reconnected link).
    std::vector<Stream::Datagram> frames_only;
    for (const auto& d : s.datagrams)
        if (!d.calibration) frames_only.push_back(d);
    auto feed = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            r.add(frames_only[i].bytes.data(), frames_only[i].bytes.size(), s.device, s.host, frames_only[i].time_ns);
    };
    // The second thread starts only after the first has been joined, so add() is called from two
    // different threads one after the other, not at the same time.
    std::thread t1(feed, 0, frames_only.size() / 2);
    t1.join();
    std::thread t2(feed, frames_only.size() / 2, frames_only.size());
    t2.join();
    r.stop();
    const auto st = r.stats();
    EXPECT_EQ(st.packets_lost, 0u);
    // The written count covers every frame datagram plus the packets the calibration encodes to.
    EXPECT_EQ(st.packets_written, frames_only.size() + wire::encode_calibration_packets(s.cal).size());
    EXPECT_FALSE(st.write_error);
    const auto bytes = read_file(r.path());
    // The byte counter must match the size of the file on disk after stop().
    EXPECT_EQ(st.bytes_written, bytes.size());

    auto f = DataFile::open(r.path());
    ASSERT_TRUE(f);
    EXPECT_EQ(frame_ids(*f), ids_of(s));
    expect_frames_are_live_frames(*f, live);

    // A crash leaves a partial last packet: everything before it plays, the
    // last frame without it.
    auto cut = bytes;
    // Removing 300 bytes cuts inside the last record, so the file ends in a partial packet.
    cut.resize(bytes.size() - 300);
    auto g = open_bytes(dir, "cut.pcap", cut);
    ASSERT_TRUE(g);
    EXPECT_EQ(frame_ids(*g), ids_of(s));
    EXPECT_TRUE(g->stats().truncated);
    LidarZQ::scene_t last;
    ASSERT_TRUE(g->read_scene(19, last));
    // Frame 19 has id 119 and loses its last packet, number 7, to the cut; it must equal what the
    // live link delivers without that packet.
    expect_same_scene(live_frame_without(s, 119, {7}), last);
}

// ---- opening on a library thread ---------------------------------------------------------

TEST(Playback, FileIsIndexedOnALibraryThreadAndCanBeCancelled) {
    TempDir dir;
    Stream s = make_stream(400, 56, 192, 2, 0);  // about 110 MB of capture
    const auto path = dir.file("big.pcap");
    write_file(path, to_pcap(s, s.datagrams).bytes);

    // Frames become readable while the index grows, in order, and the
    // progress ends with the whole file.
    LidarZQ player;
    // Returns at once, while a library thread builds the index.
    ASSERT_TRUE(player.play_start_async(path));
    LidarZQ::play_progress_t p;
    uint64_t last = 0;
    bool read_while_indexing = false;
    // Polls for up to about 6 seconds, 1 ms apart; the frame count may only grow, and the bytes
    // done never exceed the total.
    for (int i = 0; i < 6000; ++i) {
        ASSERT_TRUE(player.play_progress(p));
        EXPECT_GE(p.frames, last);
        EXPECT_LE(p.bytes_done, p.bytes_total);
        last = p.frames;
        // Frame 0 is read while indexing is still running, whenever a poll catches that moment.
        if (!p.done && p.frames > 0) {
            LidarZQ::scene_t sc;
            ASSERT_TRUE(player.get_scene(sc, 0));
            EXPECT_EQ(sc.frame_id, 100u);
            read_while_indexing = true;
        }
        if (p.done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(p.done);
    EXPECT_FALSE(p.failed) << p.reason;
    EXPECT_EQ(p.frames, 400u);
    EXPECT_EQ(p.bytes_done, p.bytes_total);
    uint64_t n = 0;
    ASSERT_TRUE(player.get_file_size(n));
    EXPECT_EQ(n, 400u);
    LidarZQ::scene_t last_frame;
    ASSERT_TRUE(player.get_scene(last_frame, 399));
    // Ids start at 100, so position 399 holds frame 499.
    EXPECT_EQ(last_frame.frame_id, 499u);
    // If indexing finished before the first poll, the test passes without the read during indexing
    // and notes it.
    if (!read_while_indexing) std::printf("(indexing was done before the first look)\n");

    // Cancelled at once: play_stop returns promptly and nothing stays open.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(player.play_start_async(path));
        const auto t = std::chrono::steady_clock::now();
        player.play_stop();
        // Stopping right after an asynchronous start must return within 500 ms and leave no file
        // open, so neither the size nor the progress can be asked for.
        EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(500));
        EXPECT_FALSE(player.get_file_size(n));
        EXPECT_FALSE(player.play_progress(p));
    }
    // The file's own cancel: an index asked to stop before it starts stops at
    // its first window, with no frame of the file's 400.
    auto f = DataFile::open(path, nullptr, false);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 0u);
    f->cancel();
    // build_index() returns false when it was cancelled, and it stops before reaching the end of
    // the file.
    EXPECT_FALSE(f->build_index());
    EXPECT_LT(f->size(), 400u);
    EXPECT_LT(f->bytes_indexed(), f->file_size());

    // A file that turns out to hold no frame fails later, with the reason.
    const auto ph = pcap::file_header();
    write_file(dir.file("none.pcap"), std::vector<uint8_t>(ph.begin(), ph.end()));
    ASSERT_TRUE(player.play_start_async(dir.file("none.pcap")));
    // Polls for up to about 2 seconds; p.done is only read after play_progress() has filled p in.
    for (int i = 0; i < 2000 && !(player.play_progress(p) && p.done); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(p.done);
    EXPECT_TRUE(p.failed);
    EXPECT_NE(p.reason.find("no frame in the file"), std::string::npos) << p.reason;
    // And one that is no recording at all is refused at once.
    write_file(dir.file("text.pcap"), {'h', 'i', '\n'});
    // Content that is no recording is refused by the call itself rather than reported later
    // through the progress.
    EXPECT_FALSE(player.play_start_async(dir.file("text.pcap")));
}
