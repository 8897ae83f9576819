// The 3-D view with its renderer (needs a display: run under Xvfb): frames to
// the "cloud" actor, projection and point size, grid shapes, axis presets,
// snapshot and PCD files, and screenshots of the whole viewer pair.
#include <QApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <pcl/io/pcd_io.h>
#include <pcl/visualization/pcl_visualizer.h>
#include <vtkCamera.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>

#include "qiv_test_support.h"
#include "scene_fixture.h"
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

    vtkCamera* camera() {
        return w->viewer->getRenderWindow()->GetRenderers()->GetFirstRenderer()->GetActiveCamera();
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
    // read back what the X server shows.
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
    // new setting, erased by a cleared one.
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
        // The renderer holds exactly the listed shapes.
        QStringList all = sorted(w->grid_ids_cartesian) + sorted(w->grid_ids_polar);
        all.sort();
        QStringList held = shape_ids(*w->viewer, "grid_") + shape_ids(*w->viewer, "");
        held.removeDuplicates();
        held.sort();
        QCOMPARE(held, all);

        // A second setting replaces the first: one grid, now 5 / 10.
        std::vector<double> g2 = {10, 5, 0.3};
        w->get_main_grid_setting(g2, true);
        QCOMPARE(w->grid_max_distance, 0.0);
        QCOMPARE(sorted(w->grid_ids_cartesian), (QStringList{"0m", "grid_0", "grid_1"}));
        QVERIFY(w->grid_ids_polar.empty());
        QCOMPARE(shape_ids(*w->viewer, ""), (QStringList{"0m", "grid_0", "grid_1"}));

        // Cleared: everything goes; a second clear only renders.
        w->get_main_grid_setting(g, false);
        QVERIFY(shape_ids(*w->viewer, "").isEmpty());
        QVERIFY(w->grid_ids_cartesian.empty() && w->grid_ids_polar.empty());
        w->get_main_grid_setting(g, false);
        QVERIFY(shape_ids(*w->viewer, "").isEmpty());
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

        w->updatePointCloud(qiv_test::make_scan_scene(8, 16, 1));
        w->viewer->getCameraParameters(c);
        QVERIFY(std::fabs(c.pos[0] + 13) < 1e-9 && c.pos[1] == 0 && c.pos[2] == 0);
        QCOMPARE((QVector<double>{c.view[0], c.view[1], c.view[2]}), (QVector<double>{0, 0, 1}));

        w->updatePointCloud(qiv_test::make_scan_scene(8, 16, 1));  // nothing pending: unchanged
        pcl::visualization::Camera after;
        w->viewer->getCameraParameters(after);
        QCOMPARE(after.pos[0], c.pos[0]);
    }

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
        // more points announced than present.
        const QByteArray bytes = file_bytes(good);
        QByteArray more = bytes;
        more.replace("WIDTH 5", "WIDTH 50").replace("POINTS 5", "POINTS 50");
        const QByteArray damage[] = {bytes.left(bytes.size() - 30), bytes.left(9),
                                     QByteArray(bytes).replace("FIELDS", "FIELDZ"), more};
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
