// Where the user guides (PDF) are looked up, and the address handed to the
// desktop's document opener.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// File names of the two guides.
extern const char* const kGuideKorName;  // "RI-R_User_Guide_v2.3.2(KOR).pdf"
extern const char* const kGuideEnName;   // "RI-R_User_Guide_v2.3.2(EN).pdf"

// Folders searched for a guide, in this order, without duplicates:
// the current folder; the folder of the program; the installed data folder
// relative to the program (<prefix>/share/qiv-studio beside
// <prefix>/libexec/qiv-studio); the data folders of the desktop
// (XDG_DATA_HOME, XDG_DATA_DIRS, each + "/qiv-studio"); the build folder.
// Empty entries are left out. All paths are absolute.
QStringList guide_search_dirs(const QString& current_dir, const QString& program_dir,
                              const QString& program_to_data, const QStringList& desktop_data_dirs,
                              const QString& build_dir);

// The same list for this process.
QStringList guide_search_dirs();

// Absolute path of the first existing `file_name` in `dirs`; empty when none.
QString find_guide(const QString& file_name, const QStringList& dirs);

// Absolute local-file URL of an existing guide (never "file:./...").
QUrl guide_url(const QString& absolute_path);
