// Opening a 1 GB recording in the main window: how long the interface thread
// can go without running its event loop (the longest gap between the ticks
// of a 10 ms timer), how long until the first frame shows and until the
// index is complete. Yardstick, in the same run: the blocking open
// (LidarZQ::play_start) called on the interface thread, as the window did it
// before; the ratio of the two longest gaps.
//
// Writes the sample recording of the emulator (3800 frames, both echoes:
// about 1.05 GB as a capture, 0.98 GB as a frame file) into a temporary
// folder under /tmp and deletes it afterwards. Each file is measured with
// its pages in the page cache ("warm") and evicted from it ("cold", a
// recording opened for the first time), with the views drawing the first
// frame and without them (the picture and 3-D view disconnected: what is left
// is the opening itself). QIV_BENCH_GAPS=1 lists every gap over 25 ms.
// Needs a display:
//   scripts/netns-run xvfb-run -a -s "-screen 0 1280x1024x24" bench_open_recording
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "MainWindow.h"
#include "app_resources.h"
#include "tool_user.h"
#include "viewer_pointcloud.h"

namespace {

std::string g_dir;

// Drops the file's pages from the page cache (only this file's).
void evict(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Runs the event loop until `done` or `limit_ms`, with a 10 ms timer whose
// longest gap between ticks is returned.
template <typename Done>
qint64 tick_until(Done&& done, qint64 limit_ms, qint64& elapsed_ms) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, worst = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (getenv("QIV_BENCH_GAPS") && now - last > 25)
            std::printf("  gap %lld ms at %lld ms\n", (long long)(now - last), (long long)now);
        worst = std::max(worst, now - last);
        last = now;
    });
    tick.start();
    while (!done() && clock.elapsed() < limit_ms) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    elapsed_ms = clock.elapsed();
    worst = std::max(worst, elapsed_ms - last);
    return worst;
}

struct Opening {
    qint64 worst_gap_ms = 0, first_frame_ms = -1, indexed_ms = 0;
    uint64_t frames = 0;
};

// The window's Data Load, as a user opens a file; `views` false: the views
// do not draw (the cost of one frame's drawing left out).
Opening open_in_window(const std::string& path, bool views) {
    Opening o;
    MainWindow w;
    w.show_warning = [](QWidget*, const QString&, const QString& t) { std::fprintf(stderr, "box: %s\n", qPrintable(t)); };
    w.resize(1280, 860);
    w.show();
    QApplication::processEvents();
    QElapsedTimer clock;
    if (!views) QObject::disconnect(&w, &MainWindow::send_main_data, nullptr, nullptr);
    QObject::connect(&w, &MainWindow::send_main_data, [&] {
        if (o.first_frame_ms < 0) o.first_frame_ms = clock.elapsed();
    });
    const QString file = QString::fromStdString(path);
    w.user_panel()->ask_open_path = [file](const QString&, const QString&, const QString&) { return file; };
    // The click itself runs on the interface thread: its time counts as a gap.
    QElapsedTimer click;
    click.start();
    clock.start();
    QTimer::singleShot(0, [&] { w.user_panel()->on_btn_load_clicked(); });
    qint64 elapsed = 0;
    o.worst_gap_ms = tick_until([&] { return w.session().lidar && !w.session().indexing_file && w.playback().frame_count > 0; }, 120000, elapsed);
    o.indexed_ms = clock.elapsed();
    o.frames = w.playback().frame_count;
    w.get_main_device_disconnect();
    return o;
}

// The yardstick: the blocking open on the interface thread.
Opening open_blocking(const std::string& path) {
    Opening o;
    NAVRIX::LidarZQ lidar;
    bool done = false;
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(0, [&] {
        lidar.play_start(path);
        o.indexed_ms = clock.elapsed();
        lidar.get_file_size(o.frames);
        NAVRIX::LidarZQ::scene_t s;
        lidar.get_scene(s, 0);
        o.first_frame_ms = clock.elapsed();
        done = true;
    });
    qint64 elapsed = 0;
    o.worst_gap_ms = tick_until([&] { return done; }, 120000, elapsed);
    lidar.play_stop();
    return o;
}

// The machine's own noise: the longest gap of the 10 ms timer with nothing
// else to do, over 2 s.
void BM_IdleTicks(benchmark::State& state) {
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        qint64 elapsed = 0;
        const qint64 gap = tick_until([&] { return clock.elapsed() >= 2000; }, 3000, elapsed);
        state.counters["longest_gap_ms"] = double(gap);
        std::printf("idle: longest gap between 10 ms ticks %lld ms over 2 s\n", (long long)gap);
    }
}
BENCHMARK(BM_IdleTicks)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenLargeRecording(benchmark::State& state) {
    const std::string path = g_dir + (state.range(0) ? "/zq_sample.bin" : "/zq_sample.pcap");
    const bool cold = state.range(1) != 0;
    const bool views = state.range(2) != 0;
    for (auto _ : state) {
        if (cold) evict(path);
        const Opening yard = open_blocking(path);
        if (cold) evict(path);
        const Opening win = open_in_window(path, views);
        const double gb = double(std::filesystem::file_size(path)) / 1e9;
        state.counters["GB"] = gb;
        state.counters["frames"] = double(win.frames);
        state.counters["longest_gap_ms"] = double(win.worst_gap_ms);
        state.counters["first_frame_ms"] = double(win.first_frame_ms);
        state.counters["indexed_ms"] = double(win.indexed_ms);
        state.counters["blocking_gap_ms"] = double(yard.worst_gap_ms);
        state.counters["gap_ratio"] = yard.worst_gap_ms ? double(win.worst_gap_ms) / double(yard.worst_gap_ms) : 0.0;
        std::printf("%s, %.2f GB, %s cache, %s: window: longest gap between 10 ms ticks %lld ms, first frame after %lld ms, "
                    "index complete after %lld ms (%llu frames) | blocking open on the interface thread: "
                    "gap %lld ms, first frame after %lld ms | gap ratio %.3f\n",
                    state.range(0) ? "frame file" : "capture", gb, cold ? "cold" : "warm",
                    views ? "first frame drawn" : "views not drawing", (long long)win.worst_gap_ms,
                    (long long)win.first_frame_ms, (long long)win.indexed_ms, (unsigned long long)win.frames,
                    (long long)yard.worst_gap_ms, (long long)yard.first_frame_ms,
                    yard.worst_gap_ms ? double(win.worst_gap_ms) / double(yard.worst_gap_ms) : 0.0);
        std::fflush(stdout);
    }
}
BENCHMARK(BM_OpenLargeRecording)
    ->ArgNames({"bin", "cold", "views"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->Iterations(1)
    ->Repetitions(3)  // a shared machine: the median of three tells more than one
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    viewer_pointcloud::prepare_surface_format();
    QApplication app(argc, argv);
    qiv_init_resources();
    apply_style_sheet(app);
    char tmpl[] = "/tmp/qiv_bench_open_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
#ifdef ZQ_EMULATOR_PATH
    std::printf("writing the 1 GB sample recording into %s ...\n", g_dir.c_str());
    std::fflush(stdout);
    QProcess gen;
    gen.start(QStringLiteral(ZQ_EMULATOR_PATH),
              {"--write-sample", QString::fromStdString(g_dir), "--sample-frames", "3800"});
    const bool written = gen.waitForFinished(600000) && gen.exitCode() == 0;
#else
    const bool written = false;
#endif
    int rc = 0;
    if (!written) {
        std::fprintf(stderr, "could not write the sample recording (zq-emulator)\n");
        rc = 1;
    } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return rc;
}
