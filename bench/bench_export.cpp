// Export speed: every frame of a recording written as PCD, PLY and CSV files
// (frames/s, MB/s written), beside the yardstick of the same run: reading
// and decoding every frame without writing anything (read_scene). The ratio
// (export time / yardstick time) shows what the writing adds.
//
// Recordings: the sample the build made (<build>/sample/zq_sample.pcap), and
// a recording of about 1 GB of the emulator's scene written for the run
// (zq-emulator --write-sample; ZQ_BENCH_FRAMES frames, default 4000) into a
// temporary folder. The exported files go there too; all of it is deleted at
// the end. ZQ_BENCH_RECORDING=path measures that file instead of both.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "LidarZQ.h"
#include "zq_export.h"
#include "zq_data_file.h"

namespace {

namespace fs = std::filesystem;
using NAVRIX::LidarZQ;

std::string g_dir;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void measure(benchmark::State& state, const std::string& path) {
    auto file = zq::DataFile::open(path);
    if (!file) {
        state.SkipWithError("cannot open the recording");
        return;
    }
    const double frames = double(file->size());
    for (auto _ : state) {
        // Yardstick: read and decode every frame, write nothing.
        double t0 = now_s();
        LidarZQ::scene_t s;
        for (std::size_t i = 0; i < file->size(); ++i)
            if (!file->read_scene(i, s)) state.SkipWithError("a frame did not read");
        const double read_s = now_s() - t0;
        state.counters["frames"] = frames;
        state.counters["recording_MB"] = double(fs::file_size(path)) / 1e6;
        state.counters["read_frames_per_s"] = frames / read_s;
        for (zq::CloudFormat f : {zq::CloudFormat::Pcd, zq::CloudFormat::Ply, zq::CloudFormat::Csv}) {
            const std::string ext = zq::cloud_extension(f);
            zq::CloudExport job;
            job.out_dir = g_dir + "/out_" + ext;
            job.format = f;
            t0 = now_s();
            const auto r = zq::export_clouds(*file, job);
            const double s_export = now_s() - t0;
            if (!r.complete()) state.SkipWithError(("export failed: " + r.error).c_str());
            state.counters[ext + "_frames_per_s"] = double(r.frames_written) / s_export;
            state.counters[ext + "_MB_per_s"] = double(r.bytes_written) / 1e6 / s_export;
            state.counters[ext + "_MB"] = double(r.bytes_written) / 1e6;
            state.counters[ext + "_ratio_to_read"] = s_export / read_s;
            std::error_code ec;
            fs::remove_all(job.out_dir, ec);
        }
    }
}

std::string g_sample, g_large, g_given;
void BM_ExportSample(benchmark::State& state) { measure(state, g_sample); }
void BM_ExportLarge(benchmark::State& state) { measure(state, g_large); }
void BM_ExportGiven(benchmark::State& state) { measure(state, g_given); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string t = (fs::temp_directory_path() / "zq_bench_export_XXXXXX").string();
    if (!mkdtemp(t.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    g_dir = t;
    int rc = 0;
    if (const char* given = std::getenv("ZQ_BENCH_RECORDING")) {
        g_given = given;
        benchmark::RegisterBenchmark("BM_ExportGiven", BM_ExportGiven)->Unit(benchmark::kMillisecond)->Iterations(1);
    } else {
        g_sample = std::string(QIV_BINARY_DIR) + "/sample/zq_sample.pcap";
        if (fs::exists(g_sample))
            benchmark::RegisterBenchmark("BM_ExportSample", BM_ExportSample)->Unit(benchmark::kMillisecond)->Iterations(1);
        else
            std::printf("no sample recording at %s (build the zq_sample target)\n", g_sample.c_str());
#ifdef ZQ_EMULATOR_PATH
        const char* n = std::getenv("ZQ_BENCH_FRAMES");
        const std::string frames = n ? n : "4000";
        std::printf("writing a recording of %s frames in %s ...\n", frames.c_str(), g_dir.c_str());
        const std::string cmd = std::string(ZQ_EMULATOR_PATH) + " --write-sample " + g_dir + " --sample-frames " +
                                frames + " >/dev/null";
        if (std::system(cmd.c_str()) == 0) {
            g_large = g_dir + "/large.pcap";
            fs::rename(g_dir + "/zq_sample.pcap", g_large);
            fs::remove(g_dir + "/zq_sample.bin");
            std::printf("recording %.0f MB\n", double(fs::file_size(g_large)) / 1e6);
            benchmark::RegisterBenchmark("BM_ExportLarge", BM_ExportLarge)->Unit(benchmark::kMillisecond)->Iterations(1);
        } else {
            std::fprintf(stderr, "could not write the large recording\n");
            rc = 1;
        }
#endif
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return rc;
}
