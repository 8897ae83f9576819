// Tool buttons draw their picture through their own style sheet
// ("QPushButton{image: url(...)}"), which the theme's disabled colours do not
// reach: a disabled button would look exactly like an enabled one. This
// helper dims such a widget while it is disabled (an opacity effect over the
// whole button) and shows it whole again when it is enabled.
#pragma once

class QWidget;

// Opacity of a disabled button's picture and frame.
constexpr double kDisabledOpacity = 0.3;

// Follows `w`'s enabled state from now on (also when it changes through a
// parent); applies the current state at once.
void dim_when_disabled(QWidget* w);
