/*
 * Puts a ser2net process in front of a serial device so that tests can reach it over TCP. start()
 * picks two ports, writes a YAML configuration for them and hands over to launch(), which runs the
 * program and polls the kernel's socket table until both ports listen. The ports and the
 * configuration path outlive the process, so restart() can launch again on the same addresses; it
 * relies on an earlier start() having set them.
 */
#include "tests/support/ser2netfixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

Ser2NetFixture::~Ser2NetFixture()
{
    stop();
}

int Ser2NetFixture::freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    // sin_port stays 0, so bind() lets the kernel choose a port and getsockname() reads it back.
    // Nothing holds the port once the socket is closed. A result of 0 means that none was
    // obtained.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool Ser2NetFixture::listening(int port)
{
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // "  0: 0100007F:59D9 00000000:0000 0A ...": local address:port, remote, state (0A: LISTEN).
    const QByteArray want = QByteArray(":") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : f.readAll().split('\n')) {
        // simplified() collapses the padding, which puts the state in column 3. The size check
        // skips the empty piece after the last newline.
        const QList<QByteArray> cols = line.simplified().split(' ');
        if (cols.size() > 3 && cols.at(1).endsWith(want) && cols.at(3) == "0A")
            return true;
    }
    return false;
}

bool Ser2NetFixture::start(const QString &device, const QString &dir, QString *why, int baud)
{
    stop();
    m_rawPort = freePort();
    m_rfcPort = freePort();
    // freePort() releases its port before it returns, so two calls can yield the same one.
    while (m_rfcPort == m_rawPort)
        m_rfcPort = freePort();
    m_config = QDir(dir).filePath(QStringLiteral("ser2net.yaml"));
    const QString connector = QStringLiteral("serialdev,%1,%2n81,local").arg(device).arg(baud);
    // Each arg() fills the lowest marker left, %3 in both places, so the order must be raw port,
    // RFC 2217 port, connector.
    const QString yaml = QStringLiteral("%YAML 1.1\n---\n"
                                        "connection: &raw\n"
                                        "    accepter: tcp(nodelay),127.0.0.1,%1\n"
                                        "    connector: %3\n"
                                        "    options:\n"
                                        "      chardelay: false\n"
                                        "connection: &rfc2217\n"
                                        "    accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,%2\n"
                                        "    connector: %3\n"
                                        "    options:\n"
                                        "      chardelay: false\n")
                             .arg(m_rawPort)
                             .arg(m_rfcPort)
                             .arg(connector);
    QFile f(m_config);
    if (!f.open(QIODevice::WriteOnly) || f.write(yaml.toUtf8()) < 0) {
        *why = QStringLiteral("cannot write %1").arg(m_config);
        return false;
    }
    // Closing flushes the buffered text, so ser2net finds the whole file.
    f.close();
    return launch(why);
}

bool Ser2NetFixture::launch(QString *why)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
    if (program.isEmpty()) {
        *why = QStringLiteral("ser2net is not installed (tools/install-deps.sh test)");
        return false;
    }
    m_proc = std::make_unique<QProcess>();
    m_proc->setProcessChannelMode(QProcess::MergedChannels);
    m_proc->start(program, {QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("-c"), m_config});
    if (!m_proc->waitForStarted(5000)) {
        *why = QStringLiteral("ser2net did not start: %1").arg(m_proc->errorString());
        return false;
    }
    // A started process may not have opened its sockets yet, hence the polling; an early exit ends
    // it before the 10 seconds are up.
    const QDeadlineTimer until(10000);
    while (!until.hasExpired()) {
        if (listening(m_rawPort) && listening(m_rfcPort))
            return true;
        if (m_proc->state() == QProcess::NotRunning)
            break;
        QThread::msleep(10);
    }
    *why = QStringLiteral("ser2net does not listen on %1 and %2: %3")
               .arg(m_rawPort)
               .arg(m_rfcPort)
               .arg(QString::fromLocal8Bit(m_proc->readAll()).trimmed());
    // The message quotes the process output, so it is built before stop() destroys m_proc.
    stop();
    return false;
}

bool Ser2NetFixture::restart(QString *why)
{
    if (m_proc) {
        m_proc->terminate();
        m_proc->waitForFinished(5000);
        m_proc.reset();
    }
    // Its listening sockets are gone when it is: the same ports are free again.
    return launch(why);
}

void Ser2NetFixture::stop()
{
    // The ports and m_config are left alone here, so restart() also works after a stop().
    if (!m_proc)
        return;
    if (m_proc->state() != QProcess::NotRunning) {
        m_proc->terminate();
        if (!m_proc->waitForFinished(5000)) {
            m_proc->kill();
            m_proc->waitForFinished(2000);
        }
    }
    m_proc.reset();
}

bool Ser2NetFixture::isRunning() const
{
    return m_proc && m_proc->state() == QProcess::Running;
}

QString Ser2NetFixture::rawAddress() const
{
    return QStringLiteral("tcp://127.0.0.1:%1").arg(m_rawPort);
}

QString Ser2NetFixture::rfc2217Address() const
{
    return QStringLiteral("rfc2217://127.0.0.1:%1").arg(m_rfcPort);
}
