/*
 * Status-bar label for link health. Each live update appends a timestamped sample of the
 * cumulative counters. Frame rate and loss come from the difference between the oldest kept sample
 * and the newest, while the tooltip shows totals since connect. show_file, show_lost and clear
 * drop the samples, so the next live run starts its window afresh. Every path ends in show, which
 * sets text, tooltip, warning colour and warning flag together.
 */
#include "link_health.h"

#include <QHBoxLayout>
#include <QLabel>

namespace {
const char* const kWarnStyle = "QLabel { color: #ffa630; font-weight: bold; }";
const char* const kLostStyle = "QLabel { color: #ff6060; font-weight: bold; }";

// One decimal below 10, none from 10 up: 2.5 gives "2.5 %", 12.4 gives "12 %".
QString percent(double v) { return QString::number(v, 'f', v < 10.0 ? 1 : 0) + QStringLiteral(" %"); }
}  // namespace

link_health::link_health(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("link_health"));
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("lbl_link_health"));
    label_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);  // never cut short
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 0, 6, 0);
    layout->addWidget(label_);
    clear();
}

double link_health::loss_of(uint64_t expected, uint64_t received) {
    // Zero when nothing was expected or more arrived than expected; e.g. 197 of 200 gives 1.5.
    if (expected == 0 || received >= expected) return 0.0;
    return 100.0 * double(expected - received) / double(expected);
}

void link_health::show(const QString& text, const QString& tip, bool warn) {
    label_->setText(text);
    label_->setToolTip(tip);
    // An empty sheet restores the default label look.
    label_->setStyleSheet(warn ? QString::fromLatin1(kWarnStyle) : QString());
    warning_ = warn;
}

QString link_health::text() const { return label_->text(); }

void link_health::clear() {
    samples_.clear();
    fps_ = loss_ = 0.0;
    show(QString(), QString(), false);
}

void link_health::start_live() {
    clear();
    show(tr("waiting for frames"), QString(), false);
}

void link_health::update_live(const stats_t& s, uint64_t skipped, qint64 now_ms) {
    const uint64_t frames = s.frames_complete + s.frames_partial;
    samples_.push_back({now_ms, frames, s.packets_expected, s.packets_received});
    // Keep one sample at least kWindowMs old as the window's start.
    while (samples_.size() > 2 && now_ms - samples_[1].t_ms >= kWindowMs) samples_.pop_front();
    const Sample& a = samples_.front();
    const Sample& b = samples_.back();
    const qint64 span = b.t_ms - a.t_ms;
    // The span is zero on the first sample, so fps reads 0 until a second one arrives; e.g. 40
    // frames over 2000 ms gives 20.0.
    fps_ = span > 0 ? 1000.0 * double(b.frames - a.frames) / double(span) : 0.0;
    // Loss over the window, from counter differences rather than totals.
    loss_ = loss_of(b.expected - a.expected, b.received - a.received);

    const QString text = tr("%1 fps | loss %2 | partial %3 | skipped %4")
                             .arg(QString::number(fps_, 'f', 1), percent(loss_))
                             .arg(s.frames_partial)
                             .arg(skipped);
    const QString tip =
        tr("Since connect: %1 frames whole, %2 partial (packets missing), %3 lost\n"
           "packets %4 of %5 arrived (loss %6), %7 late, %8 duplicate, %9 invalid\n"
           "frames skipped by the viewer: %10, by the library (callback busy): %11\n"
           "Frame rate and loss shown: over the last %12 s")
            .arg(s.frames_complete)
            .arg(s.frames_partial)
            .arg(s.frames_lost)
            .arg(s.packets_received)
            .arg(s.packets_expected)
            .arg(percent(loss_of(s.packets_expected, s.packets_received)))
            .arg(s.packets_late)
            .arg(s.packets_duplicate)
            .arg(s.packets_invalid)
            .arg(skipped)
            .arg(s.frames_overrun)
            .arg(kWindowMs / 1000);
    // Warns only strictly above kWarnLossPercent, so exactly 1.0 % stays plain.
    show(text, tip, loss_ > kWarnLossPercent);
}

void link_health::show_file(const stats_t& s) {
    samples_.clear();
    fps_ = 0.0;
    // A file has no time window, so loss comes from its totals and the frame rate stays 0.
    loss_ = loss_of(s.packets_expected, s.packets_received);
    const uint64_t frames = s.frames_complete + s.frames_partial;
    const QString text = tr("file: %1 frames | partial %2 | lost %3 | loss %4")
                             .arg(frames)
                             .arg(s.frames_partial)
                             .arg(s.frames_lost)
                             .arg(percent(loss_));
    const QString tip = tr("The recording's own figures: %1 frames whole, %2 partial (packets missing), %3 lost;\n"
                           "packets %4 of %5 (loss %6), %7 late, %8 duplicate, %9 invalid")
                            .arg(s.frames_complete)
                            .arg(s.frames_partial)
                            .arg(s.frames_lost)
                            .arg(s.packets_received)
                            .arg(s.packets_expected)
                            .arg(percent(loss_))
                            .arg(s.packets_late)
                            .arg(s.packets_duplicate)
                            .arg(s.packets_invalid);
    show(text, tip, loss_ > kWarnLossPercent);
}

void link_health::show_lost(const QString& when) {
    samples_.clear();
    fps_ = loss_ = 0.0;
    // Passing warn as true sets the warning flag; the warning colour is then replaced by the lost
    // colour.
    show(tr("device lost %1").arg(when), tr("The device stopped answering at %1; press Connect to connect again.").arg(when),
         true);
    label_->setStyleSheet(QString::fromLatin1(kLostStyle));
}

QString link_health::summary(const stats_t& s, uint64_t skipped, double seconds) {
    const uint64_t frames = s.frames_complete + s.frames_partial;
    // Static and built from the whole-link counters, so it needs no widget and no samples.
    return tr("%1 frames in %2 s (%3 whole, %4 partial, %5 lost), packet loss %6, %7 frames skipped by the viewer")
        .arg(frames)
        .arg(QString::number(seconds, 'f', 1))
        .arg(s.frames_complete)
        .arg(s.frames_partial)
        .arg(s.frames_lost)
        .arg(percent(loss_of(s.packets_expected, s.packets_received)))
        .arg(skipped);
}
