#pragma once
// What a Modbus master needs of a line, whatever carries it: a serial device, a raw TCP
// connection to a serial device server ("RTU over TCP"), or RFC 2217 (Telnet with
// COM-PORT-OPTION, which also sets the far line's rate). Blocking calls with deadlines, no
// event loop needed; handle() lets an event loop watch the line. Nothing above this knows
// which kind it has, but for endsBySilence(): over a network, TCP splits and merges bytes as
// it likes, so a frame ends only when it is whole.

#include <QByteArray>
#include <QString>
#include <csignal>
#include <memory>
#include <optional>

namespace line {

// Why a line did not open, or failed while open.
enum class Failure {
    None,
    Missing,        // nothing at the device path
    NotADevice,     // a path that is no serial device
    Permission,     // the user may not open it
    Busy,           // another program holds it
    ConnectRefused, // the server refused the connection
    ConnectTimeout, // no route, or no connection within the time-out
    HostUnknown,    // the name does not resolve
    PeerClosed,     // the server closed the connection
    Rfc2217Refused, // the server refused COM-PORT-OPTION or a line setting
    Lost,           // the device went away while open
    Other,
};

struct Status
{
    Failure failure = Failure::None;
    QString text; // one line in English, naming the address or path where it helps
};

// "tcp://HOST:PORT" or "rfc2217://HOST:PORT"; HOST a name, an IPv4 address or [IPv6].
struct NetAddress
{
    enum Scheme { Tcp, Rfc2217 };
    Scheme scheme = Tcp;
    QString host; // without the brackets of an IPv6 address
    quint16 port = 0;
    QString text() const; // as written back: "tcp://[::1]:2000"
};

// Whether `where` is written as a network address ("scheme://..."), valid or not.
bool looksLikeNetAddress(const QString &where);
// The address, or nothing with the reason in *why: no port, a port outside 1-65535, an unknown
// scheme, an empty host.
std::optional<NetAddress> parseNetAddress(const QString &where, QString *why);

class Line
{
public:
    virtual ~Line() = default;

    // Opens the device, or connects (name lookup included) within timeoutMs, and sets the rate
    // (8N1, no flow control). Bytes pending on the line are cleared.
    virtual bool open(int baud, int timeoutMs, Status *why) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // All of `bytes` handed to the line within timeoutMs; false with the reason in status().
    virtual bool write(const QByteArray &bytes, int timeoutMs) = 0;
    // Appends what has come to *into, waiting up to waitMs for the first of it (0: only what is
    // there). False when nothing came: the wait ran out, a signal came while the stop flag is
    // set, or the line failed (gone() or status() says so).
    virtual bool read(QByteArray *into, int waitMs) = 0;
    // The line's rate; over RFC 2217 the far line's, acknowledged within timeoutMs.
    virtual bool setBaud(int baud, int timeoutMs, Status *why) = 0;
    // Drops what has come and not been read.
    virtual void clearInput() = 0;
    // The device or the connection went away: the next open may bring it back.
    virtual bool gone() const = 0;
    // True on a serial device: a frame ends when the line falls silent for 3.5 characters.
    virtual bool endsBySilence() const = 0;
    // Whether setBaud() reaches the line (false over raw TCP: the device server's rate holds).
    virtual bool canSetBaud() const = 0;
    // A descriptor an event loop can watch for input; -1 when closed. Over RFC 2217 data that
    // came while setBaud() waited for its acknowledgements is held by the line: read once after.
    virtual qintptr handle() const = 0;
    // The last failure, None when none.
    virtual Status status() const = 0;
    // What it leads to: the device path, or the address as text.
    virtual QString where() const = 0;

    // Once *flag is set, a signal that interrupts a wait ends it.
    void setStopFlag(const volatile std::sig_atomic_t *flag) { m_stop = flag; }

protected:
    bool stopRequested() const { return m_stop && *m_stop; }
    const volatile std::sig_atomic_t *m_stop = nullptr;
};

// A serial device at `path`; lowLatency asks the driver for it once open.
std::unique_ptr<Line> serialLine(const QString &path, bool lowLatency = false);
// A connection to a device server.
std::unique_ptr<Line> tcpLine(const NetAddress &address);
std::unique_ptr<Line> rfc2217Line(const NetAddress &address);
// The line `where` leads to: a network address as parsed, else a device path.
std::unique_ptr<Line> lineFor(const QString &where, bool lowLatency = false);

} // namespace line
