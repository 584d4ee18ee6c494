#pragma once
// The TCP socket the simulator serves on, as a raw serial device server offers its port: one
// client at a time. The platform's own sockets through line/sockets.h; the simulator needs no
// network library.

#include "line/sockets.h"

#include <QByteArray>
#include <QString>

struct TcpLine
{
    sockets::Handle listener = sockets::Invalid;
    QString address; // tcp://HOST:PORT as bound, the port the real one
};

// Resolves `host` (a name or a numeric address) and listens on it; both sockets it makes are
// not inherited and non-blocking.
bool openTcpLine(TcpLine *line, const QString &host, int port, QString *error);
// The next waiting client, non-blocking, with TCP_NODELAY set (a device server's serial bytes
// go out as they come) and keep-alive probes after 60 s idle; Invalid when none. *peer: its
// address as HOST:PORT.
sockets::Handle acceptTcpClient(const TcpLine &line, QString *peer);
// Sends the FIN after what was written and reads away what the client still sends, so that
// closing does not reset the connection and lose the bytes it has not read yet.
void beginTcpClose(sockets::Handle s);
// Reads away what arrived; true once the client has closed its side too (or it failed).
bool drainTcpClosing(sockets::Handle s);
void closeTcpLine(TcpLine *line);
