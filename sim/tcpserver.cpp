#include "sim/tcpline.h"

#include <QFile>

#include <cstring>

#ifdef Q_OS_WIN
#include <mstcpip.h>
#endif

namespace {

QString hostPort(const sockaddr_storage &sa)
{
    char host[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (sa.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&sa);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        return QStringLiteral("[%1]:%2").arg(QString::fromLatin1(host)).arg(port);
    }
    const auto *a = reinterpret_cast<const sockaddr_in *>(&sa);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return QStringLiteral("%1:%2").arg(QString::fromLatin1(host)).arg(port);
}

QString lastErrorText()
{
    return sockets::errorText(sockets::lastError());
}

#ifdef Q_OS_WIN
SOCKET native(sockets::Handle s)
{
    return SOCKET(s);
}
#else
int native(sockets::Handle s)
{
    return int(s);
}
#endif

} // namespace

bool openTcpLine(TcpLine *line, const QString &host, int port, QString *error)
{
    if (!sockets::start()) {
        *error = QStringLiteral("cannot start Winsock");
        return false;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const QByteArray service = QByteArray::number(port);
    const int rc = getaddrinfo(QFile::encodeName(host).constData(), service.constData(), &hints, &found);
    if (rc != 0) {
#ifdef Q_OS_WIN
        const QString text = QString::fromWCharArray(gai_strerrorW(rc)).trimmed();
#else
        const QString text = QString::fromLocal8Bit(gai_strerror(rc));
#endif
        *error = QStringLiteral("--tcp %1: %2").arg(host, text);
        return false;
    }
    QString lastError;
    for (const addrinfo *ai = found; ai; ai = ai->ai_next) {
        const sockets::Handle s = sockets::open(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == sockets::Invalid) {
            lastError = lastErrorText();
            continue;
        }
#ifdef Q_OS_WIN
        // Winsock's SO_REUSEADDR would let another program bind our port as well; its
        // TIME_WAIT does not hold a listener back anyway.
        sockets::setInt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
        // A simulator restarted at once takes its port back from the last run's TIME_WAIT.
        sockets::setInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
        if (::bind(native(s), ai->ai_addr, sockets::Length(ai->ai_addrlen)) != 0 ||
            ::listen(native(s), 8) != 0) {
            lastError = lastErrorText();
            sockets::close(s);
            continue;
        }
        sockaddr_storage bound;
        sockets::Length len = sizeof bound;
        if (getsockname(native(s), reinterpret_cast<sockaddr *>(&bound), &len) != 0) {
            lastError = lastErrorText();
            sockets::close(s);
            continue;
        }
        freeaddrinfo(found);
        line->listener = s;
        line->address = QStringLiteral("tcp://") + hostPort(bound);
        return true;
    }
    freeaddrinfo(found);
    *error = QStringLiteral("cannot listen on %1 port %2: %3").arg(host).arg(port).arg(lastError);
    return false;
}

sockets::Handle acceptTcpClient(const TcpLine &line, QString *peer)
{
    sockaddr_storage sa;
    sockets::Length len = sizeof sa;
    const sockets::Handle s = sockets::accept(line.listener, &sa, &len);
    if (s == sockets::Invalid)
        return sockets::Invalid;
    sockets::setInt(s, IPPROTO_TCP, TCP_NODELAY, 1);
    // A client gone without a word (its cable pulled) would hold the port for ever: probe an
    // idle connection after a minute, as device servers do, and let the next client in.
    const int idleS = 60, intervalS = 10;
    sockets::setInt(s, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef Q_OS_WIN
    // Winsock takes the times in one call and probes ten times.
    tcp_keepalive k{1, u_long(idleS) * 1000, u_long(intervalS) * 1000};
    DWORD returned = 0;
    WSAIoctl(native(s), SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &returned, nullptr, nullptr);
#else
    const int probes = 3;
    sockets::setInt(s, IPPROTO_TCP, TCP_KEEPIDLE, idleS);
    sockets::setInt(s, IPPROTO_TCP, TCP_KEEPINTVL, intervalS);
    sockets::setInt(s, IPPROTO_TCP, TCP_KEEPCNT, probes);
#endif
    *peer = hostPort(sa);
    return s;
}

void beginTcpClose(sockets::Handle s)
{
    sockets::shutdownWrite(s);
    drainTcpClosing(s);
}

bool drainTcpClosing(sockets::Handle s)
{
    char buf[4096];
    // Bounded: a client that keeps sending must not hold the loop; the next poll comes back.
    for (int i = 0; i < 64; ++i) {
        const qint64 n = sockets::recv(s, buf, sizeof buf);
        if (n > 0)
            continue;
        if (n < 0) {
            const int err = sockets::lastError();
            if (sockets::wouldBlock(err) || err == EINTR)
                return false;
        }
        return true;
    }
    return false;
}

void closeTcpLine(TcpLine *line)
{
    sockets::close(line->listener);
    line->listener = sockets::Invalid;
}
