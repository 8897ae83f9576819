// Streams from zq-emulator over loopback and counts frames: sent by the
// device, received whole, dropped (missing packets), plus the library's CPU
// time per frame. Run inside a private network namespace:
//   netns-run bench_device_stream [--benchmark_filter=...]
// ZQ_STREAM_SECONDS sets the duration (default 30).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "../tests/device/zq_emulator_process.h"
#include "LidarZQ.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void on_scene(void* user, NAVRIX::LidarZQ::scene_t& s) {
    auto* n = static_cast<std::atomic<uint64_t>*>(user);
    benchmark::DoNotOptimize(s.pointcloud.data());
    ++*n;
}

}  // namespace

// range(0): 1 = two echoes (multi-echo on), 0 = one echo.
static void BM_StreamFromEmulator(benchmark::State& state) {
    const char* env = std::getenv("ZQ_STREAM_SECONDS");
    const int seconds = env ? std::max(1, std::atoi(env)) : 30;
    const bool two = state.range(0) != 0;
    for (auto _ : state) {
        zqtest::EmulatorProcess emu({"--fps", "20"});
        if (!emu.ok()) {
            state.SkipWithError("emulator did not start (run inside netns-run)");
            return;
        }
        std::atomic<uint64_t> delivered{0};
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
        nlohmann::json st;
        lidar.device_status(st);
        lidar.disconnect();
        const double sent = st.value("frames_sent", 0.0);
        const double received = double(lidar.frames_received());
        const double dropped = double(lidar.frames_dropped());
        state.counters["sent"] = sent;
        state.counters["received"] = received;
        state.counters["dropped"] = dropped;
        state.counters["delivered"] = double(delivered.load());
        state.counters["fps"] = received / wall;
        state.counters["cpu_ms/frame"] = received > 0 ? 1000.0 * cpu / received : 0.0;
        std::printf("streamed %.1f s at 20 frames/s, %s: frames sent %.0f, received %.0f, dropped %.0f, "
                    "delivered to the callback %llu; library CPU %.3f ms per frame\n",
                    wall, two ? "two echoes" : "one echo", sent, received, dropped,
                    (unsigned long long)delivered.load(), received > 0 ? 1000.0 * cpu / received : 0.0);
    }
}
BENCHMARK(BM_StreamFromEmulator)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
