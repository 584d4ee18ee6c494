// The simulator behind a raw TCP device server, as a network master meets it: a child process
// on 127.0.0.1, driven through plain POSIX sockets.

#include "tests/support/simfixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QByteArray hex(const char *s)
{
    return QByteArray::fromHex(QByteArray(s));
}

QString hexText(const QByteArray &b)
{
    return QString::fromLatin1(b.toHex(' ').toUpper());
}

const QByteArray query = hex("01 03 00 00 00 01 84 0A");
const QByteArray queryReply = hex("01 03 02 1F 40 B1 84");
const QByteArray snQuery = hex("01 23 01 01 00 08 95 F7");
const QByteArray snReply = hex("01 23 08 28 FF 64 1E 02 00 00 5A B9 A9");

// A master's side of the connection, kept to bare system calls.
class TcpClient
{
public:
    ~TcpClient() { close(); }
    // tcp://HOST:PORT, HOST numeric, IPv6 in brackets.
    bool connectTo(const QString &address)
    {
        close();
        QString rest = address;
        rest.remove(QRegularExpression(QStringLiteral("^tcp://")));
        const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return false;
        QString host = rest.left(colon);
        if (host.startsWith(QLatin1Char('[')))
            host = host.mid(1, host.size() - 2);
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo *ai = nullptr;
        if (getaddrinfo(host.toLatin1().constData(), rest.mid(colon + 1).toLatin1().constData(), &hints,
                        &ai) != 0)
            return false;
        m_fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = m_fd >= 0 && ::connect(m_fd, ai->ai_addr, ai->ai_addrlen) == 0;
        freeaddrinfo(ai);
        if (!ok) {
            close();
            return false;
        }
        // Each write its own segment, so a split request really arrives split.
        const int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return true;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // Closes with a reset instead of a FIN, as a master killed or a cable pulled on a router.
    void reset()
    {
        const linger l{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    bool send(const QByteArray &b)
    {
        return ::send(m_fd, b.constData(), size_t(b.size()), MSG_NOSIGNAL) == b.size();
    }
    // Reads until n bytes have come, the server has closed, or timeoutMs has passed; *reads
    // counts the pieces, *closed says whether the server closed (a FIN or a reset).
    QByteArray read(int n, int timeoutMs, int *reads = nullptr, bool *closed = nullptr)
    {
        QByteArray got;
        if (closed)
            *closed = false;
        const QDeadlineTimer deadline(timeoutMs);
        while (got.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            const int left = int(deadline.remainingTime());
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                break;
            char buf[4096];
            const ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
            if (r <= 0) {
                if (closed)
                    *closed = r == 0 || errno == ECONNRESET;
                break;
            }
            got.append(buf, int(r));
            if (reads)
                ++*reads;
        }
        return got;
    }
    // Whatever comes until the server closes; false if it does not within timeoutMs.
    bool readToClose(int timeoutMs, QByteArray *got)
    {
        bool closed = false;
        *got = read(1 << 20, timeoutMs, nullptr, &closed);
        return closed;
    }

private:
    int m_fd = -1;
};

struct Started
{
    QTemporaryDir dir;
    SimFixture sim;
    QString address;
    bool start(const QStringList &args, const QString &listen = QStringLiteral("0"))
    {
        address = sim.startTcp(dir.path(), args, listen);
        return !address.isEmpty();
    }
    int count(const char *dir) const
    {
        int n = 0;
        for (const QJsonObject &e : sim.logEntries())
            n += e.value("dir").toString() == QLatin1String(dir);
        return n;
    }
};

bool ipv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

} // namespace

class tst_SimTcp : public QObject
{
    Q_OBJECT
private slots:
    void exchange_data();
    void exchange();
    void splitRepliesArriveInPieces();
    void paced_data();
    void paced();
    void oneClientAtATime();
    void hangupAfter_data();
    void hangupAfter();
    void clientGoesAway_data();
    void clientGoesAway();
    void burstGreetsEachClient();
    void ready_data();
    void ready();
    void commandLine_data();
    void commandLine();
    void portTaken();
};

void tst_SimTcp::exchange_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<QByteArray>>("writes"); // each its own segment
    QTest::addColumn<int>("gapMs");                // between writes
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("frames"); // the "rx" log

    const QStringList reg0{"--reg", "0=8000", "--sensor", "1=28FF641E0200005A"};
    const QString q = hexText(query);
    QList<QByteArray> bytes;
    for (char c : query)
        bytes << QByteArray(1, c);

    QTest::newRow("query") << reg0 << QList<QByteArray>{query} << 0 << queryReply << QStringList{q};
    // The module reads a request by its length, whatever the segments.
    QTest::newRow("split into single bytes") << reg0 << bytes << 2 << queryReply << QStringList{q};
    QTest::newRow("two requests in one segment") << reg0 << QList<QByteArray>{query + snQuery} << 0
                                                 << queryReply + snReply << QStringList{q, hexText(snQuery)};
    QTest::newRow("a request and the head of the next, then its tail")
        << reg0 << QList<QByteArray>{query + snQuery.left(3), snQuery.mid(3)} << 5 << queryReply + snReply
        << QStringList{q, hexText(snQuery)};
    QTest::newRow("other address is ignored")
        << reg0 << QList<QByteArray>{hex("02 03 00 00 00 01 84 39") + query} << 0 << queryReply
        << QStringList{"02 03 00 00 00 01 84 39", q};
    QTest::newRow("--bad-crc") << (reg0 + QStringList{"--bad-crc"}) << QList<QByteArray>{query} << 0
                               << hex("01 03 02 1F 40 B1 7B") << QStringList{q};
    QTest::newRow("--junk, --extra") << (reg0 + QStringList{"--junk", "00 FF", "--extra", "AA"})
                                     << QList<QByteArray>{query} << 0 << hex("00 FF") + queryReply + hex("AA")
                                     << QStringList{q};
    QTest::newRow("--exception 4") << (reg0 + QStringList{"--exception", "4"}) << QList<QByteArray>{query}
                                   << 0 << hex("01 83 04 40 F3") << QStringList{q};
    QTest::newRow("--skip-reply 1 of two merged")
        << (reg0 + QStringList{"--skip-reply", "1"}) << QList<QByteArray>{query + snQuery} << 0 << snReply
        << QStringList{q, hexText(snQuery)};
    QTest::newRow("--silent") << (reg0 + QStringList{"--silent"}) << QList<QByteArray>{query} << 0
                              << QByteArray() << QStringList{q};
}

void tst_SimTcp::exchange()
{
    QFETCH(QStringList, args);
    QFETCH(QList<QByteArray>, writes);
    QFETCH(int, gapMs);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, frames);

    Started s;
    QVERIFY(s.start(args));
    TcpClient c;
    QVERIFY(c.connectTo(s.address));
    QByteArray all;
    for (int i = 0; i < writes.size(); ++i) {
        if (i > 0 && gapMs > 0)
            QTest::qWait(gapMs);
        QVERIFY(c.send(writes[i]));
        all += writes[i];
    }
    QCOMPARE(hexText(c.read(int(expected.size()), 3000)), hexText(expected));
    QVERIFY(SimFixture::waitFor([&] { return s.sim.receivedBytes().size() >= all.size(); }));
    QCOMPARE(hexText(s.sim.receivedBytes()), hexText(all));
    QCOMPARE(s.sim.receivedFrames(), frames);
    // And nothing follows.
    QCOMPARE(hexText(c.read(1, 100)), QString());
}

// --split over TCP: each byte its own segment (the simulator sets TCP_NODELAY, as a device
// server with chardelay off sends what its serial side gives it).
void tst_SimTcp::splitRepliesArriveInPieces()
{
    Started s;
    QVERIFY(s.start({"--reg", "0=8000", "--split"}));
    TcpClient c;
    QVERIFY(c.connectTo(s.address));
    QVERIFY(c.send(query));
    int reads = 0;
    QCOMPARE(hexText(c.read(7, 3000, &reads)), hexText(queryReply));
    // A busy machine may merge some pieces; all in one read means no splitting.
    QVERIFY2(reads >= 2, qPrintable(QString::number(reads)));
}

void tst_SimTcp::paced_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<qint64>("leastUs"); // from the request's arrival to the reply's last byte

    // The device server's serial side takes the request's line time, then 3.5 characters of
    // silence, then the reply's own line time: 8 + 3.5 + 6 characters (the log's tx comes as
    // the last byte goes out), a millisecond allowed for the log's own writing.
    QTest::newRow("--pace at 1200") << QStringList{"--pace", "--baud", "1200"}
                                    << qint64(8 * 8333 + 29166 + 6 * 8333 - 1000);
    QTest::newRow("--pace at 9600") << QStringList{"--pace", "--baud", "9600"}
                                    << qint64(8 * 1041 + 3645 + 6 * 1041 - 1000);
    QTest::newRow("--delay-ms 150") << QStringList{"--delay-ms", "150"} << qint64(149000);
}

void tst_SimTcp::paced()
{
    QFETCH(QStringList, args);
    QFETCH(qint64, leastUs);
    Started s;
    QVERIFY(s.start(QStringList{"--reg", "0=8000"} + args));
    TcpClient c;
    QVERIFY(c.connectTo(s.address));
    QVERIFY(c.send(query));
    QCOMPARE(hexText(c.read(7, 5000)), hexText(queryReply));
    qint64 rxUs = -1, txUs = -1;
    QVERIFY(SimFixture::waitFor([&] {
        for (const QJsonObject &e : s.sim.logEntries()) {
            if (e.value("dir").toString() == "rx")
                rxUs = qint64(e.value("mono_us").toDouble());
            else if (e.value("dir").toString() == "tx")
                txUs = qint64(e.value("mono_us").toDouble());
        }
        return rxUs >= 0 && txUs >= 0;
    }));
    QVERIFY2(txUs - rxUs >= leastUs,
             qPrintable(QStringLiteral("%1 us, expected at least %2").arg(txUs - rxUs).arg(leastUs)));
}

// As a device server's port: a second master is turned away while the first is connected, never
// queued and never served, and the port is free again once the first has gone.
void tst_SimTcp::oneClientAtATime()
{
    Started s;
    QVERIFY(s.start({"--reg", "0=8000"}));
    TcpClient first;
    QVERIFY(first.connectTo(s.address));
    QVERIFY(first.send(query));
    QCOMPARE(hexText(first.read(7, 3000)), hexText(queryReply));

    TcpClient second;
    QVERIFY(second.connectTo(s.address)); // the kernel accepts; the simulator closes it
    second.send(query);                   // may already fail: it is closed at once
    QByteArray got;
    QVERIFY(second.readToClose(3000, &got));
    // At most a notice, never a reply.
    QVERIFY2(got.isEmpty() || got == "Port already in use\r\n", got.constData());

    // The first is still served, and the second's request never reached the module.
    QVERIFY(first.send(query));
    QCOMPARE(hexText(first.read(7, 3000)), hexText(queryReply));
    QCOMPARE(s.sim.receivedFrames().size(), 2);
    QCOMPARE(s.count("refuse"), 1);

    first.close();
    TcpClient third;
    QVERIFY(third.connectTo(s.address));
    QVERIFY(third.send(query));
    QCOMPARE(hexText(third.read(7, 3000)), hexText(queryReply));
    QCOMPARE(s.count("refuse"), 1);
    QCOMPARE(s.count("connect"), 2);
    QVERIFY(s.sim.isRunning());
}

void tst_SimTcp::hangupAfter_data()
{
    QTest::addColumn<bool>("pipelined"); // all three requests in one segment

    QTest::newRow("one request at a time") << false;
    // The third is heard but never answered: its reply would be the next client's.
    QTest::newRow("three at once") << true;
}

// --hangup-after N over TCP: the N-th reply gets through, then the connection closes and the
// simulator goes on listening; each connection is closed after its own N replies.
void tst_SimTcp::hangupAfter()
{
    QFETCH(bool, pipelined);
    Started s;
    QVERIFY(s.start({"--reg", "0=8000", "--hangup-after", "2"}));
    for (int round = 1; round <= 2; ++round) {
        TcpClient c;
        QVERIFY(c.connectTo(s.address));
        if (pipelined) {
            QVERIFY(c.send(query + query + query));
        } else {
            QVERIFY(c.send(query));
            QCOMPARE(hexText(c.read(7, 3000)), hexText(queryReply));
            QVERIFY(c.send(query));
        }
        QByteArray got;
        QVERIFY(c.readToClose(3000, &got));
        QCOMPARE(hexText(got), hexText(pipelined ? queryReply + queryReply : queryReply));
        QVERIFY(SimFixture::waitFor([&] { return s.count("hangup") == round; }));
        QVERIFY(s.sim.isRunning());
    }
}

void tst_SimTcp::clientGoesAway_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("afterMs"); // from the request to the client's going
    QTest::addColumn<bool>("reset");

    QTest::newRow("closes with a reply owed") << QStringList{"--delay-ms", "200"} << 30 << false;
    QTest::newRow("resets with a reply owed") << QStringList{"--delay-ms", "200"} << 30 << true;
    // At 1200 baud the reply starts about 96 ms after the request and takes 58 ms.
    QTest::newRow("resets in the middle of a paced reply")
        << QStringList{"--pace", "--baud", "1200"} << 120 << true;
}

// A master that leaves while a reply is owed: the simulator neither ends nor hands the old
// client's reply to the next one.
void tst_SimTcp::clientGoesAway()
{
    QFETCH(QStringList, args);
    QFETCH(int, afterMs);
    QFETCH(bool, reset);
    Started s;
    QVERIFY(s.start(QStringList{"--reg", "0=8000"} + args));
    {
        TcpClient c;
        QVERIFY(c.connectTo(s.address));
        QVERIFY(c.send(query));
        QTest::qWait(afterMs);
        if (reset)
            c.reset();
    }
    QVERIFY(SimFixture::waitFor([&] { return s.count("disconnect") == 1; }));
    QTest::qWait(300); // past the time the owed reply was due
    QVERIFY(s.sim.isRunning());

    TcpClient next;
    QVERIFY(next.connectTo(s.address));
    QVERIFY(next.send(query));
    QCOMPARE(hexText(next.read(7, 5000)), hexText(queryReply));
    QCOMPARE(hexText(next.read(1, 300)), QString());
}

// Over TCP a burst stands for what a device server had buffered from the line: each client
// meets it as it connects.
void tst_SimTcp::burstGreetsEachClient()
{
    Started s;
    QVERIFY(s.start({"--reg", "0=8000", "--burst", "5000"}));
    for (int round = 0; round < 2; ++round) {
        TcpClient c;
        QVERIFY(c.connectTo(s.address));
        QCOMPARE(int(c.read(5000, 5000).size()), 5000);
        QCOMPARE(hexText(c.read(1, 100)), QString());
        QVERIFY(c.send(query));
        QCOMPARE(hexText(c.read(7, 3000)), hexText(queryReply));
        c.close();
        QVERIFY(SimFixture::waitFor([&] { return s.count("disconnect") == round + 1; }));
    }
}

void tst_SimTcp::ready_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("pattern"); // of the address in the ready line

    QTest::newRow("port 0") << "0"
                            << R"(^tcp://127\.0\.0\.1:[1-9][0-9]*$)";
    QTest::newRow("IPv4, port 0") << "127.0.0.1:0"
                                  << R"(^tcp://127\.0\.0\.1:[1-9][0-9]*$)";
    QTest::newRow("a name, port 0") << "localhost:0"
                                    << R"(^tcp://(127\.0\.0\.1|\[::1\]):[1-9][0-9]*$)";
    QTest::newRow("IPv6, port 0") << "[::1]:0"
                                  << R"(^tcp://\[::1\]:[1-9][0-9]*$)";
}

// The ready line names the real port, and that port is served until the simulator is stopped.
void tst_SimTcp::ready()
{
    QFETCH(QString, listen);
    QFETCH(QString, pattern);
    if (listen.contains("::1") && !ipv6Loopback())
        QSKIP("no IPv6 loopback on this machine");
    Started s;
    QVERIFY(s.start({"--reg", "0=8000"}, listen));
    QVERIFY2(QRegularExpression(pattern).match(s.address).hasMatch(), qPrintable(s.address));
    QVERIFY(s.sim.port() > 0);
    TcpClient c;
    QVERIFY(c.connectTo(s.address));
    QVERIFY(c.send(query));
    QCOMPARE(hexText(c.read(7, 3000)), hexText(queryReply));

    // SIGTERM with a client connected: it ends cleanly and the client sees the close.
    s.sim.stop();
    QCOMPARE(s.sim.exitCode(), 0);
    QByteArray rest;
    QVERIFY(c.readToClose(3000, &rest));
    QCOMPARE(hexText(rest), QString());
}

void tst_SimTcp::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("mentions");

    QTest::newRow("--strict-baud") << QStringList{"--tcp", "0", "--strict-baud"} << "--strict-baud";
    QTest::newRow("--pty too") << QStringList{"--tcp", "0", "--pty", "COM3"} << "--tcp";
    QTest::newRow("--device too") << QStringList{"--device", "/dev/null", "--tcp", "0"} << "--tcp";
    QTest::newRow("port 65536") << QStringList{"--tcp", "65536"} << "--tcp";
    QTest::newRow("no port") << QStringList{"--tcp", "127.0.0.1:"} << "--tcp";
    QTest::newRow("IPv6 without brackets") << QStringList{"--tcp", "::1:5020"} << "--tcp";
    QTest::newRow("bracket not closed") << QStringList{"--tcp", "[::1:5020"} << "--tcp";
}

void tst_SimTcp::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(QString, mentions);
    QTemporaryDir dir;
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(SimFixture::program(), args);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QVERIFY2(err.startsWith("kv5826r-sim: ") && err.contains(mentions), qPrintable(err));
    QCOMPARE(p.readAllStandardOutput(), QByteArray()); // no ready line
    QVERIFY(QDir(dir.path()).isEmpty());
}

// A port another program holds: exit 1, saying why, and no ready line.
void tst_SimTcp::portTaken()
{
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(holder >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    QCOMPARE(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    QCOMPARE(getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const QString port = QString::number(ntohs(a.sin_port));

    QProcess p;
    p.start(SimFixture::program(), {"--tcp", port});
    QVERIFY(p.waitForFinished(10000));
    ::close(holder);
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QVERIFY2(err.contains("cannot listen") && err.contains(port), qPrintable(err));
    QCOMPARE(p.readAllStandardOutput(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_SimTcp)
#include "tst_simtcp.moc"
