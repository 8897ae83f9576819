// Cost per frame of the device library at 192 x 56 with two echoes and all
// three images: packet decoding, frame assembly (with and without the
// geometry step, whole and with packets lost) and geometry alone, and the
// assembler against a yardstick: the least any assembler must do (decode
// each header, copy each payload slice, build the scene with points),
// measured in the same loop, with the ratio. One core, no sockets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "LidarZQ.h"
#include "zq_assembler.h"
#include "zq_geometry.h"
#include "zq_wire.h"
#include "zq_model.h"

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
    f.meta.ambient_cols = zq::model::ambient_width(kCols);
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

// Frame ids must grow: rewrites the id field (bytes 4..11) of a frame's datagrams.
void set_id(std::vector<std::vector<uint8_t>>& pk, uint64_t id) {
    for (auto& d : pk)
        for (int b = 0; b < 8; ++b) d[4 + b] = uint8_t(id >> (8 * b));
}

// Whole assembly: decode, place, close, build scene_t with points.
// range(2): percent of the datagrams lost (the frame closes partial when
// the next one completes).
static void BM_AssembleFrame(benchmark::State& state) {
    const bool geometry = state.range(0) != 0;
    const bool shuffled = state.range(1) != 0;
    const int loss = int(state.range(2));
    auto frames = frames_as_packets(8);
    std::mt19937 rng(3);
    if (shuffled)
        for (auto& f : frames) std::shuffle(f.begin(), f.end(), rng);
    if (loss)
        for (auto& f : frames)
            f.erase(std::remove_if(f.begin(), f.end(), [&](const auto&) { return int(rng() % 100) < loss; }), f.end());
    zq::FrameAssembler a;
    if (geometry) a.add_calibration(calibration());
    uint64_t out = 0, t = 1700000000000000000ull;
    const zq::FrameAssembler::Sink sink = [&](NAVRIX::LidarZQ::scene_t& s) {
        benchmark::DoNotOptimize(s.pointcloud.data());
        ++out;
    };
    uint64_t id = 0;
    for (auto _ : state) {
        auto& pk = frames[id % frames.size()];
        set_id(pk, id);
        for (const auto& d : pk) a.push(d.data(), d.size(), t += 100000, sink);
        ++id;
    }
    if (out + 2 < id) state.SkipWithError("frames not handed out");
    state.SetLabel(std::string(geometry ? "with geometry" : "no geometry") + (shuffled ? ", shuffled packets" : "") +
                   (loss ? ", " + std::to_string(loss) + " % lost" : ""));
    report(state, frames[0].size());
}
BENCHMARK(BM_AssembleFrame)
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({0, 0, 0})
    ->Args({1, 0, 5})
    ->Args({1, 0, 20})
    ->Unit(benchmark::kMicrosecond);

// The assembler against the yardstick, frame by frame in the same loop
// (whole frames in order, with geometry): microseconds per frame for each
// and their ratio.
static void BM_AssemblerAgainstYardstick(benchmark::State& state) {
    auto frames = frames_as_packets(8);
    zq::FrameAssembler a;
    a.add_calibration(calibration());
    const zq::DirectionTable table(calibration());
    NAVRIX::LidarZQ::scene_t yard_scene;
    std::vector<uint8_t> payload;
    uint64_t t = 1700000000000000000ull, id = 0;
    double ns_assembler = 0, ns_yardstick = 0;
    const zq::FrameAssembler::Sink sink = [](NAVRIX::LidarZQ::scene_t& s) { benchmark::DoNotOptimize(s.pointcloud.data()); };
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto& pk = frames[id % frames.size()];
        set_id(pk, id);
        const auto t0 = Clock::now();
        for (const auto& d : pk) a.push(d.data(), d.size(), t += 100000, sink);
        const auto t1 = Clock::now();
        // Yardstick: decode every header, copy every slice, build the scene.
        zq::wire::FrameMeta meta;
        for (const auto& d : pk) {
            auto p = zq::wire::decode_frame_packet(d.data(), d.size());
            meta = p->meta;
            payload.resize(meta.payload_size);
            std::memcpy(payload.data() + std::size_t(p->packet_index) * meta.chunk_size, p->data, p->size);
        }
        zq::FrameAssembler::build_scene(meta, payload.data(), payload.size(), &table, yard_scene, meta.packet_count);
        benchmark::DoNotOptimize(yard_scene.pointcloud.data());
        const auto t2 = Clock::now();
        ns_assembler += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        ns_yardstick += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count());
        ++id;
    }
    const double n = double(state.iterations());
    state.counters["assembler_us"] = ns_assembler / n / 1000.0;
    state.counters["yardstick_us"] = ns_yardstick / n / 1000.0;
    state.counters["ratio"] = ns_yardstick > 0 ? ns_assembler / ns_yardstick : 0.0;
}
BENCHMARK(BM_AssemblerAgainstYardstick)->Unit(benchmark::kMicrosecond);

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
