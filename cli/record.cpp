#include "cli/record.h"

#include "cli/commandlogic.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QUuid>
#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef Q_OS_UNIX
#include <sys/file.h>
#include <unistd.h>
#else
#include <io.h>
#include <windows.h>
#endif

namespace record {

static QString errnoText(int e)
{
    return QString::fromLocal8Bit(std::strerror(e));
}

#ifdef Q_OS_UNIX
int openLog(const QString &path, QString *error)
{
    const QByteArray p = clilogic::argumentBytes(path);
    constexpr int Flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC;
    // A file that is there, through any links; a new one only where no link stands: O_EXCL
    // follows no link, so a link to nothing never has its target created.
    int fd = ::open(p.constData(), Flags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(p.constData(), Flags | O_CREAT | O_EXCL, 0644);
        if (fd < 0 && errno == EEXIST) {
            fd = ::open(p.constData(), Flags); // made meanwhile by another run, or a link
            if (fd < 0 && errno == ENOENT) {
                QByteArray to(4096, '\0');
                const ssize_t n = ::readlink(p.constData(), to.data(), size_t(to.size() - 1));
                to.truncate(n > 0 ? n : 0);
                *error = QStringLiteral("a symbolic link to %1, which does not exist: a record is never "
                                        "created through a link")
                             .arg(clilogic::shownText(clilogic::argumentText(to)));
                return -1;
            }
        }
    }
    if (fd < 0) {
        *error = errnoText(errno);
        return -1;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("not a regular file");
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

static void sleepMs(int ms)
{
    // A signal cuts the sleep short, which is what the wait for the lock wants.
    const struct timespec ts = {0, long(ms) * 1000000L};
    ::nanosleep(&ts, nullptr);
}

// 0 when taken, else errno's value (EWOULDBLOCK: another run holds it).
static int tryLock(int fd)
{
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

static void unlock(int fd)
{
    ::flock(fd, LOCK_UN);
}

#else
static void sleepMs(int ms)
{
    ::Sleep(DWORD(ms));
}

static int tryLock(int fd)
{
    OVERLAPPED at = {};
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at))
        return 0;
    return GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : EIO;
}

static void unlock(int fd)
{
    OVERLAPPED at = {};
    UnlockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), 0, MAXDWORD, MAXDWORD, &at);
}
#endif

// Several processes of a production line may share one log; a run that holds the lock too
// long (stopped, hung on a network file system) must not freeze every station behind it.
static Appended waitForLock(int fd, const volatile std::sig_atomic_t *signalCount, QString *error)
{
    const std::sig_atomic_t signalsBefore = signalCount ? *signalCount : 0;
    QElapsedTimer waited;
    waited.start();
    for (int e; (e = tryLock(fd)) != 0;) {
        if (e != EWOULDBLOCK && e != EINTR) {
            *error = errnoText(e);
            return Appended::Failed;
        }
        if (signalCount && *signalCount != signalsBefore) {
            *error = QStringLiteral("interrupted while another run held its lock");
            return Appended::Interrupted;
        }
        if (waited.elapsed() >= LockWaitMs) {
            *error = QStringLiteral("another run held its lock for %1 s").arg(LockWaitMs / 1000);
            return Appended::LockTimedOut;
        }
        sleepMs(20);
    }
    return Appended::Written;
}

#ifdef Q_OS_UNIX
Appended appendLine(int fd, const QByteArray &line, const volatile std::sig_atomic_t *signalCount,
                    QString *error)
{
    const QByteArray data = line + '\n';
    if (const Appended locked = waitForLock(fd, signalCount, error); locked != Appended::Written)
        return locked;
    bool ok = false;
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        *error = errnoText(errno);
    } else {
        ssize_t n;
        do {
            n = ::write(fd, data.constData(), size_t(data.size()));
        } while (n < 0 && errno == EINTR);
        const int e = errno;
        if (n == ssize_t(data.size())) {
            ok = ::fsync(fd) == 0;
            if (!ok)
                *error = errnoText(errno);
        } else {
            *error =
                n < 0 ? errnoText(e) : QStringLiteral("short write, %1 of %2 bytes").arg(n).arg(data.size());
            if (n > 0 && ::ftruncate(fd, st.st_size) != 0)
                *error += QStringLiteral("; cutting it back failed too: %1").arg(errnoText(errno));
        }
    }
    unlock(fd);
    return ok ? Appended::Written : Appended::Failed;
}

#else
int openLog(const QString &path, QString *error)
{
    const int fd = ::_wopen(reinterpret_cast<const wchar_t *>(path.utf16()),
                            _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        *error = errnoText(errno);
    return fd;
}

Appended appendLine(int fd, const QByteArray &line, const volatile std::sig_atomic_t *signalCount,
                    QString *error)
{
    const QByteArray data = line + '\n';
    if (const Appended locked = waitForLock(fd, signalCount, error); locked != Appended::Written)
        return locked;
    const long before = ::_lseek(fd, 0, SEEK_END);
    const int n = ::_write(fd, data.constData(), unsigned(data.size()));
    const bool ok = n == int(data.size()) && ::_commit(fd) == 0;
    if (!ok) {
        *error =
            n < 0 ? errnoText(errno) : QStringLiteral("short write, %1 of %2 bytes").arg(n).arg(data.size());
        if (n > 0 && before >= 0)
            ::_chsize(fd, before);
    }
    unlock(fd);
    return ok ? Appended::Written : Appended::Failed;
}

#endif

void closeLog(int fd)
{
#ifdef Q_OS_UNIX
    ::close(fd);
#else
    ::_close(fd);
#endif
}

QString timeNow()
{
#ifdef Q_OS_UNIX
    // Once a sample: the text QDateTime gives for ISODateWithMs in UTC, at a fraction of its cost.
    struct timespec now = {};
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
        struct tm t = {};
        const time_t secs = now.tv_sec;
        char text[40];
        if (gmtime_r(&secs, &t) && t.tm_year + 1900 >= 0 && t.tm_year + 1900 <= 9999 &&
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                          int(now.tv_nsec / 1000000)) == 24)
            return QString::fromLatin1(text, 24);
    }
#endif
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace record
