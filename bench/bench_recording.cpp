// Recordings: how fast a file is indexed, how long one frame takes to fetch,
// how much memory that needs, and whether recording keeps up with the device.
//
// Builds a capture of more than 1 GB (device-sized frames, 56 x 192, both
// echoes) and its frame-file twin in a temporary folder, deletes them at the
// end, and prints:
//   - reading the file (the yardstick) and building the index, in MB/s (wall
//     time; the CPU column shows what the machine's other load hides);
//   - fetching a random frame (read, assemble, points), in microseconds;
//   - peak memory of open + 1000 random fetches, for a small and a large
//     file (it should not grow with the file);
//   - the recorder fed at 20 and 100 frames/s for 3 s: packets lost; and fed
//     as fast as possible: what the disk takes (loss is expected there).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LidarZQ.h"
#include "zq_binfile.h"
#include "zq_geometry.h"
#include "zq_pcap.h"
#include "zq_data_file.h"
#include "zq_file_convert.h"
#include "zq_recorder.h"
#include "zq_wire.h"
#include "zq_model.h"

namespace {

namespace wire = zq::wire;
namespace pcap = zq::pcap;
using NAVRIX::LidarZQ;

constexpr uint16_t kRows = 56, kCols = 192;
const pcap::Endpoint kDevice = pcap::Endpoint::v4(192, 168, 1, 10, 2002);
const pcap::Endpoint kHost = pcap::Endpoint::v4(192, 168, 1, 15, 7502);

// One device frame's datagrams; frames differ by id and time, patched in.
struct Template {
    wire::Calibration cal = zq::make_uniform_calibration(kRows, kCols, 120.f, 28.f, 0.05f);
    std::vector<std::vector<uint8_t>> packets;
    Template() {
        wire::FrameContent f;
        f.meta.calib_id = cal.id();
        f.meta.rows = kRows;
        f.meta.cols = kCols;
        f.meta.ambient_cols = zq::model::ambient_width(kCols);
        f.meta.echo_count = 2;
        f.meta.duration_ns = 50000000;
        f.meta.flags = wire::kHasAmbient | wire::kHasDepth | wire::kHasIntensity | wire::kMultiEcho;
        const std::size_t cells = std::size_t(kRows) * kCols;
        std::mt19937 rng(1);
        f.ambient.resize(std::size_t(kRows) * f.meta.ambient_cols);
        for (auto& v : f.ambient) v = rng() % 4000;
        for (int e = 0; e < 2; ++e) {
            f.depth.emplace_back(cells);
            f.intensity.emplace_back(cells);
            for (auto& v : f.depth.back()) v = 500 + rng() % 30000;
            for (auto& v : f.intensity.back()) v = uint16_t(rng());
        }
        packets = wire::encode_frame(f);
    }
    void stamp(uint64_t id, uint64_t start_ns) {
        for (auto& p : packets) {
            for (int i = 0; i < 8; ++i) p[4 + i] = uint8_t(id >> (8 * i));
            for (int i = 0; i < 8; ++i) p[12 + i] = uint8_t(start_ns >> (8 * i));
        }
    }
};

std::string g_dir;
std::string g_small_pcap, g_large_pcap, g_large_bin, g_unindexed_bin;

// Writes a capture of at least `bytes` bytes; returns its frame count.
uint64_t make_capture(const std::string& path, uint64_t bytes) {
    Template t;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::vector<uint8_t> buf;
    auto h = pcap::file_header();
    buf.assign(h.begin(), h.end());
    uint64_t written = 0, frames = 0, time = 1700000000000000000ull;
    uint16_t ip_id = 0;
    for (const auto& c : wire::encode_calibration_packets(t.cal))
        pcap::append_udp_record(buf, time, kDevice, kHost, c.data(), c.size(), ip_id++);
    while (written + buf.size() < bytes) {
        t.stamp(frames, time);
        uint64_t at = time + 1000000;
        for (const auto& p : t.packets) {
            pcap::append_udp_record(buf, at, kDevice, kHost, p.data(), p.size(), ip_id++);
            at += 100000;
        }
        ++frames;
        time += 50000000;
        if (buf.size() > (8u << 20)) {
            written += std::fwrite(buf.data(), 1, buf.size(), f);
            buf.clear();
        }
    }
    written += std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
    return frames;
}

uint64_t file_size(const std::string& p) { return uint64_t(std::filesystem::file_size(p)); }

// Peak resident memory of this process (kB).
long peak_rss_kb() {
    std::ifstream s("/proc/self/status");
    std::string line;
    while (std::getline(s, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}
// ---- reading and indexing ------------------------------------------------------------

void BM_ReadFile(benchmark::State& state) {
    // The yardstick: read the whole capture in 8 MB pieces from the page cache.
    std::vector<uint8_t> buf(8u << 20);
    const int fd = ::open(g_large_pcap.c_str(), O_RDONLY);
    for (auto _ : state) {
        uint64_t off = 0;
        ssize_t n;
        while ((n = ::pread(fd, buf.data(), buf.size(), off_t(off))) > 0) off += uint64_t(n);
        benchmark::DoNotOptimize(off);
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size(g_large_pcap)));
}

void BM_IndexCapture(benchmark::State& state) {
    uint64_t frames = 0;
    for (auto _ : state) {
        auto f = zq::DataFile::open(g_large_pcap);
        if (!f) {
            state.SkipWithError("open failed");
            return;
        }
        frames = f->size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size(g_large_pcap)));
    state.counters["frames"] = double(frames);
    state.counters["file_MB"] = double(file_size(g_large_pcap)) / 1e6;
}

void index_file(benchmark::State& state, const std::string& path) {
    uint64_t frames = 0;
    for (auto _ : state) {
        auto f = zq::DataFile::open(path);
        if (!f) {
            state.SkipWithError("open failed");
            return;
        }
        frames = f->size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size(path)));
    state.counters["frames"] = double(frames);
    state.counters["file_MB"] = double(file_size(path)) / 1e6;
}
// With its index: one header read per frame to check the index against.
void BM_IndexFrameFile(benchmark::State& state) { index_file(state, g_large_bin); }
// A frame file whose writer never wrote the index: every record is walked.
void BM_IndexFrameFileWithoutIndex(benchmark::State& state) { index_file(state, g_unindexed_bin); }

void fetch_random(benchmark::State& state, const std::string& path) {
    auto f = zq::DataFile::open(path);
    if (!f) {
        state.SkipWithError("open failed");
        return;
    }
    std::mt19937_64 rng(7);
    LidarZQ::scene_t s;
    for (auto _ : state) {
        if (!f->read_scene(std::size_t(rng() % f->size()), s)) state.SkipWithError("fetch failed");
        benchmark::DoNotOptimize(s.pointcloud.data());
    }
    state.counters["points_per_frame"] = double(s.pointcloud.size() * s.pointcloud[0].size());
}
void BM_FetchRandomFrameCapture(benchmark::State& state) { fetch_random(state, g_large_pcap); }
void BM_FetchRandomFrameFrameFile(benchmark::State& state) { fetch_random(state, g_large_bin); }

// Peak memory of opening a file and fetching 1000 random frames, measured in
// a fresh process (this program started again), so nothing of the other
// benchmarks counts; "-" measures the bare process.
long child_peak_kb(const std::string& path) {
    const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --peak-memory-child " + path;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    long kb = -1;
    if (std::fscanf(p, "%ld", &kb) != 1) kb = -1;
    pclose(p);
    return kb;
}

int peak_memory_child(const std::string& path) {
    if (path != "-") {
        auto f = zq::DataFile::open(path);
        if (!f) return 1;
        std::mt19937_64 rng(3);
        LidarZQ::scene_t s;
        for (int i = 0; i < 1000; ++i)
            if (!f->read_scene(std::size_t(rng() % f->size()), s)) return 1;
    }
    std::printf("%ld\n", peak_rss_kb());
    return 0;
}

void peak_memory(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        const long bare = child_peak_kb("-");
        const long peak = child_peak_kb(path);
        if (bare < 0 || peak < 0) state.SkipWithError("measuring process failed");
        state.counters["file_MB"] = double(file_size(path)) / 1e6;
        state.counters["peak_rss_MB"] = double(peak) / 1024;
        state.counters["bare_process_MB"] = double(bare) / 1024;
    }
}
void BM_PeakMemorySmallFile(benchmark::State& state) { peak_memory(state, g_small_pcap); }
void BM_PeakMemoryLargeFile(benchmark::State& state) { peak_memory(state, g_large_pcap); }

// ---- recording -----------------------------------------------------------------------------

// Feeds the recorder as the receive thread would: one frame's datagrams every
// 1/fps seconds (fps 0: as fast as possible), for `seconds`.
void record(benchmark::State& state, int fps, double seconds) {
    Template t;
    for (auto _ : state) {
        zq::PcapRecorder r;
        r.set_calibration(t.cal);
        if (!r.start(g_dir)) {
            state.SkipWithError("cannot start");
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto next = t0;
        uint64_t frames = 0, packets = 0;
        while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
            const uint64_t now = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
            t.stamp(frames, now);
            for (const auto& p : t.packets) r.add(p.data(), p.size(), kDevice, kHost, now);
            packets += t.packets.size();
            ++frames;
            if (fps > 0) {
                next += std::chrono::nanoseconds(1000000000 / fps);
                std::this_thread::sleep_until(next);
            }
        }
        const double feed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        r.stop();
        const double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto st = r.stats();
        state.counters["frames"] = double(frames);
        state.counters["packets_offered"] = double(packets);
        state.counters["packets_lost"] = double(st.packets_lost);
        state.counters["offered_MB_per_s"] = double(st.bytes_written) / 1e6 / feed_s;
        state.counters["written_MB_per_s"] = double(st.bytes_written) / 1e6 / total_s;
        auto f = zq::DataFile::open(r.path());
        state.counters["frames_in_file"] = f ? double(f->size()) : 0.;
        std::filesystem::remove(r.path());
    }
}
void BM_RecordAt20Fps(benchmark::State& state) { record(state, 20, 3.0); }
void BM_RecordAt100Fps(benchmark::State& state) { record(state, 100, 3.0); }
void BM_RecordUnpaced(benchmark::State& state) { record(state, 0, 3.0); }

}  // namespace

BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_IndexCapture)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_IndexFrameFile)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_IndexFrameFileWithoutIndex)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_FetchRandomFrameCapture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FetchRandomFrameFrameFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeakMemorySmallFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakMemoryLargeFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RecordAt20Fps)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RecordAt100Fps)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RecordUnpaced)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peak-memory-child") return peak_memory_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    std::string t = (std::filesystem::temp_directory_path() / "zq_bench_XXXXXX").string();
    if (!mkdtemp(t.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    g_dir = t;
    g_small_pcap = g_dir + "/small.pcap";
    g_large_pcap = g_dir + "/large.pcap";
    g_large_bin = g_dir + "/large.bin";
    g_unindexed_bin = g_dir + "/unindexed.bin";
    std::printf("making recordings in %s ...\n", g_dir.c_str());
    const uint64_t small_frames = make_capture(g_small_pcap, 64ull << 20);
    const uint64_t large_frames = make_capture(g_large_pcap, 1100ull << 20);
    bool ok = small_frames > 0 && large_frames > 0;
    if (ok) {
        auto f = zq::DataFile::open(g_large_pcap);
        ok = f && zq::write_bin(*f, g_large_bin, true);
    }
    if (ok) {
        // The same frame file as if its writer had stopped before the index.
        std::filesystem::copy_file(g_large_bin, g_unindexed_bin);
        const auto h = zq::binfile::encode_file_header({});
        std::fstream u(g_unindexed_bin, std::ios::in | std::ios::out | std::ios::binary);
        u.write(reinterpret_cast<const char*>(h.data()), std::streamsize(h.size()));
        ok = bool(u);
    }
    if (ok) {
        std::printf("capture %.0f MB (%llu frames), frame file %.0f MB, small capture %.0f MB\n",
                    double(file_size(g_large_pcap)) / 1e6, (unsigned long long)large_frames,
                    double(file_size(g_large_bin)) / 1e6, double(file_size(g_small_pcap)) / 1e6);
        benchmark::RunSpecifiedBenchmarks();
    } else {
        std::fprintf(stderr, "could not make the recordings\n");
    }
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return ok ? 0 : 1;
}
