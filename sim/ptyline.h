#pragma once
// The pseudo-terminal the simulator serves on (the only Linux-specific part of it).

#include <QByteArray>
#include <QString>

struct PtyLine
{
    int master = -1;
    // Held open for the simulator's whole life: with no slave open the master reads EIO and
    // polls POLLHUP at once, a busy loop whenever the tool has the port closed.
    int slave = -1;
    QString slaveName;
    int claimHolder = -1; // the process last seen holding the claimed slave
    // The link that stood at our place when --replace took it over, as it read; put back at the end.
    QByteArray replacedTarget;
    // The same for LINK.address (a COMn led to a device server, which wins over the link).
    QByteArray replacedAddress;
};

// Opens a raw-mode pair; both fds close-on-exec, the master non-blocking.
bool openPtyLine(PtyLine *line, QString *error);
// Makes `link` a symbolic link to the slave. A link into /dev/pts (an earlier simulator's) is
// replaced; any other link, or a LINK.address beside it, only with `replace`, and it is put back
// by unlinkPty. Never a file.
// *note says what was replaced, if anything.
bool linkPty(PtyLine *line, const QString &link, bool replace, QString *note, QString *error);
// Removes `link` if it still points at our slave, putting back the link it replaced.
void unlinkPty(const PtyLine &line, const QString &link);
// Waits (up to timeoutMs) until the other side has read everything written to the master:
// closing the master throws away what is still queued.
void waitPtyDrained(const PtyLine &line, int timeoutMs);
void closePtyLine(PtyLine *line);
// A client that set TIOCEXCL and was killed leaves the claim on the tty, which we hold open:
// every later client of a normal user would be refused as busy. Drops the claim once no other
// process (of those whose descriptors we may read) has the slave open.
void releaseOrphanedClaim(PtyLine *line);
