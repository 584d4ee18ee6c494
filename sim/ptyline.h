#pragma once
// The pseudo-terminal the simulator serves on (the only Linux-specific part of it).

#include <QString>

struct PtyLine
{
    int master = -1;
    // Held open for the simulator's whole life: with no slave open the master reads EIO and
    // polls POLLHUP at once, a busy loop whenever the tool has the port closed.
    int slave = -1;
    QString slaveName;
    int claimHolder = -1; // the process last seen holding the claimed slave
};

// Opens a raw-mode pair; both fds close-on-exec, the master non-blocking.
bool openPtyLine(PtyLine *line, QString *error);
// Removes `link` if it still points at our slave.
void unlinkPty(const PtyLine &line, const QString &link);
// Waits (up to timeoutMs) until the other side has read everything written to the master:
// closing the master throws away what is still queued.
void waitPtyDrained(const PtyLine &line, int timeoutMs);
void closePtyLine(PtyLine *line);
// A client that set TIOCEXCL and was killed leaves the claim on the tty, which we hold open:
// every later client of a normal user would be refused as busy. Drops the claim once no other
// process (of those whose descriptors we may read) has the slave open.
void releaseOrphanedClaim(PtyLine *line);
