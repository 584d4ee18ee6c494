/*
 * Opens a pseudo-terminal pair, puts a symbolic link to its slave side where clients look for the
 * port, and restores what was there at the end. The PtyLine carries the state between the calls:
 * openPtyLine fills in the descriptors and the slave's name, linkPty needs that name and records
 * what it displaced, and unlinkPty reads those records to undo it. While the line is in use,
 * releaseOrphanedClaim and waitPtyDrained ask the held slave descriptor about the client's side.
 * closePtyLine ends the pair.
 */
#include "sim/ptyline.h"

#include "app/portpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

bool openPtyLine(PtyLine *line, QString *error)
{
    // cfmakeraw only edits flags in a structure it is given, so the structure is zeroed first to
    // leave no field undefined.
    struct termios t;
    std::memset(&t, 0, sizeof t);
    cfmakeraw(&t);
    // The rate is just a stored setting that a client can read or change; a pty does not pace its
    // bytes by it.
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    char name[256] = {0};
    int master = -1, slave = -1;
    if (openpty(&master, &slave, name, &t, nullptr) != 0) {
        *error = QStringLiteral("openpty: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Without close-on-exec a program started from this process would inherit the descriptors and
    // keep the pair open after closePtyLine.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The present flags are read first, so that adding O_NONBLOCK does not clear the others. The
    // slave stays blocking.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    line->master = master;
    line->slave = slave;
    line->slaveName = QString::fromLocal8Bit(name);
    return true;
}

namespace {

// The target as the link holds it, not resolved; empty on failure. readlink cuts a long target
// without saying so, so a result that fills all 4096 bytes counts as a failure too.
QByteArray readLinkText(const QByteArray &at)
{
    char buf[4096];
    const ssize_t n = ::readlink(at.constData(), buf, sizeof buf);
    return n > 0 && size_t(n) < sizeof buf ? QByteArray(buf, int(n)) : QByteArray();
}

// COMn.address beside COMn: the programs go to that device server, not to the link.
QString addressFileOf(const QString &link)
{
    return link + QStringLiteral(".address");
}

// A few bytes written whole or not at all: a temporary file renamed over the path.
bool putFileBack(const QString &path, const QByteArray &data, QString *error)
{
    // The temporary file lies in the same folder because rename cannot cross file systems; the
    // process id keeps two simulators from sharing it.
    const QByteArray p = QFile::encodeName(path);
    const QByteArray tmp = p + ".new-" + QByteArray::number(::getpid());
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, data.constData(), size_t(data.size())) == ssize_t(data.size());
    // close stands before ok in the chain, so the descriptor is closed even after a failed write,
    // and an error from close itself also prevents the rename.
    ok = fd >= 0 && ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.constData(), p.constData()) == 0;
    if (!ok) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(tmp.constData());
    }
    return ok;
}

} // namespace

// All refusals come before placeLink, so a refused call leaves the disk as it was. After that the
// link is placed first and the address file moved second; if the move fails, the link is undone
// again.
bool linkPty(PtyLine *line, const QString &link, bool replace, QString *note, QString *error)
{
    note->clear();
    const QByteArray at = QFile::encodeName(link);
    struct stat st
    {
    };
    // lstat looks at the link itself, so a link whose target is gone is still noticed. Where
    // nothing stands at the path, only the address file is left to check.
    if (::lstat(at.constData(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = QStringLiteral("%1 exists and is not a symbolic link; not replacing it").arg(link);
            return false;
        }
        const QByteArray old = readLinkText(at);
        // A relative target is read from the link's own folder.
        const QString target =
            QDir::cleanPath(QFileInfo(link).absoluteDir().absoluteFilePath(QFile::decodeName(old)));
        // This check follows the link, so it is false for a dangling one; it only adds words to
        // the message.
        const bool exists = QFileInfo::exists(link);
        const QString where = QStringLiteral("%1 (it leads to %2%3)")
                                  .arg(link, target, exists ? QString() : QStringLiteral(", not there now"));
        // No adapter lives in /dev/pts: a link there is an earlier simulator's, even when its
        // number has since gone to another terminal.
        if (target.startsWith(QLatin1String("/dev/pts/"))) {
            *note = QStringLiteral("replacing %1, left by an earlier simulator").arg(where);
        } else if (!replace) {
            *error = QStringLiteral("not replacing %1: --replace takes it over and puts it back at the end")
                         .arg(where);
            return false;
        } else {
            // The raw text is kept, not the absolute target, so that a relative link goes back
            // just as it was.
            line->replacedTarget = old;
            *note = QStringLiteral("replacing %1 until the simulator ends").arg(where);
        }
    }
    const QString addressFile = addressFileOf(link);
    const QFileInfo address(addressFile);
    QByteArray addressText;
    if (address.isFile() && !address.isSymLink()) {
        QFile f(addressFile);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(addressFile, f.errorString());
            return false;
        }
        // This copy is what unlinkPty writes out if the file moved aside cannot be renamed back.
        addressText = f.read(4096);
        const QString where =
            QStringLiteral("%1 (it leads to %2, written in %3)")
                .arg(link, QString::fromUtf8(addressText).section(QLatin1Char('\n'), 0, 0).trimmed(),
                     addressFile);
        if (!replace) {
            *error = QStringLiteral("not replacing %1: --replace takes it over and puts it back at the end")
                         .arg(where);
            return false;
        }
        if (!note->isEmpty())
            *note += QStringLiteral("; ");
        *note += QStringLiteral("replacing %1 until the simulator ends").arg(where);
    }
    if (!placeLink(link, line->slaveName, error)) {
        line->replacedTarget.clear();
        return false;
    }
    // Moved aside rather than removed: a simulator that is killed leaves it for a person to find.
    if (!addressText.isEmpty()) {
        const QByteArray from = QFile::encodeName(addressFile);
        if (::rename(from.constData(), (from + ".replaced").constData()) != 0) {
            *error = QStringLiteral("cannot move %1 aside: %2")
                         .arg(addressFile, QString::fromLocal8Bit(std::strerror(errno)));
            // unlinkPty reads replacedTarget, so that is cleared only afterwards. replacedAddress
            // is not set yet, so this call touches the link alone.
            unlinkPty(*line, link);
            line->replacedTarget.clear();
            return false;
        }
        line->replacedAddress = addressText;
    }
    return true;
}

void unlinkPty(const PtyLine &line, const QString &link)
{
    // Unless someone assigned the port anew meanwhile.
    const QString addressFile = addressFileOf(link);
    // exists() follows links and is false for a dangling one, hence the extra isSymLink() test. If
    // something new stands there, it stays and the copy moved aside is deleted.
    const QFileInfo address(addressFile);
    const QByteArray aside = QFile::encodeName(addressFile) + ".replaced";
    if (!line.replacedAddress.isEmpty() && !address.exists() && !address.isSymLink()) {
        QString error;
        if (::rename(aside.constData(), QFile::encodeName(addressFile).constData()) != 0 &&
            !putFileBack(addressFile, line.replacedAddress, &error))
            std::fprintf(stderr, "kv5826r-sim: cannot put back %s: %s\n",
                         QFile::encodeName(addressFile).constData(), qPrintable(error));
    } else if (!line.replacedAddress.isEmpty()) {
        ::unlink(aside.constData());
    }
    // If our slave is /dev/pts/5 and the link now leads to /dev/pts/7, another program has taken
    // the name and the link is left alone.
    const QFileInfo fi(link);
    if (!fi.isSymLink() || fi.symLinkTarget() != QFileInfo(line.slaveName).absoluteFilePath())
        return; // someone else's by now
    // Empty when nothing stood here before, or just an earlier simulator's link into /dev/pts,
    // which is not worth restoring.
    if (line.replacedTarget.isEmpty()) {
        QFile::remove(link);
        return;
    }
    if (QString error; !placeLink(link, QFile::decodeName(line.replacedTarget), &error))
        std::fprintf(stderr, "kv5826r-sim: cannot put back %s: %s\n", QFile::encodeName(link).constData(),
                     qPrintable(error));
}

static void sleepMs(int ms)
{
    // nanosleep wants less than a whole second in the nanosecond part: 1500 ms becomes 1 s and
    // 500000000 ns. A signal can end the sleep early.
    struct timespec ts
    {
        ms / 1000, long(ms % 1000) * 1000000L
    };
    nanosleep(&ts, nullptr);
}

void waitPtyDrained(const PtyLine &line, int timeoutMs)
{
    // Written bytes reach the slave's input queue a moment later; two empty looks in a row
    // mean the reader has them.
    int empty = 0;
    // With a timeout of 100 ms this makes at most 20 looks, 5 ms apart; with 0 it returns without
    // looking.
    for (int waited = 0; waited < timeoutMs && empty < 2; waited += 5) {
        sleepMs(5);
        int n = 0;
        if (ioctl(line.slave, FIONREAD, &n) != 0)
            return;
        // A look that finds bytes starts the count again, so the two empty looks must be
        // consecutive.
        empty = n == 0 ? empty + 1 : 0;
    }
}

void closePtyLine(PtyLine *line)
{
    if (line->master >= 0)
        ::close(line->master);
    if (line->slave >= 0)
        ::close(line->slave);
    // Resetting both to -1 makes a second call do nothing.
    line->master = line->slave = -1;
}

namespace {

// Whether process pid has the file `name` open.
bool processHolds(int pid, const QByteArray &name)
{
    // Each entry in this folder is a link to an open file, so the slave is recognised by comparing
    // the link's text with its name.
    const QByteArray fdDir = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR *d = ::opendir(fdDir.constData());
    if (!d)
        return false; // gone, or another user's: not readable
    bool found = false;
    char target[4096];
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const QByteArray fd = fdDir + '/' + e->d_name;
        const ssize_t n = ::readlink(fd.constData(), target, sizeof target - 1);
        if (n > 0 && QByteArray(target, int(n)) == name) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Another process holding the slave, or -1.
int otherHolder(const PtyLine &line)
{
    // Three results: a process id, -1 when the search found nobody, and 0 when /proc could not be
    // read. We hold the slave ourselves, so our own process is left out.
    const QByteArray name = QFile::encodeName(line.slaveName);
    const int self = int(::getpid());
    // The holder found last time is tried first, which usually saves walking through all of /proc.
    if (line.claimHolder > 0 && line.claimHolder != self && processHolds(line.claimHolder, name))
        return line.claimHolder;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return 0; // cannot tell: leave the claim alone
    int holder = -1;
    while (const dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps just the folders named by a number: "self" converts to 0 and is skipped, as is a
        // name with text after its digits.
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        if (processHolds(int(pid), name)) {
            holder = int(pid);
            break;
        }
    }
    ::closedir(proc);
    return holder;
}

} // namespace

void releaseOrphanedClaim(PtyLine *line)
{
    if (line->slave < 0)
        return;
#ifdef TIOCGEXCL
    // With no claim set there is nothing to release, and the costly search for a holder is
    // avoided.
    int claimed = 0;
    if (ioctl(line->slave, TIOCGEXCL, &claimed) != 0 || !claimed)
        return;
#endif
    const int holder = otherHolder(*line);
    line->claimHolder = holder;
    // Tests for below zero, not for "no process id": the 0 of an unreadable /proc must keep the
    // claim.
    if (holder < 0)
        ioctl(line->slave, TIOCNXCL);
}
