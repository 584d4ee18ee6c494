#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Where port n lives on this machine: <programDir>/COMn when that path exists (normally a
// symbolic link to /dev/ttyUSB0 or to a pseudo-terminal); otherwise the platform's own name.
QString portDevicePath(const QString &programDir, int n);

// The platform-specific side of opening a port. QSerialPort reports "device busy" and
// "permission denied" with one code; these tell them (and a few more) apart.
enum class PortFailure {
    Missing,          // nothing at the path, or a link to nothing
    NotADevice,       // a directory, a regular file
    PermissionDenied, // the user may not open it
    Busy,             // another program (or another open here) holds it
    Lost,             // it went away while open
    Other,            // anything else: the system's own text says what
};

// Why an open of path failed; qtSaysPermission: QSerialPort reported PermissionError,
// qtSaysNotFound: it reported DeviceNotFoundError.
PortFailure classifyOpenFailure(const QString &path, bool qtSaysPermission, bool qtSaysNotFound);

// A short English text for the kind, the start of MSComm::lastError().
QString portFailureText(PortFailure kind);

// Bytes the driver holds for the open port with this handle that have not been read yet;
// 0 where the platform cannot tell.
qint64 pendingInputBytes(qintptr handle);

// Whether the device the open port with this handle was opened as (path) has gone away:
// the path vanished, or the descriptor reports a hang-up or an error. A read that merely
// found nothing is no such sign. Where the platform cannot tell, every error counts as gone.
bool portDeviceGone(const QString &path, qintptr handle);

// The COMn entries of programDir, as "COM3 -> /dev/ttyUSB0", in port order.
QStringList comLinks(const QString &programDir);

// What the operator can do about a failed open, one sentence (English, for the log).
QString openFailureRemedy(PortFailure kind, const QString &programDir);
// The warning logged for a failed open: port, path, reason, the system's own text, remedy.
QString openFailureReport(int n, const QString &path, PortFailure kind, const QString &systemText,
                          const QString &programDir);
