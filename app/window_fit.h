// Where the main window opens when no layout of an earlier run is kept.
#pragma once

#include <QRect>
#include <algorithm>
#include <QSize>

// The window's frame position and client size inside `avail` (the screen's
// available area: without panels and docks): `wanted` where it fits, 100
// pixels in from the top left corner where there is room, never smaller than
// `minimum` (the docks' needs) unless the area itself is smaller, and always
// inside the area counting `title_bar` pixels of window frame above the
// client area. Returns the frame's top left corner and the client size.
inline QRect fit_window(const QRect& avail, const QSize& wanted, const QSize& minimum, int title_bar) {
    const int margin = 100;  // from the top left corner, where there is room
    const int gap = 20;      // kept free at the right and bottom, where there is room
    const int room_w = avail.width();
    const int room_h = avail.height() - title_bar;
    int w = std::min(wanted.width(), room_w - margin - gap);
    int h = std::min(wanted.height(), room_h - margin - gap);
    w = std::min(std::max(w, minimum.width()), room_w);
    h = std::min(std::max(h, minimum.height()), room_h);
    const int x = avail.x() + std::max(0, std::min(margin, room_w - w));
    const int y = avail.y() + std::max(0, std::min(margin, room_h - h));
    return QRect(x, y, w, h);
}
