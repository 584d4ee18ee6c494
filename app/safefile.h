#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at path with data, or leaves it as it was: the bytes go to a temporary
// file beside it that is renamed over the target only once everything is on disk.
// On failure returns false and puts the system's reason into *error.
bool saveFileAtomically(const QString &path, const QByteArray &data, QString *error);

// For the whole process: a write beyond the user's file-size limit then fails with EFBIG (and
// the save reports it) instead of the signal ending the program. main() calls it first.
void ignoreFileSizeSignal();
