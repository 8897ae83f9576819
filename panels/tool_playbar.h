// Playback bar: play / pause / stop / repeat, speed and frame slider for a
// recorded data file; record and capture for live data; marks of a frame range
// and the export of frames; read-outs of the frame position, the marks, the
// recording time and the frame rate. It keeps no data source of
// its own: every press becomes a signal to the main window (or to the viewers
// for a capture), and the main window feeds the read-outs back.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>

namespace Ui {
class tool_playbar;
}

class QTimer;

class tool_playbar : public QWidget {
    Q_OBJECT

public:
    explicit tool_playbar(QWidget* parent = nullptr);
    ~tool_playbar() override;

    // Read by the main window's playback tick: wrap from the last frame to 0.
    bool repeat_enabled = false;
    // Recording is running, as last confirmed by the main window.
    bool record_enabled = false;
    double current_frame = 0;  // frame index shown in the position read-out
    double total_frames = 0;   // number of frames of the open file
    double speed = 1.0;        // playback speed factor last chosen
    QString capture_path;      // start location of the next capture dialog
    // Frame range marked on the bar (frame indexes, inclusive; -1 = not
    // set); the export takes them as its from/to. A new file clears them.
    int64_t mark_in = -1;
    int64_t mark_out = -1;

    // Refreshes the recording read-out on every pass of the event loop.
    QTimer* record_timer = nullptr;

    // Monotonic time source of the recording clock, in milliseconds.
    std::function<qint64()> clock_ms;
    // Asks for the capture base path (caption, start location, filter);
    // returns an empty text when cancelled. Defaults to the platform's
    // save-file dialog.
    std::function<QString(const QString&, const QString&, const QString&)> ask_save_path;

    // After a data file was opened: frame count, slider range 0..count-1.
    // An empty file keeps the slider at 0.
    void set_total_frames(uint64_t count);
    // The open file's index grew to `count` frames (it is read in the
    // background): the slider's range grows, the marks stay.
    void extend_total_frames(uint64_t count);
    // On every playback tick: moves the slider to `frame` and rewrites the
    // position read-out.
    void set_current_frame(uint64_t frame);
    // When the device or file closes: the position read-out, the slider and
    // the rate read-out return to their empty state ("Frame: [0/0]", 0..0,
    // "0 FPS"); the marks are cleared. Nothing is emitted.
    void clear_readouts();

    // Last play state chosen on the bar: Play (true), Pause or Stop (false).
    bool playing = false;

    // Keyboard, anywhere in the window the bar sits in: Space plays or
    // pauses; Left and Right step one frame back or forward (pausing first);
    // Home and End go to the first and last frame. The play controls must be
    // enabled (a file or nothing open; not a live device).
    void toggle_play();
    void step_frames(int delta);
    void go_to_frame(int index);  // clamped to the slider's range

    // Read-out texts.
    static QString frame_text(double current, double total);  // "Frame : [c/t]"
    static QString fps_text(double fps);                       // "r FPS"
    static QString record_text(qint64 elapsed_ms);             // "Record : mmm:sss"
    static QString marks_text(int64_t in, int64_t out);        // "In 12 - Out 80", "In 12", "Out 80", ""

signals:
    void send_tool_play_button(bool enable);  // true = playing
    void send_tool_stop_button(bool enable);  // true = stopped
    void send_tool_speed(double val);         // speed factor
    void send_tool_current_frame(uint64_t val);
    void send_tool_slider_status(bool enable);  // false while the handle is held
    void send_tool_record(bool enable);         // true = start, false = stop
    void send_tool_capture(QString dir);        // capture base path, as chosen
    void send_tool_export();                    // Export: frames of the open file

public slots:
    void get_tool_FPS(double val);
    void get_tool_record_status(bool enable);
    // true while a live device streams: the play controls are disabled.
    void get_tool_stream_mode(bool enable);
    void get_tool_record_frame();

    void on_btn_play_clicked();
    void on_btn_pause_clicked();
    void on_btn_stop_clicked();
    void on_btn_repeat_clicked();
    void on_btn_record_clicked();
    void on_btn_capture_clicked();
    // Marks the frame under the slider as the first / last of the range.
    void on_btn_mark_in_clicked();
    void on_btn_mark_out_clicked();
    void on_btn_export_clicked();
    void on_sb_speed_valueChanged(double val);
    void on_sl_frame_control_sliderPressed();
    void on_sl_frame_control_sliderReleased();
    void on_sl_frame_control_valueChanged();

protected:
    // A click on the slider's track moves the handle to the click.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_position();
    void jump_slider_to(const QPoint& pos);
    bool controls_enabled() const;
    void show_marks();
    void show_range_controls();  // marks and export: shown for files, hidden for a live device
    int64_t marked_frame() const;  // the frame under the slider, -1 without a file
    void stop_record_readout();

    Ui::tool_playbar* ui;
    qint64 record_started_ms = 0;
    bool stream_mode = false;  // a live device streams (get_tool_stream_mode)
};
