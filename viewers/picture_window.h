// One picture of the strip shown large in a window of its own, resizable,
// following the stream: the picture viewer sets each new picture on it.
#pragma once

#include <QLabel>
#include <QWidget>

class picture_window : public QWidget {
    Q_OBJECT

public:
    // `title`: the picture's name ("Ambient"); the window is a top-level
    // window owned by `owner` (deleted with it).
    picture_window(const QString& title, QWidget* owner);

    QLabel* caption() const { return caption_; }   // "lel_picture_caption": name and hover read-out
    QLabel* picture() const { return picture_; }   // "im_picture": the picture, stretched to the window

private:
    QLabel* caption_;
    QLabel* picture_;
};
