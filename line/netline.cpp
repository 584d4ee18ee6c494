// A connection to a serial device server on the platform's own sockets: raw TCP, where the bytes
// are the far line's bytes, and RFC 2217, where Telnet carries them and sets the far line.
#include "line/line.h"
#include "line/telnet.h"

#include "line/resolver.h"
#include "line/sockets.h"

#include <QDeadlineTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace line {

namespace {
// Atomic, so one thread can set it while resolve() loads it on another. Null stands for
// getaddrinfo itself.
std::atomic<Resolver> g_resolver{nullptr};
} // namespace

// Counts from the next lookup that needs a thread: one already started keeps the resolver it
// loaded, and hosts written as numbers go straight to getaddrinfo.
void setResolver(Resolver resolver)
{
    g_resolver = resolver;
}

namespace {

// The most one read takes from a socket before it returns.
constexpr qsizetype MaxReadBytes = 64 * 1024;

// Clamps the time left to between 0 and 86,400,000 ms (a day), which fits the int that poll takes.
// An expired deadline gives 0, so a poll with it looks once and returns.
int msLeft(const QDeadlineTimer &d)
{
    return int(qBound<qint64>(qint64(0), d.remainingTime(), qint64(24 * 3600 * 1000)));
}

// getaddrinfo cannot be told a time-out: the lookup runs on a thread of its own, and a caller
// that stops waiting leaves it to finish alone. The state is shared, so neither side outlives
// what it touches.
struct Lookup
{
    // Guards finished, rc and result from the moment the lookup thread starts.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    addrinfo *result = nullptr;
    // Runs when the last shared_ptr goes, in the caller or in the thread. An answer that comes
    // after the caller gave up is therefore still freed.
    ~Lookup()
    {
        if (result)
            freeaddrinfo(result);
    }
};

// connectSocket() turns these into failures: Unknown into HostUnknown, Slow into ConnectTimeout,
// Failed into Other.
enum class Resolved { Ok, Unknown, Slow, Failed };

bool stopped(const volatile std::sig_atomic_t *stop)
{
    return stop && *stop;
}

// Sets *out only on Ok and *why only otherwise. The address list belongs to the Lookup, so the
// caller must hold *out for as long as it walks the list.
Resolved resolve(const QString &host, quint16 port, const QDeadlineTimer &deadline,
                 const volatile std::sig_atomic_t *stop, std::shared_ptr<Lookup> *out, QString *why)
{
    auto lookup = std::make_shared<Lookup>();
    const std::string name = host.toStdString();
    const std::string service = std::to_string(port);
    addrinfo hints{};
    // Asks for IPv4 and IPv6 alike; connectSocket() tries the addresses in the order they are
    // returned.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    // An address written as numbers needs no lookup, nor its thread.
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    if (getaddrinfo(name.c_str(), service.c_str(), &numeric, &lookup->result) == 0) {
        *out = lookup;
        return Resolved::Ok;
    }
    // After a failed call the pointer's value is not to be relied on, and the destructor would
    // free whatever is not null.
    lookup->result = nullptr;
    try {
        const Resolver resolver = g_resolver.load();
        // Everything is captured by value: the thread is detached and may still run after this
        // function has returned.
        std::thread([lookup, name, service, hints, resolver] {
            addrinfo *res = nullptr;
            const int rc = (resolver ? resolver : &getaddrinfo)(name.c_str(), service.c_str(), &hints, &res);
            // The lock is taken only once the answer is there. Held during the lookup, it would
            // keep the waiting caller from looking at its deadline and the stop flag.
            const std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->rc = rc;
            lookup->result = res;
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        *why = QStringLiteral("cannot start the name lookup");
        return Resolved::Failed;
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    // A signal does not wake a condition variable: the stop flag is looked at now and then.
    while (!lookup->finished) {
        if (stopped(stop)) {
            *why = QStringLiteral("interrupted");
            return Resolved::Failed;
        }
        if (deadline.hasExpired()) {
            *why = QStringLiteral("no answer to the name lookup within the time-out");
            return Resolved::Slow;
        }
        // Sleeps at most 50 ms at a time: with 5000 ms left it waits 50, with 20 left it waits 20.
        // The lower bound of 1 keeps the loop from spinning when the rest rounds to 0. The wait
        // releases the mutex, which the thread needs to store its answer.
        lookup->done.wait_for(lock, std::chrono::milliseconds(qBound(1, msLeft(deadline), 50)));
    }
    // Success with an empty list counts as unresolved too, so on Ok there is at least one address.
    if (lookup->rc != 0 || !lookup->result) {
#ifdef Q_OS_WIN
        const QString text = QString::fromWCharArray(gai_strerrorW(lookup->rc));
#else
        const QString text = QString::fromLocal8Bit(gai_strerror(lookup->rc));
#endif
        *why = QStringLiteral("the name does not resolve (%1)").arg(text.trimmed());
        return Resolved::Unknown;
    }
    *out = lookup;
    return Resolved::Ok;
}

// A non-blocking connect to one address within the deadline: the socket, or Invalid with
// errno's kind in *err (ETIMEDOUT when the time ran out).
sockets::Handle connectTo(const addrinfo *ai, const QDeadlineTimer &deadline,
                          const volatile std::sig_atomic_t *stop, int *err)
{
    // The socket passes to the caller only when it is returned as connected; every other way out
    // closes it.
    const sockets::Handle fd = sockets::open(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd == sockets::Invalid) {
        *err = sockets::lastError();
        return sockets::Invalid;
    }
    if (::connect(fd, ai->ai_addr, sockets::Length(ai->ai_addrlen)) == 0)
        return fd;
    // A non-blocking connect normally reports that it is in progress, and the poll below waits for
    // the outcome. Any other error is final for this address.
    if (const int e = sockets::lastError(); !sockets::inProgress(e)) {
        *err = e;
        sockets::close(fd);
        return sockets::Invalid;
    }
    for (;;) {
        sockets::PollFd p = sockets::pollFd(fd, POLLOUT);
        const int rc = sockets::poll(&p, 1, msLeft(deadline));
        const int e = rc < 0 ? sockets::lastError() : 0;
        // A signal without the stop flag only restarts the poll, with what is left of the
        // deadline. So EINTR reaches *err from here only when a stop was asked for.
        if (rc < 0 && e == EINTR && !stopped(stop))
            continue;
        if (rc <= 0) {
            *err = rc == 0 ? ETIMEDOUT : e;
            sockets::close(fd);
            return sockets::Invalid;
        }
        // Writable means that the attempt is over, not that it succeeded: a refused connection
        // also ends the poll. The error pending on the socket tells the two apart.
        const int soError = sockets::pendingError(fd);
        if (soError == 0)
            return fd;
        *err = soError;
        sockets::close(fd);
        return sockets::Invalid;
    }
}

void setOptions(sockets::Handle fd)
{
    // Small frames go out at once instead of being held back to be joined with later ones.
    sockets::setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // A device server that vanished without a word is noticed after minutes, not the system's
    // two hours.
    sockets::setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
    // The first probe goes out after 60 s of silence, then up to 6 probes 10 s apart, so a dead
    // peer is noticed after about 60 + 6 * 10 = 120 s.
    sockets::setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 60);
    sockets::setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 10);
    sockets::setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, 6);
#endif
}

// The socket work for both network lines. A failure is recorded in m_status by fail() where it
// happens, and the public calls pass it on through report() or status(). Rfc2217Line reuses
// connectSocket(), send() and receive() and puts Telnet between them and its caller.
class TcpLine : public Line
{
public:
    explicit TcpLine(const NetAddress &a) : m_address(a), m_where(a.text()) {}
    ~TcpLine() override { closeSocket(); }

    bool open(int baud, int timeoutMs, Status *why) override
    {
        Q_UNUSED(baud);
        if (!connectSocket(timeoutMs))
            return report(why);
        drop();
        // drop() reads the socket and may find the connection ended; lost() has then closed it and
        // set the status that is reported here.
        if (m_fd == sockets::Invalid)
            return report(why); // closed as soon as it opened
        return true;
    }

    void close() override { closeSocket(); }
    bool isOpen() const override { return m_fd != sockets::Invalid; }

    bool write(const QByteArray &bytes, int timeoutMs) override
    {
        return send(bytes, QDeadlineTimer(timeoutMs));
    }

    bool read(QByteArray *into, int waitMs) override
    {
        const qsizetype before = into->size();
        const bool got = receive(into, waitMs);
        return got && into->size() > before;
    }

    // Nothing can be sent for this over raw TCP, so it succeeds without effect; canSetBaud() tells
    // callers that the rate is not theirs to set.
    bool setBaud(int, int, Status *) override { return true; }
    void clearInput() override { drop(); }
    bool gone() const override { return m_gone; }
    bool endsBySilence() const override { return false; }
    bool canSetBaud() const override { return false; }
    qintptr handle() const override { return m_fd; }
    Status status() const override { return m_status; }
    QString where() const override { return m_where; }

protected:
    // Returns false so that a caller can record the reason and give up in one statement.
    bool fail(Failure f, const QString &text)
    {
        m_status = Status{f, QStringLiteral("%1: %2").arg(m_where, text)};
        return false;
    }
    bool report(Status *why)
    {
        if (why)
            *why = m_status;
        return false;
    }

    void closeSocket()
    {
        sockets::close(m_fd);
        m_fd = sockets::Invalid;
    }

    // The connection went away: said once, and the socket closed so the next open starts anew.
    void lost(int err)
    {
        // Stays set until the next connectSocket(), so gone() tells a dropped connection from one
        // ended by close(), and send() knows that the reason is already in m_status.
        m_gone = true;
        closeSocket();
        // receive() passes 0 when the server ended the stream in an orderly way. A reset or a
        // broken pipe is the same event seen later, so all three read as closed by the server.
        if (err == 0 || err == ECONNRESET || err == EPIPE)
            fail(Failure::PeerClosed, QStringLiteral("the server closed the connection"));
        else
            fail(Failure::Lost, QStringLiteral("the connection was lost (%1)").arg(sockets::errorText(err)));
    }

    bool connectSocket(int timeoutMs)
    {
        // An open on a line already open starts over: the old socket, the gone mark and the old
        // status go first, so that nothing stale is reported.
        closeSocket();
        m_gone = false;
        m_status = Status{};
        if (!sockets::start())
            return fail(Failure::Other, QStringLiteral("the system's sockets cannot be used"));
        // One deadline covers the name lookup and all connection attempts together.
        const QDeadlineTimer deadline(qMax(1, timeoutMs));
        std::shared_ptr<Lookup> lookup;
        QString why;
        switch (resolve(m_address.host, m_address.port, deadline, m_stop, &lookup, &why)) {
        case Resolved::Ok:
            break;
        case Resolved::Unknown:
            return fail(Failure::HostUnknown, why);
        case Resolved::Slow:
            return fail(Failure::ConnectTimeout, why);
        case Resolved::Failed:
            return fail(Failure::Other, why);
        }
        // Counts the addresses first, so that the time can be divided among those still to try.
        // Inside the loop below the count is at least 1, so the division by it holds.
        int count = 0;
        for (const addrinfo *ai = lookup->result; ai; ai = ai->ai_next)
            ++count;
        bool refused = false, timedOut = false, noRoute = false;
        int other = 0;
        for (const addrinfo *ai = lookup->result; ai; ai = ai->ai_next, --count) {
            // Each address left gets its share of the time, so one that swallows packets does
            // not starve the next.
            const qint64 left = deadline.remainingTime();
            if (left <= 0) {
                timedOut = true;
                break;
            }
            int err = 0;
            // With 3000 ms and three addresses the first gets 1000 ms. If it is refused at once,
            // the second gets about 3000 / 2 = 1500 ms, and the last one gets all that is left.
            const sockets::Handle fd =
                connectTo(ai, QDeadlineTimer(qMax<qint64>(1, left / count)), m_stop, &err);
            if (fd != sockets::Invalid) {
                setOptions(fd);
                m_fd = fd;
                return true;
            }
            // A stop ends the whole open; the remaining addresses are not tried.
            if (err == EINTR)
                return fail(Failure::Other, QStringLiteral("interrupted"));
            if (err == ECONNREFUSED)
                refused = true;
            else if (err == ETIMEDOUT)
                timedOut = true;
            else if (err == ENETUNREACH || err == EHOSTUNREACH)
                noRoute = true;
#ifdef EHOSTDOWN
            else if (err == EHOSTDOWN)
                noRoute = true;
#endif
            else
                other = err;
        }
        // When the addresses failed in different ways, one reason is chosen: time-out before
        // refusal, refusal before no route, and anything else last.
        if (timedOut)
            return fail(Failure::ConnectTimeout, QStringLiteral("no connection within %1 ms").arg(timeoutMs));
        if (refused)
            return fail(Failure::ConnectRefused, QStringLiteral("connection refused"));
        if (noRoute)
            return fail(Failure::ConnectTimeout, QStringLiteral("no route to the host"));
        return fail(Failure::Other, QStringLiteral("cannot connect (%1)").arg(sockets::errorText(other)));
    }

    // All of raw in the deadline: partial writes wait for room.
    bool send(const QByteArray &raw, const QDeadlineTimer &deadline)
    {
        if (m_fd == sockets::Invalid)
            return m_gone ? false
                          : fail(Failure::Other, QStringLiteral("not connected")); // gone: said already
        qsizetype sent = 0;
        while (sent < raw.size()) {
            const qint64 n = sockets::send(m_fd, raw.constData() + sent, std::size_t(raw.size() - sent));
            if (n > 0) {
                sent += qsizetype(n);
                continue;
            }
            // A send that took 0 bytes is no error; it waits for room just like a full buffer.
            const int e = n < 0 ? sockets::lastError() : 0;
            if (n < 0 && e == EINTR)
                continue;
            if (n < 0 && !sockets::wouldBlock(e)) {
                lost(e);
                return false;
            }
            sockets::PollFd p = sockets::pollFd(m_fd, POLLOUT);
            // Once the deadline has passed this polls with 0 ms, so sending goes on while the
            // socket has room and fails only when it has none.
            const int rc = sockets::poll(&p, 1, msLeft(deadline));
            if (rc == 0)
                return fail(Failure::Other,
                            QStringLiteral("the connection took no more bytes within the time-out"));
            if (rc < 0 && sockets::lastError() == EINTR && stopRequested())
                return fail(Failure::Other, QStringLiteral("interrupted"));
        }
        return true;
    }

    // Raw bytes from the socket, as serialline reads the device: what is there, or the first
    // of what comes within waitMs. False when nothing came or the connection ended.
    bool receive(QByteArray *into, int waitMs)
    {
        const QDeadlineTimer deadline(waitMs);
        const qsizetype before = into->size();
        bool got = false;
        while (m_fd != sockets::Invalid) {
            char buf[4096];
            const qint64 n = sockets::recv(m_fd, buf, sizeof buf);
            if (n > 0) {
                into->append(buf, qsizetype(n));
                got = true;
                // Checked after each buffer of up to 4096 bytes, so 16 full buffers reach the
                // limit, and a read can exceed it by less than one buffer.
                if (into->size() - before >= MaxReadBytes)
                    return true; // a line that never pauses still lets the caller look
                continue;        // take all that is there
            }
            if (n == 0) {
                // Bytes taken before the end still count as read. The caller gets them now, and
                // its next call finds the socket closed and returns false.
                lost(0);
                return got;
            }
            if (const int e = sockets::lastError(); e == EINTR) {
                continue;
            } else if (!sockets::wouldBlock(e)) {
                lost(e);
                return got;
            }
            if (got)
                return true;
            const qint64 left = deadline.remainingTime();
            // With waitMs at 0 the time is up from the start, yet one poll of 0 ms is still made,
            // which catches bytes that came since the recv.
            if (left <= 0 && waitMs > 0)
                return false;
            sockets::PollFd p = sockets::pollFd(m_fd, POLLIN);
            const int rc =
                sockets::poll(&p, 1, int(qBound<qint64>(qint64(0), left, qint64(24 * 3600 * 1000))));
            if (rc == 0)
                return false;
            if (rc < 0 && sockets::lastError() == EINTR) {
                if (stopRequested())
                    return false; // a signal: the caller decides what is left to do
                continue;
            }
            if (rc < 0)
                return false;
        }
        return got;
    }

    // What has come is read and dropped.
    virtual void drop()
    {
        QByteArray scrap;
        while (m_fd != sockets::Invalid && receive(&scrap, 0))
            scrap.clear();
    }

    NetAddress m_address;
    QString m_where;
    // Invalid is the only mark of a closed line. receive() and send() can close the socket through
    // lost(), so loops around them test it again on each turn.
    sockets::Handle m_fd = sockets::Invalid;
    bool m_gone = false;
    Status m_status;
};

// Bytes from the socket pass through pump(), which sorts them: device data to m_data, the server's
// acknowledgements to m_acks, and Telnet's own answers straight back. Whatever waits for one kind
// must leave the others in place, so data that arrives during setBaud() is kept for the next
// read().
class Rfc2217Line final : public TcpLine
{
public:
    using TcpLine::TcpLine;

    bool open(int baud, int timeoutMs, Status *why) override
    {
        if (!connectSocket(timeoutMs))
            return report(why);
        // Negotiation belongs to one connection, so a new one starts with a fresh Telnet state and
        // none of the old data.
        m_telnet = TelnetClient();
        m_data.clear();
        const QDeadlineTimer deadline(qMax(1, timeoutMs));
        // The order matters: the option is offered, then agreed, and only then are settings sent
        // under it. The first step that fails skips the rest and leaves its reason in m_status,
        // which closeSocket() does not touch.
        if (!send(m_telnet.start(), deadline) || !agree(deadline) || !setLine(baud, deadline, true)) {
            closeSocket();
            return report(why);
        }
        m_data.clear(); // what the device said before we came is no reply
        return true;
    }

    bool write(const QByteArray &bytes, int timeoutMs) override
    {
        // A data byte 0xFF would otherwise be taken for the start of a Telnet command.
        return send(TelnetClient::escape(bytes), QDeadlineTimer(timeoutMs));
    }

    bool read(QByteArray *into, int waitMs) override
    {
        const QDeadlineTimer deadline(waitMs);
        for (;;) {
            // Data may be here before the socket is looked at, left by a setBaud() that waited for
            // its acknowledgements.
            if (!m_data.isEmpty()) {
                pump(0); // the rest of what is there with it
                into->append(m_data);
                m_data.clear();
                return true;
            }
            if (m_fd == sockets::Invalid || (waitMs > 0 && deadline.hasExpired()))
                return false;
            // Bytes that were only Telnet's own bring no data: wait on for the rest.
            if (!pump(waitMs == 0 ? 0 : qMax(1, msLeft(deadline))) && m_data.isEmpty())
                return false;
            // pump() also returns true for bytes that were all Telnet's own; a caller that did not
            // want to wait gets its answer now rather than another round.
            if (m_data.isEmpty() && waitMs == 0)
                return false;
        }
    }

    bool setBaud(int baud, int timeoutMs, Status *why) override
    {
        if (m_fd == sockets::Invalid)
            return true; // the next open sets it
        // No purge here: what the device sent before the change stays readable. A refusal is
        // reported but leaves the connection open, unlike in open().
        if (setLine(baud, QDeadlineTimer(qMax(1, timeoutMs)), false))
            return true;
        return report(why);
    }

    void clearInput() override
    {
        drop();
        // drop() empties only this side; the server may hold more from the device. The result is
        // not looked at, and an acknowledgement that comes later matches no setting in setLine().
        if (m_fd != sockets::Invalid)
            send(TelnetClient::comCommand(TelnetClient::PurgeData, QByteArray(1, char(PurgeReceived))),
                 QDeadlineTimer(1000));
    }

    bool canSetBaud() const override { return true; }

private:
    // PURGE-DATA 1: the server's receive buffer, bytes from the device not yet sent to us.
    static constexpr char PurgeReceived = 1;

    // Reads the socket through Telnet: data to m_data, answers to the server at once.
    bool pump(int waitMs)
    {
        QByteArray raw;
        // True means that bytes came from the socket, not that there is data: they may all have
        // been negotiation or acknowledgements. Callers look at m_data, m_acks or comPort() for
        // what they wait for.
        const bool got = receive(&raw, waitMs);
        if (!raw.isEmpty()) {
            m_telnet.feed(raw, &m_data);
            const QByteArray replies = m_telnet.takeReplies();
            // receive() may have returned its last bytes together with the end of the connection,
            // and then there is no one left to answer.
            if (!replies.isEmpty() && m_fd != sockets::Invalid)
                send(replies, QDeadlineTimer(1000));
            for (TelnetClient::ComReply &r : m_telnet.takeComReplies())
                m_acks.push_back(std::move(r));
        }
        return got;
    }

    void drop() override
    {
        // Reads through Telnet rather than past it, so that requests from the server are still
        // answered and a command split between two reads is still followed.
        while (m_fd != sockets::Invalid && pump(0)) {
        }
        m_data.clear();
        m_acks.clear();
    }

    bool agree(const QDeadlineTimer &deadline)
    {
        while (m_telnet.comPort() == TelnetClient::ComPort::Asked) {
            if (m_fd == sockets::Invalid)
                return false;
            // Other Telnet traffic also ends a pump(), so its result alone says nothing about the
            // option; the loop's condition does. It is false without a signal too, hence the look
            // at the stop flag.
            if (!pump(msLeft(deadline)) && stopRequested())
                return fail(Failure::Other, QStringLiteral("interrupted"));
            // Tested after the pump, so an answer that came at the last moment still counts.
            if (deadline.hasExpired() && m_telnet.comPort() == TelnetClient::ComPort::Asked)
                return fail(
                    Failure::Rfc2217Refused,
                    QStringLiteral("the server did not agree to COM-PORT-OPTION within the time-out"));
        }
        if (m_telnet.comPort() == TelnetClient::ComPort::Refused)
            return fail(Failure::Rfc2217Refused, QStringLiteral("the server refused COM-PORT-OPTION"));
        return true;
    }

    struct Setting
    {
        unsigned char code;
        QByteArray value;
        QString what; // "9600 baud"
    };

    static QString describe(unsigned char code, const QByteArray &value)
    {
        // The value has its highest byte first: 00 00 25 80 gives 0x25 * 256 + 0x80 = 37 * 256 +
        // 128 = 9600. Only the last four bytes of a longer one would remain in v, so a rate of any
        // other length is called malformed.
        quint32 v = 0;
        for (const char c : value)
            v = (v << 8) | static_cast<unsigned char>(c);
        switch (code) {
        case TelnetClient::SetBaudRate:
            return value.size() == 4 ? QStringLiteral("%1 baud").arg(v) : QStringLiteral("a malformed rate");
        case TelnetClient::SetDataSize:
            return QStringLiteral("%1 data bits").arg(v);
        case TelnetClient::SetParity:
            return v == 1   ? QStringLiteral("no parity")
                   : v == 2 ? QStringLiteral("odd parity")
                   : v == 3 ? QStringLiteral("even parity")
                            : QStringLiteral("parity %1").arg(v);
        case TelnetClient::SetStopSize:
            return v == 3 ? QStringLiteral("1.5 stop bits") : QStringLiteral("%1 stop bits").arg(v);
        default:
            return QStringLiteral("value %1").arg(v);
        }
    }

    // The far line at baud 8N1, each setting acknowledged as asked; on open PURGE-DATA goes
    // with them, its acknowledgement not awaited (not every server sends one).
    bool setLine(int baud, const QDeadlineTimer &deadline, bool purge)
    {
        const auto b = quint32(qMax(0, baud));
        // The rate goes out as four bytes, highest first, whatever the byte order of this machine:
        // 9600 becomes 00 00 25 80. A negative rate is sent as 0.
        const char rate[4] = {char(b >> 24), char(b >> 16), char(b >> 8), char(b)};
        std::vector<Setting> settings = {
            {TelnetClient::SetBaudRate, QByteArray(rate, 4), {}},
            {TelnetClient::SetDataSize, QByteArray(1, char(8)), {}},
            {TelnetClient::SetParity, QByteArray(1, char(1)), {}},
            {TelnetClient::SetStopSize, QByteArray(1, char(1)), {}},
        };
        QByteArray out;
        for (Setting &s : settings) {
            s.what = describe(s.code, s.value);
            out += TelnetClient::comCommand(s.code, s.value);
        }
        if (purge)
            out += TelnetClient::comCommand(TelnetClient::PurgeData, QByteArray(1, char(PurgeReceived)));
        // Cleared before sending, so that a late reply to an earlier request is not taken for an
        // answer to this one if it has already been read.
        m_acks.clear();
        if (!send(out, deadline))
            return false;
        std::vector<bool> acked(settings.size(), false);
        for (;;) {
            for (const TelnetClient::ComReply &r : m_acks) {
                for (std::size_t i = 0; i < settings.size(); ++i) {
                    // The server answers a command with the same code plus ServerOffset. Replies
                    // to anything else, such as the purge, are passed over.
                    if (r.code != settings[i].code + TelnetClient::ServerOffset)
                        continue;
                    // An acknowledgement carries the value now in force, so a server that chose
                    // another rate is found here, and the error names both values.
                    if (r.value != settings[i].value)
                        return fail(Failure::Rfc2217Refused,
                                    QStringLiteral("the server set %1, not %2")
                                        .arg(describe(settings[i].code, r.value), settings[i].what));
                    acked[i] = true;
                }
            }
            m_acks.clear();
            // Finds the first setting without an acknowledgement, as they may come in any order.
            // With the rate and parity acknowledged it stops at 1, and a time-out then names "8
            // data bits".
            std::size_t missing = 0;
            while (missing < acked.size() && acked[missing])
                ++missing;
            if (missing == acked.size())
                return true;
            if (m_fd == sockets::Invalid)
                return false; // the connection ended; lost() said so
            if (!pump(msLeft(deadline)) && stopRequested())
                return fail(Failure::Other, QStringLiteral("interrupted"));
            // Replies that the last pump brought in are looked at before giving up: with m_acks
            // filled, the loop goes round once more even though the time is over.
            if (deadline.hasExpired() && m_acks.empty())
                return fail(Failure::Rfc2217Refused,
                            QStringLiteral("the server did not acknowledge %1 within the time-out")
                                .arg(settings[missing].what));
        }
    }

    TelnetClient m_telnet;
    QByteArray m_data; // data taken from the socket and not yet read
    // Acknowledgements taken from Telnet and not yet matched; setLine() uses them up and drop()
    // discards them.
    std::vector<TelnetClient::ComReply> m_acks;
};

} // namespace

std::unique_ptr<Line> tcpLine(const NetAddress &address)
{
    return std::make_unique<TcpLine>(address);
}

std::unique_ptr<Line> rfc2217Line(const NetAddress &address)
{
    return std::make_unique<Rfc2217Line>(address);
}

} // namespace line
