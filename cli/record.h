#pragma once
// The record of a run: one JSON line appended to a log file, whole or not at all.

#include <QByteArray>
#include <QString>

namespace record {

// Opens (creating it) a regular file for appending; -1 with the reason in *error. A pipe, a
// device or a folder is refused without blocking.
int openLog(const QString &path, QString *error);

// Appends line + '\n' with one write under an exclusive lock and syncs it. A short write (a
// full disk, a file-size limit) is cut back to the file's earlier length, so the file never
// holds half a line; false with the reason then.
bool appendLine(int fd, const QByteArray &line, QString *error);

void closeLog(int fd);

// The time now as RFC 3339 in UTC with milliseconds: 2026-12-31T16:04:26.123Z.
QString timeNow();

} // namespace record
