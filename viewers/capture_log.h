// The log line that confirms a snapshot: which files were written, and where.
#pragma once

#include <QFileInfo>
#include <QStringList>

// "[Capture] Written in <folder>: <name>, <name>" for files of one folder
// (a snapshot's files share their base path).
inline QString capture_log_line(const QStringList& written) {
    if (written.isEmpty()) return QString();
    QStringList names;
    for (const QString& f : written) names << QFileInfo(f).fileName();
    return QStringLiteral("[Capture] Written in %1: %2")
        .arg(QFileInfo(written.front()).absolutePath(), names.join(QStringLiteral(", ")));
}
