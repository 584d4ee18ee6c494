/*
 * Decides where the program keeps its port files, what each port number opens, and how a failed
 * open is explained. A port is led elsewhere by a COMn entry or a COMn.address file in the program
 * folder; without them it is a built-in device. After a failure classifyOpenFailure() looks at the
 * file system again to find the kind, portFailureDetails() adds the facts the texts need, and the
 * text functions fill the placeholders of one table. The state lives on disk and is read anew at
 * each call, so answers can change between calls.
 */
#include "app/portpaths.h"

#include "app/adapters.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <iterator>
#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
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

} // namespace

// Makes the missing parents first by calling itself, each new folder open to its owner alone. For
// ~/.config/kv5826r without a ~/.config it climbs to the home folder, which exists, then makes
// .config and kv5826r on the way back. The first failure ends it, with the system's error number
// in errnum.
bool makeProgramFolder(const QString &path, int *errnum)
{
    if (errnum)
        *errnum = 0;
#ifdef Q_OS_UNIX
    // Without the clean-up a trailing slash would make absolutePath() return the folder itself
    // instead of its parent.
    const QString clean = QDir::cleanPath(path);
    if (QFileInfo(clean).isDir())
        return true;
    const QString parent = QFileInfo(clean).absolutePath();
    // At the root the parent is the path itself, which ends the recursion.
    if (parent != clean && !makeProgramFolder(parent, errnum))
        return false;
    const QByteArray p = QFile::encodeName(clean);
    // EEXIST is no failure yet: another process may have made the folder since the check above.
    // Whether it really is a folder is settled below.
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) {
        if (errnum)
            *errnum = errno;
        return false;
    }
    if (QFileInfo(clean).isDir())
        return true;
    if (errnum)
        *errnum = ENOTDIR; // something else stands at the path
    return false;
#else
    return QDir().mkpath(path);
#endif
}

QString programFolderMarker()
{
    return QStringLiteral("kv5826r-build-tree");
}

// Returns the executable's own folder when it holds the marker and can be written, otherwise the
// configuration folder. The path comes back even when the folder could not be made, so a caller
// who needs it has to look at error; with create false nothing is made and no error is reported.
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
    if (create && !makeProgramFolder(config) && error)
        *error =
            QStringLiteral("cannot create the configuration folder %1").arg(QDir::toNativeSeparators(config));
    return config;
}

QString executableFolder()
{
#ifdef Q_OS_LINUX
    // This link works before a QCoreApplication exists, which applicationDirPath() needs.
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
    // KV5826R_DEV_ROOT stands in for "/" in tests, as for the adapter listing.
    const QString root = qEnvironmentVariable("KV5826R_DEV_ROOT");
    // The kernel counts from 0 and the ports from 1, so port 1 is /dev/ttyS0 and port 3 is
    // /dev/ttyS2.
    return QDir::cleanPath(root + QStringLiteral("/dev/ttyS%1").arg(n - 1));
#endif
}

QString portAddressFile(const QString &programDir, int n)
{
    return QDir(programDir).absoluteFilePath(QStringLiteral("COM%1.address").arg(n));
}

// Takes the first line alone, from at most 512 bytes; trimming also removes the CR of a CR LF line
// end. An empty first line counts as no address, even if more lines follow, and the port then
// falls back to its device.
std::optional<QString> portNetAddress(const QString &programDir, int n)
{
    QFile f(portAddressFile(programDir, n));
    // The check for a file comes before the open, since opening a FIFO for reading would wait for
    // a writer.
    if (!QFileInfo(f.fileName()).isFile() || !f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString first = QString::fromUtf8(f.read(512)).section(QLatin1Char('\n'), 0, 0).trimmed();
    if (first.isEmpty())
        return std::nullopt;
    return first;
}

// ---- Linux (POSIX) only below: stat/access/ioctl. A Windows build takes the #else paths. ----

namespace {

#ifdef Q_OS_UNIX
// Whether a new file of a few bytes can be written into folder: what QSerialPort's lock file
// needs. A file-size limit of 0 (ulimit -f 0) or a full disk fails here as it fails there.
bool folderTakesFiles(const QString &folder)
{
    // The process number keeps two running programs from probing with the same name.
    const QByteArray probe =
        QFile::encodeName(folder) + "/LCK..kv5826r-probe." + QByteArray::number(::getpid());
    // Without this a file-size limit would end the program at the write.
    struct sigaction ignore
    {
    }, old{};
    // With the signal ignored, a write over the limit returns an error instead. The setting holds
    // for the whole process, so the old action is put back before returning.
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &old);
    bool ok = false;
    // O_EXCL and O_NOFOLLOW make the open fail when the name is taken, by a link too, so no
    // existing file is written to or, below, removed.
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        static const char text[] = "     12345\n";
        // A short write counts as failure. The length is 11 bytes, five blanks, five digits and
        // the line feed; the - 1 leaves out the closing zero byte.
        ok = ::write(fd, text, sizeof text - 1) == ssize_t(sizeof text - 1);
        ::close(fd);
        ::unlink(probe.constData());
    }
    ::sigaction(SIGXFSZ, &old, nullptr);
    return ok;
}

// getgrgid() returns storage that a later call may overwrite, so the name is copied at once. A
// group without an entry is shown by its number, and nameOfUser() below does the same for users.
QString nameOfGroup(gid_t gid)
{
    const group *g = ::getgrgid(gid);
    return g && g->gr_name ? QString::fromLocal8Bit(g->gr_name) : QString::number(gid);
}

QString nameOfUser(uid_t uid)
{
    const passwd *p = ::getpwuid(uid);
    return p && p->pw_name ? QString::fromLocal8Bit(p->pw_name) : QString::number(uid);
}
#endif

} // namespace

QString serialLockFolder()
{
#ifdef Q_OS_UNIX
    // QSerialPort's own candidates, in its order.
    const QStringList candidates{QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
                                 QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
                                 QDir::tempPath()};
    for (const QString &c : candidates) {
        // All three rights are needed together, and the first folder that grants them wins.
        if (::access(QFile::encodeName(c).constData(), R_OK | W_OK | X_OK) == 0)
            return c;
    }
#endif
    // With no usable candidate the first one is still named, so that a lock failure has a folder
    // to show.
    return QStringLiteral("/var/lock");
}

// Works from the path inwards: does it exist, is it a character device, may this user open it, and
// only then what Qt said. The order carries the meaning: Qt's permission error points to the lock
// file only once the device's own rights have been ruled out.
PortFailure classifyOpenFailure(const QString &path, bool qtSaysPermission, bool qtSaysNotFound)
{
#ifdef Q_OS_UNIX
    const QByteArray p = QFile::encodeName(path);
    struct stat st
    {
    };
    // EACCES means that a folder on the way may not be searched, so whether the device exists is
    // unknown; other errors count as missing.
    if (::lstat(p.constData(), &st) != 0)
        return errno == EACCES ? PortFailure::PermissionDenied : PortFailure::Missing;
    if (::stat(p.constData(), &st) != 0) // a link whose target is gone
        return errno == EACCES ? PortFailure::PermissionDenied : PortFailure::Missing;
    // st now describes the link's target. Character devices that are no serial ports, such as
    // /dev/null, pass here and are sorted out at the end.
    if (!S_ISCHR(st.st_mode))
        return PortFailure::NotADevice;
    if (::access(p.constData(), R_OK | W_OK) != 0 && errno == EACCES)
        return PortFailure::PermissionDenied;
    // The user may open it, so a permission error from Qt was about the lock file: one held by
    // another open (busy), or one that could not be written at all.
    if (qtSaysPermission)
        return folderTakesFiles(serialLockFolder()) ? PortFailure::Busy : PortFailure::LockFailed;
    // The path was there a moment ago, but Qt did not find it when it tried, so its word is taken.
    if (qtSaysNotFound)
        return PortFailure::Missing;
    // /dev/null: Qt says only "Inappropriate ioctl for device"
    return isSerialDevice(path) ? PortFailure::Other : PortFailure::NotADevice;
#else
    Q_UNUSED(path)
    // Windows says "access denied" for a port another program holds.
    if (qtSaysPermission)
        return PortFailure::Busy;
    if (qtSaysNotFound)
        return PortFailure::Missing;
    return PortFailure::Other;
#endif
}

// Adds to a known kind what its remedy text will name: the lock folder for a lock failure, the
// group or the owner for a denied permission. If the device can no longer be examined, both names
// stay empty.
PortFailureInfo portFailureDetails(PortFailure kind, const QString &path, int n, const QString &systemText)
{
    PortFailureInfo f;
    f.kind = kind;
    f.path = path;
    f.n = n;
    f.systemText = systemText;
    if (kind == PortFailure::LockFailed)
        f.lockFolder = serialLockFolder();
#ifdef Q_OS_UNIX
    struct stat st
    {
    };
    if (kind == PortFailure::PermissionDenied && ::stat(QFile::encodeName(path).constData(), &st) == 0) {
        // Joining the group helps only if it may both read and write. Mode 0660 gives the group's
        // name; 0640 lacks the write bit, so the owner is named instead and the other remedy is
        // chosen.
        if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
            f.group = nameOfGroup(st.st_gid);
        else
            f.owner = nameOfUser(st.st_uid);
    }
#endif
    return f;
}

PortFailureInfo describeOpenFailure(const QString &path, int n, bool qtSaysPermission, bool qtSaysNotFound,
                                    const QString &systemText)
{
    return portFailureDetails(classifyOpenFailure(path, qtSaysPermission, qtSaysNotFound), path, n,
                              systemText);
}

qint64 pendingInputBytes(qintptr handle)
{
#ifdef Q_OS_UNIX
    int n = 0;
    // A bad handle or a failed query also gives 0, so 0 does not prove that the line is quiet.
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
    // The time-out of 0 makes this a glance, not a wait. Hang-up and error conditions are reported
    // in revents whether asked for or not.
    pollfd p{int(handle), POLLIN, 0};
    int r;
    // A signal may interrupt the call, which says nothing about the device, so it is repeated.
    do
        r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return true;
    // Waiting input alone is no sign of loss: with just POLLIN set the result is false.
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
    Q_UNUSED(path);
    Q_UNUSED(handle);
    return true;
#endif
}

// Lists the COMn entries and address files of the folder as "name -> where it leads", in order of
// port number. A plain file or device named COMn is listed with its own path.
QStringList comLinks(const QString &programDir)
{
    // Anchored at both ends, so COM3 and COM12.address match, while COM3.new-812, the kind of
    // temporary name placeLink() uses, does not.
    static const QRegularExpression name(QStringLiteral("^COM([0-9]+)(\\.address)?$"));
    QList<std::pair<int, QString>> found;
    // QDir::System brings in device files and links whose target is gone, which would otherwise be
    // left out.
    const QFileInfoList entries =
        QDir(programDir).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &e : entries) {
        const QRegularExpressionMatch m = name.match(e.fileName());
        if (!m.hasMatch())
            continue;
        if (m.capturedLength(2) > 0) {
            // A COMn led to a device server.
            const int n = m.captured(1).toInt();
            // An address file without a usable first line is not listed, just as the port itself
            // ignores it.
            if (const std::optional<QString> address = portNetAddress(programDir, n))
                found.append({n, QStringLiteral("COM%1 -> %2").arg(n).arg(*address)});
            continue;
        }
        const QString where = e.isSymLink() ? e.symLinkTarget() : e.absoluteFilePath();
        found.append({m.captured(1).toInt(), QStringLiteral("%1 -> %2").arg(e.fileName(), where)});
    }
    // Pairs are ordered by number first, so COM2 comes before COM10, which sorting by text would
    // turn round. Entries with the same number go by their text.
    std::sort(found.begin(), found.end());
    QStringList out;
    for (const auto &f : found)
        out << f.second;
    return out;
}

namespace {

// Every failure text of the window (Chinese) and of the companion and the log (English).
// Placeholders: {com} the port's name or "COMn", {group}, {owner}, {folder}, {dir}, {links},
// {system}.
struct FailureTexts
{
    PortFailure kind;
    bool ownerOnly; // PermissionDenied where no group may read and write the device
    const char *zhReason, *enReason, *zhRemedy, *enRemedy;
};

// The row for Other has to stay last, as textsFor() falls back to the last row for a kind it does
// not find. PermissionDenied has two rows, told apart by ownerOnly. A new placeholder also needs
// its replacement in portFailureRemedy().
constexpr FailureTexts kFailureTexts[] = {
    {PortFailure::Missing, false, "设备不存在", "no such device",
     "请插好适配器，或把 {com} 指向设备（kv5826r-cli assign {com} /dev/ttyUSB0）",
     "nothing at that path: plug the adapter in, or lead COMn to it (kv5826r-cli assign COMn /dev/ttyUSB0); "
     "COMn links in {dir}: {links}"},
    {PortFailure::NotADevice, false, "不是串口设备", "not a serial device", "请把 {com} 指向串口设备",
     "that path is no serial device: link COMn to the device instead"},
    {PortFailure::PermissionDenied, false, "无权限打开", "permission denied",
     "请把用户加入 {group} 组（adduser $USER {group}），然后重新登录",
     "your user may not open it: add it to the {group} group (sudo adduser $USER {group}) and log in again; "
     "do not run the tool with sudo, root has a configuration folder of its own"},
    {PortFailure::PermissionDenied, true, "无权限打开", "permission denied",
     "只有其所有者 {owner} 能打开：请用 udev 规则给设备一个可读写的组（见 README）",
     "only its owner ({owner}) may open it: give the device a group that may read and write it with a "
     "udev rule (see the README)"},
    {PortFailure::Busy, false, "设备忙", "busy", "另一个程序正在使用该串口：请关闭那个程序，或选择其他端口",
     "another program holds it: close that program (fuser -v on the device shows which) or choose another "
     "port"},
    {PortFailure::LockFailed, false, "无法写入锁文件", "cannot write its lock file",
     "锁文件夹 {folder} 写不进新文件（磁盘已满，或受文件大小限制 ulimit -f）",
     "the lock folder {folder} takes no new file (a full disk, or a file-size limit: ulimit -f)"},
    {PortFailure::Lost, false, "设备已断开", "device lost", "请重新插好设备，下一次请求会再打开它",
     "the device went away: plug it in again, the next request opens it again"},
    {PortFailure::ConnectRefused, false, "连接被拒绝", "connection refused",
     "该地址的端口上没有服务：请检查 {com} 的地址和端口，或启动串口服务器",
     "nothing accepts connections there: check the address and port COMn leads to, or start the device "
     "server"},
    {PortFailure::ConnectTimeout, false, "连接超时", "no connection within the time-out",
     "请检查网线、串口服务器的地址（ping 一下）和防火墙",
     "no answer from that address: check the cable, the device server's address (ping it) and any "
     "firewall"},
    {PortFailure::HostUnknown, false, "找不到主机", "host unknown",
     "主机名无法解析：请检查名字，或改用 IP 地址（kv5826r-cli assign {com} tcp://10.0.0.7:4001）",
     "the name does not resolve: check it, or use the IP address (kv5826r-cli assign COMn "
     "tcp://10.0.0.7:4001)"},
    {PortFailure::PeerClosed, false, "连接已被服务器断开", "connection closed by the server",
     "串口服务器断开了连接（重启了，或端口被别的程序占用），下一次请求会重新连接",
     "the device server closed the connection (restarted, or another client holds its port): the next "
     "request connects again"},
    {PortFailure::Rfc2217Refused, false, "RFC 2217 设置被拒绝", "RFC 2217 refused",
     "串口服务器不接受串口参数（{system}）：请在服务器上打开 RFC 2217，或改用 tcp://",
     "the device server refused the line settings ({system}): enable RFC 2217 on it, or use tcp:// at the "
     "server's own rate"},
    {PortFailure::BadAddress, false, "地址格式错误", "malformed address",
     "请改正地址（{system}），格式为 tcp://主机:端口 或 rfc2217://主机:端口（kv5826r-cli assign {com} ...）",
     "write it as tcp://HOST:PORT or rfc2217://HOST:PORT (kv5826r-cli assign COMn ...): {system}"},
    {PortFailure::Other, false, "无法打开", "cannot open", "系统说明：{system}", "the system says: {system}"},
};

const FailureTexts &textsFor(PortFailure kind, bool ownerOnly)
{
    for (const FailureTexts &t : kFailureTexts) {
        if (t.kind == kind && t.ownerOnly == ownerOnly)
            return t;
    }
    return kFailureTexts[std::size(kFailureTexts) - 1];
}

// The owner's row is taken only when an owner is known and no group is. With neither known, the
// group's row serves, and portFailureRemedy() puts in a usual group name.
const FailureTexts &textsFor(const PortFailureInfo &f)
{
    return textsFor(f.kind,
                    f.kind == PortFailure::PermissionDenied && f.group.isEmpty() && !f.owner.isEmpty());
}

// A place already written in f wins. Otherwise a port number above 0 gives "COM3 (/dev/ttyS2)" and
// 0 gives the path alone.
QString whereText(const PortFailureInfo &f)
{
    if (!f.where.isEmpty())
        return f.where;
    const QString path = QDir::toNativeSeparators(f.path);
    return f.n > 0 ? QStringLiteral("COM%1 (%2)").arg(f.n).arg(path) : path;
}

} // namespace

QString portFailureText(PortFailure kind, TextLanguage lang)
{
    // Passing false loses nothing: both PermissionDenied rows have the same reason and differ in
    // the remedy alone.
    const FailureTexts &t = textsFor(kind, false);
    return QString::fromUtf8(lang == TextLanguage::Chinese ? t.zhReason : t.enReason);
}

QString portFailureRemedy(const PortFailureInfo &f, TextLanguage lang, const QString &programDir)
{
    const FailureTexts &t = textsFor(f);
    QString s = QString::fromUtf8(lang == TextLanguage::Chinese ? t.zhRemedy : t.enRemedy);
    s.replace(QLatin1String("{com}"), f.n > 0 ? QStringLiteral("COM%1").arg(f.n) : QStringLiteral("COMn"));
    // An unknown group becomes dialout, so that the command in the text stays complete.
    s.replace(QLatin1String("{group}"), f.group.isEmpty() ? QStringLiteral("dialout") : f.group);
    s.replace(QLatin1String("{owner}"), f.owner);
    s.replace(QLatin1String("{folder}"), QDir::toNativeSeparators(f.lockFolder));
    // The folder is read only for a text that shows the links. {dir} is filled in here too,
    // because the table uses it just beside {links}; a text with {dir} alone would keep the
    // placeholder.
    if (s.contains(QLatin1String("{links}"))) {
        const QStringList links = comLinks(programDir);
        s.replace(QLatin1String("{dir}"), QDir::toNativeSeparators(programDir));
        s.replace(QLatin1String("{links}"),
                  links.isEmpty() ? QStringLiteral("none") : links.join(QStringLiteral(", ")));
    }
    // Goes last, so that a system message that happens to contain something like {com} is shown as
    // it is.
    s.replace(QLatin1String("{system}"), f.systemText.isEmpty() ? QStringLiteral("-") : f.systemText);
    return s;
}

QString portFailureLine(const PortFailureInfo &f, TextLanguage lang, const QString &programDir)
{
    const QString reason = portFailureText(f.kind, lang);
    const QString remedy = portFailureRemedy(f, lang, programDir);
    // The order differs by language: Chinese puts the reason before the place, English the place
    // first, as in "COM3 (/dev/ttyS2): busy; ...".
    if (lang == TextLanguage::Chinese)
        return QStringLiteral("%1：%2；%3").arg(reason, whereText(f), remedy);
    return QStringLiteral("%1: %2; %3").arg(whereText(f), reason, remedy);
}

QString openFailureReport(const PortFailureInfo &f, const QString &programDir)
{
    // One arg() call with all four texts keeps a percent sign in a path or a system message from
    // being read as a placeholder.
    return QStringLiteral("%1 does not open: %2 (%3); %4")
        .arg(whereText(f), portFailureText(f.kind, TextLanguage::English), f.systemText,
             portFailureRemedy(f, TextLanguage::English, programDir));
}

// Makes or replaces a link in a way that leaves the old one in place until the new one is ready.
// error must point to a string: it is written on failure, and left as it was on success.
bool placeLink(const QString &linkPath, const QString &target, QString *error)
{
    const QFileInfo at(linkPath);
    // exists() follows the link, so a dangling link gives false and may be replaced, as may a
    // working one. What is refused is a real file, folder or device at that path.
    if (at.exists() && !at.isSymLink()) {
        *error = QStringLiteral("%1 exists and is not a link; not replacing it").arg(linkPath);
        return false;
    }
#ifdef Q_OS_UNIX
    // The target is stored as given, so a relative one is resolved from the folder the link stands
    // in, not from the current one.
    const QByteArray to = QFile::encodeName(target);
    const QByteArray path = QFile::encodeName(linkPath);
    // symlink() fails on a name already taken, so the link is made under a temporary name and
    // moved over the old one. The name is in the same folder because rename() cannot cross file
    // systems; a leftover of that name is removed first.
    const QByteArray tmp = path + ".new-" + QByteArray::number(::getpid());
    ::unlink(tmp.constData());
    if (::symlink(to.constData(), tmp.constData()) != 0 || ::rename(tmp.constData(), path.constData()) != 0) {
        // Saved at once, because the unlink() that follows may change errno before the message is
        // built.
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
