// The network lines against servers the test runs itself on plain sockets: raw TCP (refused,
// unknown, timed out, closed by the server, bytes split and merged, cleared) and RFC 2217 with
// a scripted access server (agreement, acknowledgements, refusals, 0xFF both ways). Times are
// bounds of failure only.
#include "line/line.h"
#include "line/resolver.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A listening socket on 127.0.0.1 (or ::1) with a port the system picked.
struct Listener
{
    int fd = -1;
    quint16 port = 0;
    explicit Listener(int backlog = 8, bool v6 = false)
    {
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage s{};
        socklen_t len = 0;
        if (v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&s);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        auto *sa = reinterpret_cast<sockaddr *>(&s);
        if (fd < 0 || ::bind(fd, sa, len) != 0 || ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, sa, &len) != 0)
            return;
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&s)->sin6_port
                        : reinterpret_cast<sockaddr_in *>(&s)->sin_port);
    }
    ~Listener() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // The next client within waitMs, or -1.
    int accept(int waitMs) const
    {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

void sendAll(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += n;
    }
}

// Reads from the line until `want` bytes came or the time is up.
QByteArray readFor(line::Line &l, qsizetype want, int totalMs = 5000)
{
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < want && t.elapsed() < totalMs)
        l.read(&got, 200);
    return got;
}

// A thread that serves each client with the function given, one after the other, until the
// test ends.
class Server
{
public:
    using Serve = std::function<void(int fd, const std::atomic<bool> &stop)>;
    explicit Server(Serve serve, bool v6 = false) : m_listener(8, v6), m_serve(std::move(serve))
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                const int c = m_listener.accept(20);
                if (c < 0)
                    continue;
                m_serve(c, m_stop);
                ::close(c);
            }
        });
    }
    ~Server()
    {
        m_stop = true;
        m_thread.join();
    }
    quint16 port() const { return m_listener.port; }
    line::NetAddress address(line::NetAddress::Scheme s = line::NetAddress::Tcp) const
    {
        line::NetAddress a;
        a.scheme = s;
        a.host = QStringLiteral("127.0.0.1");
        a.port = m_listener.port;
        return a;
    }

private:
    Listener m_listener;
    Serve m_serve;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Waits up to waitMs for bytes on fd and appends them; false at the end of the stream.
bool pull(int fd, QByteArray *into, int waitMs)
{
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0)
        return true;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    into->append(buf, n);
    return true;
}

// An RFC 2217 access server, scripted: how it answers COM-PORT-OPTION and each setting, and
// what it sends of its own. It records what it was sent, raw and as data.
class AccessServer
{
public:
    enum Mode { Agree, RefuseComPort, OtherBaud, NeverAck, SilentOnOption };
    explicit AccessServer(Mode mode, QByteArray greeting = {})
        : m_mode(mode), m_greeting(std::move(greeting)),
          m_server([this](int fd, const std::atomic<bool> &stop) { serve(fd, stop); })
    {
    }
    line::NetAddress address() const { return m_server.address(line::NetAddress::Rfc2217); }
    // Raw bytes for the client, sent as they are.
    void push(const QByteArray &raw)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_out += raw;
    }
    QByteArray raw() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_raw;
    }
    QByteArray data() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_data;
    }
    // Every COM-PORT-OPTION command as "code:hexvalue".
    QStringList commands() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    bool waitForData(qsizetype n, int ms = 5000) const
    {
        QElapsedTimer t;
        t.start();
        while (data().size() < n && t.elapsed() < ms)
            QThread::msleep(5);
        return data().size() >= n;
    }

private:
    static QByteArray iac(int verb, int option)
    {
        const char b[3] = {char(0xff), char(verb), char(option)};
        return QByteArray(b, 3);
    }
    static QByteArray sb(int code, const QByteArray &value)
    {
        QByteArray v;
        for (const char c : value) {
            v += c;
            if (uchar(c) == 0xff)
                v += c;
        }
        return QByteArray::fromHex("fffa2c") + char(code) + v + QByteArray::fromHex("fff0");
    }

    void serve(int fd, const std::atomic<bool> &stop)
    {
        sendAll(fd, m_greeting);
        enum { Data, Iac, Verb, Sb, SbIac } state = Data;
        int verb = 0;
        QByteArray sub;
        while (!stop) {
            QByteArray in;
            if (!pull(fd, &in, 10))
                return;
            QByteArray out;
            for (const char ch : in) {
                const auto b = uchar(ch);
                switch (state) {
                case Data:
                    if (b == 0xff)
                        state = Iac;
                    else
                        record(ch);
                    break;
                case Iac:
                    if (b == 0xff) {
                        record(ch);
                        state = Data;
                    } else if (b >= 251 && b <= 254) {
                        verb = b;
                        state = Verb;
                    } else if (b == 250) {
                        sub.clear();
                        state = Sb;
                    } else {
                        state = Data;
                    }
                    break;
                case Verb:
                    out += answer(verb, b);
                    state = Data;
                    break;
                case Sb:
                    if (b == 0xff)
                        state = SbIac;
                    else
                        sub += ch;
                    break;
                case SbIac:
                    if (b == 0xff) {
                        sub += ch;
                        state = Sb;
                    } else {
                        out += command(sub);
                        state = Data;
                    }
                    break;
                }
            }
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_raw += in;
                out += m_out;
                m_out.clear();
            }
            sendAll(fd, out);
        }
    }
    void record(char c)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_data += c;
    }
    QByteArray answer(int verb, int option)
    {
        if (option == 44 && verb == 251) {
            if (m_mode == SilentOnOption)
                return {};
            return iac(m_mode == RefuseComPort ? 254 : 253, 44);
        }
        if (option == 0 && (verb == 251 || verb == 253))
            return iac(verb == 251 ? 253 : 251, 0);
        return {};
    }
    QByteArray command(const QByteArray &sub)
    {
        if (sub.size() < 2 || uchar(sub[0]) != 44)
            return {};
        const int code = uchar(sub[1]);
        const QByteArray value = sub.mid(2);
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_commands << QStringLiteral("%1:%2").arg(code).arg(QString::fromLatin1(value.toHex()));
        }
        if (m_mode == NeverAck)
            return {};
        if (code == 1 && m_mode == OtherBaud)
            return sb(101, QByteArray::fromHex("00004b00")); // 19200
        return sb(code + 100, value);
    }

    Mode m_mode;
    QByteArray m_greeting;
    mutable std::mutex m_mutex;
    QByteArray m_out, m_raw, m_data;
    QStringList m_commands;
    Server m_server; // last: its thread starts once the rest is there
};

line::NetAddress local(quint16 port, line::NetAddress::Scheme s = line::NetAddress::Tcp)
{
    line::NetAddress a;
    a.scheme = s;
    a.host = QStringLiteral("127.0.0.1");
    a.port = port;
    return a;
}

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) {}

// A lookup that answers 127.0.0.1 for any name, late.
std::atomic<int> g_slowLookups{0};
int slowLookup(const char *, const char *service, const addrinfo *hints, addrinfo **res)
{
    QThread::msleep(2500);
    const int rc = getaddrinfo("127.0.0.1", service, hints, res);
    ++g_slowLookups;
    return rc;
}

// Signals to the thread that made it, every 30 ms, with a handler that lets waits see EINTR.
class Poker
{
public:
    Poker()
    {
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART
        sigaction(SIGUSR2, &sa, &m_old);
        const pthread_t target = pthread_self();
        m_thread = std::thread([this, target] {
            while (!m_done) {
                QThread::msleep(30);
                pthread_kill(target, SIGUSR2);
            }
        });
    }
    ~Poker()
    {
        m_done = true;
        m_thread.join();
        sigaction(SIGUSR2, &m_old, nullptr);
    }

private:
    struct sigaction m_old = {};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// A listener with backlog 0 and its queue filled by connections nobody accepts.
struct FullListener
{
    Listener listener{0};
    std::vector<int> fillers;
    bool full = false;
    FullListener()
    {
        for (int i = 0; i < 64 && !full && listener.port; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(listener.port);
            fillers.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0)
                continue;
            pollfd p = {fd, POLLOUT, 0};
            full = ::poll(&p, 1, 300) == 0;
        }
    }
    ~FullListener()
    {
        for (const int fd : fillers)
            ::close(fd);
    }
};

} // namespace

Q_DECLARE_METATYPE(line::Failure)

class tst_NetLine : public QObject
{
    Q_OBJECT

private slots:
    void connectFailures_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<line::Failure>("failure");
        QTest::addColumn<QString>("text");
        // a port that was just listened on and no longer is
        quint16 closed = 0;
        {
            Listener l;
            closed = l.port;
        }
        const QString refused = QStringLiteral("tcp://127.0.0.1:%1").arg(closed);
        QTest::newRow("nobody listening")
            << refused << line::Failure::ConnectRefused << refused + QStringLiteral(": connection refused");
        QTest::newRow("nobody listening, RFC 2217")
            << QStringLiteral("rfc2217://127.0.0.1:%1").arg(closed) << line::Failure::ConnectRefused
            << QStringLiteral("rfc2217://127.0.0.1:%1: connection refused").arg(closed);
        QTest::newRow("name that does not resolve")
            << "tcp://no-such-device-server.invalid:4001" << line::Failure::HostUnknown
            << "tcp://no-such-device-server.invalid:4001: the name does not resolve";
    }
    void connectFailures()
    {
        QFETCH(QString, where);
        QFETCH(line::Failure, failure);
        QFETCH(QString, text);
        const std::unique_ptr<line::Line> l = line::lineFor(where);
        QVERIFY(l);
        line::Status st;
        QVERIFY(!l->open(9600, 2000, &st));
        QCOMPARE(st.failure, failure);
        QVERIFY2(st.text.startsWith(text), qPrintable(st.text));
        QCOMPARE(l->status().failure, failure);
        QVERIFY(!l->isOpen());
        QCOMPARE(l->handle(), qintptr(-1));
        QByteArray b;
        QVERIFY(!l->read(&b, 0));
        QVERIFY(!l->write("x", 100));
    }

    // A listener whose queue is full takes no more connections: the open gives up in its time,
    // or sooner when a signal comes with the stop flag set.
    void connectTimeout()
    {
        const FullListener l;
        if (!l.full)
            QSKIP("this system's listeners never filled up");
        const std::unique_ptr<line::Line> line = line::tcpLine(local(l.listener.port));
        line::Status st;
        QElapsedTimer t;
        t.start();
        QVERIFY(!line->open(9600, 400, &st));
        QVERIFY2(t.elapsed() < 10000, "the open did not keep its time-out");
        QCOMPARE(st.failure, line::Failure::ConnectTimeout);
        QVERIFY2(st.text.startsWith(QStringLiteral("tcp://127.0.0.1:%1: ").arg(l.listener.port)),
                 qPrintable(st.text));

        line->setStopFlag(&g_stop);
        const Poker poker;
        g_stop = 1;
        t.restart();
        QVERIFY(!line->open(9600, 60000, &st));
        g_stop = 0;
        QVERIFY2(t.elapsed() < 30000, "the stop flag did not end the connect");
        QCOMPARE(st.failure, line::Failure::Other);
        QVERIFY2(st.text.endsWith(QStringLiteral(": interrupted")), qPrintable(st.text));
    }

    // A lookup slower than the time-out is left behind: the open fails in its time, the lookup
    // finishes alone and frees what it found (ASan would tell), and the next open with time
    // enough connects.
    void slowLookupLeftBehind()
    {
        Server server([&](int fd, const std::atomic<bool> &) {
            QByteArray ask;
            while (ask.isEmpty() && pull(fd, &ask, 5000)) {
            }
            sendAll(fd, ask);
            pull(fd, &ask, 5000);
        });
        line::setResolver(slowLookup);
        const auto reset = qScopeGuard([] { line::setResolver(nullptr); });
        const QString where = QStringLiteral("tcp://slow-name.example:%1").arg(server.port());
        const std::unique_ptr<line::Line> l = line::lineFor(where);
        line::Status st;
        QElapsedTimer t;
        t.start();
        QVERIFY(!l->open(9600, 100, &st));
        QVERIFY2(t.elapsed() < 2000, "the open waited for the lookup");
        QCOMPARE(st.failure, line::Failure::ConnectTimeout);
        QCOMPARE(st.text, where + QStringLiteral(": no answer to the name lookup within the time-out"));
        QTRY_COMPARE_WITH_TIMEOUT(g_slowLookups.load(), 1, 10000);

        QVERIFY2(l->open(9600, 10000, &st), qPrintable(st.text));
        QCOMPARE(g_slowLookups.load(), 2);
        QVERIFY(l->write("ping", 1000));
        QCOMPARE(readFor(*l, 4), QByteArray("ping"));
    }

    // A name, an IPv4 address and an IPv6 address all lead to the server.
    void addresses_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("v6");
        QTest::newRow("IPv4") << "127.0.0.1" << false;
        QTest::newRow("IPv6") << "[::1]" << true;
        QTest::newRow("name, looked up") << "localhost" << false;
    }
    void addresses()
    {
        QFETCH(QString, host);
        QFETCH(bool, v6);
        Server server(
            [&](int fd, const std::atomic<bool> &) {
                QByteArray ask;
                while (ask.isEmpty() && pull(fd, &ask, 5000)) {
                }
                sendAll(fd, ask);
                pull(fd, &ask, 5000);
            },
            v6);
        if (!server.port())
            QSKIP("no loopback for this family here");
        const QString where = QStringLiteral("tcp://%1:%2").arg(host).arg(server.port());
        const std::unique_ptr<line::Line> l = line::lineFor(where);
        QVERIFY(l);
        QCOMPARE(l->where(), where);
        line::Status st;
        QVERIFY2(l->open(9600, 3000, &st), qPrintable(st.text));
        // small frames go at once; an idle connection is probed after a minute
        const auto option = [&](int level, int name) {
            int v = -1;
            socklen_t len = sizeof v;
            return ::getsockopt(int(l->handle()), level, name, &v, &len) == 0 ? v : -1;
        };
        QCOMPARE(option(IPPROTO_TCP, TCP_NODELAY), 1);
        QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
        QVERIFY(l->write("ping", 1000));
        QCOMPARE(readFor(*l, 4), QByteArray("ping"));
    }

    // Whatever pieces TCP makes of them, the bytes come through in order, none lost or added.
    void splitAndMerged_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("pauseMs");
        const QByteArray reply = QByteArray::fromHex("fa0302ff00ff25");
        QList<QByteArray> bytes;
        for (const char c : reply)
            bytes << QByteArray(1, c);
        QTest::newRow("one reply, one piece") << QList<QByteArray>{reply} << 0;
        QTest::newRow("one reply, byte by byte, apart") << bytes << 15;
        QTest::newRow("two replies merged") << QList<QByteArray>{reply + reply} << 0;
        QTest::newRow("cut in the middle of a reply")
            << QList<QByteArray>{reply.left(3), reply.mid(3) + reply.left(5), reply.mid(5)} << 20;
        QTest::newRow("bytes of every value") << QList<QByteArray>{[] {
            QByteArray all;
            for (int i = 0; i < 256; ++i)
                all += char(i);
            return all;
        }()} << 0;
    }
    void splitAndMerged()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, pauseMs);
        QByteArray whole;
        for (const QByteArray &p : pieces)
            whole += p;
        Server server([&](int fd, const std::atomic<bool> &) {
            QByteArray ask;
            while (ask.isEmpty() && pull(fd, &ask, 5000)) {
            }
            for (const QByteArray &p : pieces) {
                sendAll(fd, p);
                QThread::msleep(ulong(pauseMs));
            }
            QByteArray rest;
            pull(fd, &rest, 5000); // until the client closes
        });
        const std::unique_ptr<line::Line> l = line::tcpLine(server.address());
        line::Status st;
        QVERIFY2(l->open(9600, 2000, &st), qPrintable(st.text));
        QVERIFY(l->isOpen());
        QVERIFY(l->handle() >= 0);
        QVERIFY(l->setBaud(19200, 100, &st)); // the device server's rate holds; nothing to do
        QVERIFY(l->write(QByteArray::fromHex("fa0300000001"), 1000));
        QCOMPARE(readFor(*l, whole.size()).toHex(), whole.toHex());
        QByteArray more;
        QVERIFY(!l->read(&more, 50));
        QVERIFY(more.isEmpty());
        QVERIFY(!l->gone());
        l->close();
        QVERIFY(!l->isOpen());
    }

    // The server closes: the line says so, and the next open connects again.
    void peerClosed()
    {
        std::atomic<int> clients{0};
        Server server([&](int fd, const std::atomic<bool> &) {
            QByteArray ask;
            while (ask.isEmpty() && pull(fd, &ask, 5000)) {
            }
            if (++clients == 1) {
                sendAll(fd, "bye");
                return; // closed after the words
            }
            sendAll(fd, ask);
            pull(fd, &ask, 5000);
        });
        const std::unique_ptr<line::Line> l = line::tcpLine(server.address());
        line::Status st;
        QVERIFY2(l->open(9600, 2000, &st), qPrintable(st.text));
        QVERIFY(l->write("?", 1000));
        // the words before the close come through, then the close is told
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (!l->gone() && t.elapsed() < 5000)
            l->read(&got, 200);
        QVERIFY(l->gone());
        QCOMPARE(got, QByteArray("bye"));
        QCOMPARE(l->status().failure, line::Failure::PeerClosed);
        QVERIFY2(l->status().text.startsWith(server.address().text() + QStringLiteral(": ")),
                 qPrintable(l->status().text));
        QVERIFY(!l->isOpen());
        QVERIFY(!l->read(&got, 10));
        QVERIFY(!l->write("x", 100));
        QCOMPARE(l->status().failure, line::Failure::PeerClosed); // still what happened

        QVERIFY2(l->open(9600, 2000, &st), qPrintable(st.text));
        QVERIFY(!l->gone());
        QCOMPARE(l->status().failure, line::Failure::None);
        QVERIFY(l->write("again", 1000));
        QCOMPARE(readFor(*l, 5), QByteArray("again"));
    }

    // Bytes that came before the caller asks are dropped; what comes after is kept.
    void clearInput()
    {
        // The stale bytes go once the client says so: bytes that come while it connects are
        // the open's to drop, not these.
        Server server([&](int fd, const std::atomic<bool> &) {
            QByteArray ask;
            while (ask.isEmpty() && pull(fd, &ask, 5000)) {
            }
            sendAll(fd, "stale bytes");
            ask.clear();
            while (ask.isEmpty() && pull(fd, &ask, 5000)) {
            }
            sendAll(fd, "fresh");
            pull(fd, &ask, 5000);
        });
        const std::unique_ptr<line::Line> l = line::tcpLine(server.address());
        line::Status st;
        QVERIFY2(l->open(9600, 2000, &st), qPrintable(st.text));
        QVERIFY(l->write("go", 1000));
        pollfd p = {int(l->handle()), POLLIN, 0};
        QVERIFY(::poll(&p, 1, 5000) == 1);
        QThread::msleep(20);
        l->clearInput();
        QVERIFY(l->write("?", 1000));
        QCOMPARE(readFor(*l, 5), QByteArray("fresh"));
    }

    // More than the socket takes at once: the rest waits for room, none is lost.
    void largeWrite()
    {
        const QByteArray big = [] {
            QByteArray b(4 * 1024 * 1024, 0);
            for (qsizetype i = 0; i < b.size(); ++i)
                b[i] = char(i * 7 + (i >> 12));
            return b;
        }();
        QByteArray received;
        std::atomic<bool> finished{false};
        Server server([&](int fd, const std::atomic<bool> &) {
            QThread::msleep(100); // the client's socket fills meanwhile
            while (received.size() < big.size() && pull(fd, &received, 5000)) {
            }
            finished = true;
        });
        const std::unique_ptr<line::Line> l = line::tcpLine(server.address());
        line::Status st;
        QVERIFY2(l->open(9600, 2000, &st), qPrintable(st.text));
        QVERIFY2(l->write(big, 20000), qPrintable(l->status().text));
        l->close();
        QTRY_VERIFY_WITH_TIMEOUT(finished, 10000);
        QCOMPARE(received.size(), big.size());
        QVERIFY(received == big);
    }

    // A signal ends a wait once the stop flag is set, and only then.
    void stopFlag()
    {
        Server server([&](int fd, const std::atomic<bool> &stop) {
            QByteArray in;
            while (!stop && pull(fd, &in, 20)) {
            }
        });
        const std::unique_ptr<line::Line> l = line::tcpLine(server.address());
        l->setStopFlag(&g_stop);
        line::Status st;
        QVERIFY2(l->open(9600, 2000, &st), qPrintable(st.text));
        std::optional<Poker> poker;
        poker.emplace();
        QElapsedTimer t;
        t.start();
        g_stop = 0;
        QByteArray got;
        QVERIFY(!l->read(&got, 300)); // signals without the flag: the wait runs on to its end
        QVERIFY(t.elapsed() >= 250);
        g_stop = 1;
        t.restart();
        QVERIFY(!l->read(&got, 20000));
        const qint64 stopped = t.elapsed();
        poker.reset();
        g_stop = 0;
        QVERIFY2(stopped < 10000, "the stop flag did not end the wait");
        QVERIFY(!l->gone());
    }

    // RFC 2217's opening: what the client asks and in what order, and how each refusal reads.
    void rfc2217Open_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("text");
        QTest::newRow("everything acknowledged") << int(AccessServer::Agree) << true << QString();
        QTest::newRow("COM-PORT-OPTION refused")
            << int(AccessServer::RefuseComPort) << false << "the server refused COM-PORT-OPTION";
        QTest::newRow("another rate acknowledged")
            << int(AccessServer::OtherBaud) << false << "the server set 19200 baud, not 9600 baud";
        QTest::newRow("nothing acknowledged")
            << int(AccessServer::NeverAck) << false << "the server did not acknowledge 9600 baud";
        QTest::newRow("no word on COM-PORT-OPTION")
            << int(AccessServer::SilentOnOption) << false << "the server did not agree to COM-PORT-OPTION";
    }
    void rfc2217Open()
    {
        QFETCH(int, mode);
        QFETCH(bool, opens);
        QFETCH(QString, text);
        AccessServer server(static_cast<AccessServer::Mode>(mode));
        const std::unique_ptr<line::Line> l = line::rfc2217Line(server.address());
        line::Status st;
        QElapsedTimer t;
        t.start();
        QCOMPARE(l->open(9600, 500, &st), opens);
        QVERIFY2(t.elapsed() < 10000, "the open did not keep its time-out");
        if (!opens) {
            QCOMPARE(st.failure, line::Failure::Rfc2217Refused);
            QCOMPARE(l->status().failure, line::Failure::Rfc2217Refused);
            QCOMPARE(st.text, server.address().text() + QStringLiteral(": ") + text +
                                  (mode == AccessServer::NeverAck || mode == AccessServer::SilentOnOption
                                       ? QStringLiteral(" within the time-out")
                                       : QString()));
            QVERIFY(!l->isOpen());
            return;
        }
        QVERIFY(l->isOpen());
        QVERIFY(server.raw().startsWith(QByteArray::fromHex("fffb00fffd00fffb2c")));
        // 9600 8N1, then the server's receive buffer purged; no control line touched
        QTRY_COMPARE_WITH_TIMEOUT(server.commands(),
                                  QStringList({"1:00002580", "2:08", "3:01", "4:01", "12:01"}), 5000);
        QVERIFY(server.data().isEmpty());
    }

    // A device server already serving someone says so and closes, as ser2net does.
    void rfc2217PortInUse()
    {
        Server server([](int fd, const std::atomic<bool> &) { sendAll(fd, "Port already in use\r\n"); });
        const std::unique_ptr<line::Line> l = line::rfc2217Line(server.address(line::NetAddress::Rfc2217));
        line::Status st;
        QVERIFY(!l->open(9600, 2000, &st));
        QCOMPARE(st.failure, line::Failure::PeerClosed);
        QCOMPARE(st.text, server.address(line::NetAddress::Rfc2217).text() +
                              QStringLiteral(": the server closed the connection"));
        QVERIFY(l->gone());
        QVERIFY(!l->isOpen());
    }

    // Every rate change is asked and acknowledged with the whole line setting.
    void rfc2217SetBaud()
    {
        AccessServer server(AccessServer::Agree);
        const std::unique_ptr<line::Line> l = line::rfc2217Line(server.address());
        line::Status st;
        QVERIFY2(l->open(9600, 2000, &st), qPrintable(st.text));
        QVERIFY(l->canSetBaud());
        QVERIFY2(l->setBaud(19200, 2000, &st), qPrintable(st.text));
        QVERIFY2(l->setBaud(115200, 2000, &st), qPrintable(st.text));
        QTRY_COMPARE_WITH_TIMEOUT(server.commands(),
                                  QStringList({"1:00002580", "2:08", "3:01", "4:01", "12:01", "1:00004b00",
                                               "2:08", "3:01", "4:01", "1:0001c200", "2:08", "3:01", "4:01"}),
                                  5000);
    }

    void rfc2217SetBaudRefused()
    {
        AccessServer server(AccessServer::OtherBaud);
        const std::unique_ptr<line::Line> l = line::rfc2217Line(server.address());
        line::Status st;
        QVERIFY(!l->open(19201, 2000, &st));
        QCOMPARE(st.text,
                 server.address().text() + QStringLiteral(": the server set 19200 baud, not 19201 baud"));
        QVERIFY(l->open(19200, 2000, &st));
        QVERIFY(!l->setBaud(9600, 2000, &st));
        QCOMPARE(st.failure, line::Failure::Rfc2217Refused);
        QCOMPARE(l->status().text,
                 server.address().text() + QStringLiteral(": the server set 19200 baud, not 9600 baud"));
    }

    // 0xFF doubled on the way out and undoubled on the way in, with Telnet's own words between
    // the data bytes taken out and answered.
    void rfc2217Data_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("no FF") << QByteArray::fromHex("fa0300000001915b");
        QTest::newRow("FF in a serial number") << QByteArray::fromHex("fa2308ff00ff11ffff2233");
        QTest::newRow("FF alone") << QByteArray::fromHex("ff");
        QTest::newRow("FF last") << QByteArray::fromHex("0102ff");
    }
    void rfc2217Data()
    {
        QFETCH(QByteArray, frame);
        AccessServer server(AccessServer::Agree);
        const std::unique_ptr<line::Line> l = line::rfc2217Line(server.address());
        line::Status st;
        QVERIFY2(l->open(9600, 2000, &st), qPrintable(st.text));
        const qsizetype before = server.raw().size();
        QVERIFY(l->write(frame, 1000));
        QVERIFY(server.waitForData(frame.size()));
        QCOMPARE(server.data().toHex(), frame.toHex());
        QByteArray doubled;
        for (const char c : frame) {
            doubled += c;
            if (uchar(c) == 0xff)
                doubled += c;
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.raw().mid(before).toHex(), doubled.toHex(), 5000);

        // back, with a NOP before every byte, a modem state notice and a WILL ECHO in the middle
        QByteArray back;
        for (qsizetype i = 0; i < frame.size(); ++i) {
            back += QByteArray::fromHex("fff1");
            if (i == frame.size() / 2)
                back += QByteArray::fromHex("fffa2c6bfffffff0fffb01");
            back += frame[i];
            if (uchar(frame[i]) == 0xff)
                back += frame[i];
        }
        server.push(back);
        QCOMPARE(readFor(*l, frame.size()).toHex(), frame.toHex());
        QByteArray more;
        QVERIFY(!l->read(&more, 50));
        // the WILL ECHO was refused
        QTRY_VERIFY_WITH_TIMEOUT(server.raw().contains(QByteArray::fromHex("fffe01")), 5000);
    }

    // What the device said before the client came is dropped by the open; what is asked
    // for afterwards comes through, and clearInput() purges the server's buffer again.
    void rfc2217Stale()
    {
        AccessServer server(AccessServer::Agree,
                            QByteArray("old reply") + QByteArray::fromHex("fffb03") + "more");
        const std::unique_ptr<line::Line> l = line::rfc2217Line(server.address());
        line::Status st;
        QVERIFY2(l->open(9600, 2000, &st), qPrintable(st.text));
        QByteArray got;
        QVERIFY(!l->read(&got, 50));
        QVERIFY(got.isEmpty());
        server.push("late");
        QCOMPARE(readFor(*l, 4), QByteArray("late"));
        l->clearInput();
        QTRY_COMPARE_WITH_TIMEOUT(server.commands().count(QStringLiteral("12:01")), 2, 5000);
        server.push("new");
        QCOMPARE(readFor(*l, 3), QByteArray("new"));
    }
};

QTEST_GUILESS_MAIN(tst_NetLine)
#include "tst_netline.moc"
