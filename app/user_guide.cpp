/*
 * Builds an ordered, duplicate-free list of absolute folders to search for a guide, finds the
 * first folder holding the file, and turns the found path into a local-file URL. The parameterised
 * guide_search_dirs does the work so it can take fixed inputs. The no-argument form feeds it this
 * process's working folder, its program folder, the desktop's generic data folders and the
 * build-set paths.
 */
#include "user_guide.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

const char* const kGuideKorName = "RI-R_User_Guide_v2.3.2(KOR).pdf";
const char* const kGuideEnName = "RI-R_User_Guide_v2.3.2(EN).pdf";

// Set by the build: the data folder seen from the installed program's folder,
// and the build folder (where the build renders the guides).
#ifndef QIV_PROGRAM_TO_DATA
#define QIV_PROGRAM_TO_DATA "../../share/qiv-studio"
#endif
#ifndef QIV_GUIDE_BUILD_DIR
// Empty by default, in which case add skips it.
#define QIV_GUIDE_BUILD_DIR ""
#endif

QStringList guide_search_dirs(const QString& current_dir, const QString& program_dir,
                              const QString& program_to_data, const QStringList& desktop_data_dirs,
                              const QString& build_dir) {
    QStringList dirs;
    auto add = [&dirs](const QString& dir) {
        if (dir.isEmpty()) return;
        // Relative entries resolve against the working folder, and cleaning makes "a/../b" and "b"
        // compare equal, so the first occurrence keeps its place.
        const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
        if (!dirs.contains(clean)) dirs << clean;
    };
    add(current_dir);
    add(program_dir);
    if (!program_dir.isEmpty() && !program_to_data.isEmpty()) add(QDir(program_dir).filePath(program_to_data));
    for (const QString& data : desktop_data_dirs)
        if (!data.isEmpty()) add(QDir(data).filePath(QStringLiteral("qiv-studio")));
    add(build_dir);
    return dirs;
}

QStringList guide_search_dirs() {
    return guide_search_dirs(QDir::currentPath(), QCoreApplication::applicationDirPath(),
                             QStringLiteral(QIV_PROGRAM_TO_DATA),
                             QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation),
                             QStringLiteral(QIV_GUIDE_BUILD_DIR));
}

QString find_guide(const QString& file_name, const QStringList& dirs) {
    for (const QString& dir : dirs) {
        const QFileInfo f(QDir(dir).filePath(file_name));
        // isFile rejects a folder of the same name; the first folder in list order wins.
        if (f.isFile()) return f.absoluteFilePath();
    }
    return QString();
}

QUrl guide_url(const QString& absolute_path) { return QUrl::fromLocalFile(QFileInfo(absolute_path).absoluteFilePath()); }
