// The device library against the emulator, end to end over loopback.
// Run inside a private network namespace (netns-run).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "LidarZQ.h"
#include "emulator_process.h"
#include "zq_transport.h"

using NAVRIX::IP_ADDRESS_T;
using NAVRIX::LidarZQ;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Frames and acknowledgements as the callbacks see them.
struct Collector {
    std::mutex m;
    std::condition_variable cv;
    std::vector<LidarZQ::scene_t> frames;
    std::vector<std::string> acks;
    std::atomic<int> callbacks{0};
    std::atomic<bool> in_callback{false};
    std::atomic<bool> after_stop{false};  // set by a test: no callback may start now
    std::atomic<int> late_callbacks{0};
    int callback_sleep_ms = 0;
    std::function<void(LidarZQ::scene_t&)> extra;

    static void on_scene(void* user, LidarZQ::scene_t& s) {
        auto* c = static_cast<Collector*>(user);
        c->in_callback = true;
        if (c->after_stop) ++c->late_callbacks;
        ++c->callbacks;
        if (c->callback_sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c->callback_sleep_ms));
        if (c->extra) c->extra(s);
        {
            std::lock_guard<std::mutex> l(c->m);
            c->frames.push_back(s);
        }
        c->cv.notify_all();
        c->in_callback = false;
    }
    static void on_ack(void* user, std::string text) {
        auto* c = static_cast<Collector*>(user);
        {
            std::lock_guard<std::mutex> l(c->m);
            c->acks.push_back(text);
        }
        c->cv.notify_all();
    }
    bool wait_frames(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, timeout, [&] { return frames.size() >= n; });
    }
    bool wait_ack(const std::string& part, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, timeout, [&] {
            for (auto& a : acks)
                if (a.find(part) != std::string::npos) return true;
            return false;
        });
    }
    std::vector<LidarZQ::scene_t> take() {
        std::lock_guard<std::mutex> l(m);
        auto f = std::move(frames);
        frames.clear();
        return f;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> l(m);
        return frames.size();
    }
    std::string all_acks() {
        std::lock_guard<std::mutex> l(m);
        std::string s;
        for (auto& a : acks) s += a + "\n";
        return s;
    }
};

IP_ADDRESS_T dev(int port) { return IP_ADDRESS_T{"127.0.0.1", port}; }
IP_ADDRESS_T any_host() { return IP_ADDRESS_T{"0.0.0.0", 0}; }

// Cells without a return between two returns (left/right or up/down) that
// agree within 5%.
std::size_t fillable_holes(const std::vector<uint32_t>& d, std::size_t rows, std::size_t cols) {
    std::size_t n = 0;
    for (std::size_t r = 1; r + 1 < rows; ++r)
        for (std::size_t c = 1; c + 1 < cols; ++c) {
            const std::size_t i = r * cols + c;
            if (d[i]) continue;
            for (std::size_t step : {std::size_t(1), cols}) {
                const uint32_t lo = std::min(d[i - step], d[i + step]), hi = std::max(d[i - step], d[i + step]);
                if (lo && hi <= lo + lo / 20) {
                    ++n;
                    break;
                }
            }
        }
    return n;
}

// Mean time between frame starts by the device's time stamps, in ms
// (single frames may be late on a loaded machine; the rate holds).
double mean_period_ms(const std::vector<LidarZQ::scene_t>& f) {
    if (f.size() < 2) return 0;
    return double(f.back().timestamp[0] - f.front().timestamp[0]) * 1e-6 / double(f.back().frame_id - f.front().frame_id);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Which surface of the emulated scene a point (mm, sensor frame) lies on,
// within `tol`; "" if none. The sensor is 1 m above the ground.
std::string surface_of(const LidarZQ::point3f& p, float tol = 20.f) {
    auto in = [&](float v, float lo, float hi) { return v >= lo - tol && v <= hi + tol; };
    if (std::fabs(p.x - 3000.f) < tol && in(p.y, 500, 3000) && in(p.z, -1000, 800)) return "glass";
    if (std::fabs(std::hypot(p.x - 4000.f, p.y + 1000.f) - 100.f) < tol && in(p.z, -1000, 2000)) return "pole";
    auto on_box = [&](float x0, float x1, float y0, float y1, float z0, float z1) {
        if (!in(p.x, x0, x1) || !in(p.y, y0, y1) || !in(p.z, z0, z1)) return false;
        return std::fabs(p.x - x0) < tol || std::fabs(p.x - x1) < tol || std::fabs(p.y - y0) < tol ||
               std::fabs(p.y - y1) < tol || std::fabs(p.z - z1) < tol;
    };
    if (on_box(5500, 6500, 1000, 2000, -1000, 200)) return "bright box";
    if (on_box(8250, 9750, -3250, -1750, -1000, 500)) return "dark box";
    if (std::hypot(p.x - 12000.f, p.z + 400.f) <= 600.f + tol && in(p.y, -4600, 4600)) return "sphere";
    if (std::fabs(p.z + 1000.f) < tol) return "ground";
    if (std::fabs(p.x - 20000.f) < tol && in(p.z, -1000, 4000)) return "back wall";
    if (std::fabs(std::fabs(p.y) - 6000.f) < tol && in(p.z, -1000, 2000)) return "side wall";
    return "";
}

// Sizes and internal consistency of a delivered frame.
void expect_whole_frame(const LidarZQ::scene_t& s, uint16_t rows, uint16_t cols, bool ambient, bool depth,
                        bool intensity, uint8_t echoes) {
    const std::size_t cells = std::size_t(rows) * cols;
    ASSERT_EQ(s.rows, rows);
    ASSERT_EQ(s.cols, cols);
    ASSERT_EQ(s.echo_count, echoes);
    ASSERT_GE(s.timestamp.size(), 1u);
    EXPECT_EQ(s.ambient_image.size(), ambient ? std::size_t(rows) * (cols == 192 ? 576 : cols) : 0u);
    ASSERT_EQ(s.depth_image.size(), depth ? echoes : 0u);
    ASSERT_EQ(s.intensity_image.size(), intensity ? echoes : 0u);
    ASSERT_EQ(s.pointcloud.size(), depth ? echoes : 0u);
    for (uint8_t e = 0; e < echoes; ++e) {
        if (depth) {
            ASSERT_EQ(s.depth_image[e].size(), cells);
            ASSERT_EQ(s.pointcloud[e].size(), cells);
        }
        if (intensity) {
            ASSERT_EQ(s.intensity_image[e].size(), cells);
        }
    }
    // The scene is lit everywhere: a zero ambient value is a hole in the frame.
    for (uint32_t a : s.ambient_image) ASSERT_GT(a, 0u);
    // A return has an intensity and no return has none: a chunk of one image
    // missing would break this.
    if (!(depth && intensity)) return;
    for (uint8_t e = 0; e < echoes; ++e)
        for (std::size_t i = 0; i < cells; ++i)
            ASSERT_EQ(s.depth_image[e][i] == 0, s.intensity_image[e][i] == 0) << "echo " << int(e) << " cell " << i;
}

// The whole frames of a stream without injected faults. A frame comes out
// partial there only when the machine held the emulator up for longer than
// the idle limit in the middle of a frame (a loaded test machine); a few such
// frames are tolerated, their content is not what these tests look at.
std::vector<LidarZQ::scene_t> whole_only(const std::vector<LidarZQ::scene_t>& frames) {
    std::vector<LidarZQ::scene_t> out;
    for (const auto& f : frames)
        if (f.complete()) out.push_back(f);
    if (out.size() != frames.size())
        std::printf("note: %zu of %zu frames partial (the emulator was held up)\n", frames.size() - out.size(),
                    frames.size());
    EXPECT_GE(out.size() * 4, frames.size() * 3) << "most frames whole without injected loss";
    return out;
}

class LiveTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> opts = {}) {
        emu = std::make_unique<zqtest::EmulatorProcess>(std::move(opts));
        ASSERT_TRUE(emu->ok()) << "emulator did not start: " << emu->log();
        lidar = std::make_unique<LidarZQ>();
        lidar->register_ack_callback(&Collector::on_ack, &col);
        lidar->register_scene_callback(&Collector::on_scene, &col);
    }
    void connect_and_run() {
        ASSERT_TRUE(lidar->connect(dev(emu->port()), any_host())) << col.all_acks() << emu->log();
        ASSERT_TRUE(lidar->run());
    }
    void TearDown() override {
        if (HasFailure() && emu) std::fprintf(stderr, "---- emulator log ----\n%s\n---- acks ----\n%s", emu->log().c_str(), col.all_acks().c_str());
        lidar.reset();
        emu.reset();
    }
    Collector col;
    std::unique_ptr<zqtest::EmulatorProcess> emu;
    std::unique_ptr<LidarZQ> lidar;
};

}  // namespace

TEST_F(LiveTest, FramesMatchTheEmulatedScene) {
    start();
    connect_and_run();
    ASSERT_TRUE(col.wait_frames(8, 3s));
    lidar->stop();
    auto all = col.take();
    auto frames = whole_only(all);
    ASSERT_GE(frames.size(), 6u);
    std::map<std::string, int> seen;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const auto& s = frames[k];
        SCOPED_TRACE("frame " + std::to_string(s.frame_id));
        expect_whole_frame(s, 56, 192, true, true, true, 1);
        if (k) {
            EXPECT_GT(s.frame_id, frames[k - 1].frame_id);
            EXPECT_GT(s.timestamp[0], frames[k - 1].timestamp[0]);
        }
        int returns = 0;
        for (std::size_t i = 0; i < s.pointcloud[0].size(); ++i) {
            const auto& p = s.pointcloud[0][i];
            if (s.depth_image[0][i] == 0) {
                ASSERT_TRUE(p.x == 0 && p.y == 0 && p.z == 0);
                continue;
            }
            ++returns;
            // The point lies on the beam at the measured range ...
            ASSERT_NEAR(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), float(s.depth_image[0][i]), 1.0f);
            // ... and on one of the scene's surfaces.
            const std::string where = surface_of(p);
            ASSERT_FALSE(where.empty()) << "cell " << i << " at (" << p.x << ", " << p.y << ", " << p.z << ")";
            ++seen[where];
        }
        EXPECT_GT(returns, 8000);  // of 10752 beams: sky and lost shots make the rest
    }
    EXPECT_NEAR(mean_period_ms(frames), 50.0, 10.0);  // 20 frames/s
    for (const char* surf : {"ground", "back wall", "side wall", "pole", "glass", "dark box", "sphere"})
        EXPECT_GT(seen[surf], 0) << surf << " never seen";
    // Known distances: the centre column's lowest beam meets the ground
    // (1 m below) about 4.1 m ahead; 10 degrees up it meets the back wall.
    const auto& s = frames.back();
    const auto& bottom = s.pointcloud[0][55 * 192 + 96];
    EXPECT_NEAR(bottom.z, -1000.f, 20.f);
    EXPECT_NEAR(bottom.x, 4090.f, 150.f);
    EXPECT_NEAR(bottom.y, 0.f, 60.f);
    // Left edge: the side wall 6 m to the left (field of view 120 degrees).
    const auto& left = s.pointcloud[0][28 * 192 + 0];
    EXPECT_NEAR(left.y, 6000.f, 20.f);
    EXPECT_NEAR(std::atan2(left.y, left.x) * 180 / M_PI, 59.7, 0.5);
    // Reflectivity shows in the intensity: the bright pole outshines the dark box.
    double pole = 0, dark = 0;
    int np = 0, nd = 0;
    for (std::size_t i = 0; i < s.pointcloud[0].size(); ++i) {
        if (!s.depth_image[0][i]) continue;
        const std::string w = surface_of(s.pointcloud[0][i]);
        if (w == "pole") pole += s.intensity_image[0][i], ++np;
        if (w == "dark box") dark += s.intensity_image[0][i], ++nd;
    }
    ASSERT_GT(np, 0);
    ASSERT_GT(nd, 0);
    EXPECT_GT(pole / np, 3 * dark / nd);
    EXPECT_EQ(lidar->frames_dropped(), 0u);
}

TEST_F(LiveTest, SwitchesChangeWhatArrives) {
    start();
    ASSERT_TRUE(lidar->connect(dev(emu->port()), any_host()));
    struct Case {
        const char* name;
        bool ambient, depth, intensity, multi_echo, completion, fps10;
    } cases[] = {
        {"defaults", true, true, true, false, false, false},
        {"no ambient", false, true, true, false, false, false},
        {"no depth", true, false, true, false, false, false},
        {"no intensity", true, true, false, false, false, false},
        {"nothing", false, false, false, false, false, false},
        {"multi-echo", true, true, true, true, false, false},
        {"depth completion", true, true, true, false, true, false},
        {"10 frames/s", true, true, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lidar->stop();
        ASSERT_TRUE(lidar->ambient_enable(c.ambient));
        ASSERT_TRUE(lidar->depth_enable(c.depth));
        ASSERT_TRUE(lidar->intensity_enable(c.intensity));
        ASSERT_TRUE(lidar->fps10(c.fps10));
        ASSERT_TRUE(lidar->depth_completion(c.completion));
        ASSERT_TRUE(lidar->multi_echo_enable(c.multi_echo));
        col.take();
        ASSERT_TRUE(lidar->run());
        ASSERT_TRUE(col.wait_frames(6, 3s));
        lidar->stop();
        auto frames = whole_only(col.take());
        ASSERT_GE(frames.size(), 3u);
        const uint8_t echoes = c.multi_echo ? 2 : 1;
        for (const auto& s : frames) expect_whole_frame(s, 56, 192, c.ambient, c.depth, c.intensity, echoes);
        const auto& b = frames[2];
        EXPECT_NEAR(mean_period_ms(frames), c.fps10 ? 100.0 : 50.0, c.fps10 ? 20.0 : 10.0);
        if (!c.depth) continue;
        // Holes between two neighbours that agree (a lost shot on a surface)
        // are what depth completion fills.
        const std::size_t gaps = fillable_holes(b.depth_image[0], 56, 192);
        if (c.completion) {
            EXPECT_LE(gaps, 2u);  // (two lost shots side by side may leave one)
        } else {
            EXPECT_GT(gaps, 20u);
        }
        if (c.multi_echo) {
            // Through the half-transparent panel a second surface answers, further away.
            int second = 0;
            for (std::size_t i = 0; i < b.depth_image[1].size(); ++i) {
                if (!b.depth_image[1][i]) continue;
                ++second;
                ASSERT_EQ(surface_of(b.pointcloud[0][i]), "glass");
                EXPECT_GT(b.depth_image[1][i], b.depth_image[0][i]);
                EXPECT_FALSE(surface_of(b.pointcloud[1][i]).empty());
            }
            EXPECT_GT(second, 200);
            int box = 0;
            for (const auto& p : b.pointcloud[1]) box += surface_of(p) == "bright box";
            EXPECT_GT(box, 20) << "the bright box behind the panel shows only in the second echo";
        }
    }
}

TEST_F(LiveTest, CaptureModeSendsOneFramePerCapture) {
    start();
    ASSERT_TRUE(lidar->connect(dev(emu->port()), any_host()));
    nlohmann::json cfg = {{"PL_Reg", {{"sync_mode", 2}, {"input_polarity", 0}, {"output_polarity", 1}}}};
    ASSERT_TRUE(lidar->send_json(cfg));
    EXPECT_FALSE(lidar->capture()) << "capture needs a running stream";
    ASSERT_TRUE(lidar->run());
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(col.count(), 0u) << "no frame without a capture";
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(lidar->capture());
        ASSERT_TRUE(col.wait_frames(std::size_t(n), 2s));
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(col.count(), std::size_t(n));
    }
    // Back to free running.
    nlohmann::json master = {{"PL_Reg", {{"sync_mode", 0}}}};
    ASSERT_TRUE(lidar->send_json(master));
    ASSERT_TRUE(col.wait_frames(8, 3s));
    EXPECT_FALSE(lidar->capture()) << "capture outside sync mode Capture";
}

TEST_F(LiveTest, MemoryWriteThenReadSurvivesARestart) {
    const std::string dir = std::string(QIV_BINARY_DIR) + "/zq-state-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    start({"--state", dir, "--serial", "ZQM70B0240300012"});
    ASSERT_TRUE(lidar->connect(dev(emu->port()), any_host()));

    nlohmann::json factory;
    ASSERT_TRUE(lidar->json_read_from_memory(factory));
    EXPECT_EQ(factory["serial_number"], "ZQM70B0240300012");
    EXPECT_EQ(factory["PL_Reg"]["packet_ambient_en"], 1);

    nlohmann::json cfg = {{"IP_Setting",
                           {{"zq_ip", "192.168.1.77"}, {"zq_port", 2001}, {"pc_ip", "192.168.1.15"},
                            {"pc_port", 7001}, {"gateway", "192.168.1.1"}, {"netmask", "255.255.255.0"}}},
                          {"PL_Reg",
                           {{"sync_mode", 0}, {"output_polarity", 0}, {"input_polarity", 0}, {"packet_ambient_en", 0},
                            {"packet_depth_en", 1}, {"packet_intensity_en", 1}, {"frame_interval", 20},
                            {"depth_complt_en", 0}, {"packet_multi_echo_en", 1}}}};
    ASSERT_TRUE(lidar->send_json(cfg));
    nlohmann::json before;
    ASSERT_TRUE(lidar->json_read_from_memory(before));
    EXPECT_EQ(before, factory) << "memory changes only when written";
    ASSERT_TRUE(lidar->json_write_to_memory());
    nlohmann::json stored;
    ASSERT_TRUE(lidar->json_read_from_memory(stored));
    EXPECT_EQ(stored["serial_number"], "ZQM70B0240300012");
    EXPECT_EQ(stored["IP_Setting"], cfg["IP_Setting"]);
    EXPECT_EQ(stored["PL_Reg"], cfg["PL_Reg"]);

    // Values the device refuses: wrong type, out of range, unknown, not an object.
    for (auto bad : {nlohmann::json{{"PL_Reg", {{"sync_mode", true}}}},
                     nlohmann::json{{"PL_Reg", {{"frame_interval", 0}}}},
                     nlohmann::json{{"PL_Reg", {{"sync_mode", 3}}}},
                     nlohmann::json{{"PL_Reg", {{"packet_ambient_en", "1"}}}},
                     nlohmann::json{{"PL_Reg", {{"no_such_register", 1}}}},
                     nlohmann::json{{"IP_Setting", {{"zq_ip", "192.168.1.256"}}}},
                     nlohmann::json{{"IP_Setting", {{"gateway", "abc"}}}},
                     nlohmann::json{{"IP_Setting", {{"zq_port", 70000}}}},
                     nlohmann::json::array({1, 2}),
                     nlohmann::json("text")}) {
        EXPECT_FALSE(lidar->send_json(bad)) << bad.dump();
    }
    nlohmann::json after;
    ASSERT_TRUE(lidar->json_read_from_memory(after));
    EXPECT_EQ(after, stored);
    lidar->disconnect();

    // The device starts with what its memory holds.
    emu->stop();
    lidar.reset();
    start({"--state", dir, "--serial", "ZQM70B0240300012"});
    ASSERT_TRUE(lidar->connect(dev(emu->port()), any_host()));
    nlohmann::json again;
    ASSERT_TRUE(lidar->json_read_from_memory(again));
    EXPECT_EQ(again, stored);
    ASSERT_TRUE(lidar->run());
    ASSERT_TRUE(col.wait_frames(2, 3s));
    lidar->stop();
    for (const auto& s : whole_only(col.take())) expect_whole_frame(s, 56, 192, false, true, true, 2);
    std::filesystem::remove_all(dir);
}

TEST_F(LiveTest, ModelCodeAndGridOptionsShapeTheFrames) {
    start({"--serial", "ZQm7xx1240300012", "--rows", "16", "--cols", "64", "--fps", "10"});
    connect_and_run();
    ASSERT_TRUE(col.wait_frames(3, 3s));
    lidar->stop();
    auto frames = whole_only(col.take());
    ASSERT_FALSE(frames.empty());
    const auto& s = frames.back();
    expect_whole_frame(s, 16, 64, true, true, true, 1);
    // An M7 model sees 80 degrees: the leftmost column looks 40 degrees left.
    float max_az = 0;
    for (std::size_t i = 0; i < s.pointcloud[0].size(); ++i)
        if (s.depth_image[0][i]) max_az = std::max(max_az, float(std::atan2(s.pointcloud[0][i].y, s.pointcloud[0][i].x) * 180 / M_PI));
    EXPECT_NEAR(max_az, 40.f - 40.f / 64, 0.5f);
    EXPECT_NEAR(mean_period_ms(frames), 100.0, 20.0);
}

TEST_F(LiveTest, StopMeansNoMoreCallbacks) {
    start();
    col.callback_sleep_ms = 30;  // a slow consumer
    connect_and_run();
    ASSERT_TRUE(col.wait_frames(3, 3s));
    const auto t = Clock::now();
    lidar->stop();
    EXPECT_LT(ms_since(t), 1000.0);
    col.after_stop = true;
    EXPECT_FALSE(col.in_callback.load());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(col.late_callbacks.load(), 0);

    // stop() from within the callback returns at once, without a deadlock.
    col.after_stop = false;
    LidarZQ* l = lidar.get();
    std::atomic<int> stops{0};
    col.extra = [&](LidarZQ::scene_t&) {
        if (stops++ == 0) l->stop();
    };
    col.take();
    ASSERT_TRUE(lidar->run());
    ASSERT_TRUE(col.wait_frames(1, 3s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(col.count(), 1u);
    col.extra = nullptr;

    // Destroying an object in full flow is safe.
    ASSERT_TRUE(lidar->run());
    ASSERT_TRUE(col.wait_frames(3, 3s));
    const auto t2 = Clock::now();
    lidar.reset();
    EXPECT_LT(ms_since(t2), 1500.0);
}

TEST_F(LiveTest, UnreachableDevicesFailWithinTheirTimeBounds) {
    // Refused: nothing listens on the port.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    const int closed_port = ntohs(a.sin_port);
    close(probe);

    // Unanswered: a listener whose queue is full drops further handshakes.
    int full = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = 0;
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(full, 0), 0);
    getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
    const int full_port = ntohs(a.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(50ms);

    // Silent: accepts the connection but never answers.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = 0;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    const int silent_port = ntohs(a.sin_port);

    struct Case {
        const char* name;
        IP_ADDRESS_T device, host;
        double min_ms, max_ms;
        const char* says;  // part of the failure text
    } cases[] = {
        {"refused port", dev(closed_port), any_host(), 0, 300, "cannot connect"},
        // The text names the documented bound, not the internal deadline.
        {"no answer to the handshake", dev(full_port), any_host(), 2500, 3000, "within 3 s"},
        {"connected but silent", dev(silent_port), any_host(), 1000, 3000, "[ZQ] Connect failed"},
        {"malformed device address", IP_ADDRESS_T{"192.168.1.300", 2000}, any_host(), 0, 50, "192.168.1.300"},
        {"host address not on this machine", dev(closed_port), IP_ADDRESS_T{"10.99.99.99", 0}, 0, 50, "10.99.99.99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector acks;
        LidarZQ l;
        l.register_ack_callback(&Collector::on_ack, &acks);
        const auto t = Clock::now();
        EXPECT_FALSE(l.connect(c.device, c.host));
        const double ms = ms_since(t);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LE(ms, c.max_ms);
        EXPECT_TRUE(acks.wait_ack("[ZQ] Connect failed", 100ms)) << acks.all_acks();
        EXPECT_TRUE(acks.wait_ack(c.says, 100ms)) << acks.all_acks();
        // Nothing works on a failed object, and nothing blocks.
        EXPECT_FALSE(l.run());
        EXPECT_FALSE(l.capture());
        nlohmann::json j;
        EXPECT_FALSE(l.json_read_from_memory(j));
        l.stop();
        l.disconnect();
    }
    for (int f : fillers) close(f);
    close(full);
    close(silent);
}

TEST_F(LiveTest, OpeningAnOpenLinkAgainLeavesItWorking) {
    start();
    std::atomic<int> frames{0};
    zq::Transport t([&](LidarZQ::scene_t&) { ++frames; }, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(t.open("127.0.0.1", emu->port(), "127.0.0.1", 0, &error)) << error;
    EXPECT_FALSE(t.open("127.0.0.1", emu->port(), "127.0.0.1", 0, &error));
    EXPECT_EQ(error, "link already in use");
    EXPECT_TRUE(t.connected());
    auto status = t.request(zq::wire::MsgType::GetStatus);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->ok());
    t.close();
}

TEST_F(LiveTest, SecondClientIsRefusedClearly) {
    start();
    connect_and_run();
    ASSERT_TRUE(col.wait_frames(2, 3s));
    Collector other;
    LidarZQ second;
    second.register_ack_callback(&Collector::on_ack, &other);
    const auto t = Clock::now();
    EXPECT_FALSE(second.connect(dev(emu->port()), any_host()));
    EXPECT_LT(ms_since(t), 500.0);
    EXPECT_TRUE(other.wait_ack("busy", 100ms)) << other.all_acks();
    // The first client is not disturbed.
    const auto n = col.count();
    ASSERT_TRUE(col.wait_frames(n + 3, 2s));
    // Once it leaves, the next one gets in.
    lidar->stop();
    lidar->disconnect();
    EXPECT_TRUE(second.connect(dev(emu->port()), any_host())) << other.all_acks();
}

// A frame with packets missing: sizes right, and every cell either a return
// on a surface of the scene (depth and intensity both set) or no return at
// all (both zero, point at the origin).
void expect_sound_partial_frame(const LidarZQ::scene_t& s, uint8_t echoes) {
    ASSERT_EQ(s.rows, 56);
    ASSERT_EQ(s.cols, 192);
    ASSERT_EQ(s.echo_count, echoes);
    ASSERT_GT(s.packets_expected, 0u);
    ASSERT_LE(s.packets_received, s.packets_expected);
    ASSERT_EQ(s.ambient_image.size(), 56u * 576u);
    ASSERT_EQ(s.pointcloud.size(), echoes);
    const std::size_t cells = 56 * 192;
    std::size_t dark_ambient = 0;
    for (uint32_t a : s.ambient_image) dark_ambient += a == 0;
    // Ambient values are lost only with their packets (1424 bytes each; the
    // scene is lit everywhere, so a dark value is a missing one).
    EXPECT_LE(dark_ambient * 4, std::size_t(s.packets_expected - s.packets_received) * 1424);
    if (s.complete()) EXPECT_EQ(dark_ambient, 0u);
    for (uint8_t e = 0; e < echoes; ++e)
        for (std::size_t i = 0; i < cells; ++i) {
            const auto& p = s.pointcloud[e][i];
            ASSERT_EQ(s.depth_image[e][i] == 0, s.intensity_image[e][i] == 0) << "echo " << int(e) << " cell " << i;
            if (s.depth_image[e][i] == 0) {
                ASSERT_TRUE(p.x == 0 && p.y == 0 && p.z == 0);
            } else if (e == 0) {
                ASSERT_FALSE(surface_of(p).empty()) << "cell " << i;
            }
        }
}

// Injected faults, as a lossy network would cause them: every frame of
// which packets arrive is delivered, and what is missing reads as no return.
TEST_F(LiveTest, LossReorderAndDuplicatesStillDeliverEveryFrame) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        double loss;  // share of frame datagrams withheld
    } cases[] = {
        {"1 % loss", {"--loss", "1", "--seed", "3"}, 0.01},
        {"5 % loss", {"--loss", "5", "--seed", "4"}, 0.05},
        {"20 % loss", {"--loss", "20", "--seed", "5"}, 0.20},
        {"5 % reordered, 5 % duplicated", {"--reorder", "5", "--duplicate", "5", "--seed", "6"}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        col.take();
        start(c.options);
        connect_and_run();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(3s);
        lidar->stop();
        const double seconds = ms_since(t0) / 1000.0;
        std::this_thread::sleep_for(200ms);  // datagrams still in the socket are read
        nlohmann::json st;
        ASSERT_TRUE(lidar->device_status(st));
        LidarZQ::stream_stats_t ss;
        ASSERT_TRUE(lidar->stream_stats(ss));
        lidar->disconnect();
        EXPECT_FALSE(lidar->stream_stats(ss)) << "nothing open after disconnect";
        auto frames = col.take();
        const uint64_t sent = st["frames_sent"].get<uint64_t>();
        const uint64_t damaged = st["frames_damaged"].get<uint64_t>();

#ifndef QIV_SANITIZED
        // The frame rate the device sends at reaches the callback. (An
        // instrumented emulator cannot keep 20 frames/s; the counts below
        // still hold there.)
        EXPECT_GE(double(frames.size()) / seconds, 18.0) << frames.size() << " frames in " << seconds << " s";
#endif
        // Counters add up: every frame sent is whole, partial or lost.
        EXPECT_EQ(lidar->frames_received() + lidar->frames_dropped(), sent);
        EXPECT_EQ(lidar->frames_dropped(), 0u) << "no frame loses every packet at these rates";
        EXPECT_GE(frames.size() + 2, sent) << "delivery stops at stop(); the device may finish one more";

        double completeness = 0;
        uint64_t partial = 0;
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const auto& f = frames[k];
            SCOPED_TRACE("frame " + std::to_string(f.frame_id));
            if (k) ASSERT_EQ(f.frame_id, frames[k - 1].frame_id + 1) << "frames in order, none skipped";
            expect_sound_partial_frame(f, 1);
            completeness += double(f.packets_received) / double(f.packets_expected);
            partial += !f.complete();
        }
        completeness /= double(frames.size());
        std::printf("%s: %zu frames in %.1f s, mean completeness %.4f, %llu partial (device: %llu damaged); "
                    "packets %llu of %llu, %llu late, %llu duplicate\n",
                    c.name, frames.size(), seconds, completeness, (unsigned long long)partial,
                    (unsigned long long)damaged, (unsigned long long)ss.packets_received,
                    (unsigned long long)ss.packets_expected, (unsigned long long)ss.packets_late,
                    (unsigned long long)ss.packets_duplicate);
        // Every packet the device sent is counted: in a frame, or withheld,
        // or late (only when a loaded machine held the emulator up for longer
        // than the idle limit in the middle of a frame).
        EXPECT_EQ(ss.packets_expected - ss.packets_received,
                  st["packets_lost_injected"].get<uint64_t>() + ss.packets_late);
        const double held_up = double(ss.packets_late) / double(ss.packets_expected);
        EXPECT_NEAR(completeness + held_up, 1.0 - c.loss, 0.01 + c.loss * 0.1);
        // Partial exactly where the device withheld datagrams.
        if (ss.packets_late == 0) {
            EXPECT_NEAR(double(partial), double(damaged), 2.0);
            if (c.loss == 0.0) EXPECT_EQ(partial, 0u);
        }
        lidar.reset();
        emu.reset();
    }
}

// The last frame before the device falls quiet is not kept back: in sync mode
// Capture each captured frame comes at once, whole or not.
TEST_F(LiveTest, PartialFrameComesSoonAfterItsLastPacket) {
    start({"--loss", "20", "--seed", "9"});
    ASSERT_TRUE(lidar->connect(dev(emu->port()), any_host()));
    nlohmann::json cfg = {{"PL_Reg", {{"sync_mode", 2}}}};
    ASSERT_TRUE(lidar->send_json(cfg));
    ASSERT_TRUE(lidar->run());
    for (int n = 1; n <= 5; ++n) {
        col.take();
        const auto t = Clock::now();
        ASSERT_TRUE(lidar->capture());
        ASSERT_TRUE(col.wait_frames(1, 2s));
        // Sending takes half a frame period (25 ms), then at most the idle
        // limit (37.5 ms) and a timer step; a loaded machine gets slack.
        EXPECT_LT(ms_since(t), 400.0);
        std::this_thread::sleep_for(100ms);
        const auto f = col.take();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_FALSE(f[0].complete()) << "at 20 % loss no frame of 136 datagrams is whole";
        EXPECT_GT(f[0].packets_received, f[0].packets_expected / 2);
    }
}

// Silence on the frame socket is a lost link only when the device says it
// is sending: with every datagram withheld the link ends; in sync mode
// Capture without captures it stays.
TEST_F(LiveTest, FramesThatNeverArriveEndTheLinkButAQuietDeviceDoesNot) {
    struct Lost {
        std::mutex m;
        std::vector<std::string> reasons;
        static void on_lost(void* user, std::string reason) {
            auto* l = static_cast<Lost*>(user);
            std::lock_guard<std::mutex> g(l->m);
            l->reasons.push_back(reason);
        }
        std::size_t count() {
            std::lock_guard<std::mutex> g(m);
            return reasons.size();
        }
    };
    {
        SCOPED_TRACE("every datagram withheld");
        Lost lost;
        start({"--loss", "100"});
        lidar->register_link_lost_callback(&Lost::on_lost, &lost);
        connect_and_run();
        const auto t = Clock::now();
        while (lost.count() == 0 && ms_since(t) < 6000) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(lost.count(), 1u) << col.all_acks();
        EXPECT_GT(ms_since(t), 2500.0);
        EXPECT_LT(ms_since(t), 5000.0);
        EXPECT_NE(lost.reasons[0].find("no frames arrived"), std::string::npos) << lost.reasons[0];
        EXPECT_TRUE(col.wait_ack("[ZQ] Connection to the device lost: no frames arrived", 500ms)) << col.all_acks();
        EXPECT_FALSE(lidar->run());
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(lost.count(), 1u) << "told once";
        lidar.reset();
        emu.reset();
    }
    {
        SCOPED_TRACE("sync mode Capture, no capture");
        Lost lost;
        start();
        lidar->register_link_lost_callback(&Lost::on_lost, &lost);
        ASSERT_TRUE(lidar->connect(dev(emu->port()), any_host()));
        nlohmann::json cfg = {{"PL_Reg", {{"sync_mode", 2}}}};
        ASSERT_TRUE(lidar->send_json(cfg));
        ASSERT_TRUE(lidar->run());
        std::this_thread::sleep_for(5s);
        EXPECT_EQ(lost.count(), 0u) << col.all_acks();
        ASSERT_TRUE(lidar->capture()) << "the link still works";
        EXPECT_TRUE(col.wait_frames(1, 2s));
    }
}

TEST_F(LiveTest, DeviceThatVanishesEndsInACleanState) {
    struct Case {
        const char* name;
        int sig;
        double max_ms;  // until the loss is reported
    } cases[] = {
        {"killed: the connection closes", SIGKILL, 1000},
        {"frozen: the device falls silent", SIGSTOP, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        col.take();
        {
            std::lock_guard<std::mutex> l(col.m);
            col.acks.clear();
        }
        start();
        std::atomic<int> lost{0};
        lidar->register_link_lost_callback([](void* u, std::string) { ++*static_cast<std::atomic<int>*>(u); }, &lost);
        connect_and_run();
        ASSERT_TRUE(col.wait_frames(3, 3s));
        const auto t = Clock::now();
        emu->signal(c.sig);
        EXPECT_TRUE(col.wait_ack("[ZQ] Connection to the device lost", std::chrono::milliseconds(int(c.max_ms))))
            << col.all_acks();
        EXPECT_LT(ms_since(t), c.max_ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(lost.load(), 1) << "the typed event comes once, with the text";
        std::this_thread::sleep_for(100ms);
        const auto n = col.count();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(col.count(), n) << "no frames after the loss";
        const auto t2 = Clock::now();
        EXPECT_FALSE(lidar->run());
        EXPECT_FALSE(lidar->ambient_enable(true));
        lidar->stop();
        lidar->disconnect();
        lidar.reset();
        EXPECT_LT(ms_since(t2), 200.0) << "calls on a lost link return at once";
        emu.reset();
    }
}

TEST(Emulator, HelpListsEveryOptionAndBadOptionsAreRefused) {
    auto run = [](const std::string& args) {
        std::string cmd = std::string(ZQ_EMULATOR_PATH) + " " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        const int status = pclose(p);
        return std::make_pair(WEXITSTATUS(status), out);
    };
    auto [rc, help] = run("--help");
    EXPECT_EQ(rc, 0);
    for (const char* opt : {"--ip", "--port", "--data-port", "--serial", "--rows", "--cols", "--fps", "--state",
                            "--loss", "--reorder", "--duplicate", "--seed", "--noise", "--help"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    for (const char* bad : {"--serial ZQM12A9250100017", "--serial SHORT", "--rows 0", "--fps 100", "--loss 101",
                            "--port 70000", "--bogus 1", "--port"})
        EXPECT_EQ(run(bad).first, 2) << bad;
}

TEST(Emulator, StopsCleanlyOnSignals) {
    for (int sig : {SIGINT, SIGTERM}) {
        zqtest::EmulatorProcess emu;
        ASSERT_TRUE(emu.ok());
        Collector col;
        {
            LidarZQ l;
            l.register_scene_callback(&Collector::on_scene, &col);
            ASSERT_TRUE(l.connect(dev(emu.port()), any_host()));
            ASSERT_TRUE(l.run());
            ASSERT_TRUE(col.wait_frames(2, 3s));
            const int status = emu.stop(sig);
            ASSERT_TRUE(WIFEXITED(status)) << emu.log();
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        EXPECT_NE(emu.log().find("stopping"), std::string::npos);
    }
}
