#pragma once
// The few socket calls the network lines, the simulator's TCP port and the database's wait
// make, one way on BSD sockets and on Winsock. Errors come as errno's values on both, so the
// callers test ECONNREFUSED or EWOULDBLOCK whatever the platform.

#include <QString>
#include <QtGlobal>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstddef>

namespace sockets {

// A socket, or Invalid; Winsock's SOCKET fits (INVALID_SOCKET is all ones).
using Handle = qintptr;
constexpr Handle Invalid = -1;
#ifdef Q_OS_WIN
using PollFd = WSAPOLLFD;
using Length = int;
#else
using PollFd = pollfd;
using Length = socklen_t;
#endif

// Winsock wants starting once per process; true when sockets can be used.
bool start();
// A stream socket that does not block and is not inherited by child processes.
Handle open(int family, int type, int protocol);
void close(Handle s);
// errno's value for the last socket call that failed on this thread.
int lastError();
// A text for an errno value that lastError() gave, in English.
QString errorText(int err);
// connect() that has begun and goes on in the background.
bool inProgress(int err);
bool wouldBlock(int err);

PollFd pollFd(Handle s, short events);
// As poll(): the count of sockets with events, 0 at the time-out, -1 on an error.
int poll(PollFd *fds, std::size_t count, int timeoutMs);

// Never raises SIGPIPE.
qint64 send(Handle s, const char *data, std::size_t size);
qint64 recv(Handle s, char *data, std::size_t size);
Handle accept(Handle listener, sockaddr_storage *peer, Length *length);
bool setInt(Handle s, int level, int name, int value);
// SO_ERROR: what a background connect ended with.
int pendingError(Handle s);
void shutdownWrite(Handle s);
// Two connected TCP sockets on 127.0.0.1, both as open() makes them: a socketpair() that
// Winsock lacks, so that a thread or a console handler can wake a poll(). False if none.
bool loopbackPair(Handle *a, Handle *b);

} // namespace sockets
