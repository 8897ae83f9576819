// Per-frame cost of the viewers at the device's 192 x 56 grid:
//   picture conversion (ambient 576 wide, depth, intensity; default settings),
//   cloud build (two echoes, coloured by intensity) with heap allocations per frame,
//   the whole picture strip (conversion, labels, signals),
//   and, with a display (run under Xvfb), the 3-D view: frame to rendered image.
// Run: scripts/netns-run xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/bench_viewers
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>
#include <atomic>
#include <cstdlib>
#include <new>

#include "../tests/viewers/scene_fixture.h"
#include "cloud_build.h"
#include "image_convert.h"
#include "viewer_image.h"
#include "viewer_pointcloud.h"

#include <pcl/visualization/pcl_visualizer.h>
#include <vtkCallbackCommand.h>
#include <vtkRenderWindow.h>

// Heap allocations, counted to show the cloud build allocates nothing per frame.
static std::atomic<long> g_allocations{0};
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const qiv_test::scene_t& frame() {
    static const qiv_test::scene_t s = qiv_test::make_scan_scene(56, 192, 2);
    return s;
}

qiv::image_settings defaults(qiv::image_kind k) {
    qiv::image_settings s;
    switch (k) {
    case qiv::image_kind::ambient: s.max_val = 5000; break;
    case qiv::image_kind::depth: s.max_val = 50000; break;
    case qiv::image_kind::intensity:
        s.max_val = 3000;
        s.auto_norm = true;
        s.hist_mode = true;
        break;
    }
    return s;
}

void BM_PictureConversion_3kinds(benchmark::State& state) {
    const auto& f = frame();
    for (auto _ : state) {
        for (auto k : {qiv::image_kind::ambient, qiv::image_kind::depth, qiv::image_kind::intensity}) {
            auto s = defaults(k);
            cv::Mat pic = qiv::make_picture(qiv::wrap_raw_image(f, k, 0), k, s);
            benchmark::DoNotOptimize(pic.data);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PictureConversion_3kinds)->Unit(benchmark::kMicrosecond);

qiv::cloud_pictures pictures() {
    const auto& f = frame();
    qiv::cloud_pictures p;
    for (auto k : {qiv::image_kind::ambient, qiv::image_kind::depth, qiv::image_kind::intensity}) {
        auto s = defaults(k);
        cv::Mat pic = qiv::make_picture(qiv::wrap_raw_image(f, k, 0), k, s);
        (k == qiv::image_kind::ambient ? p.ambient : k == qiv::image_kind::depth ? p.depth : p.intensity) = pic;
    }
    return p;
}

void BM_CloudBuild_2echoes_intensity(benchmark::State& state) {
    const auto& f = frame();
    const auto pics = pictures();
    qiv::cloud_settings s;
    s.enable2 = true;
    s.point_color = qiv::kIntensity;
    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    qiv::build_cloud(f, s, pics, cloud);  // the cloud exists from here on
    const long before = g_allocations.load();
    for (auto _ : state) {
        qiv::build_cloud(f, s, pics, cloud);
        benchmark::DoNotOptimize(cloud.points.data());
    }
    state.counters["allocs_per_frame"] =
        double(g_allocations.load() - before) / double(std::max<int64_t>(1, state.iterations()));
    state.counters["points"] = double(cloud.size());
}
BENCHMARK(BM_CloudBuild_2echoes_intensity)->Unit(benchmark::kMicrosecond);

// Both conversions of one frame together, as the interface thread does them.
void BM_Conversions_together(benchmark::State& state) {
    const auto& f = frame();
    qiv::cloud_settings cs;
    cs.enable2 = true;
    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    for (auto _ : state) {
        qiv::cloud_pictures p;
        for (auto k : {qiv::image_kind::ambient, qiv::image_kind::depth, qiv::image_kind::intensity}) {
            auto s = defaults(k);
            cv::Mat pic = qiv::make_picture(qiv::wrap_raw_image(f, k, 0), k, s);
            (k == qiv::image_kind::ambient ? p.ambient : k == qiv::image_kind::depth ? p.depth : p.intensity) = pic;
        }
        qiv::build_cloud(f, cs, p, cloud);
        benchmark::DoNotOptimize(cloud.points.data());
    }
}
BENCHMARK(BM_Conversions_together)->Unit(benchmark::kMicrosecond);

// The picture strip widget per frame: conversion, scaled pixmaps, signals.
void BM_ImageViewer_frame(benchmark::State& state) {
    viewer_image strip;
    strip.resize(1025, 124);
    strip.show();
    QApplication::processEvents();
    for (auto _ : state) strip.updateScene(frame());
}
BENCHMARK(BM_ImageViewer_frame)->Unit(benchmark::kMicrosecond);

// The 3-D view per frame: cloud build, actor update, one full render.
void BM_PointCloudViewer_render(benchmark::State& state) {
    auto* view = new viewer_pointcloud;
    view->resize(1024, 600);
    view->show();
    QElapsedTimer exposed;
    exposed.start();
    while (!(view->windowHandle() && view->windowHandle()->isExposed()) && exposed.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    std::vector<double> g = {10, 50, 0.5};
    if (state.range(0)) view->get_main_grid_setting(g, true);  // the default grid: 614 lines, 6 labels
    view->get_viewer_pointcloud_echo(true, true, false, false);
    const auto pics = pictures();
    view->get_viewer_image_intensity_img(pics.intensity);
    QApplication::processEvents();
    view->updatePointCloud(frame());
    view->render_now();
    QApplication::processEvents();
    // Count the renders the frames cause: the slot only schedules a repaint,
    // the widget's paint renders once.
    long renders = 0;
    auto counter = vtkSmartPointer<vtkCallbackCommand>::New();
    counter->SetClientData(&renders);
    counter->SetCallback([](vtkObject*, unsigned long, void* n, void*) { ++*static_cast<long*>(n); });
    view->viewer->getRenderWindow()->AddObserver(vtkCommand::EndEvent, counter);
    for (auto _ : state) {
        view->updatePointCloud(frame());
        QApplication::processEvents();
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["renders_per_frame"] = double(renders) / double(std::max<int64_t>(1, state.iterations()));
    view->close();
}

}  // namespace

int main(int argc, char** argv) {
    const bool display = std::getenv("DISPLAY") != nullptr;
    if (!display) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    viewer_pointcloud::prepare_surface_format();
    QApplication app(argc, argv);
    if (display)
        benchmark::RegisterBenchmark("BM_PointCloudViewer_render", BM_PointCloudViewer_render)
            ->ArgName("grid")
            ->Arg(0)
            ->Arg(1)
            ->MinTime(3.0)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
