#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// The folder where COMn and comm.set live, the same for the window, the simulator and the
// companion. A build tree marks the folder of its programs (programFolderMarker() beside
// them): there it is that folder while the user may write it. Anywhere else (an installed
// tool, whoever runs it, root included) it is the configuration folder
// $XDG_CONFIG_HOME/kv5826r (~/.config/kv5826r), created (mode 0700) when `create` is set;
// when that fails the folder is still returned and *error says why.
QString programFolder(const QString &executableDir, QString *error = nullptr, bool create = true);
// The name of the marker file a build writes beside its programs.
QString programFolderMarker();
// The folder of the running executable, links resolved; works before a QCoreApplication exists.
QString executableFolder();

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

// Makes linkPath a symbolic link to target, in one step (a new link renamed over the old), so
// that nothing is ever written through a link. A path that is no link is never replaced.
bool placeLink(const QString &linkPath, const QString &target, QString *error);
