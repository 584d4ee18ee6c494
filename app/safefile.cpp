#include "app/safefile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

bool saveFileAtomically(const QString &path, const QByteArray &data, QString *error, int *errnum)
{
    // errno is read at once after the call that failed, before anything else can change it.
    const auto fail = [&](QSaveFile &f, int code) {
        if (errnum)
            *errnum = code;
        if (error)
            *error = f.errorString();
        return false;
    };
    if (errnum)
        *errnum = 0;
    QSaveFile f(path);
    errno = 0;
    if (!f.open(QIODevice::WriteOnly))
        return fail(f, errno);
    // QSaveFile::commit() does not report a failing final flush (Qt 6.4): flush first and
    // cancel on any short write, so that a full disk never replaces the old file.
    errno = 0;
    const qint64 written = f.write(data);
    if (written != data.size() || !f.flush()) {
        const int code = errno;
        fail(f, code);
        f.cancelWriting();
        f.commit();
        return false;
    }
    errno = 0;
    if (!f.commit())
        return fail(f, errno);
    return true;
}

bool saveOwnFile(const QString &path, const QByteArray &data, QString *error, int *errnum)
{
    if (errnum)
        *errnum = 0;
    if (!QFileInfo(path).isSymLink())
        return saveFileAtomically(path, data, error, errnum);
#ifdef Q_OS_UNIX
    // QSaveFile writes to the link's target; rename() of a file beside it replaces the link.
    const QString tmp = path + QStringLiteral(".new-%1").arg(::getpid());
    QFile::remove(tmp);
    if (!saveFileAtomically(tmp, data, error, errnum))
        return false;
    if (::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0) {
        const int code = errno;
        if (errnum)
            *errnum = code;
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(code));
        QFile::remove(tmp);
        return false;
    }
    return true;
#else
    if (!QFile::remove(path)) {
        if (error)
            *error = QStringLiteral("cannot replace the link %1").arg(path);
        return false;
    }
    return saveFileAtomically(path, data, error, errnum);
#endif
}

bool openRegularFile(QFile &f, const QString &path, QString *error)
{
    const auto refuse = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QString notRegular = QStringLiteral("not a regular file (a pipe, a device or a folder)");
    const QFileInfo info(path);
    if (!info.exists())
        return refuse(QString::fromLocal8Bit(std::strerror(ENOENT)));
    if (!info.isFile())
        return refuse(notRegular);
#ifdef Q_OS_UNIX
    // The file may have been replaced since: open without waiting and look again at what
    // was opened.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(notRegular);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refuse(f.errorString());
    }
    return true;
#else
    f.setFileName(path);
    return f.open(QIODevice::ReadOnly) || refuse(f.errorString());
#endif
}

void ignoreFileSizeSignal()
{
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}
