// Latency of the live view: from the device's time stamp of a frame (its
// start, taken by the emulator on this machine from the same clock) to that
// frame drawn by the 3-D view, and to its image on the screen.
//
// The emulator streams at 20 frames/s (192 x 56, both echoes); the main window
// connects to it as a user does (connection dialog, Connect), with the
// default grid on, both echoes drawn and points coloured by intensity. Three
// moments are taken for every frame the view draws:
//   on the interface thread: its first picture is made (the picture strip
//              comes first);
//   drawn:     the main window's frame signal has been through both viewers
//              (pictures made, cloud built, the 3-D view rendered);
//   on screen: the render widget's next frameSwapped() (composited and
//              handed to the display).
// The emulator spreads a frame's datagrams over half a frame period (25 ms),
// as a scanning device does, so a frame is complete at the earliest 25 ms
// after its time stamp; that part of the latency is the device's.
//
// Run: scripts/netns-run xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/bench_view_latency [seconds]
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QOpenGLWidget>
#include <QProcess>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "MainWindow.h"
#include "menu_connection.h"
#include "menu_device_user.h"
#include "tool_user.h"
#include "viewer_image.h"
#include "viewer_pointcloud.h"

namespace {

uint64_t wall_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP port on 127.0.0.1 that is free right now.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool port_accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const double pos = p / 100.0 * double(v.size() - 1);
    const size_t i = size_t(pos);
    const double f = pos - double(i);
    return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

void print_row(const char* what, const std::vector<double>& ms) {
    std::printf("%-34s %7zu %9.1f %9.1f %9.1f %9.1f\n", what, ms.size(), percentile(ms, 50), percentile(ms, 90),
                percentile(ms, 99), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
#ifndef ZQ_EMULATOR_PATH
    std::fprintf(stderr, "bench_view_latency needs the emulator (built with the project)\n");
    return 0;
#else
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_view_latency needs a display (run it under xvfb-run)\n");
        return 0;
    }
    viewer_pointcloud::prepare_surface_format();
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;

    // The device: the emulator on loopback, 20 frames/s.
    const int port = free_port();
    QProcess emulator;
    emulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    emulator.start(QStringLiteral(ZQ_EMULATOR_PATH),
                   {"--ip", "127.0.0.1", "--port", QString::number(port), "--fps", "20"});
    QElapsedTimer up;
    up.start();
    while (!port_accepts(port) && up.elapsed() < 5000) QThread::msleep(20);
    if (!port_accepts(port)) {
        std::fprintf(stderr, "the emulator did not start\n");
        return 1;
    }

    MainWindow w;
    w.show_warning = [](QWidget*, const QString& t, const QString& x) {
        std::fprintf(stderr, "warning: %s: %s\n", qPrintable(t), qPrintable(x));
    };
    w.show_information = w.show_warning;
    w.show();
    QElapsedTimer exposed;
    exposed.start();
    while (!(w.windowHandle() && w.windowHandle()->isExposed()) && exposed.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);

    std::vector<double> grid = {10, 50, 0.5};  // the grid dialog's defaults
    emit w.send_main_grid_setting(grid, true);
    emit w.send_main_pointcloud_echo(true, true, false, false);

    // Connect as a user does.
    menu_connection* dialog = w.user_panel()->connection_dialog;
    dialog->findChild<QLineEdit*>("le_device_ip")->setText("127.0.0.1");
    dialog->findChild<QLineEdit*>("le_device_port")->setText(QString::number(port));
    dialog->findChild<QLineEdit*>("le_pc_ip")->setText("127.0.0.1");
    dialog->findChild<QLineEdit*>("le_pc_port")->setText("0");
    dialog->findChild<QPushButton*>("btn_connect")->click();
    if (!w.live_device()) {
        std::fprintf(stderr, "could not connect to the emulator\n");
        return 1;
    }
    // Both echoes, set in the device settings window as a user does.
    menu_device_user* device_dialog = w.user_panel()->device_user_dialog;
    device_dialog->findChild<QCheckBox*>("cb_multi_en")->setChecked(true);
    device_dialog->findChild<QPushButton*>("btn_apply")->click();

    // Frames: the signal reaches both viewers first (connected earlier), then this.
    uint64_t pending_stamp = 0;
    long delivered = 0, two_echo = 0;
    std::vector<double> arrived_ms, drawn_ms, screen_ms;
    std::vector<double> own_drawn_ms, own_screen_ms;  // from arriving on the interface thread
    uint64_t pending_arrival = 0;
    bool measuring = false;
    // The first picture of a frame is made as soon as the frame reaches the
    // interface thread: about when it arrived there.
    uint64_t arrived_at = 0;
    QObject::connect(w.image_view(), &viewer_image::send_viewer_image_ambient_img, &w,
                     [&](const cv::Mat&) { arrived_at = wall_ns(); });
    QObject::connect(&w, &MainWindow::send_main_data, &w, [&](const NAVRIX::LidarZQ::scene_t& s) {
        if (!measuring || s.timestamp.empty()) return;
        ++delivered;
        two_echo += s.pointcloud.size() >= 2;
        pending_stamp = s.timestamp[0];
        const uint64_t now = wall_ns();
        drawn_ms.push_back(double(int64_t(now - pending_stamp)) / 1e6);
        if (arrived_at) {
            arrived_ms.push_back(double(int64_t(arrived_at - pending_stamp)) / 1e6);
            own_drawn_ms.push_back(double(int64_t(now - arrived_at)) / 1e6);
        }
        pending_arrival = arrived_at;
        arrived_at = 0;
    });
    auto* gl = w.pointcloud_view()->findChild<QOpenGLWidget*>("qvtkWidget");
    QObject::connect(gl, &QOpenGLWidget::frameSwapped, &w, [&] {
        if (!pending_stamp) return;
        const uint64_t now = wall_ns();
        screen_ms.push_back(double(int64_t(now - pending_stamp)) / 1e6);
        if (pending_arrival) own_screen_ms.push_back(double(int64_t(now - pending_arrival)) / 1e6);
        pending_stamp = 0;
    });

    // Let the stream settle, then measure.
    QTimer::singleShot(2000, &w, [&] { measuring = true; });
    QTimer::singleShot(2000 + seconds * 1000, &app, &QApplication::quit);
    const uint64_t t0 = wall_ns();
    app.exec();
    const double elapsed_s = double(wall_ns() - t0) / 1e9 - 2.0;

    dialog->findChild<QPushButton*>("btn_disconnect")->click();
    emulator.terminate();
    emulator.waitForFinished(3000);

    std::printf("Live latency, emulator at 20 frames/s (192 x 56, %s), default grid on,\n"
                "%.0f s: %ld frames drawn (%.1f frames/s; the device sent about %.0f)\n\n",
                two_echo * 2 > delivered ? "2 echoes" : "1 echo", elapsed_s, delivered, delivered / elapsed_s,
                20.0 * elapsed_s);
    std::printf("%-34s %7s %9s %9s %9s %9s\n", "from the frame's time stamp to", "frames", "median", "90th",
                "99th", "max [ms]");
    print_row("on the interface thread", arrived_ms);
    print_row("drawn by the 3-D view", drawn_ms);
    print_row("on the screen (frame swapped)", screen_ms);
    std::printf("\n%-34s\n", "from the interface thread to");
    print_row("drawn by the 3-D view", own_drawn_ms);
    print_row("on the screen", own_screen_ms);
    std::printf("\n(the device itself spends 25 ms sending a frame: half a frame period)\n");
    return 0;
#endif
}
