#include "window_place.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>
#include <algorithm>

void centre_over(QWidget* dialog, const QWidget* anchor) {
    if (!dialog || !anchor) return;
    const QWidget* main = anchor->window();
    if (!main->isVisible() || main == dialog) return;
    dialog->ensurePolished();
    if (!dialog->isVisible()) {
        // The size it will show with: what show() would give it (its size
        // hint when never resized), grown to what its layout needs.
        if (!dialog->testAttribute(Qt::WA_Resized)) dialog->adjustSize();
        if (QLayout* layout = dialog->layout()) layout->activate();
    }
    // A hidden window has no frame yet: its own size is the best measure.
    QRect r(QPoint(0, 0), dialog->isVisible() ? dialog->frameGeometry().size() : dialog->size());
    r.moveCenter(main->frameGeometry().center());
    const QScreen* screen = main->screen() ? main->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        const QRect avail = screen->availableGeometry();
        r.moveLeft(std::max(avail.left(), std::min(r.left(), avail.right() + 1 - r.width())));
        r.moveTop(std::max(avail.top(), std::min(r.top(), avail.bottom() + 1 - r.height())));
    }
    dialog->move(r.topLeft());
}
