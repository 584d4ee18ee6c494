#include "app/portpaths.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

QString portDevicePath(const QString &programDir, int n)
{
    const QString local = QDir(programDir).absoluteFilePath(QStringLiteral("COM%1").arg(n));
    // A dangling link still names the port, so that opening it fails as a missing device
    // rather than silently falling back to a built-in port.
    const QFileInfo info(local);
    if (info.exists() || info.isSymLink())
        return local;
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(n);
#else
    return QStringLiteral("/dev/ttyS%1").arg(n - 1);
#endif
}

QString portFailureText(PortFailure kind)
{
    switch (kind) {
    case PortFailure::Missing:
        return QStringLiteral("no such device");
    case PortFailure::NotADevice:
        return QStringLiteral("not a serial device");
    case PortFailure::PermissionDenied:
        return QStringLiteral("permission denied");
    case PortFailure::Busy:
        return QStringLiteral("device busy");
    case PortFailure::Lost:
        return QStringLiteral("device lost");
    case PortFailure::Other:
        break;
    }
    return QStringLiteral("cannot open");
}

// ---- Linux (POSIX) only below: stat/access/ioctl. A Windows build takes the #else paths. ----

PortFailure classifyOpenFailure(const QString &path, bool qtSaysPermission, bool qtSaysNotFound)
{
#ifdef Q_OS_UNIX
    const QByteArray p = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(p.constData(), &st) != 0)
        return errno == EACCES ? PortFailure::PermissionDenied : PortFailure::Missing;
    if (::stat(p.constData(), &st) != 0) // a link whose target is gone
        return errno == EACCES ? PortFailure::PermissionDenied : PortFailure::Missing;
    if (!S_ISCHR(st.st_mode))
        return PortFailure::NotADevice;
    if (::access(p.constData(), R_OK | W_OK) != 0 && errno == EACCES)
        return PortFailure::PermissionDenied;
    // The user may open it, so a permission error from Qt was a lock or TIOCEXCL refusal.
    if (qtSaysPermission)
        return PortFailure::Busy;
    if (qtSaysNotFound)
        return PortFailure::Missing;
    return PortFailure::Other;
#else
    // Windows says "access denied" for a port another program holds.
    if (qtSaysPermission)
        return PortFailure::Busy;
    if (qtSaysNotFound)
        return PortFailure::Missing;
    return PortFailure::Other;
#endif
}

qint64 pendingInputBytes(qintptr handle)
{
#ifdef Q_OS_UNIX
    int n = 0;
    if (handle < 0 || ::ioctl(int(handle), FIONREAD, &n) != 0 || n < 0)
        return 0;
    return n;
#else
    Q_UNUSED(handle);
    return 0;
#endif
}

bool portDeviceGone(const QString &path, qintptr handle)
{
#ifdef Q_OS_UNIX
    if (!QFileInfo::exists(path)) // follows the link: a dangling one is gone too
        return true;
    if (handle < 0)
        return true;
    pollfd p{int(handle), POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return true;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
    Q_UNUSED(path);
    Q_UNUSED(handle);
    return true;
#endif
}
