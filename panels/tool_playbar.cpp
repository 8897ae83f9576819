/*
 * Runs the playback bar, which keeps no data of its own: Play, Pause, Stop, the keys, the slider
 * and the speed box turn into signals for the main window. The main window feeds the results back
 * through set_total_frames, set_current_frame, get_tool_FPS and get_tool_record_status. Several
 * fields are shared between these paths. `playing` decides what the keyboard does. stream_mode and
 * record_enabled together decide whether the marks and Export are shown. The marks are reset with
 * each new or closed file. The keyboard actions click the same buttons as the mouse, so both emit
 * the same signals. The recording read-out is refreshed by a timer against the replaceable
 * clock_ms.
 */
#include "tool_playbar.h"

#include "ui_tool_playbar.h"

#include "disabled_look.h"

#include <QAction>
#include <QDir>
#include <QMouseEvent>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QSignalBlocker>
#include <QTime>
#include <QTimer>
#include <algorithm>
#include <climits>

namespace {

// Swapping the style sheet swaps the icon of the two-state record and repeat buttons.
const char* const kRecordStyle = "QPushButton{image: url(:/icon/icon/icon_record.png)}";
const char* const kRecordStopStyle = "QPushButton{image: url(:/icon/icon/icon_record_stop.png)}";
const char* const kRepeatStyle = "QPushButton{image: url(:/icon/icon/icon_repeat.png)}";
const char* const kRepeatOnceStyle = "QPushButton{image: url(:/icon/icon/icon_repeat_1x.png)}";

// General format, six significant digits: 30, 1234, 9.87654, 1.23457e+06.
QString general(double v) { return QString::number(v, 'g', 6); }

// Frame index to slider position; the slider holds an int.
int to_slider(double v) {
    // The negated test also sends NaN and negatives to 0; for example, an empty file's 0 - 1 = -1
    // gives 0.
    if (!(v > 0)) return 0;
    // Large counts are capped so the cast cannot overflow.
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(v);
}

qint64 monotonic_ms() {
    // Initialised once, on the first call, so every reading counts from that moment; only
    // differences between readings are used.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

}  // namespace

static constexpr int kRecordRefreshMs = 200;

tool_playbar::tool_playbar(QWidget* parent)
    : QWidget(parent), capture_path(QDir::homePath()), ui(new Ui::tool_playbar) {
    // Lets the frame index travel through queued connections and spies.
    qRegisterMetaType<uint64_t>("uint64_t");
    ui->setupUi(this);
    // The speed starts from the spin box's value as designed in the form.
    speed = ui->sb_speed->value();
    // The recording read-out stays hidden until a recording is confirmed.
    ui->le_frame->hide();
    for (QWidget* b : std::initializer_list<QWidget*>{ui->btn_play, ui->btn_pause, ui->btn_stop, ui->btn_repeat,
                                                     ui->btn_record, ui->btn_capture})
        dim_when_disabled(b);
    // Sets the empty marks text and the visibility of the range controls before the bar is first
    // shown.
    show_marks();

    // The read-out shows whole seconds: five refreshes a second keep it exact
    // without spinning the event loop (and a core) for the whole recording.
    record_timer = new QTimer(this);
    // start() in get_tool_record_status passes the same interval again.
    record_timer->setInterval(kRecordRefreshMs);
    connect(record_timer, &QTimer::timeout, this, &tool_playbar::get_tool_record_frame);

    // Playback keys, window-wide; a text field with focus keeps its own keys.
    struct key_action {
        const char* name;
        QKeySequence key;
        std::function<void()> run;
    };
    // Each entry becomes an action on this widget. With the window context, its key works anywhere
    // in the window that holds the bar.
    const key_action keys[] = {
        {"act_play_pause", QKeySequence(Qt::Key_Space), [this] { toggle_play(); }},
        {"act_step_back", QKeySequence(Qt::Key_Left), [this] { step_frames(-1); }},
        {"act_step_forward", QKeySequence(Qt::Key_Right), [this] { step_frames(1); }},
        {"act_first_frame", QKeySequence(Qt::Key_Home), [this] { go_to_frame(0); }},
        {"act_last_frame", QKeySequence(Qt::Key_End), [this] { go_to_frame(ui->sl_frame_control->maximum()); }},
    };
    for (const key_action& k : keys) {
        auto* act = new QAction(this);
        act->setObjectName(QString::fromLatin1(k.name));
        act->setShortcut(k.key);
        act->setShortcutContext(Qt::WindowShortcut);
        // Qt copies the callable into the connection, so the local array may end with the
        // constructor.
        connect(act, &QAction::triggered, this, k.run);
        addAction(act);
    }
    // Lets eventFilter see presses on the slider before the slider handles them.
    ui->sl_frame_control->installEventFilter(this);

    // Both hooks are plain fields; tests can replace them after construction.
    clock_ms = monotonic_ms;
    ask_save_path = [](const QString& caption, const QString& dir, const QString& filter) {
        return QFileDialog::getSaveFileName(nullptr, caption, dir, filter);
    };
}

tool_playbar::~tool_playbar() { delete ui; }

QString tool_playbar::frame_text(double current, double total) {
    // For example, frame_text(12, 300) gives "Frame : [12/300]".
    return QStringLiteral("Frame : [%1/%2]").arg(general(current), general(total));
}

QString tool_playbar::fps_text(double fps) { return QStringLiteral("%1 FPS").arg(general(fps)); }

QString tool_playbar::record_text(qint64 elapsed_ms) {
    // A zero or negative span reads as 0 seconds.
    const qint64 seconds = elapsed_ms > 0 ? elapsed_ms / 1000 : 0;
    // Minutes and seconds of the time of day: the minutes wrap after an hour.
    QString mmss = QTime(0, 0).addSecs(static_cast<int>(seconds % 86400)).toString(QStringLiteral("mm:ss"));
    // For example, 65000 ms is 65 s, which gives "01:05". Inserting 's' at 5 gives "01:05s", and
    // inserting 'm' at 2 gives "01m:05s". The later position is filled first so that index 2 still
    // points after the minutes.
    mmss.insert(5, QLatin1Char('s'));
    mmss.insert(2, QLatin1Char('m'));
    return QStringLiteral("Record : ") + mmss;
}

void tool_playbar::show_position() { ui->le_frame_control->setText(frame_text(current_frame, total_frames)); }

QString tool_playbar::marks_text(int64_t in, int64_t out) {
    QStringList parts;
    // A negative mark is left out: (12, -1) gives "In 12" and (-1, -1) gives an empty text.
    if (in >= 0) parts << QStringLiteral("In %1").arg(in);
    if (out >= 0) parts << QStringLiteral("Out %1").arg(out);
    return parts.join(QStringLiteral(" - "));
}

void tool_playbar::show_range_controls() {
    // Marks and export belong to a file; a live device (and its recording
    // read-out) gets their room on the bar instead.
    const bool shown = !stream_mode && !record_enabled;
    for (QWidget* w : std::initializer_list<QWidget*>{ui->line_marks, ui->btn_mark_in, ui->btn_mark_out, ui->btn_export})
        w->setVisible(shown);
    // Reads the text already set, so show_marks sets it before calling this; an empty marks field
    // stays hidden even on a file.
    ui->le_marks->setVisible(shown && !ui->le_marks->text().isEmpty());
}

void tool_playbar::show_marks() {
    const QString text = marks_text(mark_in, mark_out);
    ui->le_marks->setText(text);
    show_range_controls();
    ui->btn_mark_in->setToolTip(mark_in >= 0 ? QStringLiteral("Mark In (frame %1)").arg(mark_in)
                                             : QStringLiteral("Mark In"));
    ui->btn_mark_out->setToolTip(mark_out >= 0 ? QStringLiteral("Mark Out (frame %1)").arg(mark_out)
                                               : QStringLiteral("Mark Out"));
}

int64_t tool_playbar::marked_frame() const {
    // The negated test also catches 0 and NaN, so the mark buttons do nothing without frames.
    if (!(total_frames >= 1)) return -1;
    // After the last frame was played the position reads one past it.
    const double f = std::min(std::max(current_frame, 0.0), total_frames - 1);
    return static_cast<int64_t>(f);
}

void tool_playbar::on_btn_mark_in_clicked() {
    const int64_t f = marked_frame();
    if (f < 0) return;
    mark_in = f;
    if (mark_out >= 0 && mark_out < mark_in) mark_out = -1;  // a range never runs backwards
    show_marks();
}

void tool_playbar::on_btn_mark_out_clicked() {
    const int64_t f = marked_frame();
    if (f < 0) return;
    mark_out = f;
    // Mirrors Mark In: an Out set before the existing In clears the In.
    if (mark_in >= 0 && mark_in > mark_out) mark_in = -1;
    show_marks();
}

void tool_playbar::on_btn_export_clicked() { emit send_tool_export(); }

void tool_playbar::set_total_frames(uint64_t count) {
    // Marks belong to the file they were set in.
    mark_in = mark_out = -1;
    show_marks();
    total_frames = static_cast<double>(count);
    // With no frames the range stays 0..0 rather than 0..-1.
    ui->sl_frame_control->setMaximum(to_slider(total_frames - 1.0));
    show_position();
}

void tool_playbar::extend_total_frames(uint64_t count) {
    // Unlike set_total_frames, the marks are kept, because the same file has only grown.
    total_frames = static_cast<double>(count);
    ui->sl_frame_control->setMaximum(to_slider(total_frames - 1.0));
    show_position();
}

void tool_playbar::set_current_frame(uint64_t frame) {
    current_frame = static_cast<double>(frame);
    // to_slider caps the index to what the int slider can hold; current_frame keeps the full
    // value.
    ui->sl_frame_control->setValue(to_slider(current_frame));
    show_position();
}

void tool_playbar::clear_readouts() {
    total_frames = 0;
    current_frame = 0;
    {
        // Blocking the slider's signals keeps the reset from reaching the value and slider
        // handlers, so no frame index goes to the main window.
        const QSignalBlocker quiet(ui->sl_frame_control);
        ui->sl_frame_control->setMaximum(0);
        ui->sl_frame_control->setValue(0);
    }
    ui->le_frame_control->setText(QStringLiteral("Frame: [0/0]"));
    ui->le_fps->setText(QStringLiteral("0 FPS"));
    // Marks belong to the closed file.
    mark_in = mark_out = -1;
    show_marks();
}

void tool_playbar::get_tool_FPS(double val) { ui->le_fps->setText(fps_text(val)); }


void tool_playbar::stop_record_readout() {
    // Shared by a confirmed stop and by the record button, which clears the read-out at once
    // rather than waiting for the confirmation.
    record_timer->stop();
    ui->le_frame->clear();
    ui->le_frame->hide();
}

void tool_playbar::get_tool_record_status(bool enable) {
    record_enabled = enable;
    if (enable) {
        // The clock starts when the main window confirms the recording, not when the button is
        // pressed.
        record_started_ms = clock_ms();
        record_timer->start(kRecordRefreshMs);
        ui->le_frame->show();
        ui->btn_record->setToolTip(QStringLiteral("Record Stop"));
        ui->btn_record->setStyleSheet(QLatin1String(kRecordStopStyle));
        // Hides the marks and Export while a recording runs.
        show_range_controls();
    } else {
        stop_record_readout();
        ui->btn_record->setToolTip(QStringLiteral("Record"));
        ui->btn_record->setStyleSheet(QLatin1String(kRecordStyle));
        show_range_controls();
    }
}

void tool_playbar::get_tool_stream_mode(bool enable) {
    for (QWidget* w : std::initializer_list<QWidget*>{ui->btn_play, ui->btn_pause, ui->btn_stop, ui->btn_repeat,
                                                      ui->sb_speed, ui->sl_frame_control})
        w->setEnabled(!enable);
    stream_mode = enable;
    show_range_controls();
}

// The read-out shows the time since record_started_ms, taken at the last confirmed start.
void tool_playbar::get_tool_record_frame() { ui->le_frame->setText(record_text(clock_ms() - record_started_ms)); }

// Play stands for the whole group switched by get_tool_stream_mode, so the keys do nothing while a
// device streams.
bool tool_playbar::controls_enabled() const { return ui->btn_play->isEnabled(); }

void tool_playbar::toggle_play() {
    if (!controls_enabled()) return;
    // Clicking the buttons runs the same slots and signals as a mouse press, and keeps `playing`
    // in step.
    if (playing)
        ui->btn_pause->click();
    else
        ui->btn_play->click();
}

void tool_playbar::step_frames(int delta) {
    if (!controls_enabled()) return;
    // A step shows one frame and stays there.
    if (playing) ui->btn_pause->click();
    // The step starts from the slider's value, not current_frame, and go_to_frame clamps the
    // result: Left on frame 0 stays on 0.
    go_to_frame(ui->sl_frame_control->value() + delta);
}

void tool_playbar::go_to_frame(int index) {
    if (!controls_enabled()) return;
    // From Stop (which holds frame 0) the chosen frame is shown, paused;
    // while playing, playback goes on from there.
    if (!playing) ui->btn_pause->click();
    QSlider* slider = ui->sl_frame_control;
    // For example, with a maximum of 99, index 100 gives 99 and index -1 gives 0.
    slider->setValue(std::max(slider->minimum(), std::min(index, slider->maximum())));
}

namespace {

// QSlider::initStyleOption is protected, so the option is filled here from the slider's state. The
// style then reports the same handle and groove it draws.
QRect slider_part(const QSlider* s, QStyle::SubControl part) {
    QStyleOptionSlider opt;
    opt.initFrom(s);
    opt.subControls = QStyle::SC_All;
    opt.orientation = s->orientation();
    opt.minimum = s->minimum();
    opt.maximum = s->maximum();
    opt.sliderPosition = s->sliderPosition();
    opt.sliderValue = s->value();
    opt.singleStep = s->singleStep();
    opt.pageStep = s->pageStep();
    opt.upsideDown = s->invertedAppearance();
    return s->style()->subControlRect(QStyle::CC_Slider, &opt, part, s);
}

}  // namespace

bool tool_playbar::eventFilter(QObject* watched, QEvent* event) {
    QSlider* s = ui->sl_frame_control;
    // Only left presses on an enabled slider and off the handle are redirected; presses on the
    // handle reach the slider unchanged.
    if (watched == s && event->type() == QEvent::MouseButtonPress && s->isEnabled()) {
        auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() == Qt::LeftButton && !slider_part(s, QStyle::SC_SliderHandle).contains(press->pos())) {
            jump_slider_to(press->pos());
            // Now on the handle, the press goes on as a drag of it; where the
            // handle could not come under the pointer, the jump is all.
            if (!slider_part(s, QStyle::SC_SliderHandle).contains(press->pos())) return true;
        }
    }
    // Every other event goes on to the usual handling.
    return QWidget::eventFilter(watched, event);
}

void tool_playbar::jump_slider_to(const QPoint& pos) {
    QSlider* s = ui->sl_frame_control;
    const QRect handle = slider_part(s, QStyle::SC_SliderHandle);
    const QRect groove = slider_part(s, QStyle::SC_SliderGroove);
    const bool horizontal = s->orientation() == Qt::Horizontal;
    const int length = horizontal ? handle.width() : handle.height();
    const int start = horizontal ? groove.x() : groove.y();
    const int span = (horizontal ? groove.width() : groove.height()) - length;
    // For example, a groove at x 0 and 210 wide with a 10-wide handle gives a span of 200. A press
    // at x 105 gives 105 - 0 - 5 = 100, halfway, which is 49 on a 0..98 slider.
    const int at = (horizontal ? pos.x() : pos.y()) - start - length / 2;
    // The span is at least 1, so a handle as long as the groove still yields a value.
    s->setValue(QStyle::sliderValueFromPosition(s->minimum(), s->maximum(), at, std::max(span, 1),
                                                s->invertedAppearance()));
}

// Each of Play, Pause and Stop sends both the play state and the stop state, so the main window
// gets the full state from any one press.
void tool_playbar::on_btn_play_clicked() {
    playing = true;
    emit send_tool_play_button(true);
    emit send_tool_stop_button(false);
}

void tool_playbar::on_btn_pause_clicked() {
    playing = false;
    emit send_tool_play_button(false);
    emit send_tool_stop_button(false);
}

void tool_playbar::on_btn_stop_clicked() {
    playing = false;
    emit send_tool_play_button(false);
    emit send_tool_stop_button(true);
}

void tool_playbar::on_btn_repeat_clicked() {
    // The tooltip names what the next click does; the main window reads repeat_enabled itself.
    repeat_enabled = !repeat_enabled;
    if (repeat_enabled) {
        ui->btn_repeat->setToolTip(QStringLiteral("Repeat Off"));
        ui->btn_repeat->setStyleSheet(QLatin1String(kRepeatOnceStyle));
    } else {
        ui->btn_repeat->setToolTip(QStringLiteral("Repeat On"));
        ui->btn_repeat->setStyleSheet(QLatin1String(kRepeatStyle));
    }
}

void tool_playbar::on_btn_record_clicked() {
    // Starting only asks the main window; record_enabled and the read-out change when it confirms
    // through get_tool_record_status.
    if (!record_enabled) {
        emit send_tool_record(true);
        return;
    }
    emit send_tool_record(false);
    stop_record_readout();
}

void tool_playbar::on_btn_capture_clicked() {
    // A cancelled dialog gives an empty text, and then nothing is emitted.
    capture_path = ask_save_path(QStringLiteral("Save Current ZQ Point-cloud / Images"), capture_path,
                                 QStringLiteral("Point Cloud (.pcd) / Images (.png)"));
    if (!capture_path.isEmpty()) emit send_tool_capture(capture_path);
}

void tool_playbar::on_sb_speed_valueChanged(double val) {
    speed = val;
    emit send_tool_speed(val);
}

// The main window is told the handle is held (false) until it is released (true).
void tool_playbar::on_sl_frame_control_sliderPressed() { emit send_tool_slider_status(false); }

void tool_playbar::on_sl_frame_control_sliderReleased() { emit send_tool_slider_status(true); }

void tool_playbar::on_sl_frame_control_valueChanged() {
    const int value = ui->sl_frame_control->value();
    // current_frame follows the slider even where no frame exists, so the read-out matches the
    // handle.
    current_frame = value;
    // Only indexes of an existing frame go to the main window: a file without
    // frames has none, whatever the slider shows.
    if (value >= 0 && static_cast<double>(value) < total_frames)
        emit send_tool_current_frame(static_cast<uint64_t>(value));
    show_position();
}
