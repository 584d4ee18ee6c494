#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>
#include <type_traits>

// The folder where COMn and comm.set live, the same for the window, the simulator and the
// companion. A build tree marks the folder of its programs (programFolderMarker() beside
// them): there it is that folder while the user may write it. Anywhere else (an installed
// tool, whoever runs it, root included) it is the configuration folder
// $XDG_CONFIG_HOME/kv5826r (~/.config/kv5826r), created (mode 0700) when `create` is set;
// when that fails the folder is still returned and *error says why.
QString programFolder(const QString &executableDir, QString *error = nullptr, bool create = true);
// mkdir -p with every folder it makes private to the user (0700), as XDG asks of the
// configuration folder and of $XDG_CONFIG_HOME itself; folders already there stay as they are.
// On failure *errnum, when given, holds the system's error number.
bool makeProgramFolder(const QString &path, int *errnum = nullptr);
// The name of the marker file a build writes beside its programs.
QString programFolderMarker();
// The folder of the running executable, links resolved; works before a QCoreApplication exists.
QString executableFolder();

// Where port n lives on this machine: <programDir>/COMn when that path exists (normally a
// symbolic link to /dev/ttyUSB0 or to a pseudo-terminal); otherwise the platform's own name
// (/dev/ttyS<n-1>, under $KV5826R_DEV_ROOT when that is set).
QString portDevicePath(const QString &programDir, int n);

// A port's handle as its platform types it (a descriptor; a HANDLE, a pointer, on Windows), in
// the one type the functions below take.
template <class Handle> qintptr nativeHandle(Handle h)
{
    if constexpr (std::is_pointer_v<Handle>)
        return reinterpret_cast<qintptr>(h);
    else
        return qintptr(h);
}

// Port n led to a serial device server: <programDir>/COMn.address (COMn-address.txt on
// Windows) holds "tcp://HOST:PORT" or "rfc2217://HOST:PORT" on its first line (a file, not a
// link, so that it works where links do not). It wins over COMn.
QString portAddressFile(const QString &programDir, int n);
// The address port n leads to, as written in that file; nothing when there is none.
std::optional<QString> portNetAddress(const QString &programDir, int n);

// The platform-specific side of opening a port. QSerialPort reports "device busy", "permission
// denied" and a lock file it could not write with one code; these tell them (and a few more) apart.
enum class PortFailure {
    Missing,          // nothing at the path, or a link to nothing
    NotADevice,       // a directory, a regular file
    PermissionDenied, // the user may not open it
    Busy,             // another program (or another open here) holds it
    LockFailed,       // QSerialPort could not write its lock file (in /var/lock)
    Lost,             // it went away while open
    Other,            // anything else: the system's own text says what
    // A COMn that leads to a device server (COMn.address):
    ConnectRefused, // nothing accepts connections at that address
    ConnectTimeout, // no route, or no connection within the time-out
    HostUnknown,    // the name does not resolve
    PeerClosed,     // the server closed the connection
    Rfc2217Refused, // the server refused COM-PORT-OPTION or a line setting
    BadAddress,     // COMn.address holds no address that can be used
};

// A failed open with what its texts need to say where and what to do.
struct PortFailureInfo
{
    PortFailure kind = PortFailure::Other;
    QString path;       // what was opened (a COMn link, a device)
    int n = 0;          // the COMn it was opened as; 0 for a bare path
    QString where;      // how the texts name it; made from n and path when empty
    QString group;      // PermissionDenied: the group that may read and write it, if any
    QString owner;      // PermissionDenied: its owner, who alone may open it when no group may
    QString lockFolder; // LockFailed: the folder of the lock files
    QString systemText; // the system's own words
};

// Why an open of path failed; qtSaysPermission: QSerialPort reported PermissionError,
// qtSaysNotFound: it reported DeviceNotFoundError.
PortFailure classifyOpenFailure(const QString &path, bool qtSaysPermission, bool qtSaysNotFound);
// The same with the details the texts name: the device's group and owner, the lock folder.
PortFailureInfo describeOpenFailure(const QString &path, int n, bool qtSaysPermission, bool qtSaysNotFound,
                                    const QString &systemText = QString());
// The details of a failure of this kind at path, read from the file system (the device's mode
// bits and group, not what access() says for this user: root passes every access()).
PortFailureInfo portFailureDetails(PortFailure kind, const QString &path, int n,
                                   const QString &systemText = QString());

// The folder QSerialPort writes its lock files into (the first of its candidates that this user
// may read and write).
QString serialLockFolder();

// The window speaks Chinese, the companion and the log English; both from one table.
enum class TextLanguage { Chinese, English };

// The reason alone, a few words ("no such device"); MSComm::lastError() starts with it.
QString portFailureText(PortFailure kind, TextLanguage lang = TextLanguage::English);
// What the operator can do about it, one sentence; programDir lists the COMn links there.
QString portFailureRemedy(const PortFailureInfo &f, TextLanguage lang, const QString &programDir);
// One line: where, the reason and the remedy ("COM3 (/x/COM3): no such device; plug ...").
QString portFailureLine(const PortFailureInfo &f, TextLanguage lang, const QString &programDir);

// Bytes the driver holds for the open port with this handle that have not been read yet;
// 0 where the platform cannot tell.
qint64 pendingInputBytes(qintptr handle);

// Whether the device the open port with this handle was opened as (path) has gone away:
// the path vanished, or the descriptor reports a hang-up or an error. A read that merely
// found nothing is no such sign. Where the platform cannot tell, every error counts as gone.
bool portDeviceGone(const QString &path, qintptr handle);

// The COMn entries of programDir, as "COM3 -> /dev/ttyUSB0", in port order.
QStringList comLinks(const QString &programDir);

// The warning logged for a failed open: port, path, reason, the system's own text, remedy.
QString openFailureReport(const PortFailureInfo &f, const QString &programDir);

// Makes linkPath a symbolic link to target, in one step (a new link renamed over the old), so
// that nothing is ever written through a link. A path that is no link is never replaced.
bool placeLink(const QString &linkPath, const QString &target, QString *error);
