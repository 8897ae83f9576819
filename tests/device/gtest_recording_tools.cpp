// The programs around recordings: zq-emulator --write-sample (the sample
// recording), zq-emulator --replay (a recording streamed as a live device)
// and zq-convert. Sockets only on loopback, inside a private namespace.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "LidarZQ.h"
#include "recording_test_util.h"
#include "zq_binfile.h"
#include "emulator_process.h"
#include "zq_data_file.h"

using namespace rt;
using namespace std::chrono_literals;

namespace {

// Returns the raw value of std::system, with both output streams discarded. That is 0 only when
// the shell ran the command and it exited with 0, so any other outcome is non-zero, including a
// failed start or a signal. Callers compare it with 0 only; to read an exit code they must unpack
// it with WEXITSTATUS.
int run_status(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }


// Builds the converter's path from QIV_BINARY_DIR. The converter tests skip themselves when
// nothing exists at that path.
std::string convert_path() { return std::string(QIV_BINARY_DIR) + "/convert/zq-convert"; }

}  // namespace

// Writes the sample twice into separate folders and requires byte-identical files, so the sample
// is deterministic. It then reads every frame from both formats and compares them with each other.
TEST(SampleRecording, IsTheSceneWithBothEchoesInBothFormatsAndAlwaysTheSame) {
    TempDir a, b;
    const std::string emu = ZQ_EMULATOR_PATH;
    ASSERT_EQ(run_status(emu + " --write-sample " + a.path + " --sample-frames 40"), 0);
    // This folder is given with a trailing slash and the first without one, so both spellings must
    // land the files in the folder.
    ASSERT_EQ(run_status(emu + " --write-sample " + b.path + "/ --sample-frames 40"), 0);
    for (const char* name : {"zq_sample.pcap", "zq_sample.bin"})
        EXPECT_EQ(read_file(a.file(name)), read_file(b.file(name))) << name << " differs between two runs";

    auto pcap = zq::DataFile::open(a.file("zq_sample.pcap"));
    auto bin = zq::DataFile::open(a.file("zq_sample.bin"));
    ASSERT_TRUE(pcap);
    ASSERT_TRUE(bin);
    ASSERT_EQ(pcap->size(), 40u);
    ASSERT_EQ(bin->size(), 40u);
    std::size_t second_echo_returns = 0;
    for (std::size_t i = 0; i < 40; ++i) {
        LidarZQ::scene_t p, q;
        ASSERT_TRUE(pcap->read_scene(i, p));
        ASSERT_TRUE(bin->read_scene(i, q));
        EXPECT_EQ(p.frame_id, i);
        ASSERT_EQ(p.echo_count, 2);
        ASSERT_EQ(p.rows, 56);
        ASSERT_EQ(p.cols, 192);
        // The ambient image is rows times ambient width. For 192 columns that width is 576 (see
        // the DeviceModel test), so 56 × 576 values.
        ASSERT_EQ(p.ambient_image.size(), 56u * 576u);
        ASSERT_EQ(p.pointcloud.size(), 2u);
        expect_same_scene(p, q);  // the same data in both formats gives the same frames
        // This sums the non-zero second-echo ranges over all 40 frames. A sample with only empty
        // second echoes would still pass every check above, so this count is what proves they
        // carry data.
        for (uint32_t r : p.depth_image[1]) second_echo_returns += r != 0;
    }
    EXPECT_GT(second_echo_returns, 0u);  // the half-transparent panel gives second echoes
    LidarZQ::scene_t f0, f1;
    ASSERT_TRUE(pcap->read_scene(0, f0));
    ASSERT_TRUE(pcap->read_scene(1, f1));
    // Timestamps are in nanoseconds. 50,000,000 ns is 50 ms, which is 20 frames per second.
    EXPECT_EQ(f1.timestamp[0] - f0.timestamp[0], 50000000u);  // 20 frames/s
}

// Converts a generated pcap into a .bin whose frame times are rewritten 100 ms apart, and has the
// emulator replay it. The frames the library receives must then repeat the recording in a loop,
// with rising ids and the recorded pacing.
TEST(Replay, EmulatorStreamsARecordingAsALiveDeviceAtItsPace) {
    TempDir dir;
    // A 10 frames/s recording of 6 frames with its direction table.
    Stream s = make_stream(6, 8, 16, 2, 0, 500);
    write_file(dir.file("twenty.pcap"), to_pcap(s, s.datagrams).bytes);
    auto twenty = zq::DataFile::open(dir.file("twenty.pcap"));
    ASSERT_TRUE(twenty);
    zq::binfile::Writer w;
    ASSERT_TRUE(w.open(dir.file("ten.bin"), true));
    // The calibration goes into the file before any frame, so the replayed frames can be turned
    // into points. The point comparison further down depends on it.
    ASSERT_TRUE(w.write_calibration(s.cal));
    for (std::size_t i = 0; i < twenty->size(); ++i) {
        zq::RawFrame raw;
        ASSERT_TRUE(twenty->read_raw(i, raw));
        // Each start time is replaced by a fixed base plus i × 100,000,000 ns, so frame 3 starts
        // 300 ms after frame 0. This spacing is the 10 frames/s the replay must keep.
        raw.meta.start_ns = 1700000000000000000ull + i * 100000000ull;
        ASSERT_TRUE(w.write_frame(raw.meta, raw.payload.data(), raw.payload.size(), 0));
    }
    ASSERT_TRUE(w.close());
    auto file = zq::DataFile::open(dir.file("ten.bin"));
    ASSERT_TRUE(file);
    // The reference scenes come from the same .bin file the emulator replays, not from the
    // generated stream. Each streamed frame can therefore be compared with them field by field.
    std::vector<LidarZQ::scene_t> recorded(6);
    for (std::size_t i = 0; i < 6; ++i) ASSERT_TRUE(file->read_scene(i, recorded[i]));

    zqtest::EmulatorProcess emu({"--replay", dir.file("ten.bin")});
    ASSERT_TRUE(emu.ok()) << emu.log();
    // Keeps every delivered scene in arrival order. The mutex guards the vector against the test
    // thread, which waits on the condition variable until enough frames have arrived.
    struct Sink {
        std::mutex m;
        std::condition_variable cv;
        std::vector<LidarZQ::scene_t> frames;
        static void on_scene(void* u, LidarZQ::scene_t& sc) {
            auto* k = static_cast<Sink*>(u);
            std::lock_guard<std::mutex> g(k->m);
            k->frames.push_back(sc);
            k->cv.notify_all();
        }
    } sink;
    LidarZQ lidar;
    lidar.register_scene_callback(&Sink::on_scene, &sink);
    ASSERT_TRUE(lidar.connect({"127.0.0.1", emu.port()}, {"127.0.0.1", 0})) << emu.log();
    ASSERT_TRUE(lidar.multi_echo_enable(true));
    ASSERT_TRUE(lidar.run());
    {
        std::unique_lock<std::mutex> g(sink.m);
        // Nine frames are more than the six recorded, so at least one wrap of the loop is
        // observed. The emulator log is printed if the wait times out.
        ASSERT_TRUE(sink.cv.wait_for(g, 10s, [&] { return sink.frames.size() >= 9; })) << emu.log();
    }
    // The lock is taken only after stopping and is held through all the checks, so the vector
    // cannot change while it is read.
    lidar.stop();
    std::lock_guard<std::mutex> g(sink.m);
    // In a loop, in order: frame k shows recorded frame (k + offset) mod 6.
    const auto& got = sink.frames;
    // The value 6 means no recorded frame matched. The loop picks the recorded frame whose depth
    // image equals the first streamed one; if several match, the last one wins.
    std::size_t offset = 6;
    for (std::size_t j = 0; j < 6; ++j)
        if (got[0].depth_image == recorded[j].depth_image) offset = j;
    ASSERT_LT(offset, 6u) << "the first frame streamed is none of the recorded ones";
    for (std::size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE(k);
        // The index wraps with the loop. For example, with offset 4, streamed frame 3 must equal
        // recorded[(3 + 4) % 6], which is recorded[1].
        const auto& want = recorded[(k + offset) % 6];
        EXPECT_EQ(got[k].ambient_image, want.ambient_image);
        EXPECT_EQ(got[k].depth_image, want.depth_image);
        EXPECT_EQ(got[k].intensity_image, want.intensity_image);
        EXPECT_TRUE(same_points(got[k].pointcloud, want.pointcloud));  // the recording's direction table
        if (k > 0) {
            EXPECT_EQ(got[k].frame_id, got[k - 1].frame_id + 1);  // a live device's counter, no jump at the loop
            // The 100,000,000 ns difference is the spacing written into the file above. Timestamps
            // keep growing across the wrap, just as ids do.
            EXPECT_EQ(got[k].timestamp[0] - got[k - 1].timestamp[0], 100000000u);  // 10 frames/s, as recorded
        }
    }
}

// Converts pcap to bin, refuses to overwrite unless forced, converts bin back to pcap with
// explicit endpoints, and rejects bad inputs. Both outputs must then hold the same five frames the
// live path assembles, and --info must describe the pcap.
TEST(Convert, CommandConvertsBothWaysAndTellsWhatAFileHolds) {
    if (!std::filesystem::exists(convert_path())) GTEST_SKIP() << "zq-convert is not built";
    TempDir dir;
    Stream s = make_stream(5);
    const auto live = live_scenes(s.datagrams);
    write_file(dir.file("in.pcap"), to_pcap(s, s.datagrams).bytes);
    const std::string cv = convert_path() + " ";
    EXPECT_EQ(run_status(cv + dir.file("in.pcap") + " " + dir.file("out.bin")), 0);
    // The second identical run must fail because out.bin now exists; the --force run on the next
    // line must succeed.
    EXPECT_NE(run_status(cv + dir.file("in.pcap") + " " + dir.file("out.bin")), 0);  // never overwrites unasked
    EXPECT_EQ(run_status(cv + "--force " + dir.file("in.pcap") + " " + dir.file("out.bin")), 0);
    EXPECT_EQ(run_status(cv + "--device 10.0.0.2:2002 --host 10.0.0.1:4000 " + dir.file("out.bin") + " " +
                         dir.file("back.pcap")),
              0);
    // Three refusals follow: an output extension the converter does not know, a missing input, and
    // a --device value that is not an address with a port.
    EXPECT_NE(run_status(cv + dir.file("in.pcap") + " " + dir.file("out.txt")), 0);
    EXPECT_NE(run_status(cv + dir.file("missing.pcap") + " " + dir.file("x.bin")), 0);
    EXPECT_NE(run_status(cv + "--device nonsense " + dir.file("in.pcap") + " " + dir.file("y.pcap")), 0);
    for (const char* name : {"out.bin", "back.pcap"}) {
        SCOPED_TRACE(name);
        auto f = zq::DataFile::open(dir.file(name));
        ASSERT_TRUE(f);
        ASSERT_EQ(f->size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            LidarZQ::scene_t sc;
            ASSERT_TRUE(f->read_scene(i, sc));
            // at() throws if a converted frame id was never assembled live, so the test fails
            // instead of comparing against a default-built scene.
            expect_same_scene(live.at(sc.frame_id), sc);
        }
    }
    const std::string info = rt::run(cv + "--info " + dir.file("back.pcap"));
    EXPECT_NE(info.find("pcap capture"), std::string::npos) << info;
    // These are the whole, partial and lost counts, the grid size and the echo count of the five
    // generated frames. The id range 100 .. 104 on the next check means the generated ids start at
    // 100.
    EXPECT_NE(info.find("5 whole, 0 partial, 0 lost, 8 x 16, 2 echoes"), std::string::npos) << info;
    EXPECT_NE(info.find("frame ids     100 .. 104"), std::string::npos) << info;
    EXPECT_NE(info.find("0 broken frames"), std::string::npos) << info;
}

TEST(Convert, FramesOfARecordingBecomePointCloudFiles) {
    if (!std::filesystem::exists(convert_path())) GTEST_SKIP() << "zq-convert is not built";
    TempDir dir;
    Stream s = make_stream(12);
    write_file(dir.file("walk.pcapng"), to_pcapng(s, s.datagrams, {false, pcap::kLinkEthernet, 9}).bytes);
    const std::string cv = convert_path() + " ";
    // The error_code overload makes a folder that does not exist list as empty instead of
    // throwing. Failing cases never create their output folder.
    auto names = [](const std::string& d) {
        std::vector<std::string> n;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(d, ec)) n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    };

    // frames 2..4 of a pcapng capture, with the progress on standard error
    const std::string out = rt::run(cv + "--frames 2:4 --format ply " + dir.file("walk.pcapng") + " " +
                                    dir.file("ply") + " 2>" + dir.file("progress.txt") + "; echo status=$?");
    // Standard error goes to progress.txt, and the shell appends "status=" with the exit code to
    // the captured standard output. One run thus checks the summary, the exit status and the
    // progress.
    EXPECT_NE(out.find("3 of 3 frames written as ply"), std::string::npos) << out;
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    // The range 2:4 includes both ends, so three files. Each name is the input's stem, an
    // underscore, and the frame index padded to six digits.
    EXPECT_EQ(names(dir.file("ply")),
              (std::vector<std::string>{"walk_000002.ply", "walk_000003.ply", "walk_000004.ply"}));
    const auto progress = read_file(dir.file("progress.txt"));
    const std::string p(progress.begin(), progress.end());
    EXPECT_NE(p.find("0 of 3 frames (0 %)"), std::string::npos) << p;
    EXPECT_NE(p.find("3 of 3 frames (100 %)"), std::string::npos) << p;

    std::vector<std::string> all_csv;
    // "walk_0000" plus one extra "0" below 10 gives six digits. For example, i = 3 gives
    // walk_000003.csv and i = 11 gives walk_000011.csv.
    for (int i = 0; i < 12; ++i) all_csv.push_back("walk_0000" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".csv");
    // The expected statuses split into three kinds: 0 when files were written, 1 when a range
    // starts past the last frame, and 2 for arguments that cannot be used.
    struct Case {
        const char* what;
        std::string args;
        int status;
        std::vector<std::string> files;  // in the output folder afterwards
    } cases[] = {
        {"all frames by default", "--format csv", 0, all_csv},
        {"from a frame to the end", "--frames 10: --format pcd", 0, {"walk_000010.pcd", "walk_000011.pcd"}},
        {"one frame", "--frames 7 --format pcd", 0, {"walk_000007.pcd"}},
        {"a range past the end is cut to it", "--frames 11:99 --format pcd", 0, {"walk_000011.pcd"}},
        {"a range that starts past the end", "--frames 12:13 --format pcd", 1, {}},
        {"a range that ends before it starts", "--frames 5:4 --format pcd", 2, {}},
        {"a range that is no range", "--frames -1:3 --format pcd", 2, {}},
        {"an unknown format", "--format las", 2, {}},
        {"frames without a format", "--frames 1:2", 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.file("o");
        // The folder is removed first so files left by an earlier case cannot satisfy or spoil
        // this case's file list.
        std::filesystem::remove_all(folder);
        const int st = std::system((cv + c.args + " " + dir.file("walk.pcapng") + " " + folder + " >/dev/null 2>&1").c_str());
        // WEXITSTATUS means something only after a normal exit, hence the assertion before reading
        // it.
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        EXPECT_EQ(names(folder), c.files);
    }

    // Existing files are kept unless --force; then all are written again.
    EXPECT_NE(run_status(cv + "--frames 3:4 --format ply " + dir.file("walk.pcapng") + " " + dir.file("ply")), 0);
    // The unforced run just above fails because walk_000003.ply and walk_000004.ply already exist.
    // With --force the same range succeeds.
    EXPECT_EQ(run_status(cv + "--force --frames 3:4 --format ply " + dir.file("walk.pcapng") + " " + dir.file("ply")), 0);

    // A recording without its direction table: nothing can be placed, the
    // status says so.
    std::vector<Stream::Datagram> no_cal;
    // Only calibration datagrams are dropped, so all 12 frames stay in the file, but no direction
    // table reaches the converter.
    for (const auto& d : s.datagrams)
        if (!d.calibration) no_cal.push_back(d);
    write_file(dir.file("nocal.pcap"), to_pcap(s, no_cal).bytes);
    // 2>&1 folds standard error into the captured text, so the "no direction table" message can be
    // checked as well.
    const std::string bad = rt::run(cv + "--format pcd " + dir.file("nocal.pcap") + " " + dir.file("nocal") +
                                    " 2>&1; echo status=$?");
    EXPECT_NE(bad.find("no direction table"), std::string::npos) << bad;
    EXPECT_NE(bad.find("0 of 12 frames written"), std::string::npos) << bad;
    // Status 1 is the same status as a range with nothing in it. No frame could be written, but
    // the arguments were valid.
    EXPECT_NE(bad.find("status=1"), std::string::npos) << bad;
}
