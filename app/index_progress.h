// Progress of opening a recording, in the main window's status bar: a
// progress bar of the bytes indexed (with the frames found so far) and a
// Cancel button. Shown while the device library indexes the file on its own
// thread; the window stays usable and plays the frames already indexed.
#pragma once

#include <QWidget>
#include <cstdint>

class QProgressBar;
class QPushButton;

class index_progress : public QWidget {
    Q_OBJECT

public:
    explicit index_progress(QWidget* parent = nullptr);

    // Shows the bar at 0.
    void start();
    // `done` of `total` bytes indexed, `frames` found so far.
    void set_progress(uint64_t done, uint64_t total, uint64_t frames);
    // Hides the bar.
    void finish();
    int percent() const;

signals:
    void cancel_requested();

private:
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
};
