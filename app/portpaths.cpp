#include "app/portpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool mayWrite(const QString &dir)
{
#ifdef Q_OS_UNIX
    // access() asks the kernel for this user, ACLs and read-only mounts included.
    return ::access(QFile::encodeName(dir).constData(), W_OK) == 0;
#else
    return QFileInfo(dir).isWritable();
#endif
}

QString configFolder()
{
    // XDG_CONFIG_HOME counts only when absolute; otherwise ~/.config, as the XDG rules say.
#ifdef Q_OS_WIN
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
#else
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
#endif
    return QDir::cleanPath(base + QStringLiteral("/kv5826r"));
}

// mkdir -p with every folder it makes private to the user (0700), as XDG asks of the
// configuration folder and of $XDG_CONFIG_HOME itself; folders already there stay as they are.
bool makePrivateFolder(const QString &path)
{
#ifdef Q_OS_UNIX
    const QString clean = QDir::cleanPath(path);
    if (QFileInfo(clean).isDir())
        return true;
    const QString parent = QFileInfo(clean).absolutePath();
    if (parent != clean && !makePrivateFolder(parent))
        return false;
    const QByteArray p = QFile::encodeName(clean);
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return QFileInfo(clean).isDir();
#else
    return QDir().mkpath(path);
#endif
}

} // namespace

QString programFolderMarker()
{
    return QStringLiteral("kv5826r-build-tree");
}

QString programFolder(const QString &executableDir, QString *error, bool create)
{
    if (error)
        error->clear();
    const QString dir = QDir::cleanPath(QDir(executableDir).absolutePath());
    // Only a regular file counts: a marker that is a link would let someone else's folder in.
    const QFileInfo marker(QDir(dir).filePath(programFolderMarker()));
    if (marker.isFile() && !marker.isSymLink() && mayWrite(dir))
        return dir;
    const QString config = configFolder();
    if (create && !makePrivateFolder(config) && error)
        *error =
            QStringLiteral("cannot create the configuration folder %1").arg(QDir::toNativeSeparators(config));
    return config;
}

QString executableFolder()
{
#ifdef Q_OS_LINUX
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    const QString exe = self.canonicalFilePath();
    if (!exe.isEmpty())
        return QFileInfo(exe).absolutePath();
#endif
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QDir::currentPath();
}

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

QStringList comLinks(const QString &programDir)
{
    static const QRegularExpression name(QStringLiteral("^COM([0-9]+)$"));
    QList<std::pair<int, QString>> found;
    const QFileInfoList entries =
        QDir(programDir).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &e : entries) {
        const QRegularExpressionMatch m = name.match(e.fileName());
        if (!m.hasMatch())
            continue;
        const QString where = e.isSymLink() ? e.symLinkTarget() : e.absoluteFilePath();
        found.append({m.captured(1).toInt(), QStringLiteral("%1 -> %2").arg(e.fileName(), where)});
    }
    std::sort(found.begin(), found.end());
    QStringList out;
    for (const auto &f : found)
        out << f.second;
    return out;
}

QString openFailureRemedy(PortFailure kind, const QString &programDir)
{
    switch (kind) {
    case PortFailure::PermissionDenied:
        return QStringLiteral("your user may not open it: add it to the dialout group "
                              "(sudo adduser $USER dialout) and log in again; do not run the tool with "
                              "sudo, root has a configuration folder of its own");
    case PortFailure::Busy:
        return QStringLiteral("another program holds it: close that program (fuser -v on the device "
                              "shows which) or choose another port");
    case PortFailure::Missing: {
        const QStringList links = comLinks(programDir);
        return QStringLiteral("nothing at that path: plug the adapter in, or lead COMn to it "
                              "(kv5826r-cli assign COMn /dev/ttyUSB0); COMn links in %1: %2")
            .arg(QDir::toNativeSeparators(programDir),
                 links.isEmpty() ? QStringLiteral("none") : links.join(QStringLiteral(", ")));
    }
    case PortFailure::NotADevice:
        return QStringLiteral("that path is no serial device: link COMn to the device instead");
    case PortFailure::Lost:
        return QStringLiteral("the device went away: plug it in again and choose the port again");
    case PortFailure::Other:
        break;
    }
    return QStringLiteral("see the system's text");
}

QString openFailureReport(int n, const QString &path, PortFailure kind, const QString &systemText,
                          const QString &programDir)
{
    return QStringLiteral("COM%1 (%2) does not open: %3 (%4); %5")
        .arg(n)
        .arg(QDir::toNativeSeparators(path), portFailureText(kind), systemText,
             openFailureRemedy(kind, programDir));
}

bool placeLink(const QString &linkPath, const QString &target, QString *error)
{
    const QFileInfo at(linkPath);
    if (at.exists() && !at.isSymLink()) {
        *error = QStringLiteral("%1 exists and is not a link; not replacing it").arg(linkPath);
        return false;
    }
#ifdef Q_OS_UNIX
    const QByteArray to = QFile::encodeName(target);
    const QByteArray path = QFile::encodeName(linkPath);
    const QByteArray tmp = path + ".new-" + QByteArray::number(::getpid());
    ::unlink(tmp.constData());
    if (::symlink(to.constData(), tmp.constData()) != 0 || ::rename(tmp.constData(), path.constData()) != 0) {
        const int e = errno;
        ::unlink(tmp.constData());
        *error = QStringLiteral("cannot link %1 to %2: %3")
                     .arg(linkPath, target, QString::fromLocal8Bit(strerror(e)));
        return false;
    }
    return true;
#else
    *error = QStringLiteral("cannot link %1 to %2: no symbolic links here").arg(linkPath, target);
    return false;
#endif
}
