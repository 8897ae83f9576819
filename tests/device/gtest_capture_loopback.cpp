// Captures written by dumpcap, not by us: the emulator's traffic captured on
// loopback (pcapng with one interface, with two, Linux cooked v1 and v2, and
// classic pcap) plays the frames the client received live, in the library,
// zq-convert and zq-emulator --replay; and the checked-in capture of such a
// session (tests/data/) always does.
#include <gtest/gtest.h>

#include <filesystem>

#include "loopback_capture.h"
#include "recording_test_util.h"
#include "emulator_process.h"
#include "zq_data_file.h"

using namespace rt;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kFixture = std::string(QIV_SOURCE_DIR) + "/tests/data/zq_dumpcap_lo.pcapng";

std::string convert_path() { return std::string(QIV_BINARY_DIR) + "/convert/zq-convert"; }

void expect_holds_live_frames(zq::DataFile& f, const std::map<uint64_t, LidarZQ::scene_t>& live) {
    std::map<uint64_t, std::size_t> index;
    for (std::size_t i = 0; i < f.size(); ++i) index[f.frame(i).frame_id] = i;
    for (const auto& [id, scene] : live) {
        SCOPED_TRACE("frame id " + std::to_string(id));
        auto it = index.find(id);
        ASSERT_NE(it, index.end()) << "a frame delivered live is not in the capture";
        LidarZQ::scene_t s;
        ASSERT_TRUE(f.read_scene(it->second, s));
        expect_same_scene(scene, s);
    }
}

}  // namespace

TEST(LoopbackCapture, DumpcapCapturesOfTheEmulatorStreamPlayEverywhere) {
    if (!capture_test::have_tool("dumpcap")) GTEST_SKIP() << "dumpcap is not installed (package tshark)";
    TempDir dir;
    zqtest::EmulatorProcess emu({"--rows", "16", "--cols", "64"});
    ASSERT_TRUE(emu.ok()) << emu.log();
    const uint16_t host_port = capture_test::free_udp_port();
    ASSERT_NE(host_port, 0);
    const std::string filter = "tcp port " + std::to_string(emu.port()) + " or udp port " +
                               std::to_string(host_port) + " or udp port 2001";

    struct Kind {
        const char* what;
        std::string file;
        std::vector<std::string> args;
        zq::DataFile::Format format;
        bool twice;  // every packet seen on two interfaces
    } kinds[] = {
        {"pcapng, loopback (Ethernet)", "lo.pcapng", {"-i", "lo", "-f", filter}, zq::DataFile::Format::Pcapng, false},
        {"pcapng, two interfaces (Ethernet, Linux cooked v2)", "two.pcapng",
         {"-i", "lo", "-f", filter, "-i", "any", "-y", "LINUX_SLL2", "-f", filter}, zq::DataFile::Format::Pcapng, true},
        {"pcapng, Linux cooked v1", "sll.pcapng", {"-i", "any", "-y", "LINUX_SLL", "-f", filter},
         zq::DataFile::Format::Pcapng, false},
        {"classic pcap", "lo.pcap", {"-P", "-i", "lo", "-f", filter}, zq::DataFile::Format::Pcap, false},
    };
    std::vector<std::unique_ptr<capture_test::Dumpcap>> caps;
    for (const auto& k : kinds) {
        caps.push_back(std::make_unique<capture_test::Dumpcap>(k.args, dir.file(k.file)));
        if (!caps.back()->ready()) GTEST_SKIP() << "dumpcap cannot capture here: " << caps.back()->log();
    }

    const auto session = capture_test::run_session(emu.port(), host_port, 6, true, dir.path);
    // The kernel hands captured packets over in blocks, at the latest after a
    // second: wait for the last ones before ending the captures.
    std::this_thread::sleep_for(1500ms);
    for (auto& c : caps) EXPECT_TRUE(c->stop()) << c->log();
    ASSERT_GE(session.frames.size(), 6u) << emu.log();
    EXPECT_EQ(session.discovery_serial, "ZQM12A1250100017");
    EXPECT_TRUE(session.firmware_done);
    if (const char* keep = std::getenv("ZQ_SAVE_CAPTURE")) fs::copy_file(dir.file("lo.pcapng"), keep, fs::copy_options::overwrite_existing);

    for (const auto& k : kinds) {
        SCOPED_TRACE(k.what);
        std::string err;
        auto f = zq::DataFile::open(dir.file(k.file), &err);
        ASSERT_TRUE(f) << err;
        EXPECT_EQ(f->format(), k.format);
        expect_holds_live_frames(*f, session.frames);
        const auto st = f->stats();
        EXPECT_EQ(st.frames_broken, 0u);
        EXPECT_EQ(st.bytes_skipped, 0u);  // dumpcap's statistics blocks are no damage
        EXPECT_EQ(st.calibrations, 1u);
        EXPECT_GT(st.records_foreign, 0u);  // the control link and the discovery exchange
        if (k.twice) {
            EXPECT_GE(st.packets_duplicate, st.packets);
        }
    }

    // The converter and the emulator's replay take the capture as it is.
    const std::string info = rt::run(convert_path() + " --info " + dir.file("lo.pcapng"));
    EXPECT_NE(info.find("pcapng capture"), std::string::npos) << info;
    EXPECT_EQ(std::system((convert_path() + " --frames 0:2 --format pcd " + dir.file("lo.pcapng") + " " +
                           dir.file("pcd") + " >/dev/null 2>&1")
                              .c_str()),
              0);
    EXPECT_TRUE(fs::exists(dir.file("pcd/lo_000002.pcd")));

    auto recorded = zq::DataFile::open(dir.file("lo.pcapng"));
    ASSERT_TRUE(recorded);
    std::vector<LidarZQ::scene_t> frames(recorded->size());
    for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(recorded->read_scene(i, frames[i]));
    zqtest::EmulatorProcess replay({"--replay", dir.file("lo.pcapng")});
    ASSERT_TRUE(replay.ok()) << replay.log();
    const auto again = capture_test::run_session(replay.port(), capture_test::free_udp_port(), 3, false, dir.path);
    ASSERT_GE(again.frames.size(), 3u) << replay.log();
    for (const auto& [id, s] : again.frames) {
        bool found = false;
        for (const auto& r : frames) found = found || (r.depth_image == s.depth_image && same_points(r.pointcloud, s.pointcloud));
        EXPECT_TRUE(found) << "replayed frame " << id << " is none of the captured ones";
    }
}

TEST(LoopbackCapture, TheCheckedInDumpcapCapturePlays) {
    // Written by dumpcap on loopback (tests/data/README.md): a discovery
    // exchange, a control session, the stream of a 16 x 64 emulator with both
    // echoes and a firmware upload.
    std::string err;
    auto f = zq::DataFile::open(kFixture, &err);
    ASSERT_TRUE(f) << err;
    EXPECT_EQ(f->format(), zq::DataFile::Format::Pcapng);
    ASSERT_GE(f->size(), 6u);
    const auto st = f->stats();
    EXPECT_EQ(st.frames_broken, 0u);
    EXPECT_EQ(st.bytes_skipped, 0u);
    EXPECT_EQ(st.packets_invalid, 0u);
    EXPECT_EQ(st.records_malformed, 0u);
    EXPECT_EQ(st.calibrations, 1u);
    EXPECT_GT(st.records_foreign, 0u);
    LidarZQ::scene_t prev;
    for (std::size_t i = 0; i < f->size(); ++i) {
        SCOPED_TRACE(i);
        LidarZQ::scene_t s;
        ASSERT_TRUE(f->read_scene(i, s));
        EXPECT_EQ(s.rows, 16);
        EXPECT_EQ(s.cols, 64);
        EXPECT_EQ(s.echo_count, 2);
        ASSERT_EQ(s.pointcloud.size(), 2u);  // the direction table came with the stream
        EXPECT_GT(f->frame(i).arrival_ns, 1600000000000000000ull);  // dumpcap's time stamps, ns since the epoch
        if (i > 0) {
            EXPECT_EQ(s.frame_id, prev.frame_id + 1);
            EXPECT_EQ(s.timestamp[0] - prev.timestamp[0], 50000000u);  // 20 frames/s
            EXPECT_GT(f->frame(i).arrival_ns, f->frame(i - 1).arrival_ns);
        }
        prev = s;
    }
}
