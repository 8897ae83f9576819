// The link's health in the main window's status bar: while a device streams,
// the measured frame rate, the packet loss (over the last seconds; in a
// warning colour above 1 %), partial frames and frames the viewer skipped;
// for an open file, the file's own figures; after a lost device, when it was
// lost. Fed by the main window's timer from LidarZQ::stream_stats, never per
// frame.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <deque>

#include "LidarZQ.h"

class QLabel;

class link_health : public QWidget {
    Q_OBJECT

public:
    using stats_t = NAVRIX::LidarZQ::stream_stats_t;

    // Loss above this share (percent) shows in the warning colour.
    static constexpr double kWarnLossPercent = 1.0;
    // The frame rate and loss are measured over about this long (ms).
    static constexpr qint64 kWindowMs = 2000;

    explicit link_health(QWidget* parent = nullptr);

    // A live link was opened: counting starts afresh.
    void start_live();
    // One sample of the link's counters at `now_ms` (a monotonic clock);
    // `skipped`: frames the viewer's hand-over dropped since connect.
    void update_live(const stats_t& s, uint64_t skipped, qint64 now_ms);
    // The open file's own counts.
    void show_file(const stats_t& s);
    // The device was lost at `when` (a time of day, "14:03:12").
    void show_lost(const QString& when);
    void clear();

    // Read-outs as shown (the figures of the last update).
    QString text() const;
    double fps() const { return fps_; }
    double loss_percent() const { return loss_; }
    bool warning() const { return warning_; }

    // One line for the log when a link closes: frames, whole / partial /
    // lost, packet loss, frames skipped, over `seconds`.
    static QString summary(const stats_t& s, uint64_t skipped, double seconds);
    // Share of packets missing, in percent (0 when nothing was expected).
    static double loss_of(uint64_t expected, uint64_t received);

private:
    void show(const QString& text, const QString& tip, bool warn);

    struct Sample {
        qint64 t_ms;
        uint64_t frames, expected, received;
    };
    std::deque<Sample> samples_;
    QLabel* label_ = nullptr;
    double fps_ = 0.0;
    double loss_ = 0.0;
    bool warning_ = false;
};
