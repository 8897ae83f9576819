// End to end with the device emulator: live frames from zq-emulator through
// the device library into the picture strip and the 3-D view, with the grid
// on; the result is written as pictures for a look
// (QIV_BINARY_DIR/viewers_screens/live_*.png). Needs a display (Xvfb) and
// runs inside a private network namespace (loopback only).
#include <QApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QtTest>
#include <mutex>

#include <pcl/visualization/pcl_visualizer.h>

#include "LidarZQ.h"
#include "qiv_test_support.h"
#include "viewer_image.h"
#include "viewer_pair.h"
#include "viewer_pointcloud.h"

namespace {

// Both fields are read and written only while m is held, so the scene callback and the test's
// polling never see a half-copied scene.
struct frame_box {
    std::mutex m;
    NAVRIX::LidarZQ::scene_t last;
    int count = 0;
    // user must be the frame_box given at registration; each call copies the whole scene and
    // counts it.
    static void on_scene(void* user, NAVRIX::LidarZQ::scene_t& s) {
        auto* box = static_cast<frame_box*>(user);
        std::lock_guard<std::mutex> lock(box->m);
        box->last = s;
        ++box->count;
    }
    int frames() {
        std::lock_guard<std::mutex> lock(m);
        return count;
    }
};

}  // namespace

class TestViewersLive : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        qiv_test::install_strict_message_handler();
        // Fails the whole run at once when the emulator binary path is empty, instead of timing
        // out later.
        QVERIFY2(!qiv_test::emulator_path().isEmpty(), "emulator not built");
    }

    void live_frames_in_both_viewers() {
        qiv_test::emulator_process emu;
        // The emulator listens on a port that is free at this moment, and the device library
        // connects to that same port.
        const int port = qiv_test::free_tcp_port();
        QVERIFY(emu.start(port));

        frame_box box;
        NAVRIX::LidarZQ lidar;
        lidar.register_scene_callback(&frame_box::on_scene, &box);
        QVERIFY(lidar.connect({"127.0.0.1", port}, {"127.0.0.1", 0}));
        QVERIFY(lidar.multi_echo_enable(true));
        QVERIFY(lidar.run());
        // Polls for up to 5000 ms while running the event loop, until at least five scenes have
        // arrived.
        QTRY_VERIFY_WITH_TIMEOUT(box.frames() >= 5, 5000);
        NAVRIX::LidarZQ::scene_t scene;
        {
            // The device is still running here, so the copy is taken under the lock in case
            // on_scene fires during it.
            std::lock_guard<std::mutex> lock(box.m);
            scene = box.last;
        }
        lidar.stop();
        lidar.disconnect();
        // The emulator is expected to deliver scenes 192 columns wide.
        QCOMPARE(int(scene.cols), 192);

        viewer_pair pair;
        QWidget& window = pair.window;
        viewer_image* strip = pair.strip;
        viewer_pointcloud* view = pair.view;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        std::vector<double> grid = {10, 50, 0.8};
        view->get_main_grid_setting(grid, true);
        view->get_viewer_pointcloud_echo(true, true, false, false);
        strip->updateScene(scene);
        view->viewer->setCameraPosition(-25, 0, 18, 15, 0, 0, 0, 0, 1);
        view->updatePointCloud(scene);
        // Gives the event loop 300 ms to process the strip and cloud updates and render them.
        QTest::qWait(300);

        // The cloud holds every cell of each drawn echo; some points were drawn.
        const size_t echoes = std::min<size_t>(2, scene.pointcloud.size());
        // With two echoes drawn, a scene of r rows gives 2 × r × 192 cloud points.
        QCOMPARE(view->cloud->size(), echoes * scene.rows * scene.cols);
        size_t drawn = 0;
        // A point left at the origin counts as not drawn.
        for (const auto& p : view->cloud->points) drawn += (p.x != 0.f || p.y != 0.f || p.z != 0.f);
        // More than a quarter of one echo's cells must be non-zero.
        QVERIFY(drawn > size_t(scene.rows) * scene.cols / 4);
        QVERIFY(!strip->ambient_img.empty() && !strip->depth_img.empty() && !strip->intensity_img.empty());

        const QString dir = QStringLiteral(QIV_BINARY_DIR "/viewers_screens");
        QDir().mkpath(dir);
        QVERIFY(window.screen()->grabWindow(window.winId()).save(dir + "/live_window.png"));
        view->get_viewer_playmode_capture(dir + "/live");
        strip->get_viewer_playmode_capture(dir + "/live");
        for (const char* suffix : {".pcd", "_pointcloud.png", "_ambient.png", "_depth.png", "_intensity.png"})
            QVERIFY2(QFileInfo(dir + "/live" + suffix).size() > 0, suffix);
    }
};

int main(int argc, char** argv) {
    // Runs before QApplication is constructed, so it comes ahead of any window creation.
    viewer_pointcloud::prepare_surface_format();
    QApplication app(argc, argv);
    TestViewersLive test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_viewers_live.moc"
