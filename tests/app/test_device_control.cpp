// The main window driving a live device (the emulator) and data files, as a
// user does: connection dialog, Data Load, the playback bar, recording.
#include <QAction>
#include <QDoubleSpinBox>
#include <QDir>
#include <QDockWidget>
#include <QLineEdit>
#include <QSlider>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "MainWindow.h"
#include "menu_connection.h"
#include "menu_device_user.h"
#include "qiv_test_support.h"
#include "tool_log.h"
#include "tool_playbar.h"
#include "tool_user.h"

using scene_t = NAVRIX::LidarZQ::scene_t;

class TestDeviceControl : public QObject {
    Q_OBJECT

    QStringList warnings;
    QStringList causes;  // informative text of each box, in order

    // A main window whose message boxes and choosers are answered here.
    std::unique_ptr<MainWindow> make_window() {
        // Each call builds a separate window, so no state carries from one slot or loop pass to
        // the next.
        auto w = std::make_unique<MainWindow>();
        // Replaces the window's message-box hook with a recorder, so no modal box blocks the test.
        // Title and text are joined with "|", which lets one QStringList comparison check both,
        // e.g. "Warning|Cannot read the binary file. Please check the file path.".
        w->show_warning = [this](QWidget*, const QString& title, const QString& text, const QString& cause) {
            warnings << title + "|" + text;
            // Appended in step with `warnings`, so index i of both lists belongs to the same box.
            causes << cause;
        };
        // Information boxes land in the same recorder, so a test that expects no boxes at all
        // fails on either kind.
        w->show_information = w->show_warning;
        return w;
    }

    static void fill_connection(MainWindow& w, const QString& ip, int port) {
        menu_connection* dlg = w.user_panel()->connection_dialog;
        dlg->findChild<QLineEdit*>("le_device_ip")->setText(ip);
        dlg->findChild<QLineEdit*>("le_device_port")->setText(QString::number(port));
        dlg->findChild<QLineEdit*>("le_pc_ip")->setText("0.0.0.0");
        dlg->findChild<QLineEdit*>("le_pc_port")->setText("0");
    }
    // A failed check here returns from this helper only; Qt still records the failure for the
    // calling slot. The enabled check turns a press on a disabled button into a failure instead of
    // a silent no-op.
    static void press(QWidget* parent, const char* button) {
        auto* b = parent->findChild<QPushButton*>(button);
        QVERIFY2(b, button);
        QVERIFY2(b->isEnabled(), button);
        b->click();
    }
    // Drops the first 11 characters of each history line, so entries compare against the bare
    // message text such as "[Stream mode] Connect ZQ device".
    static QStringList log_messages(MainWindow& w) {
        QStringList out;
        for (const QString& line : w.log_panel()->history().split('\n')) out << line.mid(11);
        return out;
    }

    // Lives as long as the test object, so the sample files made once in initTestCase stay usable
    // by every slot and are removed at the end.
    QTemporaryDir data_dir;
    // Filled by initTestCase from the emulator's output folder. Slots that load these files rely
    // on them holding exactly 100 frames.
    QString sample_bin, sample_pcap;  // 100 frames of the emulated scene

    // Opens `path` with Data Load, the file chooser answered here.
    static void data_load(MainWindow& w, const QString& path) {
        // The lambda captures `path` by value, so it stays valid after this helper returns. Later
        // Data Load presses in the same window reuse it until it is replaced.
        w.user_panel()->ask_open_path = [path](const QString&, const QString&, const QString&) { return path; };
        press(w.user_panel(), "btn_load");
    }

    // The play bar's read-outs as the user reads them.
    struct readouts {
        // Text of the frame-position and rate line edits.
        QString position, fps;
        // -1 marks "not read yet". bar_readouts always overwrites both values.
        int slider_max = -1, slider_value = -1;
        // All four read-outs must match, so a slider left at a stale maximum fails even when the
        // texts are right.
        bool operator==(const readouts& o) const {
            return position == o.position && fps == o.fps && slider_max == o.slider_max && slider_value == o.slider_value;
        }
    };
    // findChild returns null for a missing name, so these object names must match the play bar's
    // widgets.
    static readouts bar_readouts(MainWindow& w) {
        auto* bar = w.playbar_panel();
        auto* slider = bar->findChild<QSlider*>("sl_frame_control");
        return {bar->findChild<QLineEdit*>("le_frame_control")->text(), bar->findChild<QLineEdit*>("le_fps")->text(),
                slider->maximum(), slider->value()};
    }
    // What the bar shows with nothing open: no position, 0 FPS and a slider of range 0 resting at
    // 0.
    static readouts empty_readouts() { return {"Frame: [0/0]", "0 FPS", 0, 0}; }
    // Used only in failure messages, to show which read-out differed.
    static QString describe(const readouts& r) {
        return QString("%1 | %2 | slider %3/%4").arg(r.position, r.fps).arg(r.slider_value).arg(r.slider_max);
    }

private slots:
    void initTestCase() {
        // Runs once before any slot.
        qiv_test::install_strict_message_handler();
        // The emulator both writes the sample files and plays the live device, so every slot needs
        // it.
        QVERIFY2(!qiv_test::emulator_path().isEmpty(), "emulator not built");
        QProcess gen;
        gen.start(qiv_test::emulator_path(),
                  {"--write-sample", data_dir.path(), "--sample-frames", "100"});
        // Writing 100 frames is allowed up to 60 s. A timeout or a non-zero exit stops the whole
        // test case here.
        QVERIFY(gen.waitForFinished(60000));
        QCOMPARE(gen.exitCode(), 0);
        sample_bin = data_dir.filePath("zq_sample.bin");
        sample_pcap = data_dir.filePath("zq_sample.pcap");
        // Both a .bin and a .pcap sample are expected from one run, so the playback slots can loop
        // over both formats.
        QVERIFY(QFile::exists(sample_bin));
        QVERIFY(QFile::exists(sample_pcap));
    }
    // Runs before each slot. It resets the stored settings and the recorded boxes, so checks like
    // warnings.isEmpty() see only this slot's boxes.
    void init() {
        qiv_test::fresh_settings();
        warnings.clear();
        causes.clear();
    }

    // Both spies are created before Data Load, so they catch the signals sent while the file
    // opens.
    void file_opens_at_twenty_fps() {
        auto w = make_window();
        QSignalSpy fps(w.get(), &MainWindow::send_main_playmode_FPS);
        QSignalSpy stream(w.get(), &MainWindow::send_main_stream_mode);
        data_load(*w, sample_bin);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        QVERIFY(w->session().lidar);
        QVERIFY(w->session().play_mode);
        QVERIFY(w->session().mode == MainWindow::device_mode::file);
        QVERIFY(!w->live_device());
        // Indexed on the library's thread: the count arrives within moments.
        QTRY_COMPARE_WITH_TIMEOUT(w->playback().frame_count, uint64_t(100), 5000);
        // The file rate is 20 frames/s, so 1000 / 20 = 50 ms per tick.
        QCOMPARE(w->playback_timer()->interval(), 50);
        QVERIFY(w->playback_timer()->isActive());
        // last() is the most recent emission. Earlier values may differ while the file opens.
        QCOMPARE(fps.last().at(0).toDouble(), 20.0);
        QCOMPARE(stream.last().at(0).toBool(), false);
        QVERIFY(log_messages(*w).contains("[Play mode] Connect File : " + sample_bin));
        QCOMPARE(w->recent_file_list().first(), sample_bin);
        QVERIFY(w->findChild<QAction*>("act_load")->isEnabled());

        // Speed 3.0: 1000 / 60 ms, truncated, and 60 frames/s shown.
        w->playbar_panel()->findChild<QDoubleSpinBox*>("sb_speed")->setValue(3.0);
        // 20 × 3.0 = 60 frames/s and 1000 / 60 = 16.67 ms, truncated to 16.
        QCOMPARE(w->playback_timer()->interval(), 16);
        QCOMPARE(fps.last().at(0).toDouble(), 60.0);
        // A busy cursor left behind after loading would show here as a non-null override cursor.
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    void file_plays_to_the_end_then_repeats() {
        // The same playback checks run once for each sample format.
        for (const QString& path : {sample_bin, sample_pcap}) {
            auto w = make_window();
            data_load(*w, path);
            QVERIFY(w->session().lidar);
            QTRY_COMPARE_WITH_TIMEOUT(w->playback().frame_count, uint64_t(100), 5000);
            // 20 × 10 = 200 frames/s, i.e. 1000 / 200 = 5 ms per tick, so the 100 frames take
            // about half a second.
            w->playbar_panel()->findChild<QDoubleSpinBox*>("sb_speed")->setValue(10.0);  // 5 ms a frame
            // Created after Data Load, so the frame shown on opening is not counted. The 100
            // counted frames are the ones Play sends.
            QSignalSpy frames(w.get(), &MainWindow::send_main_data);
            press(w->playbar_panel(), "btn_play");
            // frame_index equals frame_count (100) once the last frame has been sent.
            QTRY_COMPARE_WITH_TIMEOUT(w->playback().frame_index, uint64_t(100), 10000);
            // 100 ms is about 20 ticks at 5 ms; a counter still running would have moved past 100
            // in that time.
            QTest::qWait(100);
            // Repeat off: playback rests on the last frame.
            QCOMPARE(w->playback().frame_index, uint64_t(100));
            QCOMPARE(frames.count(), 100);
            const auto first = frames.first().at(0).value<scene_t>();
            const auto last = frames.last().at(0).value<scene_t>();
            // Frame ids grow through the file, so the last id is larger than the first.
            QVERIFY(last.frame_id > first.frame_id);
            QCOMPARE(first.pointcloud.size(), size_t(2));  // both echoes in the sample

            // Repeat on: the next tick after the end goes back to frame 0.
            press(w->playbar_panel(), "btn_repeat");
            QVERIFY(w->playbar_panel()->repeat_enabled);
            // With repeat on, the index wraps below 100 and more than the first 100 frames are
            // sent.
            QTRY_VERIFY_WITH_TIMEOUT(w->playback().frame_index < 100, 2000);
            QTRY_VERIFY_WITH_TIMEOUT(frames.count() > 100, 2000);

            // Stop returns to frame 0 and stays there; Play starts again from 0.
            press(w->playbar_panel(), "btn_stop");
            // Stop is polled, then held for 50 ms (about 10 ticks) to show the timer does not
            // advance past 0.
            QTRY_COMPARE_WITH_TIMEOUT(w->playback().frame_index, uint64_t(0), 2000);
            QTest::qWait(50);
            QCOMPARE(w->playback().frame_index, uint64_t(0));
            const int before = frames.count();
            press(w->playbar_panel(), "btn_play");
            QTRY_VERIFY_WITH_TIMEOUT(frames.count() > before, 2000);
            // The first frame after restarting has the same id as the first frame of the first
            // run, i.e. playback restarts from the file's start.
            QCOMPARE(frames.at(before).at(0).value<scene_t>().frame_id, first.frame_id);
        }
    }

    void bad_file_warns_and_stays_closed() {
        QTemporaryDir dir;
        const QString junk = dir.filePath("junk.bin");
        QFile f(junk);
        QVERIFY(f.open(QFile::WriteOnly));
        // 4096 bytes of one repeated letter: present and readable, but not a recording.
        f.write(QByteArray(4096, 'x'));
        f.close();
        // An unreadable file and a missing file give the same single box. `warnings` is cleared on
        // each pass because init runs only once per slot.
        for (const QString& path : {junk, dir.filePath("missing.pcap")}) {
            warnings.clear();
            auto w = make_window();
            data_load(*w, path);
            QCOMPARE(warnings, QStringList{"Warning|Cannot read the binary file. Please check the file path."});
            // A failed open leaves no device object and no play mode.
            QVERIFY(w->session().lidar == nullptr);
            QVERIFY(!w->session().play_mode);
            // The window logs a disconnect even for an open that failed.
            QVERIFY(log_messages(*w).contains("[Stream mode] Disconnect ZQ Device"));
            QVERIFY(QApplication::overrideCursor() == nullptr);
        }
    }

    void recording_ends_when_the_device_closes() {
        qiv_test::emulator_process emu;
        const int port = qiv_test::free_tcp_port();
        QVERIFY2(emu.start(port), qPrintable(emu.log()));
        QTemporaryDir rec_dir;
        auto w = make_window();
        // Replaces the folder chooser, so Record writes into a temporary folder without a dialog.
        w->ask_record_dir = [&] { return rec_dir.path(); };
        QStringList order;
        // Record status and the mode log lines are merged into one list, so their relative order
        // can be checked.
        connect(w.get(), &MainWindow::send_main_record_status, [&](bool on) { order << QString("record %1").arg(on); });
        connect(w.get(), &MainWindow::send_main_log_message, [&](QString m) {
            if (m.contains(" mode] ")) order << m;
        });
        fill_connection(*w, "127.0.0.1", port);
        press(w->user_panel()->connection_dialog, "btn_connect");
        QVERIFY(w->session().lidar);
        press(w->playbar_panel(), "btn_record");
        QVERIFY(w->session().recording);
        // About one second of recording; at 20 frames/s this is roughly 20 frames.
        QTest::qWait(1000);
        press(w->user_panel()->connection_dialog, "btn_disconnect");
        // Recording stops (record 0) before the disconnect line is logged: closing the device ends
        // the recording first.
        QCOMPARE(order, (QStringList{"[Stream mode] Connect ZQ device", "record 1", "record 0",
                                     "[Stream mode] Disconnect ZQ Device"}));
        QVERIFY(!w->session().recording);
        const QStringList files = QDir(rec_dir.path()).entryList({"*.pcap"}, QDir::Files);
        // Exactly one capture file comes from one record session.
        QCOMPARE(files.size(), 1);

        // The recording plays back.
        auto player = make_window();
        // The recorded file is played in a second window, as a user would open it.
        data_load(*player, rec_dir.filePath(files.first()));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        // At least 10 of the roughly 20 recorded frames must be indexed within 5 s.
        QTRY_VERIFY_WITH_TIMEOUT(player->playback().frame_count >= 10, 5000);
    }

    void record_without_a_device_answers_nothing() {
        auto w = make_window();
        QSignalSpy status(w.get(), &MainWindow::send_main_record_status);
        // The record slot is called directly, with no source open.
        w->get_main_playmode_record(true);
        // With no device, no record status is sent, neither on nor off.
        QCOMPARE(status.count(), 0);
    }

    void live_connect_stream_disconnect() {
        qiv_test::emulator_process emu;
        const int port = qiv_test::free_tcp_port();
        QVERIFY2(emu.start(port), qPrintable(emu.log()));
        auto w = make_window();
        QSignalSpy frames(w.get(), &MainWindow::send_main_data);
        QSignalSpy fps(w.get(), &MainWindow::send_main_playmode_FPS);
        QSignalSpy stream(w.get(), &MainWindow::send_main_stream_mode);

        fill_connection(*w, "127.0.0.1", port);
        press(w->user_panel()->connection_dialog, "btn_connect");
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        QVERIFY(w->session().lidar != nullptr);
        QVERIFY(w->session().mode == MainWindow::device_mode::live);
        QVERIFY(w->user_panel()->connected);
        // Exactly one stream-mode signal, with value true, is sent on connecting.
        QCOMPARE(stream.count(), 1);
        QCOMPARE(stream.at(0).at(0).toBool(), true);
        // Data Load is disabled in both the menu and the panel while a device is live.
        QVERIFY(!w->findChild<QAction*>("act_load")->isEnabled());
        QVERIFY(!w->user_panel()->findChild<QPushButton*>("btn_load")->isEnabled());
        QVERIFY(log_messages(*w).contains("[Stream mode] Connect ZQ device"));
        QVERIFY(QApplication::overrideCursor() == nullptr);

        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 10, 5000);
        const scene_t s = frames.last().at(0).value<scene_t>();
        QCOMPARE(int(s.rows), 56);
        QCOMPARE(int(s.cols), 192);
        // 56 rows × 576 = 32256 ambient values, i.e. three times the 192 columns per row.
        QCOMPARE(s.ambient_image.size(), size_t(56 * 576));
        QVERIFY(!s.depth_image.empty());
        // The first echo's cloud has one point per pixel: 56 × 192 = 10752.
        QCOMPARE(s.pointcloud[0].size(), size_t(56 * 192));
        // The first frame has no rate (nothing to measure against); from the
        // second on the rate is the device's 20 frames/s, never 0 or infinite.
        QTRY_VERIFY_WITH_TIMEOUT(fps.count() >= 9, 2000);
        QCOMPARE(fps.last().at(0).toDouble(), 20.0);
        // Checks every emitted rate, not just the last.
        for (const auto& args : fps) QVERIFY(args.at(0).toDouble() > 0 && std::isfinite(args.at(0).toDouble()));

        press(w->user_panel()->connection_dialog, "btn_disconnect");
        // Disconnect is synchronous: the device object is gone as soon as the click returns.
        QVERIFY(w->session().lidar == nullptr);
        QVERIFY(w->session().mode == MainWindow::device_mode::none);
        QVERIFY(!w->user_panel()->connected);
        QVERIFY(w->findChild<QAction*>("act_load")->isEnabled());
        QVERIFY(log_messages(*w).contains("[Stream mode] Disconnect ZQ Device"));
        // No frame arrives after the device is closed.
        const int count = frames.count();
        // 300 ms is six device periods of 50 ms. Any frame still queued would arrive in this
        // window and change the count.
        QTest::qWait(300);
        QCOMPARE(frames.count(), count);
    }

    void refused_connection_warns_then_closes() {
        // A free port with nothing listening, so the connect attempt is refused.
        const int port = qiv_test::free_tcp_port();  // nothing listens there
        QStringList order;
        auto w = make_window();
        // Replaces the make_window recorder for this slot, so `warnings` stays empty here. The
        // boxes land in `order` instead, along with the device state at the moment each one is
        // shown.
        w->show_warning = [&](QWidget*, const QString& title, const QString& text) {
            order << "warning:" + title + "|" + text;
            QVERIFY(w->session().lidar != nullptr);  // the box shows while the device object exists
        };
        // The library's own acknowledgements may be logged too; the window's lines are the mode lines.
        connect(w.get(), &MainWindow::send_main_log_message, [&](QString m) {
            // Only lines containing " mode] " are kept, so the library's other log lines cannot
            // change the expected order.
            if (m.contains(" mode] ")) order << "log:" + m;
        });
        fill_connection(*w, "127.0.0.1", port);
        QElapsedTimer t;
        t.start();
        press(w->user_panel()->connection_dialog, "btn_connect");
        // A refused connection must return within 3.5 s.
        QVERIFY(t.elapsed() < 3500);
        // The warning comes first, then the disconnect line: the device is closed only after the
        // box.
        QCOMPARE(order, (QStringList{
                            "warning:Warning|Cannot connect to device. Please check the connection informations.",
                            "log:[Stream mode] Disconnect ZQ Device"}));
        QVERIFY(w->session().lidar == nullptr);
        QVERIFY(w->session().mode == MainWindow::device_mode::none);
        QVERIFY(!w->user_panel()->connected);
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    // A file played part-way, then closed in each way a user closes it: the
    // frame counter, the slider and the rate read-out go back to their empty
    // state, and stay there.
    void closing_a_file_clears_the_readouts() {
        QTemporaryDir dir;
        // A .pcap name holding 3000 repeated bytes, so the load fails after the extension is
        // accepted.
        const QString junk = dir.filePath("random.pcap");
        QFile f(junk);
        QVERIFY(f.open(QFile::WriteOnly));
        f.write(QByteArray(3000, '\x5a'));
        f.close();
        // The way is chosen by comparing against these strings, so each branch below runs exactly
        // once.
        const QStringList ways{"Connection > Disconnect", "failed Data Load of another file", "Connect to a device"};
        for (const QString& way : ways) {
            warnings.clear();
            auto w = make_window();
            data_load(*w, sample_bin);
            w->playbar_panel()->findChild<QDoubleSpinBox*>("sb_speed")->setValue(10.0);
            press(w->playbar_panel(), "btn_play");
            // At least 20 frames played, so the read-outs are far from their empty values before
            // closing.
            QTRY_VERIFY_WITH_TIMEOUT(w->playback().frame_index >= 20, 5000);
            QVERIFY(bar_readouts(*w).position.startsWith("Frame : ["));
            if (way == ways[0]) {
                // Called directly, as Connection > Disconnect calls it.
                w->get_main_connect_status(false);
            } else if (way == ways[1]) {
                // Data Load of a bad file closes the sample that was playing, as well as failing
                // itself.
                data_load(*w, junk);
                QCOMPARE(warnings, QStringList{"Warning|Cannot read the binary file. Please check the file path."});
            } else {
                qiv_test::emulator_process emu;
                const int port = qiv_test::free_tcp_port();
                QVERIFY2(emu.start(port), qPrintable(emu.log()));
                fill_connection(*w, "127.0.0.1", port);
                press(w->user_panel()->connection_dialog, "btn_connect");
                // Connecting while a file plays replaces the file with the live device.
                QVERIFY(w->live_device());
                // Live: no file position; the rate is the device's.
                QTRY_VERIFY_WITH_TIMEOUT(bar_readouts(*w).fps == "20 FPS", 5000);
                // A live device has no file position: the position stays "Frame: [0/0]" with a
                // slider range of 0, while the rate shows the device's 20 FPS.
                QCOMPARE(bar_readouts(*w).position, QString("Frame: [0/0]"));
                QCOMPARE(bar_readouts(*w).slider_max, 0);
                w->get_main_connect_status(false);
            }
            QVERIFY(w->session().lidar == nullptr);
            // Frames of the closed source that are still queued get 200 ms to arrive. They must
            // not bring the read-outs back.
            QTest::qWait(200);  // anything still queued for the closed source arrives now
            // On failure the message names the way and shows what the bar read instead.
            QVERIFY2(bar_readouts(*w) == empty_readouts(), qPrintable(way + ": " + describe(bar_readouts(*w))));
        }
    }

    // Right after opening (paused, nothing played yet) a frame picked with
    // the keys is shown, and each step shows its neighbour.
    void picked_frames_show_while_paused() {
        auto w = make_window();
        QSignalSpy frames(w.get(), &MainWindow::send_main_data);
        data_load(*w, sample_bin);
        // 200 ms is enough for the first frame to be indexed and shown. Nothing plays while
        // paused.
        QTest::qWait(200);
        // The first frame shows as soon as it is indexed; paused, nothing more.
        QCOMPARE(frames.count(), 1);
        const uint64_t id0 = frames.last().at(0).value<scene_t>().frame_id;
        // Jumping to index 5 shows the frame whose id is five past the first: id0 + 5.
        w->playbar_panel()->go_to_frame(5);
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 2, 2000);
        QCOMPARE(w->playback().frame_index, uint64_t(5));
        const uint64_t id5 = frames.last().at(0).value<scene_t>().frame_id;
        QCOMPARE(id5, id0 + 5);
        // Stepping back by one from index 5 gives index 4 and id id5 − 1.
        w->playbar_panel()->step_frames(-1);
        QTRY_VERIFY_WITH_TIMEOUT(frames.last().at(0).value<scene_t>().frame_id == id5 - 1, 2000);
        QCOMPARE(w->playback().frame_index, uint64_t(4));
        // Paused, the index stays on 4 and no later frame replaces it.
        QTest::qWait(200);  // paused: stays on that frame
        QCOMPARE(w->playback().frame_index, uint64_t(4));
        QCOMPARE(frames.last().at(0).value<scene_t>().frame_id, id5 - 1);
    }

    // A snapshot says in the log which files it wrote, and in which folder.
    void snapshot_confirms_its_files_in_the_log() {
        auto w = make_window();
        // The window is shown and waited on until exposed before anything is captured.
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QSignalSpy frames(w.get(), &MainWindow::send_main_data);
        data_load(*w, sample_bin);
        press(w->playbar_panel(), "btn_play");
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 3, 5000);
        // The capture is taken while paused, after at least 3 frames have been shown.
        press(w->playbar_panel(), "btn_pause");
        QTemporaryDir snaps;
        const QString base = snaps.filePath("desk");
        // The chooser answers with a base path that has no extension. The capture appends a suffix
        // per file, e.g. "desk" becomes "desk.pcd" and "desk_depth.png".
        w->playbar_panel()->ask_save_path = [&](const QString&, const QString&, const QString&) { return base; };
        press(w->playbar_panel(), "btn_capture");
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        const QStringList log = log_messages(*w);
        const QString folder = QFileInfo(base).absolutePath();
        // Two log lines: one for the point cloud files and one for the three image files, each
        // naming the absolute folder.
        QVERIFY2(log.contains("[Capture] Written in " + folder + ": desk.pcd, desk_pointcloud.png"),
                 qPrintable(log.join("\n")));
        QVERIFY(log.contains("[Capture] Written in " + folder + ": desk_intensity.png, desk_depth.png, desk_ambient.png"));
        // Each of the five files must exist and be non-empty; a missing file has size 0.
        for (const char* suffix : {".pcd", "_pointcloud.png", "_ambient.png", "_depth.png", "_intensity.png"})
            QVERIFY2(QFileInfo(base + suffix).size() > 0, suffix);
    }

    // Device Setting > Apply with a file open: a device is needed, and the
    // file goes on playing.
    void apply_device_settings_without_a_device_keeps_the_file() {
        auto w = make_window();
        QPushButton* apply = w->user_panel()->device_user_dialog->findChild<QPushButton*>("btn_apply");
        QVERIFY(apply);
        // Pressed before anything is open, the box is the same as with a file open.
        apply->click();  // nothing open
        QCOMPARE(warnings, QStringList{"Warning|Device settings need a connected device. Please connect RI-R."});

        data_load(*w, sample_bin);
        w->playbar_panel()->findChild<QDoubleSpinBox*>("sb_speed")->setValue(10.0);
        press(w->playbar_panel(), "btn_play");
        QTRY_VERIFY_WITH_TIMEOUT(w->playback().frame_index >= 5, 5000);
        warnings.clear();
        causes.clear();
        apply->click();
        QCOMPARE(warnings, QStringList{"Warning|Device settings need a connected device. Please connect RI-R."});
        // The box's cause names the open file, telling the user what is open instead of a device.
        QVERIFY(causes.first().contains(sample_bin));
        QVERIFY(w->session().lidar && w->session().play_mode);
        const uint64_t at = w->playback().frame_index;
        // The frame index keeps moving after the box, so Apply did not stop the file.
        QTRY_VERIFY_WITH_TIMEOUT(w->playback().frame_index > at, 2000);
        // No "Disconnect File" line: the file stays open.
        QVERIFY(!log_messages(*w).contains("[Play mode] Disconnect File : " + sample_bin));
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    // Each failing box keeps its text and tells why in its informative text.
    void error_boxes_tell_the_cause_data() {
        // Each row gives how to fail, the expected box and a fragment its cause must contain.
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cause");
        const QString no_connect = "Warning|Cannot connect to device. Please check the connection informations.";
        const QString no_file = "Warning|Cannot read the binary file. Please check the file path.";
        // A three-part address fails as invalid before any connection is tried.
        QTest::newRow("bad address") << "ip:1.2.3" << no_connect << "invalid device address \"1.2.3\"";
        QTest::newRow("port 99999") << "port:99999" << no_connect << "invalid device port 99999";
        // Only the address prefix is checked, since the free port number changes from run to run.
        QTest::newRow("nothing listens") << "port:free" << no_connect << "cannot connect to 127.0.0.1:";
        QTest::newRow("random file named .pcap") << "file:random" << no_file << "not a recording (unknown file type)";
        QTest::newRow("empty file") << "file:empty" << no_file << "empty file";
        QTest::newRow("missing file") << "file:missing" << no_file << "No such file or directory";
    }
    void error_boxes_tell_the_cause() {
        QFETCH(QString, what);
        QFETCH(QString, text);
        QFETCH(QString, cause);
        auto w = make_window();
        QTemporaryDir dir;
        // File rows become "<name>.pcap" in a temporary folder, e.g. "file:empty" becomes
        // "empty.pcap".
        if (what.startsWith("file:")) {
            const QString path = dir.filePath(what.mid(5) + ".pcap");
            // "missing" is never created. "empty" is created and closed with nothing written; only
            // "random" gets 5000 repeated bytes.
            if (what != "file:missing") {
                QFile f(path);
                QVERIFY(f.open(QFile::WriteOnly));
                if (what == "file:random") f.write(QByteArray(5000, '\x33'));
            }
            data_load(*w, path);
        } else {
            // The part after the colon: "1.2.3", "99999" or "free".
            const QString value = what.mid(what.indexOf(':') + 1);
            const int port = value == "free" ? qiv_test::free_tcp_port() : 2000;
            fill_connection(*w, what.startsWith("ip:") ? value : "127.0.0.1",
                            what.startsWith("port:") && value != "free" ? value.toInt() : port);
            press(w->user_panel()->connection_dialog, "btn_connect");
        }
        QCOMPARE(warnings, QStringList{text});
        QVERIFY2(causes.first().contains(cause), qPrintable(causes.first()));
        // The cause is shown without the "[ZQ]" prefix.
        QVERIFY(!causes.first().startsWith("[ZQ]"));
        // Every failing row leaves no device object.
        QVERIFY(w->session().lidar == nullptr);
    }

    // The folder chooser for a recording is open while the device goes away
    // (a firmware upload ends, or the link is closed): the chosen folder
    // starts nothing, the bar is told so, and nothing touches the closed device.
    void record_chooser_outlived_by_the_device_data() {
        QTest::addColumn<QString>("event");
        QTest::newRow("firmware upload ends") << "firmware";
        QTest::newRow("disconnected") << "disconnect";
    }
    void record_chooser_outlived_by_the_device() {
        QFETCH(QString, event);
        qiv_test::emulator_process emu;
        const int port = qiv_test::free_tcp_port();
        QVERIFY2(emu.start(port), qPrintable(emu.log()));
        QTemporaryDir rec_dir;
        QTemporaryDir fw_dir;
        // Built for both rows but used only by the firmware row, so only that row is skipped when
        // the tool is missing.
        const QString firmware = qiv_test::make_firmware(fw_dir.path(), {"--rev", "2", "--size", "4096"});
        if (event == "firmware" && firmware.isEmpty()) QSKIP("zq-mkfw not built");
        auto w = make_window();
        QSignalSpy status(w.get(), &MainWindow::send_main_record_status);
        // Runs where the folder chooser would be open. It closes the device from inside the
        // chooser, then returns a real folder as if the user had picked it.
        w->ask_record_dir = [&]() -> QString {
            if (event == "firmware") {
                // An upload runs to its end, which closes the device.
                w->get_main_firmware_upload(firmware);
                QElapsedTimer t;
                t.start();
                while (w->session().lidar && t.elapsed() < 15000) QTest::qWait(10);
            } else {
                w->get_main_connect_status(false);
            }
            return rec_dir.path();
        };
        fill_connection(*w, "127.0.0.1", port);
        press(w->user_panel()->connection_dialog, "btn_connect");
        QVERIFY(w->live_device());
        // The press returns only after the hook above has run, so the device is already gone when
        // the checks below run.
        press(w->playbar_panel(), "btn_record");
        QVERIFY(w->session().lidar == nullptr);
        QVERIFY(!w->session().recording);
        QVERIFY(status.count() >= 1);
        // The last status sent is "off", so the record button is told recording did not start.
        QCOMPARE(status.last().at(0).toBool(), false);
        // The chosen folder stays empty: no capture file was created for the closed device.
        QVERIFY(QDir(rec_dir.path()).entryList(QDir::Files).isEmpty());
        QVERIFY(log_messages(*w).contains("[Stream mode] Recording not started: the device was closed"));
        QVERIFY(!w->playbar_panel()->record_enabled);
    }

    // Closing the main window while the About box is open ends the program's
    // event loop, and the device is closed.
    void closing_the_main_window_ends_the_program() {
        qiv_test::emulator_process emu;
        const int port = qiv_test::free_tcp_port();
        QVERIFY2(emu.start(port), qPrintable(emu.log()));
        auto w = make_window();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        fill_connection(*w, "127.0.0.1", port);
        press(w->user_panel()->connection_dialog, "btn_connect");
        QVERIFY(w->live_device());
        // Opens the About box, found below by its window title among the top-level widgets.
        w->findChild<QAction*>("act_about_qiv_studio")->trigger();
        QWidget* about = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->windowTitle() == "About QIV-Studio") about = top;
        QVERIFY(about && about->isVisible());
        // A second window is opened, so closing has to end the program with more than one window
        // up.
        w->user_panel()->on_btn_grid_clicked();  // a settings window open too

        // Fires 300 ms after the event loop below starts, so Exit runs inside that loop.
        QTimer::singleShot(300, w.get(), [&] { w->findChild<QAction*>("act_exit")->trigger(); });
        QTimer safety;
        safety.setSingleShot(true);
        // If Exit never ends the loop, this exits with 99 after 5 s so the test cannot hang.
        connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        safety.start(5000);
        // Runs the application's event loop until something calls exit. Exit must end it with code
        // 0.
        const int rc = QCoreApplication::exec();
        safety.stop();
        QCOMPARE(rc, 0);  // 99: the program would still be running
        // The About box is closed along with the main window, and the device with them.
        QVERIFY(!about->isVisible());
        QVERIFY(w->session().lidar == nullptr);
        QVERIFY(log_messages(*w).contains("[Stream mode] Disconnect ZQ Device"));
    }

    void slow_interface_keeps_memory_bounded() {
        qiv_test::emulator_process emu;
        const int port = qiv_test::free_tcp_port();
        QVERIFY2(emu.start(port), qPrintable(emu.log()));
        auto w = make_window();
        // The interface takes 150 ms per frame: slower than the device's 50 ms.
        uint64_t shown_ts = 0;
        int shown = 0;
        connect(w.get(), &MainWindow::send_main_data, [&](const scene_t& s) {
            // Blocks the GUI thread for 150 ms per frame. At the device's 50 ms, about three
            // frames arrive for each one shown.
            QThread::msleep(150);
            // Keeps the first timestamp of the frame just shown, or 0 if it has none.
            shown_ts = s.timestamp.empty() ? 0 : s.timestamp[0];
            ++shown;
        });
        fill_connection(*w, "127.0.0.1", port);
        press(w->user_panel()->connection_dialog, "btn_connect");
        QVERIFY(w->session().lidar);

        size_t most_waiting = 0;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 3000) {
            // Handles events for at most 50 ms at a time, so the queue size is sampled often
            // during the 3 s.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            // The peak queue size seen, checked against the queue's capacity below.
            most_waiting = std::max(most_waiting, w->live_frame_queue().size());
        }
        QVERIFY(shown >= 5);
        QVERIFY(most_waiting <= w->live_frame_queue().capacity());
        // Frames beyond capacity are dropped instead of queued, so memory does not grow with the
        // backlog.
        QVERIFY2(w->live_frame_queue().dropped() > 0, "frames should be dropped, not queued");
        // The frame on screen is at most a few frames behind the newest.
        const uint64_t now_ns =
            uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count());
        // 600,000,000 ns = 600 ms, i.e. twelve device periods or four 150 ms display steps.
        QVERIFY2(now_ns - shown_ts < 600'000'000ull,
                 qPrintable(QString("shown frame is %1 ms old").arg((now_ns - shown_ts) / 1e6)));
        // Closes the device before the emulator process ends.
        w->get_main_device_disconnect();
    }
};

// Creates the application object and runs the private slots in declaration order, with init before
// each.
QTEST_MAIN(TestDeviceControl)
#include "test_device_control.moc"
