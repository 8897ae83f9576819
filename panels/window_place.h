// Where a parentless dialog opens: over the main window, not in a corner of
// the screen.
#pragma once

class QWidget;

// Moves `dialog` (a hidden or visible top-level window) so that it is
// centred over `anchor`'s window, kept inside the available area of the
// anchor's screen. Nothing happens when the anchor is not visible.
void centre_over(QWidget* dialog, const QWidget* anchor);
