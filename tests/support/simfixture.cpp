/*
 * Runs the simulator as a child process and turns its log file into frames and bytes that a test
 * can compare. start() and startTcp() first stop a previous run, then have simlauncher launch the
 * program and take the pty name or the TCP address from its ready line. The log readers parse the
 * file afresh on each call, so they follow a running simulator and still work after stop(), which
 * keeps the log path.
 */
#include "tests/support/simfixture.h"

#include "tests/support/simlauncher.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>

// The header only forward-declares QProcess, and the unique_ptr member needs the complete type, so
// constructor and destructor are defined in this file.
SimFixture::SimFixture() = default;

SimFixture::~SimFixture()
{
    stop();
}

QString SimFixture::program()
{
    // A path from the environment is taken as it is, without the check for an executable file made
    // below.
    const QString env = qEnvironmentVariable("KV5826R_SIM");
    if (!env.isEmpty())
        return env;
    // Test executables live in <build>/tests/<folder>/, the simulator in <build>/.
    const QDir here(QCoreApplication::applicationDirPath());
    for (const QString &rel : {QStringLiteral("kv5826r-sim"), QStringLiteral("../../kv5826r-sim")}) {
        const QString p = here.absoluteFilePath(rel);
        if (QFileInfo(p).isExecutable())
            return QDir::cleanPath(p);
    }
    // A bare name leaves the search to QProcess, which looks through PATH.
    return QStringLiteral("kv5826r-sim");
}

bool SimFixture::start(const QString &programDir, int comNum, const QStringList &args)
{
    // This must come before m_link changes: stop() removes the link of the previous run by that
    // name.
    stop();
    const QDir dir(programDir);
    m_link = dir.absoluteFilePath(QStringLiteral("COM%1").arg(comNum));
    m_log = dir.absoluteFilePath(QStringLiteral("sim-COM%1.log").arg(comNum));
    // Entries of an earlier run on the same COM number would otherwise show up in logEntries().
    QFile::remove(m_log);

    QString error, ready;
    m_proc = simlauncher::startOn(program(), {QStringLiteral("--pty"), m_link}, m_log, args, &ready, &error);
    if (!m_proc) {
        qWarning("SimFixture: %s", qPrintable(error));
        return false;
    }
    // The text reads like "/tmp/x/COM3 -> /dev/pts/7"; skipping the 4 characters of the arrow
    // leaves "/dev/pts/7".
    const qsizetype arrow = ready.indexOf(QLatin1String(" -> "));
    m_address.clear();
    m_ptyName = arrow >= 0 ? ready.mid(arrow + 4) : QString();
    return true;
}

QString SimFixture::startTcp(const QString &programDir, const QStringList &args, const QString &listen)
{
    stop();
    // With no link set, stop() has none to remove for a TCP run.
    m_link.clear();
    m_ptyName.clear();
    m_address.clear();
    m_log = QDir(programDir).absoluteFilePath(QStringLiteral("sim-tcp.log"));
    QFile::remove(m_log);
    QString error, ready;
    m_proc = simlauncher::startOn(program(), {QStringLiteral("--tcp"), listen}, m_log, args, &ready, &error);
    if (!m_proc) {
        qWarning("SimFixture: %s", qPrintable(error));
        return QString();
    }
    // startOn() has already stripped "ready ", so the address must be at the very start.
    if (!ready.startsWith(QLatin1String("tcp://"))) {
        qWarning("SimFixture: ready with \"%s\", not an address", qPrintable(ready));
        stop();
        return QString();
    }
    m_address = ready;
    return m_address;
}

void SimFixture::stop()
{
    if (!m_proc)
        return;
    simlauncher::stop(*m_proc);
    // A simulator that died without cleaning up must not leave a dangling COM link behind.
    if (!m_link.isEmpty() && QFileInfo(m_link).isSymLink())
        QFile::remove(m_link);
    // The exit code is saved before the process object goes, so exitCode() can still report it. A
    // simulator ended by a signal gives -1.
    m_lastExit = m_proc->exitStatus() == QProcess::NormalExit ? m_proc->exitCode() : -1;
    m_proc.reset();
}

QString SimFixture::link() const
{
    return m_link;
}

QString SimFixture::ptyName() const
{
    return m_ptyName;
}

QString SimFixture::address() const
{
    return m_address;
}

int SimFixture::port() const
{
    const qsizetype colon = m_address.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? 0 : m_address.mid(colon + 1).toInt();
}

QString SimFixture::logPath() const
{
    return m_log;
}

bool SimFixture::isRunning() const
{
    return m_proc && m_proc->state() != QProcess::NotRunning;
}

int SimFixture::exitCode() const
{
    // After a stop() this is the code saved there. A failed start leaves the earlier value in
    // place.
    if (!m_proc)
        return m_lastExit;
    if (m_proc->state() != QProcess::NotRunning) {
        // Reap it if it has just ended, so the answer does not lag behind.
        if (!m_proc->waitForFinished(0))
            return -1;
    }
    return m_proc->exitStatus() == QProcess::NormalExit ? m_proc->exitCode() : -1;
}

QList<QJsonObject> SimFixture::logEntries() const
{
    QList<QJsonObject> entries;
    QFile f(m_log);
    if (m_log.isEmpty() || !f.open(QIODevice::ReadOnly))
        return entries;
    const QByteArray all = f.readAll();
    // Only whole lines: the simulator may be midway through writing the last one.
    const qsizetype end = all.lastIndexOf('\n');
    if (end < 0)
        return entries;
    // With "a\nb\nc" in the file, left(end) keeps "a\nb", and the unfinished "c" is picked up by a
    // later call.
    const QList<QByteArray> lines = all.left(end).split('\n');
    for (const QByteArray &line : lines) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            entries << doc.object();
    }
    return entries;
}

static QStringList hexOf(const QList<QJsonObject> &entries, QLatin1String dir)
{
    QStringList out;
    for (const QJsonObject &e : entries) {
        if (e.value(QLatin1String("dir")).toString() == dir)
            out << e.value(QLatin1String("hex")).toString();
    }
    return out;
}

QStringList SimFixture::receivedFrames() const
{
    return hexOf(logEntries(), QLatin1String("rx"));
}

QStringList SimFixture::sentReplies() const
{
    return hexOf(logEntries(), QLatin1String("tx"));
}

QByteArray SimFixture::receivedBytes() const
{
    QByteArray out;
    for (const QJsonObject &e : logEntries()) {
        const QString dir = e.value(QLatin1String("dir")).toString();
        // Dropped bytes count as received too, so this can hold more than receivedFrames() does.
        if (dir == QLatin1String("rx") || dir == QLatin1String("drop"))
            out += QByteArray::fromHex(e.value(QLatin1String("hex")).toString().toLatin1());
    }
    return out;
}

bool SimFixture::waitFor(const std::function<bool()> &pred, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        // The condition may have come true during the last wait, so it is evaluated once more.
        // pred therefore runs many times and must tolerate that.
        if (deadline.hasExpired())
            return pred();
        QTest::qWait(5);
    }
    return true;
}

void writeCommSet(const QString &programDir, int n, int rate)
{
    QFile f(QDir(programDir).absoluteFilePath(QStringLiteral("comm.set")));
    // Opened without the Text flag, so "3,19200\r\n" reaches the file unchanged.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(QStringLiteral("%1,%2\r\n").arg(n).arg(rate).toLatin1());
}
