// kv5826r-cli through a real serial device server: Debian's ser2net in front of the simulator's
// pty, over raw TCP and over RFC 2217; and servers that refuse, close or never answer.

#include "tests/support/childrun.h"
#include "tests/support/ser2netfixture.h"
#include "tests/support/simfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace childrun;

namespace {

// Serial numbers with FF bytes, which Telnet doubles on the way.
const QByteArray kFfFile = "2\r\n\"28 FF FF 1E 02 00 FF 5A\"\r\n\"28 FF 9C FF FF 00 00 8B\"\r\n";

// A server that takes connections and never says a word.
class MuteServer
{
public:
    // The zeroed address leaves sin_port at 0, so the kernel picks a free port. Nothing calls
    // accept(): the kernel completes the TCP handshake for connections in the backlog, so a client
    // connects and then waits for bytes that never come.
    MuteServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The chain stops at the first failure and leaves m_port at 0, which serversThatFail()
        // checks before it uses the port. getsockname() has to follow bind(): it reads back the
        // port the kernel chose.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(m_fd, 8) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    ~MuteServer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    // -1 means no socket was made; the destructor then has nothing to close. A socket that was
    // made but failed to bind is still closed.
    int m_fd = -1;
    int m_port = 0;
};

// The simulator's pty with ser2net in front of it, in one temporary folder. Members are destroyed
// in reverse order, so the server goes before the pty it holds, and the folder goes last.
struct Line
{
    QTemporaryDir dir;
    SimFixture sim;
    Ser2NetFixture server;

    // The simulator has to be up first, since the server is pointed at its pty. baud goes to the
    // server only: a simulator at another rate needs its own --baud in simArgs, as in
    // findSetsTheFarRate().
    bool start(const QStringList &simArgs, int baud = 9600)
    {
        QString why;
        if (!sim.start(dir.path(), 3, simArgs))
            return false;
        // ser2net gets the pty device itself, not the simulator's link to it. canonicalFilePath()
        // is empty for a link that leads nowhere, so this works only while the simulator runs.
        const bool ok = server.start(QFileInfo(sim.link()).canonicalFilePath(), dir.path(), &why, baud);
        if (!ok)
            qWarning("%s", qPrintable(why));
        return ok;
    }
    // A kind other than "raw" gives the RFC 2217 address.
    QString address(const QString &kind) const
    {
        return kind == QLatin1String("raw") ? server.rawAddress() : server.rfc2217Address();
    }
};

} // namespace

class TestCliNet : public QObject
{
    Q_OBJECT
private slots:
    void commands_data();
    void commands();
    void findSetsTheFarRate();
    void serverRestartedDuringPoll_data();
    void serverRestartedDuringPoll();
    void serversThatFail_data();
    void serversThatFail();
};

// Seven commands for each of the two kinds, 14 rows. Register 0 set to 8000 is what the companion
// prints as 8.000.
void TestCliNet::commands_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("cliArgs"); // FILE: the serial-number file, LOG: the record
    QTest::addColumn<QString>("out");         // the end of stdout

    const QStringList sensors{"--sensor", "1=28FF641E0200005A", "--sensor", "2=28FF9C070300008B"};
    for (const char *kind : {"raw", "rfc2217"}) {
        const QString k = QLatin1String(kind);
        QTest::newRow(qPrintable(k + ": read"))
            << k << QStringList{"--reg", "0=8000"} << QStringList{"read"} << "8.000\n";
        QTest::newRow(qPrintable(k + ": poll"))
            << k << QStringList{"--reg", "0=8000"}
            << QStringList{"poll", "--interval", "0", "--samples", "20"} << ",ok,8.000\n";
        // The line expected is the file's second entry, whose FF FF pair travels over Telnet as
        // four FF bytes; a side that failed to double or undouble them would spoil the serial
        // number read back.
        QTest::newRow(qPrintable(k + ": write-serials with FF bytes"))
            << k << QStringList{} << QStringList{"write-serials", "FILE"}
            << "2 28 FF 9C FF FF 00 00 8B verified\n";
        QTest::newRow(qPrintable(k + ": serials"))
            << k << sensors << QStringList{"serials", "--positions", "1-2"} << "2 28 FF 9C 07 03 00 00 8B\n";
        QTest::newRow(qPrintable(k + ": set-address"))
            << k << QStringList{} << QStringList{"set-address", "9"} << "address 9 verified\n";
        // The reading of 8.000 lies within 8 ± 0.5, so --expect passes; without --reg 0=8000 that
        // step would have no such value to read.
        QTest::newRow(qPrintable(k + ": provision"))
            << k << QStringList{"--reg", "0=8000"}
            << QStringList{"provision", "--set-address", "5",  "--serials", "FILE", "--expect",
                           "8",         "--tolerance",   "0.5"}
            << "provision passed\n";
        // One rate, and the one Line::start() gives the server by default: over raw TCP find
        // cannot change the far rate, and with more than one it exits with 2, as
        // findSetsTheFarRate() shows.
        QTest::newRow(qPrintable(k + ": find"))
            << k << QStringList{"--addr", "7"} << QStringList{"find", "--rates", "9600"}
            << "address 7 at 9600 baud\n";
    }
}

// Every command of the companion through the device server, as on a local port.
void TestCliNet::commands()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, cliArgs);
    QFETCH(QString, out);

    Line line;
    QVERIFY(line.start(simArgs));
    const QString file = line.dir.filePath("sn.txt");
    const QString log = line.dir.filePath("units.jsonl");
    QVERIFY(writeFile(file, kFfFile));
    // The anchors replace an argument only when it is FILE as a whole. cliArgs is this test's own
    // copy, so the row's data stays as it was.
    cliArgs.replaceInStrings(QRegularExpression("^FILE$"), file);
    const Run r = runCli(QStringList{"--port", line.address(kind), "--log", log} + cliArgs);
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    QVERIFY2(r.out.endsWith(out), qPrintable(r.out));
    const QList<QJsonObject> rec = records(log);
    QCOMPARE(int(rec.size()), 1);
    const QJsonObject port = rec.first().value("port").toObject();
    QCOMPARE(port.value("path").toString(), line.address(kind));
    // The key has to be there and be null: a missing key gives an undefined value, for which
    // isNull() is false.
    QVERIFY(rec.first().value("adapter").isNull());
    // The row's ending vouches for the last sample only; the count asks that all 20 were read
    // without a miss.
    if (cliArgs.first() == QLatin1String("poll"))
        QCOMPARE(int(r.out.count(",ok,8.000\n")), 20);
}

// Over RFC 2217 the far line's rate follows the probe's, so a module that hears one rate only is
// found at it; over raw TCP the device server's rate holds, and find says so.
void TestCliNet::findSetsTheFarRate()
{
    Line line;
    // The server opens the pty at 9600 while the module hears 38400 only, so find can succeed only
    // by changing the far rate itself.
    QVERIFY(line.start({"--pace", "--strict-baud", "--baud", "38400", "--addr", "7"}));
    const Run r = runCli({"--port", line.server.rfc2217Address(), "find", "--answer-ms", "100"});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    QCOMPARE(r.out, QStringLiteral("address 7 at 38400 baud\n"));

    // Two rates are asked here, which raw TCP cannot serve, so the command is refused as a usage
    // error (exit 2) instead of reporting that no module was found.
    const Run raw = runCli({"--port", line.server.rawAddress(), "find", "--rates", "9600,19200"});
    QVERIFY2(raw.code == 2, qPrintable(describe(raw)));
    QVERIFY2(raw.err.contains("raw TCP"), qPrintable(raw.err));
}

void TestCliNet::serverRestartedDuringPoll_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("raw") << "raw";
    QTest::newRow("rfc2217") << "rfc2217";
}

// A device server restarted under a poll: the poll misses samples, then carries on.
void TestCliNet::serverRestartedDuringPoll()
{
    QFETCH(QString, kind);
    Line line;
    QVERIFY(line.start({"--reg", "0=8000"}));
    QProcess p;
    // 40 samples at 100 ms take about 4 s, long enough for the outage of 700 ms or more to fall
    // inside the poll. With no retries and a 200 ms time-out, a lost reply costs a sample soon.
    p.start(cliProgram(), {"--port", line.address(kind), "--timeout", "200", "--retries", "0", "poll",
                           "--interval", "100", "--samples", "40"});
    QVERIFY(p.waitForStarted());
    // Stopping the server before the module was asked anything could make the first sample a miss,
    // and the first line is expected to be ok.
    QVERIFY(SimFixture::waitFor([&] { return line.sim.receivedFrames().size() >= 3; }, 60000));
    line.server.stop();
    QTest::qWait(700);
    QString why;
    QVERIFY2(line.server.restart(&why), qPrintable(why));
    const Run r = finish(p);
    QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    // The header is taken off here, so the counts below are of samples alone.
    QCOMPARE(lines.takeFirst(), QStringLiteral("time,status,r0"));
    QCOMPARE(int(lines.size()), 40);
    QVERIFY2(lines.first().endsWith(",ok,8.000"), qPrintable(r.out));
    QVERIFY2(lines.last().endsWith(",ok,8.000"), qPrintable(r.out));
    // All 40 lines are there, yet fewer are ok: a missed sample still gets its line, and the
    // restart did interrupt the poll.
    QVERIFY2(lines.filter(",ok,").size() < 40, qPrintable(r.out));
}

void TestCliNet::serversThatFail_data()
{
    QTest::addColumn<QString>("address"); // MUTE: a server that never answers; FREE: nobody listens
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("said");
    QTest::newRow("refused") << "tcp://127.0.0.1:FREE"
                             << "connect_refused"
                             << "refused";
    QTest::newRow("refused, rfc2217") << "rfc2217://127.0.0.1:FREE"
                                      << "connect_refused"
                                      << "refused";
    // The .invalid domain is reserved and never resolves, so this row does not depend on the
    // network the test runs in.
    QTest::newRow("host unknown") << "tcp://no-such-host.invalid:4001"
                                  << "host_unknown"
                                  << "no-such-host.invalid";
    // The connection itself succeeds here, so the fault comes from the read's time-out, the 300 ms
    // that serversThatFail() passes.
    QTest::newRow("never answers") << "tcp://127.0.0.1:MUTE"
                                   << "no_reply"
                                   << "no reply within 300 ms";
    // The reason is matched up to the port only, since the port differs from run to run.
    QTest::newRow("never answers the Telnet options") << "rfc2217://127.0.0.1:MUTE"
                                                      << "rfc2217_refused"
                                                      << "rfc2217://127.0.0.1:";
}

// A server that refuses, is not there or says nothing: exit 1 within the time-outs, its fault in
// the record and the address in the reason.
void TestCliNet::serversThatFail()
{
    QFETCH(QString, address);
    QFETCH(QString, fault);
    QFETCH(QString, said);

    QTemporaryDir dir;
    MuteServer mute;
    QVERIFY(mute.port() > 0);
    // A row that has neither word keeps its address unchanged. The mute server is bound already,
    // so the port asked for next, on which nobody is to listen, is not the mute one.
    address.replace("MUTE", QString::number(mute.port()));
    address.replace("FREE", QString::number(Ser2NetFixture::freePort()));
    const QString log = dir.filePath("units.jsonl");
    const Run r = runCli({"--port", address, "--timeout", "300", "--retries", "1", "--log", log, "read"});
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    QVERIFY2(r.err.contains(said), qPrintable(r.err));
    const QList<QJsonObject> rec = records(log);
    QCOMPARE(int(rec.size()), 1);
    QCOMPARE(rec.first().value("fault").toString(), fault);
}

// The main made here uses QCoreApplication, so no display is needed. The .moc file is included
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestCliNet)
#include "tst_clinet.moc"
