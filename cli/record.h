#pragma once
// The record of a run: one JSON line appended to a log file, whole or not at all.

#include <QByteArray>
#include <QString>
#include <csignal>

namespace record {

// Opens (creating it) a regular file for appending, by the bytes of the name given (the text of
// clilogic::argumentText); -1 with the reason in *error. A pipe, a device or a folder is refused
// without blocking; a link is followed to a file that is there, never to create one.
int openLog(const QString &path, QString *error);

// How long a run waits for another run's lock on the record before it gives up.
constexpr int LockWaitMs = 10000;

enum class Appended {
    Written,
    Failed,       // the write failed; nothing of the line is in the file
    Interrupted,  // a signal came while another run held the lock
    LockTimedOut, // another run held the lock for LockWaitMs
};

// Appends line + '\n' with one write under an exclusive lock and syncs it. A short write (a
// full disk, a file-size limit) is cut back to the file's earlier length, so the file never
// holds half a line. The wait for the lock ends when *signalCount changes (the handler counts the
// signals) or after LockWaitMs. Anything but Written comes with the reason in *error.
Appended appendLine(int fd, const QByteArray &line, const volatile std::sig_atomic_t *signalCount,
                    QString *error);

void closeLog(int fd);

// The time now as RFC 3339 in UTC with milliseconds: 2026-12-31T16:04:26.123Z.
QString timeNow();

// A random UUID for the run, without braces.
QString newId();

} // namespace record
