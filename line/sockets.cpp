#include "line/sockets.h"

#include <cstring>

#ifdef Q_OS_WIN
#include <mutex>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace sockets {

#ifdef Q_OS_WIN

bool start()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ok;
}

namespace {

int fromWinsock(int e)
{
    switch (e) {
    case WSAEWOULDBLOCK:
        return EWOULDBLOCK;
    case WSAEINPROGRESS:
        return EINPROGRESS;
    case WSAEINTR:
        return EINTR;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAENETUNREACH:
    case WSAENETDOWN:
        return ENETUNREACH;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
        return EHOSTUNREACH;
    case WSAECONNRESET:
    case WSAENETRESET:
        return ECONNRESET;
    case WSAECONNABORTED:
        return ECONNABORTED;
    case WSAESHUTDOWN:
        return EPIPE;
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
        return EAFNOSUPPORT;
    case WSAEACCES:
        return EACCES;
    case WSANOTINITIALISED:
        return ENOTSOCK;
    default:
        return EIO;
    }
}

} // namespace

Handle open(int family, int type, int protocol)
{
    if (!start())
        return Invalid;
    const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return Invalid;
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        closesocket(s);
        return Invalid;
    }
    return Handle(s);
}

void close(Handle s)
{
    if (s != Invalid)
        closesocket(SOCKET(s));
}

int lastError()
{
    return fromWinsock(WSAGetLastError());
}

bool inProgress(int err)
{
    return err == EWOULDBLOCK || err == EINPROGRESS;
}

PollFd pollFd(Handle s, short events)
{
    return PollFd{SOCKET(s), events, 0};
}

int poll(PollFd *fds, std::size_t count, int timeoutMs)
{
    // WSAPoll takes no invalid sockets; as poll(), they are left out.
    constexpr std::size_t MaxLive = 64;
    PollFd live[MaxLive];
    std::size_t map[MaxLive];
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        if (fds[i].fd != INVALID_SOCKET && n < MaxLive) {
            live[n] = fds[i];
            map[n++] = i;
        }
    }
    if (n == 0) {
        Sleep(DWORD(timeoutMs < 0 ? INFINITE : timeoutMs));
        return 0;
    }
    const int rc = WSAPoll(live, ULONG(n), timeoutMs);
    for (std::size_t i = 0; rc > 0 && i < n; ++i)
        fds[map[i]].revents = live[i].revents;
    return rc;
}

qint64 send(Handle s, const char *data, std::size_t size)
{
    return ::send(SOCKET(s), data, int(qMin<std::size_t>(size, 1 << 30)), 0);
}

qint64 recv(Handle s, char *data, std::size_t size)
{
    return ::recv(SOCKET(s), data, int(qMin<std::size_t>(size, 1 << 30)), 0);
}

Handle accept(Handle listener, sockaddr_storage *peer, Length *length)
{
    const SOCKET s = ::accept(SOCKET(listener), reinterpret_cast<sockaddr *>(peer), length);
    if (s == INVALID_SOCKET)
        return Invalid;
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    SetHandleInformation(HANDLE(s), HANDLE_FLAG_INHERIT, 0);
    return Handle(s);
}

bool setInt(Handle s, int level, int name, int value)
{
    return ::setsockopt(SOCKET(s), level, name, reinterpret_cast<const char *>(&value), sizeof value) == 0;
}

int pendingError(Handle s)
{
    int e = 0;
    int len = sizeof e;
    if (::getsockopt(SOCKET(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&e), &len) != 0)
        return lastError();
    return e == 0 ? 0 : fromWinsock(e);
}

void shutdownWrite(Handle s)
{
    ::shutdown(SOCKET(s), SD_SEND);
}

#else

bool start()
{
    return true;
}

Handle open(int family, int type, int protocol)
{
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

void close(Handle s)
{
    if (s != Invalid)
        ::close(int(s));
}

int lastError()
{
    return errno;
}

bool inProgress(int err)
{
    return err == EINPROGRESS;
}

PollFd pollFd(Handle s, short events)
{
    return PollFd{int(s), events, 0};
}

int poll(PollFd *fds, std::size_t count, int timeoutMs)
{
    return ::poll(fds, nfds_t(count), timeoutMs);
}

qint64 send(Handle s, const char *data, std::size_t size)
{
    return ::send(int(s), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

qint64 recv(Handle s, char *data, std::size_t size)
{
    return ::recv(int(s), data, size, MSG_DONTWAIT);
}

Handle accept(Handle listener, sockaddr_storage *peer, Length *length)
{
    return ::accept4(int(listener), reinterpret_cast<sockaddr *>(peer), length, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

bool setInt(Handle s, int level, int name, int value)
{
    return ::setsockopt(int(s), level, name, &value, sizeof value) == 0;
}

int pendingError(Handle s)
{
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(int(s), SOL_SOCKET, SO_ERROR, &e, &len) < 0)
        return errno;
    return e;
}

void shutdownWrite(Handle s)
{
    ::shutdown(int(s), SHUT_WR);
}

#endif

namespace {

#ifdef Q_OS_WIN
SOCKET native(Handle s)
{
    return SOCKET(s);
}
#else
int native(Handle s)
{
    return int(s);
}
#endif

bool sameAddress(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

} // namespace

bool loopbackPair(Handle *a, Handle *b)
{
    *a = *b = Invalid;
    sockaddr_in at;
    std::memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Length len = sizeof at;
    const Handle listener = open(AF_INET, SOCK_STREAM, 0);
    Handle client = Invalid;
    bool ok = listener != Invalid &&
              ::bind(native(listener), reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 &&
              ::listen(native(listener), 1) == 0 &&
              ::getsockname(native(listener), reinterpret_cast<sockaddr *>(&at), &len) == 0;
    // Bound before it connects, so that its address is known at once on Winsock too.
    sockaddr_in mine = at;
    mine.sin_port = 0;
    if (ok) {
        client = open(AF_INET, SOCK_STREAM, 0);
        len = sizeof mine;
        ok = client != Invalid &&
             ::bind(native(client), reinterpret_cast<sockaddr *>(&mine), sizeof mine) == 0 &&
             ::getsockname(native(client), reinterpret_cast<sockaddr *>(&mine), &len) == 0 &&
             (::connect(native(client), reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 ||
              inProgress(lastError()));
    }
    Handle server = Invalid;
    // Any local program may connect to the listener too: only the connection from our own
    // socket is taken. Bounded: a loopback connect completes at once or never.
    for (int tries = 0; ok && server == Invalid && tries < 8; ++tries) {
        PollFd p = pollFd(listener, POLLIN);
        if (sockets::poll(&p, 1, 1000) <= 0)
            break;
        sockaddr_storage peer;
        Length peerLength = sizeof peer;
        const Handle s = sockets::accept(listener, &peer, &peerLength);
        if (s != Invalid && peer.ss_family == AF_INET &&
            sameAddress(*reinterpret_cast<const sockaddr_in *>(&peer), mine))
            server = s;
        else
            close(s);
    }
    close(listener);
    PollFd p = pollFd(client, POLLOUT);
    if (server != Invalid && (sockets::poll(&p, 1, 1000) <= 0 || pendingError(client) != 0)) {
        close(server);
        server = Invalid;
    }
    if (server == Invalid) {
        close(client);
        return false;
    }
    // The pair carries single bytes that must not wait for more.
    setInt(client, IPPROTO_TCP, TCP_NODELAY, 1);
    setInt(server, IPPROTO_TCP, TCP_NODELAY, 1);
    *a = client;
    *b = server;
    return true;
}

bool wouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

QString errorText(int err)
{
#ifdef Q_OS_WIN
    // The C runtime has no texts for the socket errors.
    switch (err) {
    case ECONNREFUSED:
        return QStringLiteral("Connection refused");
    case ETIMEDOUT:
        return QStringLiteral("Connection timed out");
    case ECONNRESET:
        return QStringLiteral("Connection reset by peer");
    case ECONNABORTED:
        return QStringLiteral("Connection aborted");
    case ENETUNREACH:
        return QStringLiteral("Network is unreachable");
    case EHOSTUNREACH:
        return QStringLiteral("No route to host");
    case EADDRINUSE:
        return QStringLiteral("Address already in use");
    case EADDRNOTAVAIL:
        return QStringLiteral("Cannot assign requested address");
    case EPIPE:
        return QStringLiteral("Broken pipe");
    default:
        break;
    }
#endif
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace sockets
