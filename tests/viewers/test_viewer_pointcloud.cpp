// The 3-D view with its renderer (needs a display: run under Xvfb): frames to
// the "cloud" actor, projection and point size, grid shapes, axis presets,
// snapshot and PCD files, and screenshots of the whole viewer pair.
#include <QAction>
#include <QApplication>
#include <algorithm>
#include <QScreen>
#include <QHBoxLayout>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include <pcl/io/pcd_io.h>
#include <pcl/visualization/pcl_visualizer.h>
#include <vtkCamera.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>

#include "MainWindow.h"
#include "cloud_build.h"
#include "pcd_read.h"
#include "qiv_test_support.h"
#include "scene_fixture.h"
#include "view_math.h"
#include "viewer_image.h"
#include "viewer_pair.h"
#include "viewer_pointcloud.h"

namespace {

QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList shape_ids(pcl::visualization::PCLVisualizer& v, const QString& prefix) {
    QStringList out;
    for (const auto& kv : *v.getShapeActorMap()) {
        const QString id = QString::fromStdString(kv.first);
        if (id.startsWith(prefix)) out << id;
    }
    out.sort();
    return out;
}

QStringList sorted(const std::vector<std::string>& v) {
    QStringList out;
    for (const auto& s : v) out << QString::fromStdString(s);
    out.sort();
    return out;
}

// A 4 x 5 frame with two echoes and a few returns at known places (metres),
// every other cell empty. Intensities: 100 x (echo + 1) + cell index.
struct known_point {
    int echo, row, col;
    qiv::vec3 xyz;
};
const known_point kKnown[] = {
    {0, 1, 2, {10, 0, 0}},       // straight ahead
    {1, 1, 2, {20, 0, 0}},       // the same cell's second echo, right behind it
    {0, 2, 4, {12, -3, 1}},      // ahead, right, a little up
    {0, 3, 0, {8, 4, -1.5}},     // ahead, left, below
    {1, 0, 0, {15, 2, 2}},       // second echo only
};
constexpr int kRows = 4, kCols = 5;

qiv_test::scene_t known_frame() {
    auto s = qiv_test::make_scene(kRows, kCols, 2);
    for (int e = 0; e < 2; ++e)
        for (size_t i = 0; i < size_t(kRows * kCols); ++i) s.intensity_image[size_t(e)][i] = uint16_t(100 * (e + 1) + i);
    for (const auto& k : kKnown)
        s.pointcloud[size_t(k.echo)][size_t(k.row * kCols + k.col)] = {float(k.xyz[0] * 1000), float(k.xyz[1] * 1000),
                                                                         float(k.xyz[2] * 1000)};
    return s;
}

QString expected_readout(const known_point& k, double x, double y, double z) {
    qiv::picked_point p;
    p.xyz = {x, y, z};
    p.echo = k.echo;
    p.row = k.row;
    p.col = k.col;
    p.intensity = 100 * (k.echo + 1) + k.row * kCols + k.col;
    return QString::fromStdString(qiv::pick_text(p));
}

struct messages {
    QStringList critical, warning;
    void attach(viewer_pointcloud* w) {
        w->show_critical = [this](const QString& t, const QString& x) { critical << t + ": " + x; };
        w->show_warning = [this](const QString& t, const QString& x) { warning << t + ": " + x; };
    }
};

}  // namespace

class TestViewerPointcloud : public QObject {
    Q_OBJECT

    viewer_pointcloud* w = nullptr;  // deletes itself on close
    messages box;

    vtkRenderer* renderer() { return w->viewer->getRenderWindow()->GetRenderers()->GetFirstRenderer(); }
    vtkCamera* camera() { return renderer()->GetActiveCamera(); }

    // Every drawn point of the live cloud inside the view (the renderer's own
    // projection); `fill` gets the largest |x| or |y| in view coordinates (1 = edge).
    bool all_drawn_points_in_view(double* fill = nullptr) {
        double most = 0;
        const double* dop = camera()->GetDirectionOfProjection();
        const double* pos = camera()->GetPosition();
        for (size_t i = 0; i < w->cloud->size(); ++i) {
            if (!w->cloud_origins()[i].drawn) continue;
            const auto& p = w->cloud->points[i];
            if ((p.x - pos[0]) * dop[0] + (p.y - pos[1]) * dop[1] + (p.z - pos[2]) * dop[2] <= 0) return false;
            renderer()->SetWorldPoint(p.x, p.y, p.z, 1.0);
            renderer()->WorldToView();
            const double* v = renderer()->GetViewPoint();
            if (std::fabs(v[0]) > 1 || std::fabs(v[1]) > 1) return false;
            most = std::max({most, std::fabs(v[0]), std::fabs(v[1])});
        }
        if (fill) *fill = most;
        return true;
    }

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void init() {
        w = new viewer_pointcloud;
        box = messages();
        box.attach(w);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
    }
    void cleanup() {
        w->close();  // WA_DeleteOnClose
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        w = nullptr;
    }

    void construction() {
        QCOMPARE(w->objectName(), QString("viewer_pointcloud"));
        auto* vtk = w->findChild<QWidget*>("qvtkWidget");
        QVERIFY(vtk);
        QCOMPARE(vtk->minimumSize(), QSize(640, 480));
        QVERIFY(w->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(w->cloud->size(), size_t(0));
        pcl::visualization::Camera cam;
        w->viewer->getCameraParameters(cam);
        QCOMPARE(cam.pos[0], -1.0);
        QCOMPARE(cam.view[2], 1.0);
    }

    // A frame becomes the "cloud" actor (added once, then updated), with the
    // settings of the slots applied on that frame.
    void frame_to_actor() {
        std::vector<double> val = {4.0, 30.0, 0.5};
        w->get_viewer_pointcloud(1, val, true);
        w->get_viewer_pointcloud_echo(true, true, false, false);
        w->updatePointCloud(qiv_test::make_scan_scene(56, 192, 2));
        QCOMPARE(w->cloud->size(), size_t(2 * 56 * 192));
        QVERIFY(w->viewer->contains("cloud"));
        auto actors = w->viewer->getCloudActorMap();
        vtkActor* actor = (*actors)["cloud"].actor;
        QCOMPARE(actor->GetProperty()->GetPointSize(), 4.f);
        QCOMPARE(camera()->GetParallelProjection(), 1);
        QCOMPARE(actor->GetMapper()->GetInput()->GetNumberOfPoints(), vtkIdType(2 * 56 * 192));

        // A vector of another size changes only colour and projection.
        std::vector<double> two = {9.0, 9.0};
        w->get_viewer_pointcloud(0, two, false);
        QCOMPARE(w->point_size, 4.0);
        QCOMPARE(w->max_distance, 30.0);
        QCOMPARE(w->min_distance, 0.5);
        w->updatePointCloud(qiv_test::make_scan_scene(56, 192, 2));
        QCOMPARE((*w->viewer->getCloudActorMap())["cloud"].actor.GetPointer(), actor);  // same actor
        QCOMPARE(camera()->GetParallelProjection(), 0);
        QCOMPARE(int(w->cloud->points[100].r), 255);

        // An empty frame empties the cloud but still renders it.
        w->updatePointCloud(qiv_test::make_scene(0, 0, 0));
        QCOMPARE(w->cloud->size(), size_t(0));
        QCOMPARE(actor->GetMapper()->GetInput()->GetNumberOfPoints(), vtkIdType(0));
    }

    // Each frame reaches the screen by itself, with no other render call:
    // read back what the X server shows (leaving out the axes marker's
    // corner, whose axes are red, green and blue).
    void frames_reach_the_screen() {
        auto scene = qiv_test::make_scan_scene(56, 192, 1);
        auto count = [&](int code) {
            std::vector<double> keep;
            w->get_viewer_pointcloud(code, keep, false);
            w->updatePointCloud(scene);
            QTest::qWait(300);
            const QImage shot = w->screen()->grabWindow(w->winId()).toImage();
            int red = 0, green = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x) {
                    if (x < shot.width() / 6 && y > shot.height() * 3 / 4) continue;  // axes marker
                    const QRgb p = shot.pixel(x, y);
                    red += qRed(p) > 200 && qGreen(p) < 50;
                    green += qGreen(p) > 200 && qRed(p) < 50;
                }
            return std::make_pair(red, green);
        };
        w->viewer->setCameraPosition(-20, 0, 10, 10, 0, 0, 0, 0, 1);
        const auto red = count(1);
        const auto green = count(2);
        QVERIFY2(red.first > 100 && red.second == 0, qPrintable(QString("%1 %2").arg(red.first).arg(red.second)));
        QVERIFY2(green.second > 100 && green.first == 0, qPrintable(QString("%1 %2").arg(green.first).arg(green.second)));
    }

    // The pictures arrive by shared reference and colour the next frame.
    void pictures_are_shared() {
        cv::Mat pic(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
        w->get_viewer_image_depth_img(pic);
        QCOMPARE(w->depth_color_image.data, pic.data);
        w->point_color = 5;
        auto scene = qiv_test::make_scene(2, 3, 1);
        scene.pointcloud[0][4] = {0.f, 2000.f, 0.f};
        w->updatePointCloud(scene);
        const auto& p = w->cloud->points[4];
        QCOMPARE((QVector<int>{p.r, p.g, p.b}), (QVector<int>{10, 20, 30}));
    }

    // Grid shapes: spacing 10 / maximum 55 and 5 / 10, replaced whole by a
    // new setting, erased by a cleared one. The id lists name every line and
    // label; the renderer draws them all as one shape, "grid".
    void grid_shapes() {
        std::vector<double> g = {10, 55, 0.5};
        w->get_main_grid_setting(g, true);
        QCOMPARE(w->grid_max_distance, 50.0);
        QStringList cart;
        for (int e = 0; e <= 5; ++e)
            cart << QString("grid_%1").arg(e) << QString("grid_%1").arg(6 + e) << QString("%1m").arg(e * 10);
        QStringList listed;
        for (const auto& id : w->grid_ids_cartesian) listed << QString::fromStdString(id);
        QCOMPARE(listed, cart);
        QCOMPARE(w->grid_ids_polar.size(), size_t(5 * 120 + 2));
        QCOMPARE(shape_ids(*w->viewer, ""), QStringList{"grid"});
        QCOMPARE(w->grid_line_count(), 12L + 602L);
        QCOMPARE(w->grid_label_count(), 6L);

        // A second setting replaces the first: one grid, now 5 / 10.
        std::vector<double> g2 = {10, 5, 0.3};
        w->get_main_grid_setting(g2, true);
        QCOMPARE(w->grid_max_distance, 0.0);
        QCOMPARE(sorted(w->grid_ids_cartesian), (QStringList{"0m", "grid_0", "grid_1"}));
        QVERIFY(w->grid_ids_polar.empty());
        QCOMPARE(shape_ids(*w->viewer, ""), QStringList{"grid"});
        QCOMPARE(w->grid_line_count(), 2L);
        QCOMPARE(w->grid_label_count(), 1L);

        // Erasing one part by its id list leaves the other.
        w->get_main_grid_setting(g, true);
        w->eraseGrid(w->viewer.get(), w->grid_ids_polar);
        QVERIFY(w->grid_ids_polar.empty());
        QCOMPARE(w->grid_line_count(), 12L);
        QCOMPARE(w->grid_label_count(), 6L);

        // Cleared: everything goes; a second clear only renders.
        w->get_main_grid_setting(g, false);
        QVERIFY(shape_ids(*w->viewer, "").isEmpty());
        QVERIFY(w->grid_ids_cartesian.empty() && w->grid_ids_polar.empty());
        QCOMPARE(w->grid_line_count(), 0L);
        w->get_main_grid_setting(g, false);
        QVERIFY(shape_ids(*w->viewer, "").isEmpty());
    }

    // The distance labels never cover the forward view of the initial
    // camera (at the device, looking ahead): no label pixel (white) shows in
    // it; seen from above they do show, so the count can tell.
    void grid_labels_leave_the_forward_view() {
        std::vector<double> g = {10, 50, 0.5};
        w->get_main_grid_setting(g, true);
        int shots = 0;
        QDir().mkpath(QIV_BINARY_DIR "/viewers_screens");
        auto white_pixels = [&] {
            w->render_now();
            QTest::qWait(200);
            QWidget* vtk = w->findChild<QWidget*>("qvtkWidget");
            const QImage shot = w->screen()->grabWindow(w->winId()).toImage().copy(vtk->geometry());
            shot.save(QStringLiteral(QIV_BINARY_DIR "/viewers_screens/labels_%1.png").arg(++shots));
            const QRect tools = w->findChild<QWidget*>("view_tools")->geometry().adjusted(0, 0, 0, 5);
            int n = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x) {
                    if (x < shot.width() / 6 && y > shot.height() * 3 / 4) continue;  // axes marker
                    if (tools.contains(x, y)) continue;                              // the view's buttons
                    const QRgb p = shot.pixel(x, y);
                    n += qRed(p) > 220 && qGreen(p) > 220 && qBlue(p) > 220;
                }
            return n;
        };
        QCOMPARE(white_pixels(), 0);
        w->get_main_xy_axis(true);
        w->setAxisView();  // nothing drawn: straight down from the camera's distance
        camera()->SetPosition(25, 0, 80);
        camera()->SetFocalPoint(25, 0, 0);
        w->viewer->getRendererCollection()->GetFirstRenderer()->ResetCameraClippingRange();
        QVERIFY(white_pixels() > 100);
    }

    // Presets: xy and yz requested together apply xy first, yz on the next
    // step (a frame); a withdrawn request never applies; focal x, y go to 0.
    void axis_presets_in_order() {
        camera()->SetPosition(3, 4, 12);  // distance 13
        camera()->SetFocalPoint(1, 1, 2);
        w->get_main_xy_axis(true);
        w->get_main_yz_axis(true);
        w->get_main_zx_axis(true);
        w->get_main_zx_axis(false);
        w->setAxisView();
        pcl::visualization::Camera c;
        w->viewer->getCameraParameters(c);
        QCOMPARE((QVector<double>{c.pos[0], c.pos[1], c.pos[2]}), (QVector<double>{0, 0, 13}));
        QCOMPARE((QVector<double>{c.view[0], c.view[1], c.view[2]}), (QVector<double>{1, 0, 0}));
        QCOMPARE((QVector<double>{c.focal[0], c.focal[1], c.focal[2]}), (QVector<double>{0, 0, 2}));
        QVERIFY(!w->xy_axis_request && w->yz_axis_request);

        // With a cloud drawn, the next preset (yz: looking along +x, z up)
        // frames it: every drawn point is in view.
        w->updatePointCloud(qiv_test::make_scan_scene(8, 16, 1));
        w->viewer->getCameraParameters(c);
        QVERIFY(!w->yz_axis_request);
        const double dx = c.focal[0] - c.pos[0];
        QVERIFY(dx > 0 && std::fabs(c.focal[1] - c.pos[1]) < 1e-9 && std::fabs(c.focal[2] - c.pos[2]) < 1e-9);
        QCOMPARE((QVector<double>{c.view[0], c.view[1], c.view[2]}), (QVector<double>{0, 0, 1}));
        QVERIFY(all_drawn_points_in_view());

        w->updatePointCloud(qiv_test::make_scan_scene(8, 16, 1));  // nothing pending: unchanged
        pcl::visualization::Camera after;
        w->viewer->getCameraParameters(after);
        QCOMPARE(after.pos[0], c.pos[0]);
    }

    // Fit frames the cloud from wherever the camera was, looking the same
    // way, and fills the view; the view's Fit button does the same; in
    // parallel projection too.
    void fit_view() {
        w->get_viewer_pointcloud_echo(true, true, false, false);
        w->updatePointCloud(qiv_test::make_scan_scene(56, 192, 2));
        for (bool parallel : {false, true}) {
            camera()->SetParallelProjection(parallel);
            camera()->SetPosition(300, 200, 150);  // far off, looking away from most of the cloud
            camera()->SetFocalPoint(301, 201, 149);
            camera()->SetViewUp(0, 0, 1);
            QVERIFY(!all_drawn_points_in_view());
            double before[3], after[3];
            camera()->GetDirectionOfProjection(before);
            if (parallel)
                w->fit_view();
            else
                w->findChild<QToolButton*>("btn_fit_view")->click();
            camera()->GetDirectionOfProjection(after);
            QVERIFY(std::fabs(before[0] - after[0]) + std::fabs(before[1] - after[1]) + std::fabs(before[2] - after[2]) < 1e-9);
            double fill = 0;
            QVERIFY(all_drawn_points_in_view(&fill));
            QVERIFY2(fill > 0.8, qPrintable(QString::number(fill)));
        }
    }

    // Where a point of the scene shows in the render widget, in Qt's pixels,
    // by the renderer's own projection.
    QPoint on_screen(const qiv::vec3& p) {
        renderer()->SetWorldPoint(p[0], p[1], p[2], 1.0);
        renderer()->WorldToDisplay();
        const double* d = renderer()->GetDisplayPoint();
        QWidget* vtk = w->findChild<QWidget*>("qvtkWidget");
        const double ratio = vtk->devicePixelRatioF();
        const int height = w->viewer->getRenderWindow()->GetSize()[1];
        return QPoint(int(std::lround(d[0] / ratio)), int(std::lround((height - 1 - d[1]) / ratio)));
    }
    void show_known_frame() {
        w->get_viewer_pointcloud_echo(true, true, false, false);
        w->updatePointCloud(known_frame());
        w->viewer->setCameraPosition(-5, 0, 0, 10, 0, 0, 0, 0, 1);
        renderer()->ResetCameraClippingRange();
        w->render_now();
    }
    QWidget* vtk_widget() { return w->findChild<QWidget*>("qvtkWidget"); }

    // Shift+click on each known point of a known frame reads that point: its
    // x, y, z, range, intensity, echo, row and column; the point behind
    // another is not the one read; Esc takes the read-out away.
    void pick_reads_the_known_point_data() {
        QTest::addColumn<int>("index");  // into kKnown
        QTest::newRow("straight ahead, in front of its second echo") << 0;
        QTest::newRow("ahead right, up") << 2;
        QTest::newRow("ahead left, below") << 3;
        QTest::newRow("a second echo") << 4;
    }
    void pick_reads_the_known_point() {
        QFETCH(int, index);
        show_known_frame();
        const known_point& k = kKnown[index];
        QTest::mouseClick(vtk_widget(), Qt::LeftButton, Qt::ShiftModifier, on_screen(k.xyz));
        QCOMPARE(w->pick_readout(), expected_readout(k, k.xyz[0], k.xyz[1], k.xyz[2]));
        QCOMPARE(w->marked_points(), 1);
        QVERIFY(!w->ruler_shown());
        QTest::keyClick(vtk_widget(), Qt::Key_Escape);
        QVERIFY(w->pick_readout().isEmpty());
        QCOMPARE(w->marked_points(), 0);
    }

    // What a click does: nothing in the plain mode (unless Shift is held),
    // a pick in Pick mode; a drag only turns the view; a click on empty
    // space leaves the read-out as it was.
    void clicks_and_modes() {
        show_known_frame();
        const QPoint ahead = on_screen(kKnown[0].xyz);
        QTest::mouseClick(vtk_widget(), Qt::LeftButton, Qt::NoModifier, ahead);
        QVERIFY(w->pick_readout().isEmpty());
        QVERIFY(vtk_widget()->focusPolicy() & Qt::ClickFocus);  // so Esc reaches it after a click
        w->findChild<QToolButton*>("btn_pick_point")->click();
        QCOMPARE(w->current_pick_mode(), viewer_pointcloud::pick_mode::point);
        QTest::mouseClick(vtk_widget(), Qt::LeftButton, Qt::NoModifier, ahead);
        const QString read = w->pick_readout();
        QCOMPARE(read, expected_readout(kKnown[0], 10, 0, 0));
        QTest::mouseClick(vtk_widget(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 300));  // nothing there
        QCOMPARE(w->pick_readout(), read);
        w->clear_picks();
        // A drag (press, move, release elsewhere) picks nothing.
        QTest::mousePress(vtk_widget(), Qt::LeftButton, Qt::NoModifier, ahead);
        QMouseEvent move(QEvent::MouseMove, ahead + QPoint(40, 0), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vtk_widget(), &move);
        QTest::mouseRelease(vtk_widget(), Qt::LeftButton, Qt::NoModifier, ahead);
        QVERIFY(w->pick_readout().isEmpty());
        // Ruler and Pick exclude each other; either one off leaves the plain mode.
        w->findChild<QToolButton*>("btn_ruler")->click();
        QCOMPARE(w->current_pick_mode(), viewer_pointcloud::pick_mode::ruler);
        QVERIFY(!w->findChild<QToolButton*>("btn_pick_point")->isChecked());
        w->findChild<QToolButton*>("btn_ruler")->click();
        QCOMPARE(w->current_pick_mode(), viewer_pointcloud::pick_mode::orbit);
    }

    // A pick follows its cell through the stream: live or in playback the
    // read-out shows the cell's new values, says when the cell has no return,
    // and goes when the frame's shape changes.
    void pick_follows_the_stream() {
        show_known_frame();
        QVERIFY(w->pick_at(on_screen(kKnown[2].xyz)));
        auto next = known_frame();
        const size_t cell = size_t(kKnown[2].row * kCols + kKnown[2].col);
        next.pointcloud[0][cell] = {12500.f, -3000.f, 1000.f};
        next.intensity_image[0][cell] = 100 + 14;  // unchanged: 100 x 1 + cell 14
        w->updatePointCloud(next);
        QCOMPARE(w->pick_readout(), expected_readout(kKnown[2], 12.5, -3, 1));
        next.pointcloud[0][cell] = {0.f, 0.f, 0.f};
        w->updatePointCloud(next);
        QVERIFY(w->pick_readout().endsWith("(no return in this frame)"));
        QCOMPARE(w->marked_points(), 1);
        w->updatePointCloud(qiv_test::make_scan_scene(8, 16, 1));
        QVERIFY(w->pick_readout().isEmpty());
    }

    // The ruler: two picks in Ruler mode give the line and the 3-D,
    // horizontal and height distances; a third click starts a new ruler;
    // Esc clears it.
    void ruler_between_two_known_points() {
        show_known_frame();
        w->findChild<QToolButton*>("btn_ruler")->click();
        QCOMPARE(w->current_pick_mode(), viewer_pointcloud::pick_mode::ruler);
        QTest::mouseClick(vtk_widget(), Qt::LeftButton, Qt::NoModifier, on_screen(kKnown[0].xyz));
        QCOMPARE(w->marked_points(), 1);
        QVERIFY(!w->ruler_shown());
        QTest::mouseClick(vtk_widget(), Qt::LeftButton, Qt::NoModifier, on_screen(kKnown[2].xyz));
        QCOMPARE(w->marked_points(), 2);
        QVERIFY(w->ruler_shown());
        // (10, 0, 0) to (12, -3, 1): sqrt(14) = 3.742, sqrt(13) = 3.606, up 1.
        QCOMPARE(w->pick_readout(), QString("3-D 3.742 m\nhorizontal 3.606 m  height +1.000 m"));
        QTest::mouseClick(vtk_widget(), Qt::LeftButton, Qt::NoModifier, on_screen(kKnown[3].xyz));
        QCOMPARE(w->marked_points(), 1);
        QVERIFY(!w->ruler_shown());
        QTest::mouseClick(vtk_widget(), Qt::LeftButton, Qt::NoModifier, on_screen(kKnown[4].xyz));
        // (8, 4, -1.5) to (15, 2, 2): sqrt(49 + 4 + 12.25) = 8.078, sqrt(53) = 7.280, up 3.5.
        QCOMPARE(w->pick_readout(), QString("3-D 8.078 m\nhorizontal 7.280 m  height +3.500 m"));
        QTest::keyClick(vtk_widget(), Qt::Key_Escape);
        QVERIFY(!w->ruler_shown());
        QCOMPARE(w->marked_points(), 0);
    }

    // The colour legend follows the settings that colour the points: the
    // picture kind of the colour mode, its range (the user's or the frame's
    // own), equalisation; hidden for fixed colours and before any picture.
    void legend_follows_the_settings() {
        viewer_pair pair;
        viewer_image* strip = pair.strip;
        viewer_pointcloud* view = pair.view;
        pair.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pair.window));
        const auto scene = qiv_test::make_scan_scene(56, 192, 1);
        std::vector<double> keep;
        auto colour_by = [&](int code) { view->get_viewer_pointcloud(code, keep, false); };
        auto frame = [&] {
            strip->updateScene(scene);
            view->updatePointCloud(scene);
            return view->legend();
        };
        view->updatePointCloud(scene);  // no picture yet: white points
        QVERIFY(!view->legend().visible);

        // Intensity, by default automatic and equalised: from the frame's
        // least to its greatest value, each shown in the colour its points got.
        const auto& inten = scene.intensity_image[0];
        auto l = frame();
        QVERIFY(l.visible && l.equalised);
        QVERIFY(l.title.startsWith("Intensity"));
        QCOMPARE(l.lo, double(*std::min_element(inten.begin(), inten.end())));
        QCOMPARE(l.hi, double(*std::max_element(inten.begin(), inten.end())));
        auto legend_agrees_with_points = [&](double unit) {
            // The bar's colour for a cell's raw value is the colour of the cell's point.
            int checked = 0;
            for (size_t i = 0; i < view->cloud->size(); i += 97) {
                const auto& o = view->cloud_origins()[i];
                if (!o.drawn) continue;
                double value = o.intensity;
                if (view->point_color == 5) value = scene.depth_image[0][size_t(o.row) * 192 + o.col];
                const auto c = view->legend_colour(value / unit);
                const auto& p = view->cloud->points[i];
                const int diff = std::max({std::abs(c[0] - p.r), std::abs(c[1] - p.g), std::abs(c[2] - p.b)});
                if (diff > 0) return QString("cell %1,%2 value %3: legend %4 %5 %6, point %7 %8 %9")
                                   .arg(o.row).arg(o.col).arg(value).arg(c[0]).arg(c[1]).arg(c[2])
                                   .arg(p.r).arg(p.g).arg(p.b);
                ++checked;
            }
            return checked > 50 ? QString() : QString("too few points checked");
        };
        QString disagree = legend_agrees_with_points(1.0);
        QVERIFY2(disagree.isEmpty(), qPrintable(disagree));

        // Depth: the user's range, in metres; then another range; then the
        // frame's own; then equalised.
        colour_by(5);
        l = frame();
        QVERIFY(l.visible && !l.equalised);
        QCOMPARE(l.title, QString("Depth [m]"));
        QCOMPARE(l.lo, 0.0);
        QCOMPARE(l.hi, 50.0);
        strip->get_main_image_min_val_depth(5000);
        strip->get_main_image_max_val_depth(20000);
        l = frame();
        QCOMPARE(l.lo, 5.0);
        QCOMPARE(l.hi, 20.0);
        strip->get_main_image_auto_norm_depth(true);
        l = frame();
        const auto& depth = scene.depth_image[0];
        QCOMPARE(l.lo, *std::min_element(depth.begin(), depth.end()) / 1000.0);
        QCOMPARE(l.hi, *std::max_element(depth.begin(), depth.end()) / 1000.0);
        disagree = legend_agrees_with_points(1000.0);
        QVERIFY2(disagree.isEmpty(), qPrintable(disagree));
        strip->get_main_image_hist_mode_depth(true);
        QVERIFY(frame().equalised);
        disagree = legend_agrees_with_points(1000.0);
        QVERIFY2(disagree.isEmpty(), qPrintable(disagree));

        // Ambient in photons over its user range; fixed colours: no legend.
        colour_by(4);
        l = frame();
        QCOMPARE(l.title, QString("Ambient [photons]"));
        QCOMPARE(l.hi, 5000.0);
        for (int fixed : {0, 1, 2, 3, 9}) {
            colour_by(fixed);
            QVERIFY(!frame().visible);
        }
    }

    // In the main window: a frame reaches both viewers with the picture's
    // scale (the legend shows), and View > Fit View frames the cloud.
    void main_window_wiring() {
        MainWindow mw;
        mw.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mw));
        viewer_pointcloud* view = mw.pointcloud_view();
        emit mw.send_main_data(qiv_test::make_scan_scene(56, 192, 1));
        QVERIFY(view->legend().visible);
        QVERIFY(view->legend().title.startsWith("Intensity"));
        vtkCamera* cam = view->viewer->getRenderWindow()->GetRenderers()->GetFirstRenderer()->GetActiveCamera();
        cam->SetPosition(0, 0, 400);
        cam->SetFocalPoint(0, 0, 0);
        cam->SetViewUp(1, 0, 0);
        mw.findChild<QAction*>("act_fit_view")->trigger();
        double p[3];
        cam->GetPosition(p);
        QVERIFY2(p[2] < 200 && p[2] > 0, qPrintable(QString::number(p[2])));  // closer, still looking down
    }

    // The axes marker is there from the start.
    void axes_marker() { QVERIFY(w->axes_marker_shown()); }

    // Snapshot of a two-echo frame: names appended as given, ASCII PCD with
    // width 1 and height 2 x rows x cols, x y z rgb; two snapshots identical.
    void snapshot_files() {
        QTemporaryDir tmp;
        w->get_viewer_pointcloud_echo(true, true, false, false);
        w->updatePointCloud(qiv_test::make_scan_scene(6, 10, 2));
        const QString base = tmp.filePath("snap.pcd");
        w->get_viewer_playmode_capture(base);
        QVERIFY(box.warning.isEmpty());
        const QString pcd = base + ".pcd";
        QVERIFY(QFile::exists(pcd));
        QVERIFY(QFileInfo(base + "_pointcloud.png").size() > 0);
        const QString text = QString::fromLatin1(file_bytes(pcd));
        QVERIFY(text.contains("\nFIELDS x y z rgb\n"));
        QVERIFY(text.contains("\nWIDTH 1\n"));
        QVERIFY(text.contains("\nHEIGHT 120\n"));
        QVERIFY(text.contains("\nPOINTS 120\n"));
        QVERIFY(text.contains("\nDATA ascii\n"));

        pcl::PointCloud<pcl::PointXYZRGB> back;
        QCOMPARE(pcl::io::loadPCDFile(pcd.toStdString(), back), 0);
        QCOMPARE(back.size(), size_t(120));
        for (size_t i = 0; i < back.size(); ++i) {
            QVERIFY(std::fabs(back[i].x - w->cloud->points[i].x) < 1e-5f);
            QCOMPARE(back[i].rgba, w->cloud->points[i].rgba);
        }

        w->get_viewer_playmode_capture(tmp.filePath("again"));
        QCOMPARE(file_bytes(pcd), file_bytes(tmp.filePath("again.pcd")));
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files).size(), 4);  // no temporary left

        // Save writes the live cloud under the name exactly as given.
        w->get_menu_save_pcd(tmp.filePath("plain"));
        QCOMPARE(file_bytes(tmp.filePath("plain")), file_bytes(pcd));
    }

    // Nothing to capture, or nowhere to write: no crash, no file, the user
    // learns which files were not written.
    void snapshot_failures() {
        QTemporaryDir tmp;
        w->get_viewer_playmode_capture(tmp.filePath("early"));
        QCOMPARE(box.warning.size(), 1);
        QVERIFY(box.warning[0].contains("early.pcd") && box.warning[0].contains("early_pointcloud.png"));
        w->get_menu_save_pcd(tmp.filePath("early_save"));
        QVERIFY(QDir(tmp.path()).entryList(QDir::Files).isEmpty());

        w->updatePointCloud(qiv_test::make_scan_scene(6, 10, 1));
        box.warning.clear();
        w->get_viewer_playmode_capture(tmp.filePath("missing/dir/x"));
        QCOMPARE(box.warning.size(), 1);
        QVERIFY(box.warning[0].contains("x.pcd") && box.warning[0].contains("x_pointcloud.png"));
        w->get_menu_save_pcd(tmp.filePath("missing/y.pcd"));
        QCOMPARE(box.warning.size(), 2);

        // An existing file is replaced whole, never truncated by a failed write.
        w->get_menu_save_pcd(tmp.filePath("keep.pcd"));
        const QByteArray before = file_bytes(tmp.filePath("keep.pcd"));
        QVERIFY(!before.isEmpty());
        // Block the write (a directory where the writer's file would go; works as root too).
        QVERIFY(QDir(tmp.path()).mkdir("keep.pcd.part"));
        w->updatePointCloud(qiv_test::make_scan_scene(3, 4, 1));
        w->get_menu_save_pcd(tmp.filePath("keep.pcd"));
        QCOMPARE(box.warning.size(), 3);
        QCOMPARE(file_bytes(tmp.filePath("keep.pcd")), before);
    }

    // A loaded file shows red beside the live cloud as "cloud2"; a damaged or
    // missing one shows the box and leaves the loaded cloud as it was.
    void load_pcd() {
        QTemporaryDir tmp;
        pcl::PointCloud<pcl::PointXYZRGB> src;
        for (int i = 0; i < 5; ++i) {
            pcl::PointXYZRGB p;
            p.x = float(i);
            p.y = 1.f;
            p.z = 0.f;
            p.r = 10;
            p.g = 200;
            p.b = 30;
            src.push_back(p);
        }
        const QString good = tmp.filePath("good.pcd");
        QCOMPARE(pcl::io::savePCDFileASCII(good.toStdString(), src), 0);
        w->get_menu_load_pcd(good);
        QVERIFY(box.critical.isEmpty());
        QCOMPARE(w->load_cloud->size(), size_t(5));
        for (const auto& p : w->load_cloud->points) QCOMPARE((QVector<int>{p.r, p.g, p.b}), (QVector<int>{255, 0, 0}));
        QVERIFY(w->viewer->contains("cloud2"));
        auto kept = w->load_cloud;

        // Damaged files: cut short in the body, cut short in the header, a
        // header without fields (on which the library's reader itself crashes),
        // more points announced than present, a field size that disagrees
        // with its type and one of no bytes (fields that overrun their point:
        // the reader and the conversion to points write and read past the
        // end of their buffers).
        const QByteArray bytes = file_bytes(good);
        QVERIFY(bytes.contains("\nSIZE 4 4 4 4\n"));
        QByteArray more = bytes;
        more.replace("WIDTH 5", "WIDTH 50").replace("POINTS 5", "POINTS 50");
        const QByteArray damage[] = {bytes.left(bytes.size() - 30), bytes.left(9),
                                     QByteArray(bytes).replace("FIELDS", "FIELDZ"), more,
                                     QByteArray(bytes).replace("SIZE 4 4 4 4", "SIZE 4 4 2 4"),
                                     QByteArray(bytes).replace("SIZE 4 4 4 4", "SIZE 4 4 4 0")};
        QStringList bad_files = {tmp.filePath("absent.pcd")};
        for (const auto& b : damage) {
            bad_files << tmp.filePath(QString("damaged%1.pcd").arg(bad_files.size()));
            QFile f(bad_files.last());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(b);
        }
        for (const QString& bad : bad_files) {
            box.critical.clear();
            w->get_menu_load_pcd(bad);
            QCOMPARE(box.critical, (QStringList{"Warning: Can't open pcd file."}));
            QCOMPARE(w->load_cloud, kept);
        }

        // A header that promises far more points than the file holds is
        // refused before the reader sizes its buffer from it (it asked for
        // gigabytes); a real file of the same header size is read.
        const QString huge = tmp.filePath("huge.pcd");
        {
            QFile f(huge);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(bytes).replace("WIDTH 5", "WIDTH 268435456").replace("POINTS 5", "POINTS 268435456"));
        }
        pcl::PointCloud<pcl::PointXYZRGB> cloud;
        std::string why;
        QVERIFY(!qiv::read_pcd(huge.toStdString(), cloud, &why));
        QCOMPARE(QString::fromStdString(why), QStringLiteral("the header claims more points than the file can hold"));
        QVERIFY(qiv::read_pcd(good.toStdString(), cloud, &why));
        QCOMPARE(cloud.size(), size_t(5));
    }

    // What a user sees: the picture strip above the 3-D view, both in colour,
    // the cloud coloured by intensity, the grid on. Written for a look at
    // QIV_BINARY_DIR/viewers_screens/.
    void screenshot_of_the_viewer_pair() {
        viewer_pair pair;
        QWidget& window = pair.window;
        viewer_image* strip = pair.strip;
        viewer_pointcloud* view = pair.view;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        std::vector<double> g = {10, 50, 0.8};
        view->get_main_grid_setting(g, true);
        view->get_viewer_pointcloud_echo(true, true, false, false);
        const auto scene = qiv_test::make_scan_scene(56, 192, 2);
        strip->updateScene(scene);
        view->updatePointCloud(scene);
        view->viewer->setCameraPosition(-25, 0, 18, 15, 0, 0, 0, 0, 1);
        view->render_now();
        QTest::qWait(200);

        const QString dir = QStringLiteral(QIV_BINARY_DIR "/viewers_screens");
        QDir().mkpath(dir);
        QTemporaryDir tmp;
        view->get_viewer_playmode_capture(dir + "/pair");
        const QImage shot(dir + "/pair_pointcloud.png");
        QVERIFY(!shot.isNull());
        // The render is not empty: the grid's grey and coloured points show.
        int coloured = 0;
        for (int y = 0; y < shot.height(); y += 2)
            for (int x = 0; x < shot.width(); x += 2) {
                const QRgb p = shot.pixel(x, y);
                if (std::abs(qRed(p) - qGreen(p)) > 40 || std::abs(qGreen(p) - qBlue(p)) > 40) ++coloured;
            }
        QVERIFY2(coloured > 200, qPrintable(QString("coloured pixels: %1").arg(coloured)));
        QVERIFY(window.grab().save(dir + "/pair_window.png"));
    }
};

int main(int argc, char** argv) {
    viewer_pointcloud::prepare_surface_format();
    QApplication app(argc, argv);
    TestViewerPointcloud test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_viewer_pointcloud.moc"
