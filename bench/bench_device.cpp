// Cost per frame of the device library at 192 x 56 with two echoes and all
// three images: packet decoding, frame assembly (with and without the
// geometry step) and geometry alone. One core, no sockets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "zq_assembler.h"
#include "zq_geometry.h"
#include "zq_wire.h"

namespace {

constexpr uint16_t kRows = 56, kCols = 192;

const zq::wire::Calibration& calibration() {
    static const auto cal = zq::make_uniform_calibration(kRows, kCols, 120.f, 28.f, 0.06f);
    return cal;
}

zq::wire::FrameContent make_frame(uint64_t id) {
    zq::wire::FrameContent f;
    f.meta.frame_id = id;
    f.meta.start_ns = id * 50000000ull;
    f.meta.duration_ns = 50000000;
    f.meta.calib_id = calibration().id();
    f.meta.rows = kRows;
    f.meta.cols = kCols;
    f.meta.ambient_cols = zq::wire::ambient_width_for(kCols);
    f.meta.echo_count = 2;
    f.meta.flags = zq::wire::kHasAmbient | zq::wire::kHasDepth | zq::wire::kHasIntensity | zq::wire::kMultiEcho;
    const std::size_t cells = std::size_t(kRows) * kCols;
    std::mt19937 rng{static_cast<unsigned>(id)};
    f.ambient.resize(std::size_t(kRows) * f.meta.ambient_cols);
    for (auto& a : f.ambient) a = rng() % 4000;
    for (int e = 0; e < 2; ++e) {
        f.depth.emplace_back(cells);
        f.intensity.emplace_back(cells);
        for (std::size_t i = 0; i < cells; ++i) {
            f.depth[e][i] = (e == 1 && i % 7) ? 0 : 1000 + rng() % 30000;
            f.intensity[e][i] = uint16_t(rng());
        }
    }
    return f;
}

// Datagrams of `n` consecutive frames.
std::vector<std::vector<std::vector<uint8_t>>> frames_as_packets(int n) {
    std::vector<std::vector<std::vector<uint8_t>>> out;
    for (int k = 0; k < n; ++k) out.push_back(zq::wire::encode_frame(make_frame(uint64_t(k))));
    return out;
}

void report(benchmark::State& state, std::size_t packets_per_frame) {
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["packets/frame"] = double(packets_per_frame);
}

}  // namespace

// Header and size checks of every datagram of a frame.
static void BM_DecodePackets(benchmark::State& state) {
    auto frames = frames_as_packets(1);
    const auto& pk = frames[0];
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& d : pk) {
            auto p = zq::wire::decode_frame_packet(d.data(), d.size());
            bytes += p->size;
        }
        benchmark::DoNotOptimize(bytes);
    }
    report(state, pk.size());
}
BENCHMARK(BM_DecodePackets)->Unit(benchmark::kMicrosecond);

// Whole assembly: decode, place, complete, build scene_t with points.
static void BM_AssembleFrame(benchmark::State& state) {
    const bool geometry = state.range(0) != 0;
    const bool shuffled = state.range(1) != 0;
    auto frames = frames_as_packets(8);
    if (shuffled) {
        std::mt19937 rng(3);
        for (auto& f : frames) std::shuffle(f.begin(), f.end(), rng);
    }
    zq::FrameAssembler a;
    if (geometry) a.add_calibration(calibration());
    NAVRIX::LidarZQ::scene_t scene;
    uint64_t id = 0;
    for (auto _ : state) {
        // Frame ids must grow: rewrite the id field (bytes 4..11) per round.
        auto& pk = frames[id % frames.size()];
        for (auto& d : pk)
            for (int b = 0; b < 8; ++b) d[4 + b] = uint8_t(id >> (8 * b));
        bool done = false;
        for (const auto& d : pk) done |= a.push(d.data(), d.size(), scene);
        if (!done) state.SkipWithError("frame not completed");
        benchmark::DoNotOptimize(scene.pointcloud.data());
        ++id;
    }
    state.SetLabel(std::string(geometry ? "with geometry" : "no geometry") + (shuffled ? ", shuffled packets" : ""));
    report(state, frames[0].size());
}
BENCHMARK(BM_AssembleFrame)->Args({1, 0})->Args({1, 1})->Args({0, 0})->Unit(benchmark::kMicrosecond);

// Geometry alone: ranges of two echoes to points.
static void BM_Geometry(benchmark::State& state) {
    zq::DirectionTable t(calibration());
    auto f = make_frame(1);
    std::vector<NAVRIX::LidarZQ::point3f> out(std::size_t(kRows) * kCols);
    for (auto _ : state) {
        for (int e = 0; e < 2; ++e) t.to_points(f.depth[e].data(), out.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Geometry)->Unit(benchmark::kMicrosecond);

// The device side, for comparison: cutting a frame into datagrams.
static void BM_EncodeFrame(benchmark::State& state) {
    auto f = make_frame(1);
    std::size_t n = 0;
    for (auto _ : state) {
        auto p = zq::wire::encode_frame(f);
        n = p.size();
        benchmark::DoNotOptimize(p.data());
    }
    report(state, n);
}
BENCHMARK(BM_EncodeFrame)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
