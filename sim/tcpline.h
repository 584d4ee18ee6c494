#pragma once
// The TCP socket the simulator serves on, as a raw serial device server offers its port: one
// client at a time. Plain POSIX sockets; the simulator needs no network library.

#include <QByteArray>
#include <QString>

struct TcpLine
{
    int listener = -1;
    QString address; // tcp://HOST:PORT as bound, the port the real one
};

// Resolves `host` (a name or a numeric address) and listens on it; both fds it makes are
// close-on-exec and non-blocking.
bool openTcpLine(TcpLine *line, const QString &host, int port, QString *error);
// The next waiting client, non-blocking, with TCP_NODELAY set (a device server's serial bytes
// go out as they come) and keep-alive probes after 60 s idle; -1 when none. *peer: its
// address as HOST:PORT.
int acceptTcpClient(const TcpLine &line, QString *peer);
// Sends the FIN after what was written and reads away what the client still sends, so that
// closing does not reset the connection and lose the bytes it has not read yet.
void beginTcpClose(int fd);
// Reads away what arrived; true once the client has closed its side too (or it failed).
bool drainTcpClosing(int fd);
void closeTcpLine(TcpLine *line);
