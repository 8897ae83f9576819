// pcapng against pcap: the same packets (device-sized frames, 56 x 192, both
// echoes) written once as a classic capture and once as pcapng (one section,
// one Ethernet interface in nanoseconds, an enhanced packet block each), then
//   - building the index of each, in MB/s and frames/s, and the ratio of the
//     times (pcapng / pcap; the goal: at most 1.10);
//   - fetching a random frame from each, in microseconds, and the ratio;
//   - peak memory of opening and 1000 random fetches, for a small and a large
//     pcapng file and for the pcap (it should not grow with the file).
// Both files of each pair are indexed alternately in the same run, so the
// machine's other load falls on both alike. ZQ_BENCH_MB sets the size of the
// large capture (default 1024); files go to a temporary folder, deleted at
// the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "LidarZQ.h"
#include "zq_geometry.h"
#include "zq_pcap.h"
#include "zq_data_file.h"
#include "zq_wire.h"
#include "zq_model.h"

namespace {

namespace wire = zq::wire;
namespace pcap = zq::pcap;
using NAVRIX::LidarZQ;

constexpr uint16_t kRows = 56, kCols = 192;
const pcap::Endpoint kDevice = pcap::Endpoint::v4(192, 168, 1, 10, 2002);
const pcap::Endpoint kHost = pcap::Endpoint::v4(192, 168, 1, 15, 7502);

std::string g_dir, g_small_pcap, g_small_ng, g_large_pcap, g_large_ng;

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

// Writes the same stream of at least `bytes` bytes as pcap and as pcapng.
bool make_pair(const std::string& pcap_path, const std::string& ng_path, uint64_t bytes) {
    Template t;
    std::FILE* a = std::fopen(pcap_path.c_str(), "wb");
    std::FILE* b = std::fopen(ng_path.c_str(), "wb");
    if (!a || !b) return false;
    std::vector<uint8_t> pa;
    const auto h = pcap::file_header();
    pa.assign(h.begin(), h.end());
    pcap::PcapngBuilder ng;
    ng.section_header();
    ng.interface(pcap::kLinkEthernet, 65535, 9);
    uint64_t written = 0, frame = 0, time = 1700000000000000000ull;
    uint16_t ip_id = 0;
    auto add = [&](const std::vector<uint8_t>& d, uint64_t at) {
        pcap::append_udp_record(pa, at, kDevice, kHost, d.data(), d.size(), ip_id);
        const auto pkt = pcap::udp_packet(pcap::kLinkEthernet, kDevice, kHost, d.data(), d.size(), ip_id++);
        ng.enhanced_packet(0, at, pkt.data(), pkt.size());
    };
    for (const auto& c : wire::encode_calibration_packets(t.cal)) add(c, time);
    while (written < bytes) {
        t.stamp(frame, time);
        uint64_t at = time + 1000000;
        for (const auto& p : t.packets) {
            add(p, at);
            at += 100000;
        }
        ++frame;
        time += 50000000;
        if (pa.size() > (8u << 20)) {
            written += std::fwrite(pa.data(), 1, pa.size(), a);
            std::fwrite(ng.bytes.data(), 1, ng.bytes.size(), b);
            pa.clear();
            ng.bytes.clear();
        }
    }
    written += std::fwrite(pa.data(), 1, pa.size(), a);
    std::fwrite(ng.bytes.data(), 1, ng.bytes.size(), b);
    return std::fclose(a) == 0 && std::fclose(b) == 0;
}

uint64_t file_size(const std::string& p) { return uint64_t(std::filesystem::file_size(p)); }

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Reads every byte once (the file then sits in the page cache for all runs).
void warm(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> buf(8u << 20);
    while (f.read(buf.data(), std::streamsize(buf.size())) || f.gcount() > 0) {
    }
}

// Indexes pcap and pcapng alternately; the best of the runs of each (the
// one least disturbed by other load), wall and CPU time.
void index_pair(benchmark::State& state, const std::string& a, const std::string& b) {
    warm(a);
    warm(b);
    double wall[2] = {1e9, 1e9}, cpu[2] = {1e9, 1e9};
    uint64_t frames[2] = {0, 0};
    for (auto _ : state) {
        const std::string* files[2] = {&a, &b};
        for (int k = 0; k < 2; ++k) {
            const double w0 = now_s(), c0 = cpu_s();
            auto f = zq::DataFile::open(*files[k]);
            const double w = now_s() - w0, c = cpu_s() - c0;
            if (!f) {
                state.SkipWithError("open failed");
                return;
            }
            frames[k] = f->size();
            wall[k] = std::min(wall[k], w);
            cpu[k] = std::min(cpu[k], c);
        }
    }
    if (frames[0] != frames[1]) state.SkipWithError("the two files hold different frames");
    state.counters["frames"] = double(frames[0]);
    state.counters["pcap_MB"] = double(file_size(a)) / 1e6;
    state.counters["pcapng_MB"] = double(file_size(b)) / 1e6;
    state.counters["pcap_MB_per_s"] = double(file_size(a)) / 1e6 / wall[0];
    state.counters["pcapng_MB_per_s"] = double(file_size(b)) / 1e6 / wall[1];
    state.counters["pcap_frames_per_s"] = double(frames[0]) / wall[0];
    state.counters["pcapng_frames_per_s"] = double(frames[1]) / wall[1];
    state.counters["time_ratio_ng_to_pcap"] = wall[1] / wall[0];
    state.counters["cpu_ratio_ng_to_pcap"] = cpu[1] / cpu[0];
}
void BM_IndexSmallPcapVsPcapng(benchmark::State& state) { index_pair(state, g_small_pcap, g_small_ng); }
void BM_IndexLargePcapVsPcapng(benchmark::State& state) { index_pair(state, g_large_pcap, g_large_ng); }

void BM_FetchRandomFramePcapVsPcapng(benchmark::State& state) {
    auto a = zq::DataFile::open(g_large_pcap);
    auto b = zq::DataFile::open(g_large_ng);
    if (!a || !b) {
        state.SkipWithError("open failed");
        return;
    }
    std::mt19937_64 rng(7);
    LidarZQ::scene_t s;
    double t[2] = {0, 0};
    uint64_t n = 0;
    for (auto _ : state) {
        const std::size_t i = std::size_t(rng() % a->size());
        for (int k = 0; k < 2; ++k) {
            const double t0 = now_s();
            if (!(k ? b : a)->read_scene(i, s)) state.SkipWithError("fetch failed");
            t[k] += now_s() - t0;
        }
        ++n;
    }
    state.counters["pcap_us"] = t[0] / double(n) * 1e6;
    state.counters["pcapng_us"] = t[1] / double(n) * 1e6;
    state.counters["time_ratio_ng_to_pcap"] = t[1] / t[0];
}

// Peak memory of opening a file and fetching 1000 random frames, in a fresh
// process (this program started again); "-" measures the bare process.
long child_peak_kb(const std::string& path) {
    const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --peak-memory-child " + path;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    long kb = -1;
    if (std::fscanf(p, "%ld", &kb) != 1) kb = -1;
    pclose(p);
    return kb;
}

long peak_rss_kb() {
    std::ifstream s("/proc/self/status");
    std::string line;
    while (std::getline(s, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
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

void BM_PeakMemory(benchmark::State& state) {
    for (auto _ : state) {
        const long bare = child_peak_kb("-");
        const long small_ng = child_peak_kb(g_small_ng);
        const long large_ng = child_peak_kb(g_large_ng);
        const long large_pcap = child_peak_kb(g_large_pcap);
        if (bare < 0 || small_ng < 0 || large_ng < 0 || large_pcap < 0) state.SkipWithError("measuring failed");
        state.counters["bare_process_MB"] = double(bare) / 1024;
        state.counters["small_pcapng_MB"] = double(small_ng) / 1024;
        state.counters["large_pcapng_MB"] = double(large_ng) / 1024;
        state.counters["large_pcap_MB"] = double(large_pcap) / 1024;
    }
}

}  // namespace

BENCHMARK(BM_IndexSmallPcapVsPcapng)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_IndexLargePcapVsPcapng)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FetchRandomFramePcapVsPcapng)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peak-memory-child") return peak_memory_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    std::string t = (std::filesystem::temp_directory_path() / "zq_bench_ng_XXXXXX").string();
    if (!mkdtemp(t.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    g_dir = t;
    g_small_pcap = g_dir + "/small.pcap";
    g_small_ng = g_dir + "/small.pcapng";
    g_large_pcap = g_dir + "/large.pcap";
    g_large_ng = g_dir + "/large.pcapng";
    const char* mb = std::getenv("ZQ_BENCH_MB");
    const uint64_t large = uint64_t(mb ? std::atol(mb) : 1024) << 20;
    std::printf("making captures in %s ...\n", g_dir.c_str());
    const bool ok = make_pair(g_small_pcap, g_small_ng, 64ull << 20) && make_pair(g_large_pcap, g_large_ng, large);
    if (ok) {
        std::printf("pcap %.0f MB, pcapng %.0f MB (the same packets); small pair %.0f / %.0f MB\n",
                    double(file_size(g_large_pcap)) / 1e6, double(file_size(g_large_ng)) / 1e6,
                    double(file_size(g_small_pcap)) / 1e6, double(file_size(g_small_ng)) / 1e6);
        benchmark::RunSpecifiedBenchmarks();
    } else {
        std::fprintf(stderr, "could not make the captures\n");
    }
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return ok ? 0 : 1;
}
