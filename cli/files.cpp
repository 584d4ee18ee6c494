/*
 * Reads regular files up to a limit, and saves by writing a temporary file beside the target and
 * renaming it over the target. The Unix half uses system calls and follows links itself; the other
 * half leans on QFile and shared helpers. canSave() lets a caller find out early whether a save
 * can work, while save() relies on nothing from it and works out the target again.
 */
#include "cli/files.h"

#include "cli/commandlogic.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include "app/safefile.h"

#include <QFile>
#endif

namespace files {

#ifdef Q_OS_UNIX
namespace {

QString errnoText(int e)
{
    return QString::fromLocal8Bit(std::strerror(e));
}

bool fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

const QString &notRegular()
{
    static const QString text = QStringLiteral("not a regular file (a pipe, a device or a folder)");
    return text;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so a file name can be appended in
// each case.
QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// The file a save at path replaces: the end of its chain of links, as QSaveFile follows them.
QByteArray saveTarget(QByteArray path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st = {};
        // A missing file also ends the walk, so a dangling link yields the name it points to and
        // the save creates that file.
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        QByteArray to(4096, '\0');
        const ssize_t n = ::readlink(path.constData(), to.data(), size_t(to.size()));
        if (n <= 0 || n >= to.size())
            break;
        to.truncate(n);
        // A relative link counts from the folder that holds it: /a/b pointing to c gives /a/c.
        path = to.startsWith('/') ? to : folderOf(path) + '/' + to;
    }
    return path;
}

bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

bool readRegular(const QString &name, qint64 limit, QByteArray *data, QString *error)
{
    const QByteArray path = clilogic::argumentBytes(name);
    // Looked at before it is opened: opening a pipe waits for a writer, opening a serial device
    // may already change its lines.
    struct stat st = {};
    if (::stat(path.constData(), &st) != 0)
        return fail(error, errnoText(errno));
    if (!S_ISREG(st.st_mode))
        return fail(error, notRegular());
    // Without O_NONBLOCK, opening a pipe put in the file's place since stat() could block; fstat()
    // then checks what was really opened.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, errnoText(errno));
    // It may have been replaced since.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(error, notRegular());
    }
    data->clear();
    char buffer[65536];
    // Up to limit + 1 bytes are returned so that the caller can tell a file that is too long: with
    // a limit of 100, a 100-byte file gives 100 bytes and a longer one 101.
    while (data->size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept before close(), which may change errno.
            const int e = errno;
            ::close(fd);
            return fail(error, errnoText(e));
        }
        if (n == 0)
            break;
        data->append(buffer, qsizetype(n));
    }
    ::close(fd);
    if (data->size() > limit + 1)
        data->truncate(limit + 1);
    return true;
}

bool canSave(const QString &name, QString *error)
{
    const QByteArray target = saveTarget(clilogic::argumentBytes(name));
    struct stat st = {};
    if (::stat(target.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return fail(error, notRegular());
        // Renaming needs write permission on the folder only, so a read-only target has to be
        // caught here.
        if (::access(target.constData(), W_OK) != 0)
            return fail(error, errnoText(errno));
    }
    QByteArray probe = folderOf(target) + "/.kv5826r-cli.XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0)
        return fail(error, errnoText(errno));
    ::close(fd);
    ::unlink(probe.constData());
    return true;
}

bool save(const QString &name, const QByteArray &data, QString *error)
{
    const QByteArray target = saveTarget(clilogic::argumentBytes(name));
    struct stat st = {};
    const bool exists = ::stat(target.constData(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
        return fail(error, notRegular());
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        // The mask can be read only by setting it, hence the second call to restore it. mkstemp()
        // creates its file with mode 0600, so the usual mode is worked out here: a mask of 022
        // gives 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // Placed in the target's own folder, since rename() cannot cross file systems.
    QByteArray temp = folderOf(target) + "/.kv5826r-cli.XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return fail(error, errnoText(errno));
    // Every byte on disk before the rename: a full disk or a file-size limit leaves the old file.
    const bool written = writeAll(fd, data) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const int e = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(temp.constData());
        return fail(error, errnoText(written ? errno : e));
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        const int re = errno;
        ::unlink(temp.constData());
        return fail(error, errnoText(re));
    }
    return true;
}

#else
// Windows hands the program its arguments as UTF-16: a name is the text itself.
bool readRegular(const QString &name, qint64 limit, QByteArray *data, QString *error)
{
    QFile f;
    if (!openRegularFile(f, name, error))
        return false;
    *data = f.read(limit + 1);
    return true;
}

// An existing name passes without a trial; otherwise opening for writing creates the file, which
// is removed again so that no empty one stays behind.
bool canSave(const QString &name, QString *error)
{
    QFile f(name);
    if (f.exists())
        return true;
    if (!f.open(QIODevice::WriteOnly)) {
        if (error)
            *error = f.errorString();
        return false;
    }
    f.close();
    f.remove();
    return true;
}

bool save(const QString &name, const QByteArray &data, QString *error)
{
    return saveFileAtomically(name, data, error);
}
#endif

} // namespace files
