// Recording the emulator through the library, then playing the recording
// back through the same library: frame by frame what the live callback
// delivered. Runs over loopback inside a private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "LidarZQ.h"
#include "recording_test_util.h"
#include "zq_emulator_process.h"
#include "zq_player.h"

using NAVRIX::IP_ADDRESS_T;
using namespace rt;
using namespace std::chrono_literals;

namespace {

struct Live {
    std::mutex m;
    std::condition_variable cv;
    std::map<uint64_t, LidarZQ::scene_t> frames;  // by frame id
    std::vector<std::string> acks;
    static void on_scene(void* user, LidarZQ::scene_t& s) {
        auto* l = static_cast<Live*>(user);
        std::lock_guard<std::mutex> g(l->m);
        l->frames[s.frame_id] = s;
        l->cv.notify_all();
    }
    static void on_ack(void* user, std::string text) {
        auto* l = static_cast<Live*>(user);
        std::lock_guard<std::mutex> g(l->m);
        l->acks.push_back(std::move(text));
    }
    bool wait_frames(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [&] { return frames.size() >= n; });
    }
};

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}


class RecordingLive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(emu.ok()) << emu.log();
        lidar.register_ack_callback(&Live::on_ack, &live);
        lidar.register_scene_callback(&Live::on_scene, &live);
        ASSERT_TRUE(lidar.connect({"127.0.0.1", emu.port()}, {"127.0.0.1", 0})) << emu.log();
        ASSERT_TRUE(lidar.multi_echo_enable(true));  // both echoes
    }
    // Records while `frames` frames arrive; returns the recording's path.
    std::string record(std::size_t frames) {
        EXPECT_TRUE(lidar.run());
        EXPECT_TRUE(live.wait_frames(2, 10s));  // streaming is under way before recording starts
        EXPECT_TRUE(lidar.record_start(dir.path + "/"));
        std::size_t start;
        {
            std::lock_guard<std::mutex> g(live.m);
            start = live.frames.size();
        }
        EXPECT_TRUE(live.wait_frames(start + frames, 20s));
        lidar.record_stop();
        lidar.stop();
        auto f = files_in(dir.path);
        EXPECT_EQ(f.size(), 1u);
        return f.empty() ? std::string() : f[0];
    }

    zqtest::EmulatorProcess emu;
    LidarZQ lidar;
    Live live;
    TempDir dir;
};

}  // namespace

TEST_F(RecordingLive, RecordingPlaysBackTheFramesTheCallbackDelivered) {
    const std::string path = record(40);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path).extension(), ".pcap");
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("ZQ_20", 0), 0u) << path;

    LidarZQ player;
    ASSERT_TRUE(player.play_start(path));
    uint64_t n = 0;
    ASSERT_TRUE(player.get_file_size(n));
    EXPECT_GE(n, 39u);  // the frame in flight when recording started may be partial

    std::map<uint64_t, LidarZQ::scene_t> played;
    for (int i = 0; i < int(n); ++i) {
        LidarZQ::scene_t s;
        ASSERT_TRUE(player.get_scene(s, i)) << i;
        ASSERT_EQ(s.echo_count, 2);
        ASSERT_EQ(s.pointcloud.size(), 2u);  // the direction table is in the file
        played[s.frame_id] = s;
    }
    // Frame ids follow each other: nothing lost between the first and last.
    EXPECT_EQ(played.rbegin()->first - played.begin()->first + 1, n);
    std::lock_guard<std::mutex> g(live.m);
    for (const auto& [id, s] : played) {
        SCOPED_TRACE(id);
        auto it = live.frames.find(id);
        ASSERT_NE(it, live.frames.end()) << "played a frame never delivered live";
        expect_same_scene(it->second, s);
    }
    // Every frame delivered live while recording is in the file.
    for (uint64_t id = played.begin()->first; id <= played.rbegin()->first; ++id) EXPECT_TRUE(live.frames.count(id));

    LidarZQ::scene_t s;
    EXPECT_FALSE(player.get_scene(s, int(n)));
    EXPECT_FALSE(player.get_scene(s, -1));
    player.play_stop();
    EXPECT_FALSE(player.get_scene(s, 0));
    EXPECT_FALSE(player.get_file_size(n));
}

TEST_F(RecordingLive, PacketAnalyserCountsTheDeviceDatagrams) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    const std::string path = record(10);
    ASSERT_FALSE(path.empty());
    auto f = zq::DataFile::open(path);
    ASSERT_TRUE(f);
    const auto st = f->stats();
    // Frame datagrams of the whole frames, plus the calibration ones, plus
    // those of the partial first frame: the analyser sees every one, all UDP
    // from the device's data port to the frame socket.
    const std::string out = run("tshark -n -r " + path + " -T fields -e ip.src -e ip.dst -e udp.srcport 2>/dev/null");
    std::istringstream lines(out);
    std::string line;
    std::size_t count = 0, from_device = 0;
    std::string first;
    while (std::getline(lines, line)) {
        if (first.empty()) first = line;
        ++count;
        from_device += line == first;
        EXPECT_EQ(line.rfind("127.0.0.1\t127.0.0.1\t", 0), 0u) << line;
    }
    EXPECT_EQ(from_device, count);
    EXPECT_GE(count, st.packets);
    const std::string udp = run("tshark -n -r " + path + " -Y udp 2>/dev/null | wc -l");
    EXPECT_EQ(std::stoul(udp), count);
    // The file's own count agrees: packets of whole frames, the rest are
    // calibration packets and the partial frames at the edges.
    const std::size_t per_frame = st.packets / f->size();
    EXPECT_LE(count - st.packets, 2 * per_frame + 64);
}

TEST_F(RecordingLive, RecordingNeedsALiveLinkAndNeverOverwrites) {
    LidarZQ idle;  // no link
    EXPECT_FALSE(idle.record_start(dir.path + "/"));
    EXPECT_TRUE(files_in(dir.path).empty());

    ASSERT_TRUE(lidar.run());
    ASSERT_TRUE(live.wait_frames(3, 10s));
    // Two recordings within the same second: two files.
    ASSERT_TRUE(lidar.record_start(dir.path + "/"));
    std::this_thread::sleep_for(150ms);
    lidar.record_stop();
    ASSERT_TRUE(lidar.record_start(dir.path));
    std::this_thread::sleep_for(150ms);
    lidar.record_stop();
    lidar.record_stop();  // twice is harmless
    EXPECT_EQ(files_in(dir.path).size(), 2u);
    EXPECT_FALSE(lidar.record_start(dir.path + "/no/such/folder/"));
    // Closing the device while recording ends the recording cleanly.
    ASSERT_TRUE(lidar.record_start(dir.path + "/"));
    std::this_thread::sleep_for(300ms);
    lidar.stop();
    lidar.disconnect();
    const auto files = files_in(dir.path);
    ASSERT_EQ(files.size(), 3u);
    for (const auto& p : files) EXPECT_TRUE(zq::DataFile::open(p)) << p;
}

TEST(Playback, PlayStartRefusesWhatCannotBePlayed) {
    TempDir dir;
    LidarZQ player;
    uint64_t n = 77;
    LidarZQ::scene_t s;
    EXPECT_FALSE(player.get_file_size(n));  // nothing open
    EXPECT_EQ(n, 77u);
    EXPECT_FALSE(player.get_scene(s, 0));
    write_file(dir.file("empty.pcap"), {});
    write_file(dir.file("text.bin"), {'n', 'o', 't', '\n'});
    for (const std::string& p : {dir.file("missing.pcap"), dir.file("empty.pcap"), dir.file("text.bin"), dir.path}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(player.play_start(p));
        EXPECT_FALSE(player.get_file_size(n));
        EXPECT_FALSE(player.get_scene(s, 0));
    }
    // A good file after a bad one plays; a bad one after a good one closes it.
    Stream st = make_stream(3);
    write_file(dir.file("good.pcap"), to_pcap(st, st.datagrams).bytes);
    ASSERT_TRUE(player.play_start(dir.file("good.pcap")));
    ASSERT_TRUE(player.get_file_size(n));
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(player.get_scene(s, 2));
    EXPECT_EQ(s.frame_id, st.frames[2].meta.frame_id);
    EXPECT_FALSE(player.play_start(dir.file("missing.pcap")));
    EXPECT_FALSE(player.get_scene(s, 0));
}
