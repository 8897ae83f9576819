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
#include "emulator_process.h"
#include "zq_data_file.h"
#include "zq_file_convert.h"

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
    explicit RecordingLive(std::vector<std::string> emulator_options = {}) : emu(std::move(emulator_options)) {}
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
        // The frame the recording ended in reaches the callback too.
        std::this_thread::sleep_for(150ms);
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

namespace {

// The frames of a recording against those the callback delivered while it
// ran: consecutive ids, each one delivered live, and each the same frame,
// partial ones included; only the first and last may hold less (recording
// began or ended in the middle of them). The frame-file twin plays the same.
// Returns how many frames of the file were partial.
std::size_t expect_recording_replays_live(const std::string& path, Live& live, std::size_t min_frames) {
    LidarZQ player;
    EXPECT_TRUE(player.play_start(path));
    uint64_t n = 0;
    EXPECT_TRUE(player.get_file_size(n));
    EXPECT_GE(n, min_frames);
    std::vector<LidarZQ::scene_t> played(n);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(player.get_scene(played[i], int(i))) << i;
        EXPECT_EQ(played[i].echo_count, 2);
        EXPECT_EQ(played[i].pointcloud.size(), 2u);  // the direction table is in the file
    }
    // The file's own counts, as the status bar shows them.
    LidarZQ::stream_stats_t st;
    EXPECT_TRUE(player.stream_stats(st));
    EXPECT_EQ(st.frames_complete + st.frames_partial, n);
    EXPECT_EQ(st.frames_lost, 0u);

    auto bin_path = path + ".bin";
    auto cap = zq::DataFile::open(path);
    EXPECT_TRUE(cap && zq::write_bin(*cap, bin_path, true));
    auto bin = zq::DataFile::open(bin_path);
    EXPECT_TRUE(bin);
    if (!bin) return 0;
    EXPECT_EQ(bin->size(), n);

    std::size_t partial = 0;
    std::lock_guard<std::mutex> g(live.m);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = played[i];
        SCOPED_TRACE("frame " + std::to_string(s.frame_id));
        EXPECT_EQ(s.frame_id, played[0].frame_id + i) << "ids follow each other: nothing lost in the file";
        partial += !s.complete();
        auto it = live.frames.find(s.frame_id);
        if (it == live.frames.end()) {
            ADD_FAILURE() << "played a frame never delivered live";
            continue;
        }
        const bool edge = i == 0 || i + 1 == n;
        if (edge && s.packets_received < it->second.packets_received) {
            // Cut by the start or end of the recording: what it holds is the live frame's.
            std::size_t differ = 0;
            for (std::size_t c = 0; c < s.depth_image[0].size(); ++c)
                differ += s.depth_image[0][c] && s.depth_image[0][c] != it->second.depth_image[0][c];
            EXPECT_EQ(differ, 0u);
        } else {
            expect_same_scene(it->second, s);
        }
        LidarZQ::scene_t b;
        EXPECT_TRUE(bin->read_scene(i, b));
        expect_same_scene(s, b);
    }
    return partial;
}

}  // namespace

TEST_F(RecordingLive, RecordingPlaysBackTheFramesTheCallbackDelivered) {
    const std::string path = record(40);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path).extension(), ".pcap");
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("ZQ_20", 0), 0u) << path;
    EXPECT_LE(expect_recording_replays_live(path, live, 40), 2u) << "only the edges may be partial";

    LidarZQ player;
    ASSERT_TRUE(player.play_start(path));
    uint64_t n = 0;
    ASSERT_TRUE(player.get_file_size(n));
    LidarZQ::scene_t s;
    EXPECT_FALSE(player.get_scene(s, int(n)));
    EXPECT_FALSE(player.get_scene(s, -1));
    player.play_stop();
    EXPECT_FALSE(player.get_scene(s, 0));
    EXPECT_FALSE(player.get_file_size(n));
}

namespace {
class RecordingUnderLoss : public RecordingLive {
protected:
    RecordingUnderLoss() : RecordingLive({"--loss", "5", "--seed", "11"}) {}
};
}  // namespace

// The recorder writes what arrived; replaying it shows the frames the live
// view showed, with the same packets missing.
TEST_F(RecordingUnderLoss, ReplaysThePartialFramesTheLiveViewShowed) {
    const std::string path = record(30);
    ASSERT_FALSE(path.empty());
    const std::size_t partial = expect_recording_replays_live(path, live, 30);
    EXPECT_GE(partial, 25u) << "at 5 % loss nearly every frame of 182 datagrams misses some";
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
