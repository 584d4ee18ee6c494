#include "cli/portlock.h"

#include "app/portpaths.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

namespace {

// QSerialPort's reading of a port name on Unix: a path as it stands, a bare name under /dev.
QString systemLocation(const QString &portName)
{
    if (portName.startsWith(QLatin1Char('/')) || portName.startsWith(QLatin1String("./")) ||
        portName.startsWith(QLatin1String("../")))
        return portName;
    return QStringLiteral("/dev/") + portName;
}

} // namespace

PortLock::PortLock() = default;
PortLock::~PortLock() = default;

QString PortLock::lockName(const QString &portName)
{
    QString name = systemLocation(portName);
    if (name.startsWith(QLatin1String("/dev/")))
        name.remove(0, 5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("LCK..") + name;
}

void PortLock::release()
{
    m_lock.reset();
}

PortLock::Result PortLock::take(const QString &path, QString *detail)
{
    release();
#ifdef Q_OS_UNIX
    const QString canonical = QFileInfo(systemLocation(path)).canonicalFilePath();
    if (canonical.isEmpty() || lockName(canonical) == lockName(path))
        return Result::Taken;
    const QString file = QDir(serialLockFolder()).filePath(lockName(canonical));
    auto lock = std::make_unique<QLockFile>(file);
    if (lock->tryLock(0)) {
        m_lock = std::move(lock);
        return Result::Taken;
    }
    if (lock->error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString host, app;
        *detail =
            lock->getLockInfo(&pid, &host, &app)
                ? QStringLiteral("%1 is held by %2, process %3: %4").arg(canonical, app).arg(pid).arg(file)
                : QStringLiteral("%1 is held: %2").arg(canonical, file);
        return Result::Busy;
    }
    *detail = QStringLiteral("the lock file %1 cannot be written").arg(file);
    return Result::Failed;
#else
    Q_UNUSED(path);
    Q_UNUSED(detail);
    return Result::Taken; // Windows lets one process at a time open a port
#endif
}
