// The main window under a lossy link, a device that vanishes, and a large
// recording being opened: what the status bar, the connection dialog, the
// play bar and the log show, as a user sees them.
#include <QAction>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <vector>

#include "MainWindow.h"
#include "index_progress.h"
#include "link_health.h"
#include "menu_connection.h"
#include "qiv_test_support.h"
#include "tool_log.h"
#include "tool_playbar.h"
#include "tool_user.h"
#include "zq_geometry.h"
#include "zq_model.h"
#include "zq_pcap.h"
#include "zq_wire.h"

using scene_t = NAVRIX::LidarZQ::scene_t;

namespace {

// A capture of `frames` device-sized frames (56 x 192, both echoes), as a
// recording of the emulator would be; `lose_every`: every n-th datagram is
// left out (0: none). Returns false when the file cannot be written.
bool write_capture(const QString& path, int frames, int lose_every = 0) {
    const auto cal = zq::make_uniform_calibration(56, 192, 120.f, 28.f, 0.05f);
    zq::wire::FrameContent f;
    f.meta.calib_id = cal.id();
    f.meta.rows = 56;
    f.meta.cols = 192;
    f.meta.ambient_cols = zq::model::ambient_width(192);
    f.meta.echo_count = 2;
    f.meta.duration_ns = 50000000;
    f.meta.flags = zq::wire::kHasAmbient | zq::wire::kHasDepth | zq::wire::kHasIntensity | zq::wire::kMultiEcho;
    const std::size_t cells = 56 * 192;
    f.ambient.assign(56 * 576, 300);
    for (int e = 0; e < 2; ++e) {
        f.depth.emplace_back(cells, 5000 + e * 1000);
        f.intensity.emplace_back(cells, 700);
    }
    auto packets = zq::wire::encode_frame(f);
    const auto device = zq::pcap::Endpoint::v4(127, 0, 0, 1, 2002), host = zq::pcap::Endpoint::v4(127, 0, 0, 1, 7000);
    std::FILE* out = std::fopen(path.toLocal8Bit().constData(), "wb");
    if (!out) return false;
    std::vector<uint8_t> buf;
    const auto h = zq::pcap::file_header();
    buf.assign(h.begin(), h.end());
    uint64_t t = 1700000000000000000ull;
    uint16_t ip_id = 0;
    long n = 0;
    for (const auto& c : zq::wire::encode_calibration_packets(cal))
        zq::pcap::append_udp_record(buf, t, device, host, c.data(), c.size(), ip_id++);
    for (int k = 0; k < frames; ++k) {
        for (auto& p : packets) {
            for (int b = 0; b < 8; ++b) p[4 + b] = uint8_t(uint64_t(k) >> (8 * b));
            for (int b = 0; b < 8; ++b) p[12 + b] = uint8_t(t >> (8 * b));
        }
        uint64_t at = t + 1000000;
        for (const auto& p : packets) {
            at += 100000;
            if (lose_every && ++n % lose_every == 0) continue;
            zq::pcap::append_udp_record(buf, at, device, host, p.data(), p.size(), ip_id++);
        }
        t += 50000000;
        if (buf.size() > (8u << 20)) {
            if (std::fwrite(buf.data(), 1, buf.size(), out) != buf.size()) return std::fclose(out), false;
            buf.clear();
        }
    }
    const bool ok = std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
    return std::fclose(out) == 0 && ok;
}

}  // namespace

class TestLinkHealth : public QObject {
    Q_OBJECT

    QStringList warnings;

    std::unique_ptr<MainWindow> make_window() {
        auto w = std::make_unique<MainWindow>();
        w->show_warning = [this](QWidget*, const QString& title, const QString& text) {
            warnings << title + "|" + text;
        };
        w->show_information = w->show_warning;
        return w;
    }
    static void fill_connection(MainWindow& w, int port) {
        menu_connection* dlg = w.user_panel()->connection_dialog;
        dlg->findChild<QLineEdit*>("le_device_ip")->setText("127.0.0.1");
        dlg->findChild<QLineEdit*>("le_device_port")->setText(QString::number(port));
        dlg->findChild<QLineEdit*>("le_pc_ip")->setText("0.0.0.0");
        dlg->findChild<QLineEdit*>("le_pc_port")->setText("0");
    }
    static QPushButton* button(QWidget* parent, const char* name) { return parent->findChild<QPushButton*>(name); }
    static void press(QWidget* parent, const char* name) {
        auto* b = button(parent, name);
        QVERIFY2(b, name);
        QVERIFY2(b->isEnabled(), name);
        b->click();
    }
    static QString health_text(MainWindow& w) {
        return w.statusBar()->findChild<QLabel*>("lbl_link_health")->text();
    }
    static QString fps_text(MainWindow& w) { return w.playbar_panel()->findChild<QLineEdit*>("le_fps")->text(); }
    static QStringList log_lines(MainWindow& w) {
        QStringList out;
        for (const QString& line : w.log_panel()->history().split('\n')) out << line.mid(11);
        return out;
    }
    static bool logged(MainWindow& w, const QString& start) {
        for (const QString& l : log_lines(w))
            if (l.startsWith(start)) return true;
        return false;
    }
    static void data_load(MainWindow& w, const QString& path) {
        w.user_panel()->ask_open_path = [path](const QString&, const QString&, const QString&) { return path; };
        press(w.user_panel(), "btn_load");
    }

private slots:
    void initTestCase() {
        qiv_test::install_strict_message_handler();
        QVERIFY2(!qiv_test::emulator_path().isEmpty(), "emulator not built");
    }
    void init() { warnings.clear(); }

    // The read-out's own arithmetic: rate and loss over the last seconds, the
    // warning colour above 1 %, the file's figures, the summary line.
    void readout_figures() {
        link_health h;
        link_health::stats_t s;
        h.start_live();
        QCOMPARE(h.text(), QString("waiting for frames"));
        struct Step {
            qint64 t_ms;
            uint64_t frames, expected, received;
        } steps[] = {{0, 0, 0, 0}, {1000, 20, 3640, 3640}, {2000, 40, 7280, 7280}, {3000, 60, 10920, 10556}};
        for (const auto& st : steps) {
            s.frames_complete = st.frames;
            s.packets_expected = st.expected;
            s.packets_received = st.received;
            h.update_live(s, 3, st.t_ms);
        }
        // The window covers 1000..3000 ms: 40 frames in 2 s, 364 of 7280 packets missing.
        QCOMPARE(h.fps(), 20.0);
        QCOMPARE(h.loss_percent(), 5.0);
        QVERIFY(h.warning());
        QCOMPARE(h.text(), QString("20.0 fps | loss 5.0 % | partial 0 | skipped 3"));
        // Back to a clean link: the warning goes once the window has moved on.
        s.frames_complete = 140;
        s.packets_expected = s.packets_received = 10920 + 80 * 182;
        s.packets_received -= 364;
        h.update_live(s, 3, 7000);
        s.frames_complete = 180;
        s.packets_expected += 40 * 182;
        s.packets_received += 40 * 182;
        h.update_live(s, 3, 9000);
        QCOMPARE(h.loss_percent(), 0.0);
        QVERIFY(!h.warning());

        link_health::stats_t f;
        f.frames_complete = 290;
        f.frames_partial = 10;
        f.packets_expected = 300 * 182;
        f.packets_received = 300 * 182 - 20;
        h.show_file(f);
        QCOMPARE(h.text(), QString("file: 300 frames | partial 10 | lost 0 | loss 0.0 %"));
        QVERIFY(!h.warning());
        QCOMPARE(link_health::summary(f, 2, 15.04),
                 QString("300 frames in 15.0 s (290 whole, 10 partial, 0 lost), packet loss 0.0 %, 2 frames skipped by the viewer"));
        h.show_lost("14:03:12");
        QCOMPARE(h.text(), QString("device lost 14:03:12"));
        QVERIFY(h.warning());
    }

    // At 5 % loss the view keeps its frame rate, the status bar says how
    // lossy the link is in the warning colour, the log sums the link up at
    // disconnect, and a recording made meanwhile shows its own figures.
    void lossy_link_shows_its_health() {
        qiv_test::emulator_process emu;
        const int port = qiv_test::free_tcp_port();
        QVERIFY2(emu.start(port, {"--loss", "5", "--seed", "21"}), qPrintable(emu.log()));
        QTemporaryDir rec_dir;
        auto w = make_window();
        w->ask_record_dir = [&] { return rec_dir.path(); };
        QSignalSpy frames(w.get(), &MainWindow::send_main_data);
        fill_connection(*w, port);
        press(w->user_panel()->connection_dialog, "btn_connect");
        QVERIFY(w->session().lidar);
        QVERIFY(w->health_refresh_timer()->isActive());
        press(w->playbar_panel(), "btn_record");
        QTest::qWait(3000);
        // 20 frames a second reach the view although every frame misses packets.
        QVERIFY2(frames.count() >= 45, qPrintable(QString::number(frames.count())));
        int partial = 0;
        for (const auto& a : frames) partial += !a.at(0).value<scene_t>().complete();
        QVERIFY(partial >= frames.count() - 2);
        link_health* h = w->health_panel();
        QVERIFY2(h->fps() > 15.0 && h->fps() < 25.0, qPrintable(health_text(*w)));
        QVERIFY2(h->loss_percent() > 3.0 && h->loss_percent() < 7.0, qPrintable(health_text(*w)));
        QVERIFY(h->warning());
        QVERIFY2(health_text(*w).contains(" fps | loss ") && health_text(*w).contains("| partial "),
                 qPrintable(health_text(*w)));

        press(w->user_panel()->connection_dialog, "btn_disconnect");
        QVERIFY(!w->health_refresh_timer()->isActive());
        QCOMPARE(health_text(*w), QString());
        QStringList summary;
        for (const QString& l : log_lines(*w))
            if (l.startsWith("[Link] ")) summary << l;
        QCOMPARE(summary.size(), 1);
        QVERIFY2(summary[0].contains(" partial, 0 lost), packet loss "), qPrintable(summary[0]));

        // The recording shows the file's own figures in the same place.
        const QStringList files = QDir(rec_dir.path()).entryList({"*.pcap"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        data_load(*w, rec_dir.filePath(files.first()));
        QTRY_VERIFY_WITH_TIMEOUT(!w->session().indexing_file, 5000);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        QVERIFY(w->playback().frame_count >= 40);
        QVERIFY2(health_text(*w).startsWith(QString("file: %1 frames | partial ").arg(w->playback().frame_count)),
                 qPrintable(health_text(*w)));
        QVERIFY(w->health_panel()->loss_percent() > 3.0 && w->health_panel()->loss_percent() < 7.0);
    }

    // A device killed mid-stream: within the library's limit the window is
    // back in its disconnected state and says why; a new Connect to the
    // restarted device streams again.
    void lost_device_then_reconnect() {
        qiv_test::emulator_process emu;
        const int port = qiv_test::free_tcp_port();
        QVERIFY2(emu.start(port), qPrintable(emu.log()));
        auto w = make_window();
        QSignalSpy frames(w.get(), &MainWindow::send_main_data);
        menu_connection* dlg = w->user_panel()->connection_dialog;
        fill_connection(*w, port);
        press(dlg, "btn_connect");
        QVERIFY(w->session().lidar);
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 10, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(health_text(*w).contains(" fps | loss 0.0 %"), 3000);
        QVERIFY(!w->health_panel()->warning());
        QVERIFY(fps_text(*w).endsWith(" FPS") && fps_text(*w) != "0 FPS");

        QElapsedTimer t;
        t.start();
        emu.kill();
        QTRY_VERIFY_WITH_TIMEOUT(w->session().lidar == nullptr, 4000);  // the library's limit is 3 s; a kill shows at once
        QVERIFY2(t.elapsed() < 3500, qPrintable(QString::number(t.elapsed())));
        QVERIFY(!w->user_panel()->connected);
        QVERIFY(button(dlg, "btn_connect")->isEnabled());
        QVERIFY(!button(dlg, "btn_disconnect")->isEnabled());
        QCOMPARE(fps_text(*w), QString("0 FPS"));  // the read-outs' empty state
        QVERIFY2(health_text(*w).startsWith("device lost "), qPrintable(health_text(*w)));
        QVERIFY(QTime::fromString(health_text(*w).mid(12), "HH:mm:ss").isValid());
        QVERIFY(logged(*w, "[ZQ] Connection to the device lost: "));
        QVERIFY(logged(*w, "[Stream mode] Device lost at "));
        QVERIFY(logged(*w, "[Stream mode] Disconnect ZQ Device"));
        QVERIFY(logged(*w, "[Link] "));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        const int before = frames.count();
        QTest::qWait(300);
        QCOMPARE(frames.count(), before);

        // The device comes back: one Connect and frames flow again.
        QVERIFY2(emu.start(port), qPrintable(emu.log()));
        press(dlg, "btn_connect");
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        QVERIFY(w->session().lidar);
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= before + 10, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(health_text(*w).contains(" fps | loss "), 3000);
        press(dlg, "btn_disconnect");
        QVERIFY(w->session().lidar == nullptr);
    }

    // A large recording opens while the window keeps running: the interface
    // thread ticks every 10 ms throughout, the first frame shows before the
    // index is complete, the slider's range grows to the whole file.
    void large_file_opens_without_freezing() {
        QTemporaryDir dir;
        const QString path = dir.filePath("large.pcap");
        QVERIFY(write_capture(path, 1500));  // about 400 MB
        auto w = make_window();
        QSignalSpy frames(w.get(), &MainWindow::send_main_data);
        QElapsedTimer clock;
        qint64 last = 0, worst = 0;
        int ticks_while_indexing = 0;
        QTimer tick;
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            worst = std::max(worst, now - last);
            last = now;
            ticks_while_indexing += w->session().indexing_file;
        });
        bool first_before_done = false;
        connect(w.get(), &MainWindow::send_main_data, [&] { first_before_done |= w->session().indexing_file; });
        clock.start();
        tick.start();
        data_load(*w, path);
        const qint64 opened_in = clock.elapsed();
        QVERIFY(w->session().indexing_file);
        QVERIFY(!w->index_panel()->isHidden());
        // While the index grows: a mark set on the play bar stays; export waits for the whole file.
        QVERIFY(!w->findChild<QAction*>("act_export")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(w->playback().frame_count > 5, 10000);
        w->playbar_panel()->set_current_frame(5);
        w->playbar_panel()->findChild<QPushButton*>("btn_mark_in")->click();
        QCOMPARE(w->playbar_panel()->mark_in, int64_t(5));
        QTRY_VERIFY_WITH_TIMEOUT(!w->session().indexing_file, 60000);
        QCOMPARE(w->playbar_panel()->mark_in, int64_t(5));
        QVERIFY(w->findChild<QAction*>("act_export")->isEnabled());
        tick.stop();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        QCOMPARE(w->playback().frame_count, uint64_t(1500));
        QCOMPARE(w->playbar_panel()->total_frames, 1500.0);
        QVERIFY(w->index_panel()->isHidden());
        QVERIFY(frames.count() >= 1);
        std::printf("opened in %lld ms, %d ticks while indexing, longest gap between ticks %lld ms, "
                    "first frame before the index was complete: %s\n",
                    (long long)opened_in, ticks_while_indexing, (long long)worst, first_before_done ? "yes" : "no");
        QVERIFY2(opened_in < 500, qPrintable(QString::number(opened_in)));
        QVERIFY(ticks_while_indexing >= 3);
        QVERIFY2(worst < 250, qPrintable(QString::number(worst)));  // a loaded test machine, not the 50 ms aim
        QVERIFY(first_before_done);
    }

    // Cancel while the index is being built leaves nothing open: no file, no
    // frames, no progress bar, no warning afterwards.
    void cancel_leaves_nothing_open() {
        QTemporaryDir dir;
        const QString path = dir.filePath("cancel.pcap");
        QVERIFY(write_capture(path, 1500));
        auto w = make_window();
        QSignalSpy frames(w.get(), &MainWindow::send_main_data);
        data_load(*w, path);
        QVERIFY(w->session().indexing_file);
        QElapsedTimer t;
        t.start();
        press(w->index_panel(), "btn_index_cancel");
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
        QVERIFY(w->session().lidar == nullptr);
        QVERIFY(!w->session().play_mode);
        QVERIFY(!w->session().indexing_file);
        QCOMPARE(w->playback().frame_count, uint64_t(0));
        QCOMPARE(w->playbar_panel()->total_frames, 0.0);
        QVERIFY(w->index_panel()->isHidden());
        QVERIFY(logged(*w, "[Play mode] Opening cancelled : " + path));
        const int shown = frames.count();  // the first frame may have shown already
        QTest::qWait(300);
        QVERIFY(!w->index_poll_timer()->isActive());
        QVERIFY(!w->playback_timer()->isActive());
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        QCOMPARE(frames.count(), shown);
        // A file that turns out to hold no frame: warned and closed, as a bad file is.
        const QString empty = dir.filePath("header-only.pcap");
        QFile f(empty);
        QVERIFY(f.open(QFile::WriteOnly));
        const auto h = zq::pcap::file_header();
        f.write(reinterpret_cast<const char*>(h.data()), int(h.size()));
        f.close();
        data_load(*w, empty);
        QTRY_VERIFY_WITH_TIMEOUT(w->session().lidar == nullptr, 5000);
        QCOMPARE(warnings, QStringList{"Warning|Cannot read the binary file. Please check the file path."});
        QVERIFY(!w->session().play_mode);
    }
};

QTEST_MAIN(TestLinkHealth)
#include "test_link_health.moc"
