#pragma once

#include <QByteArray>
#include <QString>

class QFile;

// Replaces the file at path with data, or leaves it as it was: the bytes go to a temporary
// file beside it that is renamed over the target only once everything is on disk.
// On failure returns false and puts the system's reason into *error and, when given, its error
// number into *errnum (0 when the system gave none).
bool saveFileAtomically(const QString &path, const QByteArray &data, QString *error, int *errnum = nullptr);

// As saveFileAtomically, for a file the tool owns (comm.set): it is never written through a
// symbolic link. A link standing at path is replaced by a regular file, its target untouched.
bool saveOwnFile(const QString &path, const QByteArray &data, QString *error, int *errnum = nullptr);

// Opens path for reading only when it is a regular file (or a link to one). A pipe, a
// device or a folder is refused without being opened: opening a pipe blocks until someone
// writes to it, and opening a serial device may already change its lines. *error, when
// given, says why it was not opened.
bool openRegularFile(QFile &f, const QString &path, QString *error = nullptr);
// For the whole process: a write beyond the user's file-size limit then fails with EFBIG (and
// the save reports it) instead of the signal ending the program. main() calls it first.
void ignoreFileSizeSignal();
