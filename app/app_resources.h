// Compiled-in resources and the application style sheet.
#pragma once

#include <QString>

class QApplication;

// Registers the resources compiled into the application library (icons,
// splash, logo, dark theme). Safe to call more than once.
void qiv_init_resources();

// Path of the dark theme inside the resources.
extern const char* const kDarkStyleSheetPath;

// Reads the style sheet at `path` and applies it to the whole application.
// When the file does not exist, writes "Unable to set stylesheet, file not
// found\n" to standard output and leaves the default look. Returns true when
// a style sheet was applied.
bool apply_style_sheet(QApplication& app, const QString& path = QString::fromLatin1(kDarkStyleSheetPath));
