// The playback bar: button signals, repeat toggle, speed, the frame slider
// and its limits, the read-outs, the two recording states on a controllable
// clock, stream mode and capture.
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTimer>
#include <QtTest>

#include "qiv_test_support.h"
#include "tool_playbar.h"

namespace {
// Tests tool_playbar through its public members and slots, its named child widgets and simulated
// input, checking the signals it emits and the text it shows. The child helper stops the run if a
// named widget is missing, and frames turns a spy on send_tool_current_frame into the ordered list
// of frame indices sent. Some tests replace the assignable members clock_ms and ask_save_path with
// lambdas, so the recording clock and the save dialog run without real time or a real dialog.
// Frame tests set the total before the current frame, because the slider range comes from the
// total and limits every later position.
template <class T>
T* child(QWidget& w, const char* name) {
    auto* c = w.findChild<T*>(QLatin1String(name));
    if (!c) qFatal("missing widget %s", name);
    return c;
}
// Reads the first argument of each recorded emission as uint64_t, in emission order, so a test can
// compare the whole sequence in one check.
QList<uint64_t> frames(const QSignalSpy& spy) {
    QList<uint64_t> out;
    for (const auto& args : spy) out << args.at(0).value<uint64_t>();
    return out;
}
}  // namespace

class TestToolPlaybar : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void starts_idle() {
        tool_playbar bar;
        // Two read-out formats are checked in this file: "Frame: [0/0]" here and after
        // clear_readouts, and "Frame : [x/y]" once a total has been set.
        QCOMPARE(child<QLineEdit>(bar, "le_frame_control")->text(), QStringLiteral("Frame: [0/0]"));
        QVERIFY(child<QLineEdit>(bar, "le_frame_control")->isReadOnly());
        QCOMPARE(child<QLineEdit>(bar, "le_fps")->text(), QStringLiteral("0 FPS"));
        // The recording read-out is hidden from the start and appears only after recording is
        // confirmed.
        QVERIFY(!child<QLineEdit>(bar, "le_frame")->isVisibleTo(&bar));
        QCOMPARE(bar.speed, 1.0);
        QVERIFY(!bar.repeat_enabled);
        QVERIFY(!bar.record_enabled);
        // record_timer exists from construction but runs only while recording.
        QVERIFY(!bar.record_timer->isActive());
        // The capture dialog first opens at the home directory. capture_asks_for_a_path shows how
        // later dialogs open at the last answer.
        QCOMPARE(bar.capture_path, QDir::homePath());
        // Before any file the slider has nowhere to go.
        QCOMPARE(child<QSlider>(bar, "sl_frame_control")->maximum(), 0);
        // Every button has an icon and no text, is not checkable, is at least 30 by 30, and
        // carries a tooltip, because it has no text to label it.
        for (const char* name : {"btn_play", "btn_pause", "btn_stop", "btn_repeat", "btn_record", "btn_capture"}) {
            auto* b = child<QPushButton>(bar, name);
            QVERIFY2(b->text().isEmpty() && !b->isCheckable(), name);
            QCOMPARE(b->minimumSize(), QSize(30, 30));
            QVERIFY2(!b->toolTip().isEmpty(), name);
        }
    }

    // Every button emits both transport signals, play first and then stop. Play sends play:1
    // stop:0, pause sends play:0 stop:0, and stop sends play:0 stop:1.
    void transport_buttons_send_play_then_stop_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("play");
        QTest::addColumn<bool>("stop");
        QTest::newRow("play") << "btn_play" << true << false;
        QTest::newRow("pause") << "btn_pause" << false << false;
        QTest::newRow("stop") << "btn_stop" << false << true;
    }
    void transport_buttons_send_play_then_stop() {
        QFETCH(QString, button);
        QFETCH(bool, play);
        QFETCH(bool, stop);
        tool_playbar bar;
        QStringList log;
        connect(&bar, &tool_playbar::send_tool_play_button, &bar, [&](bool v) { log << QStringLiteral("play:%1").arg(v); });
        connect(&bar, &tool_playbar::send_tool_stop_button, &bar, [&](bool v) { log << QStringLiteral("stop:%1").arg(v); });
        QTest::mouseClick(child<QPushButton>(bar, qPrintable(button)), Qt::LeftButton);
        // Comparing whole lists also checks that each signal fires exactly once per click and in
        // that order.
        QCOMPARE(log, (QStringList{QStringLiteral("play:%1").arg(play), QStringLiteral("stop:%1").arg(stop)}));
    }

    void repeat_toggles_tooltip_and_icon() {
        tool_playbar bar;
        auto* b = child<QPushButton>(bar, "btn_repeat");
        QCOMPARE(b->toolTip(), QStringLiteral("Repeat On"));
        // The tooltip names what the next click will do, so while repeat is off it reads Repeat
        // On.
        QCOMPARE(b->styleSheet(), QStringLiteral("QPushButton{image: url(:/icon/icon/icon_repeat.png)}"));
        QTest::mouseClick(b, Qt::LeftButton);
        QVERIFY(bar.repeat_enabled);
        QCOMPARE(b->toolTip(), QStringLiteral("Repeat Off"));
        QCOMPARE(b->styleSheet(), QStringLiteral("QPushButton{image: url(:/icon/icon/icon_repeat_1x.png)}"));
        QTest::mouseClick(b, Qt::LeftButton);
        QVERIFY(!bar.repeat_enabled);
        QCOMPARE(b->toolTip(), QStringLiteral("Repeat On"));
        QCOMPARE(b->styleSheet(), QStringLiteral("QPushButton{image: url(:/icon/icon/icon_repeat.png)}"));
    }

    void speed_is_sent_within_its_range() {
        tool_playbar bar;
        auto* sb = child<QDoubleSpinBox>(bar, "sb_speed");
        QCOMPARE(sb->suffix(), QStringLiteral("x"));
        QSignalSpy spy(&bar, &tool_playbar::send_tool_speed);
        // stepUp moves by the single step of 1.0, from 1.0 to 2.0, and the new value is emitted at
        // once.
        sb->stepUp();  // arrows step by 1.0
        QCOMPARE(spy.takeFirst().at(0).toDouble(), 2.0);
        // 1.54 is rounded to one decimal before it is stored and sent, which gives 1.5.
        sb->setValue(1.54);  // one decimal
        QCOMPARE(spy.takeFirst().at(0).toDouble(), 1.5);
        QCOMPARE(bar.speed, 1.5);
        // The spin box clamps values outside its range: 25.0 becomes the maximum 10.0, and 0.0
        // becomes the minimum 0.1. bar.speed follows the clamped value.
        sb->setValue(25.0);
        QCOMPARE(spy.takeFirst().at(0).toDouble(), 10.0);
        sb->setValue(0.0);
        QCOMPARE(spy.takeFirst().at(0).toDouble(), 0.1);
        QCOMPARE(bar.speed, 0.1);
    }

    // frame_text is static and takes doubles, printing them with six significant digits in general
    // form. So 999999 stays whole, 1000000 becomes 1e+06, and 1234567 becomes 1.23457e+06.
    void position_readout_format_data() {
        QTest::addColumn<double>("current");
        QTest::addColumn<double>("total");
        QTest::addColumn<QString>("text");
        QTest::newRow("start of a file") << 0.0 << 500.0 << "Frame : [0/500]";
        QTest::newRow("whole numbers") << 1234.0 << 999999.0 << "Frame : [1234/999999]";
        QTest::newRow("one million in exponent form") << 999999.0 << 1000000.0 << "Frame : [999999/1e+06]";
        QTest::newRow("six significant digits") << 1234567.0 << 2000001.0 << "Frame : [1.23457e+06/2e+06]";
    }
    void position_readout_format() {
        QFETCH(double, current);
        QFETCH(double, total);
        QFETCH(QString, text);
        QCOMPARE(tool_playbar::frame_text(current, total), text);
    }

    void rate_readout_format_data() {
        QTest::addColumn<double>("fps");
        QTest::addColumn<QString>("text");
        // 1.5 x 20 gives 30.0, which prints as 30 with no decimals. 9.87654321 keeps six
        // significant digits, and infinity prints as inf.
        QTest::newRow("1.5 x 20") << 1.5 * 20.0 << "30 FPS";
        QTest::newRow("fraction") << 9.87654321 << "9.87654 FPS";
        QTest::newRow("zero") << 0.0 << "0 FPS";
        QTest::newRow("large") << 1234567.0 << "1.23457e+06 FPS";
        QTest::newRow("infinite") << qInf() << "inf FPS";
    }
    void rate_readout_format() {
        QFETCH(double, fps);
        QFETCH(QString, text);
        tool_playbar bar;
        bar.get_tool_FPS(fps);
        QCOMPARE(child<QLineEdit>(bar, "le_fps")->text(), text);
    }

    void a_file_of_500_frames() {
        tool_playbar bar;
        auto* sl = child<QSlider>(bar, "sl_frame_control");
        QSignalSpy spy(&bar, &tool_playbar::send_tool_current_frame);
        // 500 frames give a slider range of 0..499 because indices start at 0, while the read-out
        // shows the count 500. Setting the total sends no frame.
        bar.set_total_frames(500);
        QCOMPARE(sl->minimum(), 0);
        QCOMPARE(sl->maximum(), 499);
        QCOMPARE(child<QLineEdit>(bar, "le_frame_control")->text(), QStringLiteral("Frame : [0/500]"));
        QCOMPARE(spy.count(), 0);

        // set_current_frame moves the slider and sends the index once.
        bar.set_current_frame(250);
        QCOMPARE(sl->value(), 250);
        QCOMPARE(frames(spy), QList<uint64_t>{250});
        QCOMPARE(child<QLineEdit>(bar, "le_frame_control")->text(), QStringLiteral("Frame : [250/500]"));

        // Past the last frame the slider rests on 499 and that index is sent.
        spy.clear();
        // 499 is the last valid index, and 500 is clamped to 499. The spy holds one emission for
        // both calls, so the clamped call sends nothing new.
        bar.set_current_frame(499);
        bar.set_current_frame(500);
        QCOMPARE(sl->value(), 499);
        QCOMPARE(frames(spy), QList<uint64_t>{499});
        // Checks that no index sent ever reaches the total.
        for (uint64_t f : frames(spy)) QVERIFY(f < 500);
    }

    void a_shorter_file_pulls_the_slider_back() {
        tool_playbar bar;
        bar.set_total_frames(500);
        bar.set_current_frame(400);
        QSignalSpy spy(&bar, &tool_playbar::send_tool_current_frame);
        // Shrinking the file to 100 frames leaves position 400 out of range. The slider clamps to
        // 99, sends that index once, and the read-out follows.
        bar.set_total_frames(100);
        QCOMPARE(child<QSlider>(bar, "sl_frame_control")->value(), 99);
        QCOMPARE(frames(spy), QList<uint64_t>{99});
        QCOMPARE(child<QLineEdit>(bar, "le_frame_control")->text(), QStringLiteral("Frame : [99/100]"));
    }

    void an_empty_file_keeps_the_slider_at_zero_and_sends_nothing() {
        tool_playbar bar;
        auto* sl = child<QSlider>(bar, "sl_frame_control");
        bar.set_total_frames(500);
        bar.set_current_frame(300);
        QSignalSpy spy(&bar, &tool_playbar::send_tool_current_frame);
        // A total of 0 gives a range of 0..0, not 0..-1, so the slider returns to 0 from 300
        // without sending any index.
        bar.set_total_frames(0);
        QCOMPARE(sl->maximum(), 0);
        QCOMPARE(sl->value(), 0);
        bar.set_current_frame(1);
        // setValue on the slider itself, as a drag would do, is clamped by the 0..0 range.
        sl->setValue(5);  // a drag has nowhere to go
        QCOMPARE(sl->value(), 0);
        // Frame 0 is not sent either while the file is empty, so a stop that resets to 0 emits
        // nothing for a file with no frames.
        bar.set_current_frame(0);  // the stop tick
        QCOMPARE(spy.count(), 0);
        QCOMPARE(child<QLineEdit>(bar, "le_frame_control")->text(), QStringLiteral("Frame : [0/0]"));
    }

    void dragging_reports_hold_values_and_release() {
        tool_playbar bar;
        auto* sl = child<QSlider>(bar, "sl_frame_control");
        bar.set_total_frames(50);
        QStringList log;
        connect(&bar, &tool_playbar::send_tool_slider_status, &bar, [&](bool v) { log << QStringLiteral("free:%1").arg(v); });
        connect(&bar, &tool_playbar::send_tool_current_frame, &bar, [&](uint64_t v) { log << QStringLiteral("frame:%1").arg(v); });
        // Pressing the handle reports free:0, each position set while it is held is sent once as a
        // frame index, and releasing it reports free:1.
        sl->setSliderDown(true);
        sl->setSliderPosition(10);
        sl->setSliderPosition(12);
        sl->setSliderDown(false);
        QCOMPARE(log, (QStringList{"free:0", "frame:10", "frame:12", "free:1"}));
        // current_frame is a double that follows the last index sent.
        QCOMPARE(bar.current_frame, 12.0);
    }

    void record_button_waits_for_the_main_window() {
        tool_playbar bar;
        auto* rec = child<QPushButton>(bar, "btn_record");
        auto* readout = child<QLineEdit>(bar, "le_frame");
        QSignalSpy spy(&bar, &tool_playbar::send_tool_record);

        // The click only asks: send_tool_record(true) goes out, but the button look and the
        // read-out wait for get_tool_record_status.
        QTest::mouseClick(rec, Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.takeFirst().at(0).toBool(), true);
        QCOMPARE(rec->toolTip(), QStringLiteral("Record"));  // unchanged until confirmed
        QVERIFY(!readout->isVisibleTo(&bar));

        // Confirmation starts the 200 ms timer, shows the read-out and switches the button to its
        // stop look.
        bar.get_tool_record_status(true);
        QVERIFY(bar.record_enabled);
        QVERIFY(bar.record_timer->isActive());
        QCOMPARE(bar.record_timer->interval(), 200);
        QVERIFY(readout->isVisibleTo(&bar));
        QCOMPARE(rec->toolTip(), QStringLiteral("Record Stop"));
        QCOMPARE(rec->styleSheet(), QStringLiteral("QPushButton{image: url(:/icon/icon/icon_record_stop.png)}"));

        // Stop: the read-out goes at once; the look returns on the answer.
        QTest::mouseClick(rec, Qt::LeftButton);
        // The stop request sends false and at once stops the timer, hides the read-out and empties
        // it. The tooltip keeps Record Stop until the answer comes.
        QCOMPARE(spy.takeFirst().at(0).toBool(), false);
        QVERIFY(!bar.record_timer->isActive());
        QVERIFY(!readout->isVisibleTo(&bar));
        QVERIFY(readout->text().isEmpty());
        QCOMPARE(rec->toolTip(), QStringLiteral("Record Stop"));

        // The answer false restores the record look, and the read-out stays hidden.
        bar.get_tool_record_status(false);
        QVERIFY(!bar.record_enabled);
        QCOMPARE(rec->toolTip(), QStringLiteral("Record"));
        QCOMPARE(rec->styleSheet(), QStringLiteral("QPushButton{image: url(:/icon/icon/icon_record.png)}"));
        QVERIFY(!readout->isVisibleTo(&bar));
    }

    void recording_ended_by_the_main_window() {
        tool_playbar bar;
        // A false that follows true without any click must still stop the timer and clear the
        // read-out.
        bar.get_tool_record_status(true);
        bar.get_tool_record_status(false);  // device closed while recording
        QVERIFY(!bar.record_enabled);
        QVERIFY(!bar.record_timer->isActive());
        QVERIFY(!child<QLineEdit>(bar, "le_frame")->isVisibleTo(&bar));
        QVERIFY(child<QLineEdit>(bar, "le_frame")->text().isEmpty());
    }

    // Elapsed time shows as two-digit minutes and seconds, with partial seconds dropped and
    // minutes taken modulo 60. So 187400 ms is 3 min 7.4 s and shows 03m:07s, 3605000 ms is 60 min
    // 5 s and shows 00m:05s, and 86461000 ms is a day plus 61 s and shows 01m:01s.
    void recording_clock_readout_data() {
        QTest::addColumn<qint64>("elapsed_ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << qint64(0) << "Record : 00m:00s";
        QTest::newRow("just under a second") << qint64(999) << "Record : 00m:00s";
        QTest::newRow("65 s") << qint64(65000) << "Record : 01m:05s";
        QTest::newRow("3 min 7 s") << qint64(187400) << "Record : 03m:07s";
        QTest::newRow("59 min 59 s") << qint64(3599999) << "Record : 59m:59s";
        QTest::newRow("1 h 5 s wraps") << qint64(3605000) << "Record : 00m:05s";
        QTest::newRow("a day and 61 s") << qint64(86461000) << "Record : 01m:01s";
    }
    void recording_clock_readout() {
        QFETCH(qint64, elapsed_ms);
        QFETCH(QString, text);
        tool_playbar bar;
        // A start value other than zero checks that the read-out shows the time since recording
        // began, not the raw clock value.
        qint64 now = 1'000'000;  // the clock does not start at zero
        // The lambda captures now by reference, so raising now moves the bar's clock forward
        // without waiting.
        bar.clock_ms = [&] { return now; };
        // The start time is read when recording is confirmed, so the clock must be replaced before
        // this call.
        bar.get_tool_record_status(true);
        now += elapsed_ms;
        // The timer refreshes the read-out five times a second.
        QTRY_COMPARE(child<QLineEdit>(bar, "le_frame")->text(), text);
    }

    void stream_mode_disables_the_play_controls_only() {
        tool_playbar bar;
        // These are the six playback controls; record and capture stay usable on a live stream.
        const QStringList play{"btn_play", "btn_pause", "btn_stop", "btn_repeat", "sb_speed", "sl_frame_control"};
        bar.get_tool_stream_mode(true);
        for (const QString& n : play) QVERIFY2(!child<QWidget>(bar, qPrintable(n))->isEnabled(), qPrintable(n));
        QVERIFY(child<QWidget>(bar, "btn_record")->isEnabled());
        QVERIFY(child<QWidget>(bar, "btn_capture")->isEnabled());
        bar.get_tool_stream_mode(false);
        for (const QString& n : play) QVERIFY2(child<QWidget>(bar, qPrintable(n))->isEnabled(), qPrintable(n));
    }

    // Closing the source: position, slider and rate back to their empty
    // state, without sending a frame index.
    void clear_readouts_returns_to_the_empty_state() {
        tool_playbar bar;
        bar.set_total_frames(300);
        bar.set_current_frame(60);
        bar.get_tool_FPS(20);
        QSignalSpy sent(&bar, &tool_playbar::send_tool_current_frame);
        // clear_readouts restores the initial text "Frame: [0/0]", not the "Frame : [0/0]" that
        // set_total_frames(0) gives. It sends no frame even though the slider moves from 60 to 0.
        bar.clear_readouts();
        QCOMPARE(child<QLineEdit>(bar, "le_frame_control")->text(), QStringLiteral("Frame: [0/0]"));
        QCOMPARE(child<QLineEdit>(bar, "le_fps")->text(), QStringLiteral("0 FPS"));
        QCOMPARE(child<QSlider>(bar, "sl_frame_control")->maximum(), 0);
        QCOMPARE(child<QSlider>(bar, "sl_frame_control")->value(), 0);
        QCOMPARE(sent.count(), 0);
        QCOMPARE(bar.total_frames, 0.0);
    }

    // A click on the track jumps to the frame under the pointer (not one
    // page towards it); the press then holds the handle like a drag.
    void track_click_jumps_to_the_clicked_frame() {
        QWidget window;
        // The bar is a child of a shown window, so the slider has real geometry for pointer
        // positions; the window deletes the bar when it goes out of scope.
        auto* bar = new tool_playbar(&window);
        window.resize(1100, 60);
        bar->resize(1100, 60);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // With range 0..1000, a fraction of the slider width maps to about that fraction times
        // 1000.
        bar->set_total_frames(1001);  // frames 0..1000
        auto* slider = child<QSlider>(*bar, "sl_frame_control");
        QSignalSpy sent(bar, &tool_playbar::send_tool_current_frame);
        QSignalSpy held(bar, &tool_playbar::send_tool_slider_status);
        const int y = slider->height() / 2;
        struct row { double where; int lo, hi; };
        // Each row is a width fraction and the accepted value range. The ranges leave room for the
        // handle and margins, so 0.75 accepts 700..800 rather than exactly 750.
        for (const row& r : {row{0.75, 700, 800}, row{0.25, 200, 300}, row{0.0, 0, 10}, row{1.0, 990, 1000}}) {
            sent.clear();
            held.clear();
            // x is clamped to 0..width-1, so the 1.0 row still lands on the slider's last pixel.
            const QPoint at(qBound(0, int(r.where * slider->width()), slider->width() - 1), y);
            QTest::mouseClick(slider, Qt::LeftButton, Qt::NoModifier, at);
            QVERIFY2(slider->value() >= r.lo && slider->value() <= r.hi,
                     qPrintable(QString("at %1: %2").arg(r.where).arg(slider->value())));
            QVERIFY(!sent.isEmpty());
            // The last index sent must equal where the slider ended, so the receiver gets the
            // clicked frame.
            QCOMPARE(sent.last().at(0).value<uint64_t>(), uint64_t(slider->value()));
            // Held while pressed, free after release, as with a drag.
            if (!held.isEmpty()) {
                // This is checked only if hold signals arrived. When they do, the first one says
                // held and the last one says free.
                QCOMPARE(held.first().at(0).toBool(), false);
                QCOMPARE(held.last().at(0).toBool(), true);
            }
        }
        // A second click at the same place stays there (no page steps).
        const int before = slider->value();
        // The last row left the handle near the end, so a click at the end again must not change
        // the value.
        QTest::mouseClick(slider, Qt::LeftButton, Qt::NoModifier, QPoint(slider->width() - 1, y));
        QCOMPARE(slider->value(), before);
    }

    // Space, Left, Right, Home and End anywhere in the window.
    void playback_keys() {
        QWidget window;
        auto* bar = new tool_playbar(&window);
        // Focus goes to a button outside the bar, so the keys work only if the bar handles them
        // for the whole window and not through its own focus.
        auto* other = new QPushButton("elsewhere", &window);  // focus elsewhere in the window
        other->move(0, 70);
        window.resize(1100, 120);
        bar->resize(1100, 60);
        window.show();
        window.activateWindow();
        // Key events need an active window.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        other->setFocus();
        bar->set_total_frames(100);
        auto* slider = child<QSlider>(*bar, "sl_frame_control");
        QSignalSpy play(bar, &tool_playbar::send_tool_play_button);
        QSignalSpy stop(bar, &tool_playbar::send_tool_stop_button);
        auto key = [&](Qt::Key k) { QTest::keyClick(other, k); };

        // Space toggles play. The first press sends play true with stop false, and the second
        // sends play false.
        key(Qt::Key_Space);
        QCOMPARE(play.last().at(0).toBool(), true);
        QCOMPARE(stop.last().at(0).toBool(), false);
        key(Qt::Key_Space);
        QCOMPARE(play.last().at(0).toBool(), false);
        QCOMPARE(play.count(), 2);

        // End jumps to 99, the last index of 100 frames. Right at the end and Left at 0 leave the
        // value where it is.
        key(Qt::Key_End);
        QCOMPARE(slider->value(), 99);
        key(Qt::Key_Right);  // at the end: stays
        QCOMPARE(slider->value(), 99);
        key(Qt::Key_Left);
        QCOMPARE(slider->value(), 98);
        key(Qt::Key_Home);
        QCOMPARE(slider->value(), 0);
        key(Qt::Key_Left);  // at the start: stays
        QCOMPARE(slider->value(), 0);

        // A step while playing pauses; Home while playing goes on playing.
        key(Qt::Key_Space);
        // playing is the bar's own flag, set by Space.
        QVERIFY(bar->playing);
        // A Right step while playing sends play false, then moves from 0 to 1.
        key(Qt::Key_Right);
        QVERIFY(!bar->playing);
        QCOMPARE(play.last().at(0).toBool(), false);
        QCOMPARE(slider->value(), 1);
        key(Qt::Key_Space);
        key(Qt::Key_End);
        QVERIFY(bar->playing);
        QCOMPARE(slider->value(), 99);
        // From Stop, a step leaves Stop (which would hold frame 0).
        child<QPushButton>(*bar, "btn_stop")->click();
        key(Qt::Key_Left);
        QCOMPARE(stop.last().at(0).toBool(), false);
        QCOMPARE(slider->value(), 98);

        // A live device: the keys do nothing.
        bar->get_tool_stream_mode(true);
        // The count is taken before the keys, so any play signal would show, and a slider still at
        // 98 shows that no step happened either.
        const int signals_before = play.count();
        for (Qt::Key k : {Qt::Key_Space, Qt::Key_Home, Qt::Key_Right, Qt::Key_End}) key(k);
        QCOMPARE(play.count(), signals_before);
        QCOMPARE(slider->value(), 98);
    }

    void capture_asks_for_a_path() {
        tool_playbar bar;
        QStringList asked_dirs;
        QString answer;
        // This replaces the save dialog. The checks sit in an inner lambda because QCOMPARE
        // returns from a void function, while this hook returns a QString.
        bar.ask_save_path = [&](const QString& caption, const QString& dir, const QString& filter) {
            [&] {
                QCOMPARE(caption, QStringLiteral("Save Current ZQ Point-cloud / Images"));
                QCOMPARE(filter, QStringLiteral("Point Cloud (.pcd) / Images (.png)"));
            }();
            asked_dirs << dir;
            return answer;
        };
        QSignalSpy spy(&bar, &tool_playbar::send_tool_capture);
        auto* btn = child<QPushButton>(bar, "btn_capture");

        answer = QStringLiteral("/tmp/shots/scene 1");
        // The first click opens at the home directory, and the answer is sent and becomes the next
        // start directory.
        QTest::mouseClick(btn, Qt::LeftButton);
        // An empty answer counts as cancel: nothing is sent, and the next dialog opens at the
        // empty string.
        answer.clear();  // cancelled
        QTest::mouseClick(btn, Qt::LeftButton);
        answer = QStringLiteral("/tmp/shots/b.pcd");
        QTest::mouseClick(btn, Qt::LeftButton);

        QCOMPARE(asked_dirs, (QStringList{QDir::homePath(), "/tmp/shots/scene 1", ""}));
        // Only the two non-empty answers are sent, and the paths pass through unchanged, spaces
        // and extension included.
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("/tmp/shots/scene 1"));
        QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("/tmp/shots/b.pcd"));
    }
};

// Generates main(), which creates the application object and runs every private slot as a test.
QTEST_MAIN(TestToolPlaybar)
#include "test_tool_playbar.moc"
