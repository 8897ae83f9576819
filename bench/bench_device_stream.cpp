// Streams from zq-emulator over loopback with injected packet loss and counts
// frames: sent by the device, delivered to the callback (whole or partial),
// and how complete they were; beside them, the frames that arrived whole
// (all a library that drops incomplete frames could deliver) and the
// library's CPU time per frame. Run inside a private network namespace:
//   scripts/netns-run build/bench/bench_device_stream [--benchmark_filter=...]
// ZQ_STREAM_SECONDS sets the duration of each run (default 30).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "../tests/support/emulator_process.h"
#include "LidarZQ.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Delivered {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> whole{0};
    std::mutex m;
    double completeness = 0;  // sum of received / expected
};

void on_scene(void* user, NAVRIX::LidarZQ::scene_t& s) {
    auto* d = static_cast<Delivered*>(user);
    benchmark::DoNotOptimize(s.pointcloud.data());
    ++d->frames;
    d->whole += s.complete();
    std::lock_guard<std::mutex> l(d->m);
    d->completeness += s.packets_expected ? double(s.packets_received) / double(s.packets_expected) : 0.0;
}

}  // namespace

// range(0): 1 = two echoes (multi-echo on), 0 = one echo; range(1): percent of datagrams lost.
static void BM_StreamFromEmulator(benchmark::State& state) {
    const char* env = std::getenv("ZQ_STREAM_SECONDS");
    const int seconds = env ? std::max(1, std::atoi(env)) : 30;
    const bool two = state.range(0) != 0;
    const int loss = int(state.range(1));
    for (auto _ : state) {
        zqtest::EmulatorProcess emu({"--fps", "20", "--loss", std::to_string(loss), "--seed", "17"});
        if (!emu.ok()) {
            state.SkipWithError("emulator did not start (run inside scripts/netns-run)");
            return;
        }
        Delivered delivered;
        NAVRIX::LidarZQ lidar;
        lidar.register_scene_callback(&on_scene, &delivered);
        if (!lidar.connect({"127.0.0.1", emu.port()}, {"0.0.0.0", 0})) {
            state.SkipWithError("connect failed");
            return;
        }
        lidar.multi_echo_enable(two);
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        lidar.run();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        lidar.stop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        nlohmann::json st;
        lidar.device_status(st);
        NAVRIX::LidarZQ::stream_stats_t ss;
        lidar.stream_stats(ss);
        lidar.disconnect();
        const double sent = st.value("frames_sent", 0.0);
        const double n = double(delivered.frames.load());
        const double completeness = n > 0 ? delivered.completeness / n : 0.0;
        const double want = 1.0 - loss / 100.0;
        state.counters["sent/s"] = sent / wall;
        state.counters["delivered/s"] = n / wall;
        state.counters["delivered/sent"] = sent > 0 ? n / sent : 0.0;
        state.counters["whole/s"] = double(delivered.whole.load()) / wall;
        state.counters["completeness"] = completeness;
        state.counters["completeness/(1-loss)"] = completeness / want;
        state.counters["cpu_ms/frame"] = n > 0 ? 1000.0 * cpu / n : 0.0;
        std::printf("%s, %2d %% loss, %.0f s: device sent %.1f frames/s, delivered %.1f frames/s "
                    "(%.3f of sent), mean completeness %.4f (1 - loss = %.2f, ratio %.3f), whole %.1f frames/s; "
                    "frames whole %llu, partial %llu, lost %llu; packets late %llu; library CPU %.3f ms per frame\n",
                    two ? "two echoes" : "one echo", loss, wall, sent / wall, n / wall, sent > 0 ? n / sent : 0.0,
                    completeness, want, completeness / want, double(delivered.whole.load()) / wall,
                    (unsigned long long)ss.frames_complete, (unsigned long long)ss.frames_partial,
                    (unsigned long long)ss.frames_lost, (unsigned long long)ss.packets_late,
                    n > 0 ? 1000.0 * cpu / n : 0.0);
        std::fflush(stdout);
    }
}
BENCHMARK(BM_StreamFromEmulator)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 5})
    ->Args({1, 20})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
