#pragma once
// The companion's own files (serial-number files, a saved read-back) by the name given: the
// text of clilogic::argumentText, opened by its very bytes, so that a name that is not UTF-8
// names the file it names. Qt's file classes would encode such a name into another one.

#include <QByteArray>
#include <QString>

namespace files {

// Reads a regular file (or a link to one) whole, at most limit bytes, plus one to tell that it
// is longer. A pipe, a device or a folder is refused without being waited on.
bool readRegular(const QString &name, qint64 limit, QByteArray *data, QString *error);

// Whether a file can be saved at name, found out without touching it: its folder takes a new
// file.
bool canSave(const QString &name, QString *error);

// Replaces the file at name with data, or leaves it as it was: a temporary file beside it,
// synced, renamed over it. A link at name is followed: its target is replaced.
bool save(const QString &name, const QByteArray &data, QString *error);

} // namespace files
