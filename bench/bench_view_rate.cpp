// Frame rate of the 3-D view against a yardstick: the least a PCL + VTK + Qt
// program does to show the same points - one cloud actor whose points and
// colours are rewritten in place, one actor holding every grid line - in a
// render area of the same size, in the same run, rendered as the view renders
// (no multisampling). Two more programs show what that and the rest are worth:
// the yardstick with VTK's default multisampling, and the visualizer's own
// way (as the view was built before): a shape (actor) per grid line and label,
// its cloud update, the camera written back every frame.
//
// All draw 21,504 fresh points a frame (the emulator's 192 x 56 frame with
// two echoes; eight frames that differ in every point, taken in turn),
// coloured by the intensity picture, from the same camera, into a 1024 x 600
// render area. The programs take turns in blocks of three frames, and the grid
// goes off and on between turns, so that the load of a shared machine falls on
// all alike. Printed: frames per second (wall clock) and CPU time per frame
// (this process, the software rasteriser included), medians over the turns,
// the ratios against the bare program, and what the grid costs each program
// as a share of its frame.
//
// Run (a display is needed; give the screen room for the four windows):
//   scripts/netns-run xvfb-run -a -s "-screen 0 2200x1400x24" build/bench/bench_view_rate [blocks [program]]
#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <QVTKOpenGLNativeWidget.h>
#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkFloatArray.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>
#include <vtkUnsignedCharArray.h>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/visualization/pcl_visualizer.h>

#include "../tests/viewers/scene_fixture.h"
#include "cloud_build.h"
#include "grid_plan.h"
#include "image_convert.h"
#include "viewer_pointcloud.h"

namespace {

constexpr int kWidth = 1024, kHeight = 600;
constexpr int kVariants = 8;

struct frame_set {
    std::vector<qiv_test::scene_t> scenes;
    std::vector<cv::Mat> pictures;  // intensity pictures, default settings
};

frame_set make_frames() {
    frame_set f;
    const qiv_test::scene_t base = qiv_test::make_scan_scene(56, 192, 2);
    for (int k = 0; k < kVariants; ++k) {
        qiv_test::scene_t s = base;
        const float grow = 1.0f + 0.004f * static_cast<float>(k);
        for (auto& echo : s.pointcloud)
            for (auto& p : echo) {
                p.x *= grow;
                p.y *= grow;
                p.z *= grow;
            }
        for (auto& img : s.intensity_image)
            for (auto& v : img) v = static_cast<uint16_t>(v + 97 * k);
        qiv::image_settings is;
        is.auto_norm = true;
        is.hist_mode = true;
        is.max_val = 3000;
        f.pictures.push_back(
            qiv::make_picture(qiv::wrap_raw_image(s, qiv::image_kind::intensity, 0), qiv::image_kind::intensity, is));
        f.scenes.push_back(std::move(s));
    }
    return f;
}

void place_camera(vtkCamera* c) {
    c->SetPosition(-25, 0, 18);
    c->SetFocalPoint(15, 0, 0);
    c->SetViewUp(0, 0, 1);
    c->SetViewAngle(30.0);
    c->SetClippingRange(1.0, 200.0);
}

void wait_exposed(QWidget* w) {
    QElapsedTimer t;
    t.start();
    while (!(w->windowHandle() && w->windowHandle()->isExposed()) && t.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// ---- the yardstick -------------------------------------------------------------------

class bare_view {
public:
    QWidget window;
    QVTKOpenGLNativeWidget* widget = new QVTKOpenGLNativeWidget(&window);
    vtkNew<vtkGenericOpenGLRenderWindow> render_window;
    vtkNew<vtkRenderer> renderer;
    vtkNew<vtkPolyData> cloud;
    vtkNew<vtkPoints> points;
    vtkNew<vtkUnsignedCharArray> colours;
    vtkNew<vtkActor> cloud_actor;
    vtkNew<vtkActor> grid_actor;
    pcl::PointCloud<pcl::PointXYZRGB> pcl_cloud;

    // samples: the render window's multisampling; -1 keeps VTK's default.
    explicit bare_view(int samples) {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(widget);
        widget->setFixedSize(kWidth, kHeight);
        widget->setRenderWindow(render_window);
        render_window->AddRenderer(renderer);
        if (samples >= 0) render_window->SetMultiSamples(samples);

        const vtkIdType n = 2 * 56 * 192;
        points->SetDataTypeToFloat();
        points->SetNumberOfPoints(n);
        points->GetData()->Fill(0.0);
        colours->SetNumberOfComponents(3);
        colours->SetNumberOfTuples(n);
        colours->Fill(0);
        vtkNew<vtkCellArray> verts;
        for (vtkIdType i = 0; i < n; ++i) verts->InsertNextCell(1, &i);
        cloud->SetPoints(points);
        cloud->SetVerts(verts);
        cloud->GetPointData()->SetScalars(colours);
        vtkNew<vtkPolyDataMapper> mapper;
        mapper->SetInputData(cloud);
        mapper->SetColorModeToDirectScalars();
        cloud_actor->SetMapper(mapper);
        cloud_actor->GetProperty()->SetPointSize(2);
        renderer->AddActor(cloud_actor);

        // Every line of the default grid (10 m over 50 m, both kinds), one actor.
        vtkNew<vtkPolyData> grid;
        vtkNew<vtkPoints> gp;
        vtkNew<vtkCellArray> lines;
        double max = 50.0;
        auto shapes = qiv::plan_cartesian_grid(10.0, max);
        const auto polar = qiv::plan_polar_grid(10.0, 50.0, 120.f);
        shapes.insert(shapes.end(), polar.begin(), polar.end());
        for (const auto& s : shapes) {
            if (s.kind != qiv::grid_shape::line) continue;
            const vtkIdType ids[2] = {gp->InsertNextPoint(s.a.data()), gp->InsertNextPoint(s.b.data())};
            lines->InsertNextCell(2, ids);
        }
        grid->SetPoints(gp);
        grid->SetLines(lines);
        vtkNew<vtkPolyDataMapper> gm;
        gm->SetInputData(grid);
        grid_actor->SetMapper(gm);
        grid_actor->GetProperty()->SetColor(0.5, 0.5, 0.5);
        renderer->AddActor(grid_actor);
        place_camera(renderer->GetActiveCamera());
    }

    void set_grid(bool on) { grid_actor->SetVisibility(on); }

    // The frame as PCL points, then into the actor's arrays, then one render.
    void show(const qiv_test::scene_t& s, const cv::Mat& picture) {
        pcl_cloud.resize(static_cast<size_t>(2 * s.rows * s.cols));
        size_t k = 0;
        for (size_t e = 0; e < 2; ++e)
            for (int r = 0; r < s.rows; ++r) {
                const uchar* px = picture.ptr<uchar>(r);
                for (int c = 0; c < s.cols; ++c, ++k) {
                    const auto& p = s.pointcloud[e][static_cast<size_t>(r * s.cols + c)];
                    auto& q = pcl_cloud[k];
                    q.x = p.x / 1000.f;
                    q.y = p.y / 1000.f;
                    q.z = p.z / 1000.f;
                    q.r = px[3 * c];
                    q.g = px[3 * c + 1];
                    q.b = px[3 * c + 2];
                }
            }
        float* xyz = static_cast<vtkFloatArray*>(points->GetData())->GetPointer(0);
        unsigned char* rgb = colours->GetPointer(0);
        for (size_t i = 0; i < pcl_cloud.size(); ++i) {
            xyz[3 * i] = pcl_cloud[i].x;
            xyz[3 * i + 1] = pcl_cloud[i].y;
            xyz[3 * i + 2] = pcl_cloud[i].z;
            rgb[3 * i] = pcl_cloud[i].r;
            rgb[3 * i + 1] = pcl_cloud[i].g;
            rgb[3 * i + 2] = pcl_cloud[i].b;
        }
        points->Modified();
        colours->Modified();
        cloud->Modified();
        render_window->Render();
    }
};

// ---- the visualizer's own way: a shape per grid line and label ------------------------

class shapes_view {
public:
    QWidget window;
    QVTKOpenGLNativeWidget* widget = new QVTKOpenGLNativeWidget(&window);
    vtkNew<vtkGenericOpenGLRenderWindow> render_window;
    vtkNew<vtkRenderer> renderer;
    std::unique_ptr<pcl::visualization::PCLVisualizer> viz;
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud{new pcl::PointCloud<pcl::PointXYZRGB>};
    std::vector<std::string> ids;

    shapes_view() {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(widget);
        widget->setFixedSize(kWidth, kHeight);
        render_window->AddRenderer(renderer);
        viz.reset(new pcl::visualization::PCLVisualizer(renderer.Get(), render_window.Get(), "shapes", false));
        widget->setRenderWindow(viz->getRenderWindow());
        viz->setupInteractor(widget->interactor(), widget->renderWindow());
        viz->setShowFPS(false);
        viz->initCameraParameters();
        place_camera(renderer->GetActiveCamera());
    }
    void set_grid(bool on) {
        for (const auto& id : ids) viz->removeShape(id);
        ids.clear();
        if (!on) return;
        double max = 50.0;
        auto shapes = qiv::plan_cartesian_grid(10.0, max);
        const auto polar = qiv::plan_polar_grid(10.0, 50.0, 120.f);
        shapes.insert(shapes.end(), polar.begin(), polar.end());
        for (const auto& s : shapes) {
            const pcl::PointXYZ a(float(s.a[0]), float(s.a[1]), float(s.a[2]));
            if (s.kind == qiv::grid_shape::text) {
                viz->addText3D(s.id, a, 0.5, 1.0, 1.0, 1.0, s.id);
            } else {
                viz->addLine(a, pcl::PointXYZ(float(s.b[0]), float(s.b[1]), float(s.b[2])), 0.5, 0.5, 0.5, s.id);
                viz->setShapeRenderingProperties(pcl::visualization::PCL_VISUALIZER_LINE_WIDTH, 1, s.id);
            }
            ids.push_back(s.id);
        }
    }
    void show(const qiv_test::scene_t& s, const cv::Mat& picture) {
        qiv::cloud_settings cs;
        cs.enable2 = true;
        qiv::cloud_pictures pics;
        pics.intensity = picture;
        qiv::build_cloud(s, cs, pics, *cloud);
        const pcl::visualization::PointCloudColorHandlerRGBField<pcl::PointXYZRGB> colours(cloud);
        if (viz->contains("cloud"))
            viz->updatePointCloud<pcl::PointXYZRGB>(cloud, colours, "cloud");
        else
            viz->addPointCloud<pcl::PointXYZRGB>(cloud, colours, "cloud");
        pcl::visualization::Camera camera;
        viz->getCameraParameters(camera);
        renderer->GetActiveCamera()->SetParallelProjection(0);
        viz->setCameraParameters(camera);
        viz->setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_POINT_SIZE, 2, "cloud");
        viz->spinOnce(1, false);
        widget->renderWindow()->Render();
    }
};

// ---- our view ------------------------------------------------------------------------

struct our_view {
    QWidget window;
    viewer_pointcloud* view = new viewer_pointcloud(&window);

    our_view() {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        QWidget* vtk = view->findChild<QWidget*>("qvtkWidget");
        vtk->setFixedSize(kWidth, kHeight);
        view->get_viewer_pointcloud_echo(true, true, false, false);
    }
    void set_grid(bool on) {
        std::vector<double> g = {10, 50, 0.5};  // the grid dialog's defaults
        view->get_main_grid_setting(g, on);
    }
    void show(const qiv_test::scene_t& s, const cv::Mat& picture) {
        view->get_viewer_image_intensity_img(picture);
        view->updatePointCloud(s);
    }
};

// Wall and CPU time (this process, every thread: the software rasteriser
// runs in it) of a block of frames, each followed by the event loop's pass
// that puts it on screen.
// Medians over the blocks, so that a block that met a burst of other load
// does not decide the figure.
struct tally {
    std::vector<double> wall_ms, cpu_ms;  // per frame, one entry per block
    static double median(std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
    }
    double fps() const { return wall_ms.empty() ? 0.0 : 1000.0 / median(wall_ms); }
    double cpu_per_frame() const { return median(cpu_ms); }
};

double cpu_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void run_block(const std::function<void(int)>& show_frame, int first, int frames, tally& into) {
    QElapsedTimer wall;
    const double cpu0 = cpu_now_ms();
    wall.start();
    for (int i = 0; i < frames; ++i) {
        show_frame(first + i);
        QApplication::processEvents();
    }
    into.wall_ms.push_back(static_cast<double>(wall.nsecsElapsed()) / 1e6 / frames);
    into.cpu_ms.push_back((cpu_now_ms() - cpu0) / frames);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_view_rate needs a display (run it under xvfb-run)\n");
        return 0;
    }
    viewer_pointcloud::prepare_surface_format();
    QApplication app(argc, argv);
    const int blocks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;  // turns of 3 frames
    // A second argument runs one program alone (by its name below), for a profiler.
    const std::string alone = argc > 2 ? argv[2] : "";

    const frame_set f = make_frames();
    bare_view bare(0);       // rendered as the view renders: no multisampling
    bare_view bare_ms(-1);   // VTK's default: 8 samples a pixel
    our_view ours;
    shapes_view shapes;
    struct program {
        const char* name;
        QWidget* window;
        std::function<void(bool)> set_grid;
        std::function<void(int)> frame;
        tally t[2];  // grid off, on
    };
    auto frame_of = [&](auto& prog) {
        return [&f, &prog](int i) { prog.show(f.scenes[size_t(i % kVariants)], f.pictures[size_t(i % kVariants)]); };
    };
    std::vector<program> programs;
    programs.push_back({"bare", &bare.window, [&](bool on) { bare.set_grid(on); }, frame_of(bare), {}});
    programs.push_back({"view", &ours.window, [&](bool on) { ours.set_grid(on); }, frame_of(ours), {}});
    programs.push_back({"bare-ms8", &bare_ms.window, [&](bool on) { bare_ms.set_grid(on); }, frame_of(bare_ms), {}});
    programs.push_back({"shapes", &shapes.window, [&](bool on) { shapes.set_grid(on); }, frame_of(shapes), {}});
    const QPoint at[4] = {{0, 0}, {kWidth + 40, 0}, {0, kHeight + 60}, {kWidth + 40, kHeight + 60}};
    for (size_t p = 0; p < programs.size(); ++p) {
        programs[p].window->move(at[p]);
        programs[p].window->show();
    }
    for (auto& p : programs) wait_exposed(p.window);
    ours.show(f.scenes[0], f.pictures[0]);
    auto* vtk = ours.view->findChild<QVTKOpenGLNativeWidget*>("qvtkWidget");
    place_camera(vtk->renderWindow()->GetRenderers()->GetFirstRenderer()->GetActiveCamera());

    // Blocks of a few frames take turns, each time starting with another
    // program, and the grid goes off and on between turns, so that the
    // machine's other load falls on all programs and both settings alike.
    // After the grid changes, one frame per program is left out (the grid's
    // first upload).
    constexpr int kBlock = 3;
    const size_t n = programs.size();
    for (int b = 0; b < 2 * blocks; ++b) {
        const int grid = (b / 2 + b) % 2;  // off, on, on, off, off, on, ...
        for (auto& p : programs) {
            p.set_grid(grid != 0);
            tally untimed;
            run_block(p.frame, b * kBlock, 1, untimed);
        }
        for (size_t k = 0; k < n; ++k) {
            program& p = programs[(static_cast<size_t>(b) + k) % n];
            if (!alone.empty() && alone != p.name) continue;
            run_block(p.frame, b * kBlock, kBlock, p.t[grid]);
        }
    }

    // What each program showed last, for a look: QIV_BENCH_SHOTS=<folder>.
    if (const char* dir = std::getenv("QIV_BENCH_SHOTS"))
        for (auto& p : programs)
            p.window->grab().save(QString::fromLocal8Bit(dir) + "/bench_" + p.name + ".png");

    const program& yard = programs[0];
    std::printf("3-D view frame rate: %d x %d render area, 21,504 fresh points a frame (192 x 56, 2 echoes),\n"
                "%d frames per program and grid setting in turns of %d, medians of the turns\n",
                kWidth, kHeight, blocks * kBlock, kBlock);
    const char* rows[2] = {"grid off", "default grid on (10/50 m)"};
    auto table = [&](const char* what, auto value, bool higher_is_better) {
        std::printf("\n%-27s", what);
        for (const auto& p : programs) std::printf(" %9s %6s", p.name, "ratio");
        std::printf("\n");
        for (int g = 0; g < 2; ++g) {
            std::printf("%-27s", rows[g]);
            for (const auto& p : programs) {
                const double v = value(p.t[g]), y = value(yard.t[g]);
                std::printf(" %9.1f %6.2f", v, higher_is_better ? v / y : y / v);
            }
            std::printf("\n");
        }
    };
    table("frames/s", [](const tally& t) { return t.fps(); }, true);
    table("CPU ms per frame", [](const tally& t) { return t.cpu_per_frame(); }, false);
    // What drawing the grid adds to a frame, as a share of the frame with it.
    std::printf("\n%-27s", "grid share of a frame");
    for (const auto& p : programs) std::printf(" %9s %6s", p.name, "");
    std::printf("\n%-27s", "  by frame rate");
    for (const auto& p : programs) std::printf(" %8.1f%% %6s", 100.0 * (1.0 - p.t[1].fps() / p.t[0].fps()), "");
    std::printf("\n%-27s", "  by CPU time");
    for (const auto& p : programs)
        std::printf(" %8.1f%% %6s", 100.0 * (1.0 - p.t[0].cpu_per_frame() / p.t[1].cpu_per_frame()), "");
    std::printf("\n\nratios against bare, above 1 = better than bare\n"
                "bare:     the yardstick: one cloud actor updated in place, one actor of grid lines (no\n"
                "          labels), no multisampling (as the view renders)\n"
                "view:     viewer_pointcloud: grid lines and labels in one actor, axes marker\n"
                "bare-ms8: bare with VTK's default multisampling (8 samples a pixel)\n"
                "shapes:   the visualizer's way, as the view was built before: a shape per grid line and\n"
                "          label (620), its cloud update, camera read and written back and spinOnce every\n"
                "          frame, default multisampling\n");
    return 0;
}
