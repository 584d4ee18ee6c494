#include "sim/tcpline.h"

#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

bool openTcpLine(TcpLine *line, const QString &host, int port, QString *error)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const QByteArray service = QByteArray::number(port);
    const int rc = getaddrinfo(QFile::encodeName(host).constData(), service.constData(), &hints, &found);
    if (rc != 0) {
        *error = QStringLiteral("--tcp %1: %2").arg(host, QString::fromLocal8Bit(gai_strerror(rc)));
        return false;
    }
    QString lastError;
    for (const addrinfo *ai = found; ai; ai = ai->ai_next) {
        const int fd =
            ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = errnoText();
            continue;
        }
        // A simulator restarted at once takes its port back from the last run's TIME_WAIT.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 8) != 0) {
            lastError = errnoText();
            ::close(fd);
            continue;
        }
        sockaddr_storage bound;
        socklen_t len = sizeof bound;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len) != 0) {
            lastError = errnoText();
            ::close(fd);
            continue;
        }
        freeaddrinfo(found);
        line->listener = fd;
        line->address = QStringLiteral("tcp://") + hostPort(bound);
        return true;
    }
    freeaddrinfo(found);
    *error = QStringLiteral("cannot listen on %1 port %2: %3").arg(host).arg(port).arg(lastError);
    return false;
}

int acceptTcpClient(const TcpLine &line, QString *peer)
{
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    const int fd =
        ::accept4(line.listener, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A client gone without a word (its cable pulled) would hold the port for ever: probe an
    // idle connection after a minute, as device servers do, and let the next client in.
    const int idleS = 60, intervalS = 10, probes = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    *peer = hostPort(sa);
    return fd;
}

void beginTcpClose(int fd)
{
    ::shutdown(fd, SHUT_WR);
    drainTcpClosing(fd);
}

bool drainTcpClosing(int fd)
{
    char buf[4096];
    // Bounded: a client that keeps sending must not hold the loop; the next poll comes back.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return false;
        return true;
    }
    return false;
}

void closeTcpLine(TcpLine *line)
{
    if (line->listener >= 0)
        ::close(line->listener);
    line->listener = -1;
}
