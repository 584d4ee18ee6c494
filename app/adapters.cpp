/*
 * Finds serial adapters from their by-id links and the sysfs folders of their ttys, and probes or
 * tunes ports through system calls. listSerialAdapters resolves each link to its device, then
 * describe and latencyTimerMs fill in the rest; adapterForDevice searches such a list, and
 * defaultAnswerMs builds on latencyTimerMs. Nothing is cached, so each call reads the file system
 * afresh.
 */
#include "app/adapters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString rootFolder()
{
    const QString root = qEnvironmentVariable("KV5826R_DEV_ROOT");
    return root.isEmpty() ? QStringLiteral("/") : root;
}

QString underRoot(const QString &path)
{
    // With the root "/" the join gives "///sys/...", which cleanPath folds to "/sys/...".
    return QDir::cleanPath(rootFolder() + QLatin1Char('/') + path);
}

// One line of a sysfs attribute; sysfs files are small, a cap keeps a strange one harmless.
QString attribute(const QDir &dir, const QString &name)
{
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.read(256)).trimmed();
}

// What the USB device behind tty `name` says of itself. The tty's device link leads to its
// USB interface (ttyACM) or to a port below that interface (ttyUSB): the device is the first
// folder above it with an idVendor.
void describe(SerialAdapter &a)
{
    const QString name = QFileInfo(a.device).fileName();
    // Resolved to the real device folder, because climbing from the unresolved link would lead
    // through /sys/class/tty instead of the USB tree. A missing link gives an empty path, and the
    // loop below does not run.
    QString dir =
        QFileInfo(underRoot(QStringLiteral("/sys/class/tty/%1/device").arg(name))).canonicalFilePath();
    // Four folders at most, the starting one included: from a ttyUSB port the device is two up,
    // from a ttyACM interface one up.
    for (int up = 0; up < 4 && !dir.isEmpty(); ++up) {
        const QDir d(dir);
        if (QFileInfo::exists(d.filePath(QStringLiteral("idVendor")))) {
            a.description = attribute(d, QStringLiteral("product"));
            a.manufacturer = attribute(d, QStringLiteral("manufacturer"));
            a.serialNumber = attribute(d, QStringLiteral("serial"));
            return;
        }
        const QString parent = QFileInfo(dir).absolutePath();
        if (parent == dir)
            break;
        dir = parent;
    }
}

} // namespace

QList<SerialAdapter> listSerialAdapters()
{
    QList<SerialAdapter> out;
    const QDir byId(underRoot(QStringLiteral("/dev/serial/by-id")));
    // System is needed for links to device nodes, which Qt counts as neither files nor folders; it
    // lets dangling links through as well, hence the check in the loop.
    const QFileInfoList entries =
        byId.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &e : entries) {
        const QString device = e.canonicalFilePath(); // empty for a link to nothing
        if (device.isEmpty())
            continue;
        SerialAdapter a;
        a.byId = e.absoluteFilePath();
        a.device = device;
        describe(a);
        a.latencyTimerMs = latencyTimerMs(device);
        out.append(a);
    }
    return out;
}

std::optional<SerialAdapter> adapterForDevice(const QString &path)
{
    // Resolving path lets a link from anywhere match an adapter by its target.
    const QString wanted = QFileInfo(path).canonicalFilePath();
    const QString asGiven = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QList<SerialAdapter> all = listSerialAdapters();
    const auto it = std::find_if(all.begin(), all.end(), [&](const SerialAdapter &a) {
        return a.byId == asGiven || (!wanted.isEmpty() && a.device == wanted);
    });
    if (it == all.end())
        return std::nullopt;
    return *it;
}

int latencyTimerMs(const QString &devicePath)
{
    const QString canonical = QFileInfo(devicePath).canonicalFilePath();
    // A path that does not exist still gives its last part as the tty name, so sysfs can be asked
    // about it.
    const QString name = QFileInfo(canonical.isEmpty() ? devicePath : canonical).fileName();
    if (name.isEmpty())
        return -1;
    // The tty's device is the usb-serial port itself, which carries the attribute.
    const QString dir = underRoot(QStringLiteral("/sys/class/tty/%1/device").arg(name));
    bool ok = false;
    const int ms = attribute(QDir(dir), QStringLiteral("latency_timer")).toInt(&ok);
    // A missing attribute reads as empty text, which toInt rejects, so it ends as -1 like a value
    // out of range.
    return ok && ms >= 0 && ms <= 255 ? ms : -1;
}

int defaultAnswerMs(const QString &portPath)
{
    const int timer = latencyTimerMs(portPath);
    // A timer of 16 gives 20, the same as the fallback; a timer of 1 gives 5.
    return timer >= 0 ? timer + 4 : 20;
}

bool isSerialDevice(const QString &path)
{
#ifdef Q_OS_UNIX
    const QByteArray p = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::stat(p.constData(), &st) != 0)
        return true; // missing: another reason says so
    // Tested before the open, so that a FIFO or a plain file is never opened here.
    if (!S_ISCHR(st.st_mode))
        return false;
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps the
    // open from waiting for a carrier.
    const int fd = ::open(p.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool tty = ::isatty(fd) == 1;
    ::close(fd);
    return tty;
#else
    Q_UNUSED(path);
    return true;
#endif
}

// why must not be null: each failure writes to it, and success leaves it untouched.
bool setLowLatency(qintptr handle, QString *why)
{
#ifdef Q_OS_LINUX
    struct serial_struct ss;
    std::memset(&ss, 0, sizeof ss);
    // The current settings are read first because TIOCSSERIAL takes the whole structure; only the
    // one flag is changed in it.
    if (::ioctl(int(handle), TIOCGSERIAL, &ss) != 0) {
        *why = QStringLiteral("the device does not support it (%1)")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (ss.flags & ASYNC_LOW_LATENCY)
        return true;
    ss.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(int(handle), TIOCSSERIAL, &ss) != 0) {
        *why = QStringLiteral("the driver refused it (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
#else
    Q_UNUSED(handle);
    *why = QStringLiteral("not supported on this platform");
    return false;
#endif
}
