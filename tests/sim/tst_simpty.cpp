// The simulator as the tool meets it: a child process on a pty linked as COM3 in a program
// folder, driven through a plain POSIX fd on the link, plus a check by mbpoll.

#include "tests/support/simfixture.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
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

// The tool's side of the line, kept to bare system calls.
class LinePort
{
public:
    ~LinePort() { close(); }
    bool open(const QString &path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0)
            return false;
        struct termios t;
        tcgetattr(m_fd, &t);
        cfmakeraw(&t);
        tcsetattr(m_fd, TCSANOW, &t);
        return true;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }
    bool write(const QByteArray &b) { return ::write(m_fd, b.constData(), size_t(b.size())) == b.size(); }
    // Reads until n bytes have come or timeoutMs has passed; *reads counts the pieces.
    QByteArray read(int n, int timeoutMs, int *reads = nullptr)
    {
        QByteArray got;
        const QDeadlineTimer deadline(timeoutMs);
        while (got.size() < n) {
            struct pollfd p
            {
                m_fd, POLLIN, 0
            };
            const int left = int(deadline.remainingTime());
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                break;
            if (p.revents & (POLLHUP | POLLERR))
                break;
            char buf[256];
            const ssize_t r = ::read(m_fd, buf, sizeof buf);
            if (r <= 0)
                break;
            got.append(buf, int(r));
            if (reads)
                ++*reads;
        }
        return got;
    }

private:
    int m_fd = -1;
};

struct Started
{
    QTemporaryDir dir;
    SimFixture sim;
    LinePort port;
};

} // namespace

class tst_SimPty : public QObject
{
    Q_OBJECT
private slots:
    void exchange_data();
    void exchange();
    void linkIsRawBeforeAnyoneSetsIt();
    void splitRepliesArriveInPieces();
    void delayAndPace_data();
    void delayAndPace();
    void delayAnswersOneAfterAnother();
    void pacesTheWholeLine_data();
    void pacesTheWholeLine();
    void servesAcrossReopen();
    void hangupAfter();
    void stopRemovesLinkAndReplacesOldOne();
    void refusesToReplaceAFile();
    void linkLeadingElsewhere_data();
    void linkLeadingElsewhere();
    void addressLeadingElsewhere_data();
    void addressLeadingElsewhere();
    void commandLine_data();
    void commandLine();
    void realDevice();
    void mbpoll_data();
    void mbpoll();
};

void tst_SimPty::exchange_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<int>("gapMs"); // between writes
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("frames"); // the "rx" log

    const QStringList reg0{"--reg", "0=8000"};
    const QString q = hexText(query);
    const QByteArray sn = hex("01 23 01 01 00 08 95 F7");
    const QByteArray snReply = hex("01 23 08 28 FF 64 1E 02 00 00 5A B9 A9");

    QTest::newRow("query") << reg0 << QList<QByteArray>{query} << 0 << queryReply << QStringList{q};
    // Past the idle gap, so the bad frame is given up before the good one arrives.
    QTest::newRow("bad crc is ignored") << reg0 << QList<QByteArray>{hex("01 03 00 00 00 01 84 0B"), query}
                                        << 80 << queryReply << QStringList{"01 03 00 00 00 01 84 0B", q};
    QTest::newRow("other address is ignored")
        << reg0 << QList<QByteArray>{hex("02 03 00 00 00 01 84 39"), query} << 0 << queryReply
        << QStringList{"02 03 00 00 00 01 84 39", q};
    QTest::newRow("frame split across writes")
        << reg0 << QList<QByteArray>{hex("01 03 00"), hex("00 00 01"), hex("84 0A")} << 3 << queryReply
        << QStringList{q};
    QTest::newRow("two frames back to back")
        << (reg0 + QStringList{"--sensor", "1=28FF641E0200005A"}) << QList<QByteArray>{query + sn} << 0
        << queryReply + snReply << QStringList{q, hexText(sn)};
    QTest::newRow("leftovers before a frame")
        << reg0 << QList<QByteArray>{hex("40 B1 84") + query} << 0 << queryReply << QStringList{q};
    QTest::newRow("search and its trailing 00")
        << QStringList{"--attached", "3"} << QList<QByteArray>{hex("FA 25 05 01 00 02 89 4B 00")} << 0
        << hex("01 25 01 03 51 82") << QStringList{"FA 25 05 01 00 02 89 4B"};
    QTest::newRow("address change, then the new address")
        << QStringList{"--addr", "2", "--reg", "0=8000"}
        << QList<QByteArray>{hex("02 06 0B 00 00 05 4B DE"), hex("02 03 00 00 00 01 84 39"),
                             hex("05 03 00 00 00 01 85 8E")}
        << 20 << hex("02 06 0B 00 00 05 4B DE") + hex("05 03 02 1F 40 40 44")
        << QStringList{"02 06 0B 00 00 05 4B DE", "02 03 00 00 00 01 84 39", "05 03 00 00 00 01 85 8E"};
    QTest::newRow("write sn, read it back")
        << QStringList{} << QList<QByteArray>{hex("01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02"), sn} << 20
        << hex("01 22 0C 28 FF 64 1E 02 00 00 5A 01 EC 5B") + snReply
        << QStringList{"01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02", hexText(sn)};
    QTest::newRow("--short 2") << (reg0 + QStringList{"--short", "2"}) << QList<QByteArray>{query} << 0
                               << hex("01 03 02 1F 40") << QStringList{q};
    QTest::newRow("--extra") << (reg0 + QStringList{"--extra", "AA BB"}) << QList<QByteArray>{query} << 0
                             << queryReply + hex("AA BB") << QStringList{q};
    QTest::newRow("--bad-crc") << (reg0 + QStringList{"--bad-crc"}) << QList<QByteArray>{query} << 0
                               << hex("01 03 02 1F 40 B1 7B") << QStringList{q};
    QTest::newRow("--silent") << (reg0 + QStringList{"--silent"}) << QList<QByteArray>{query} << 0
                              << QByteArray() << QStringList{q};
    QTest::newRow("--skip-reply 2: the second of three unanswered")
        << (reg0 + QStringList{"--skip-reply", "2"}) << QList<QByteArray>{query, query, query} << 20
        << queryReply + queryReply << QStringList{q, q, q};
}

void tst_SimPty::exchange()
{
    QFETCH(QStringList, args);
    QFETCH(QList<QByteArray>, writes);
    QFETCH(int, gapMs);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, frames);

    Started s;
    QVERIFY(s.sim.start(s.dir.path(), 3, args));
    QVERIFY(s.port.open(s.dir.filePath("COM3")));
    QByteArray all;
    for (int i = 0; i < writes.size(); ++i) {
        if (i > 0 && gapMs > 0)
            QTest::qWait(gapMs);
        QVERIFY(s.port.write(writes[i]));
        all += writes[i];
    }
    QCOMPARE(hexText(s.port.read(int(expected.size()), 3000)), hexText(expected));

    // The log accounts for every byte, as frames or as dropped bytes, and shows what was sent.
    QVERIFY(SimFixture::waitFor([&] { return s.sim.receivedBytes().size() >= all.size(); }));
    QCOMPARE(hexText(s.sim.receivedBytes()), hexText(all));
    QCOMPARE(s.sim.receivedFrames(), frames);
    QCOMPARE(s.sim.sentReplies().join(' '), hexText(expected));
    // And nothing follows.
    QCOMPARE(hexText(s.port.read(1, 100)), QString());
}

void tst_SimPty::linkIsRawBeforeAnyoneSetsIt()
{
    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 5));
    const int fd = ::open(QFile::encodeName(sim.link()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    struct termios t;
    QCOMPARE(tcgetattr(fd, &t), 0);
    ::close(fd);
    // Cooked mode would echo and mangle bytes that arrive before the tool sets the port up.
    QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
    QCOMPARE(t.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(t.c_iflag & (ICRNL | INLCR | IXON), tcflag_t(0));
    QVERIFY(QFileInfo(sim.link()).isSymLink());
    QVERIFY(QFileInfo(sim.link()).symLinkTarget().startsWith("/dev/pts/"));
}

void tst_SimPty::splitRepliesArriveInPieces()
{
    Started s;
    QVERIFY(s.sim.start(s.dir.path(), 3, {"--reg", "0=8000", "--split"}));
    QVERIFY(s.port.open(s.sim.link()));
    QVERIFY(s.port.write(query));
    int reads = 0;
    QCOMPARE(hexText(s.port.read(7, 3000, &reads)), hexText(queryReply));
    // A busy machine may merge some pieces; all in one read means no splitting.
    QVERIFY2(reads >= 2, qPrintable(QString::number(reads)));
}

void tst_SimPty::delayAndPace_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("atLeastMs");

    QTest::newRow("--delay-ms 150") << QStringList{"--delay-ms", "150"} << 140;
    // Seven bytes at 1200 baud, 10 bits each: 58 ms on the line.
    QTest::newRow("--pace at 1200") << QStringList{"--pace", "--baud", "1200"} << 50;
}

void tst_SimPty::delayAndPace()
{
    QFETCH(QStringList, args);
    QFETCH(int, atLeastMs);
    Started s;
    QVERIFY(s.sim.start(s.dir.path(), 3, QStringList{"--reg", "0=8000"} + args));
    QVERIFY(s.port.open(s.sim.link()));
    QElapsedTimer t;
    t.start();
    QVERIFY(s.port.write(query));
    QCOMPARE(hexText(s.port.read(7, 3000)), hexText(queryReply));
    QVERIFY2(t.elapsed() >= atLeastMs, qPrintable(QString::number(t.elapsed())));
}

// As a module's firmware: a request that comes while the module waits is taken after the reply
// before it, so two requests at once are answered one delay and then another after.
void tst_SimPty::delayAnswersOneAfterAnother()
{
    Started s;
    QVERIFY(s.sim.start(s.dir.path(), 3, {"--reg", "0=8000", "--delay-ms", "150"}));
    QVERIFY(s.port.open(s.sim.link()));
    QVERIFY(s.port.write(query + query));
    QCOMPARE(hexText(s.port.read(14, 3000)), hexText(queryReply + queryReply));
    QList<qint64> rx, tx;
    for (const QJsonObject &e : s.sim.logEntries())
        (e.value("dir").toString() == "rx" ? rx : tx) << qint64(e.value("mono_us").toDouble());
    QCOMPARE(int(rx.size()), 2);
    QCOMPARE(int(tx.size()), 2);
    QVERIFY2(tx.at(0) - rx.at(1) >= 140000, qPrintable(QString::number(tx.at(0) - rx.at(1))));
    QVERIFY2(tx.at(1) - tx.at(0) >= 140000, qPrintable(QString::number(tx.at(1) - tx.at(0))));
}

void tst_SimPty::pacesTheWholeLine_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("gapUs"); // the silence that ends a frame: 3.5 characters, 1.75 ms above 19200

    QTest::newRow("1200") << 1200 << 29166;
    QTest::newRow("9600") << 9600 << 3645;
    QTest::newRow("38400") << 38400 << 1750;
}

// The reply is due only after the request has passed the line at the rate and the line has
// been silent for a frame's end, and it takes its own line time: a pty hands the request over
// at once, so without this a paced module answers long before a real one could.
void tst_SimPty::pacesTheWholeLine()
{
    QFETCH(int, baud);
    QFETCH(int, gapUs);
    Started s;
    QVERIFY(s.sim.start(s.dir.path(), 3, {"--reg", "0=8000", "--pace", "--baud", QString::number(baud)}));
    QVERIFY(s.port.open(s.sim.link()));
    QVERIFY(s.port.write(query));
    QCOMPARE(hexText(s.port.read(7, 5000)), hexText(queryReply));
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
    // The log's tx comes as the last byte goes out: the request's 8 bytes, the silence, then 6
    // of the reply's 7 bytes have passed. A millisecond allowed for the log's own writing.
    const qint64 byteUs = 10 * 1000000LL / baud;
    const qint64 least = 8 * byteUs + gapUs + 6 * byteUs - 1000;
    QVERIFY2(txUs - rxUs >= least,
             qPrintable(QStringLiteral("%1 us, expected at least %2").arg(txUs - rxUs).arg(least)));
    // Generous: catches a module that waits seconds, not a slow machine.
    QVERIFY2(txUs - rxUs < least + 2000000, qPrintable(QString::number(txUs - rxUs)));
}

void tst_SimPty::servesAcrossReopen()
{
    // The tool closes and reopens its port (a port switch); the simulator must neither spin
    // nor stop serving while nobody has the line open.
    Started s;
    QVERIFY(s.sim.start(s.dir.path(), 3, {"--reg", "0=8000"}));
    for (int round = 0; round < 3; ++round) {
        QVERIFY(s.port.open(s.sim.link()));
        QVERIFY(s.port.write(query));
        QCOMPARE(hexText(s.port.read(7, 3000)), hexText(queryReply));
        s.port.close();
        QTest::qWait(50);
    }
    QVERIFY(s.sim.isRunning());
}

void tst_SimPty::hangupAfter()
{
    Started s;
    QVERIFY(s.sim.start(s.dir.path(), 3, {"--reg", "0=8000", "--hangup-after", "2"}));
    QVERIFY(s.port.open(s.sim.link()));
    QVERIFY(s.port.write(query));
    QCOMPARE(hexText(s.port.read(7, 3000)), hexText(queryReply));
    QVERIFY(s.sim.isRunning());
    // The last reply waits for a slow reader before the line goes.
    QVERIFY(s.port.write(query));
    QTest::qWait(150);
    QCOMPARE(hexText(s.port.read(7, 3000)), hexText(queryReply));
    QVERIFY(SimFixture::waitFor([&] { return !s.sim.isRunning(); }));
    QCOMPARE(s.sim.exitCode(), 0);
    QVERIFY(!QFileInfo(s.sim.link()).isSymLink());
    // As an unplugged adapter: the open port reports a hang-up, and the device cannot be opened.
    struct pollfd p
    {
        s.port.fd(), POLLIN, 0
    };
    QCOMPARE(::poll(&p, 1, 1000), 1);
    QVERIFY(p.revents & POLLHUP);
    LinePort again;
    QVERIFY(!again.open(s.sim.link()));
    QCOMPARE(s.sim.logEntries().last().value("dir").toString(), QString("hangup"));
}

void tst_SimPty::stopRemovesLinkAndReplacesOldOne()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("COM3");
    // A link left behind by an earlier run.
    QVERIFY(QFile::link("/dev/pts/nonexistent", link));
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {"--reg", "0=8000"}));
    LinePort port;
    QVERIFY(port.open(link));
    QVERIFY(port.write(query));
    QCOMPARE(hexText(port.read(7, 3000)), hexText(queryReply));
    port.close();

    sim.stop(); // SIGTERM
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
}

void tst_SimPty::refusesToReplaceAFile()
{
    QTemporaryDir dir;
    QFile f(dir.filePath("COM3"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("keep me");
    f.close();
    QProcess p;
    p.start(SimFixture::program(), {"--pty", f.fileName()});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("keep me"));
}

// A COMn assigned to an adapter (plugged in or not) is not the simulator's to take: refused,
// saying where it leads; with --replace taken over and put back, as it read, at the end.
void tst_SimPty::linkLeadingElsewhere_data()
{
    QTest::addColumn<bool>("targetThere");
    QTest::addColumn<bool>("replace");
    QTest::newRow("adapter plugged in") << true << false;
    QTest::newRow("adapter unplugged") << false << false;
    QTest::newRow("plugged in, --replace") << true << true;
    QTest::newRow("unplugged, --replace") << false << true;
}

void tst_SimPty::linkLeadingElsewhere()
{
    QFETCH(bool, targetThere);
    QFETCH(bool, replace);
    QTemporaryDir dir;
    const QString target = dir.filePath("ttyUSB0");
    if (targetThere) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QString link = dir.filePath("COM3");
    // Relative, as a hand-made link may be: it must come back exactly so.
    QVERIFY(::symlink("ttyUSB0", QFile::encodeName(link).constData()) == 0);

    if (!replace) {
        QProcess p;
        p.start(SimFixture::program(), {"--pty", link});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        QVERIFY2(err.contains(link + " (it leads to " + target), qPrintable(err));
        QVERIFY2(err.contains("--replace"), qPrintable(err));
        QCOMPARE(p.readAllStandardOutput(), QByteArray());
    } else {
        // Not SimFixture: its clean-up removes whatever link is left.
        QProcess p;
        p.start(SimFixture::program(), {"--pty", link, "--replace", "--reg", "0=8000"});
        QVERIFY(p.waitForStarted());
        QVERIFY(
            SimFixture::waitFor([&] { return p.canReadLine() || p.state() != QProcess::Running; }, 10000));
        const QByteArray ready = p.readLine();
        QVERIFY2(ready.startsWith("ready "), ready.constData());
        QVERIFY(QFileInfo(link).symLinkTarget().startsWith("/dev/pts/"));
        LinePort port;
        QVERIFY(port.open(link));
        QVERIFY(port.write(query));
        QCOMPARE(hexText(port.read(7, 3000)), hexText(queryReply));
        port.close();
        p.terminate();
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 0);
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        QVERIFY2(err.contains(link + " (it leads to " + target), qPrintable(err));
    }
    char buf[256] = {0};
    QCOMPARE(::readlink(QFile::encodeName(link).constData(), buf, sizeof buf - 1), ssize_t(7));
    QCOMPARE(QByteArray(buf), QByteArray("ttyUSB0"));
    QCOMPARE(QFileInfo::exists(target), targetThere);
}

// A COMn led to a device server (COMn.address, which wins over a link) leads elsewhere as
// much: refused, saying where; with --replace moved aside for the run and put back at the end.
void tst_SimPty::addressLeadingElsewhere_data()
{
    QTest::addColumn<bool>("replace");
    QTest::newRow("refused") << false;
    QTest::newRow("--replace") << true;
}

void tst_SimPty::addressLeadingElsewhere()
{
    QFETCH(bool, replace);
    QTemporaryDir dir;
    const QString link = dir.filePath("COM3");
    const QString addressFile = link + ".address";
    const QByteArray address = "tcp://10.0.0.7:4001\n";
    {
        QFile f(addressFile);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(address) == address.size());
    }
    QProcess p;
    p.start(SimFixture::program(), QStringList{"--pty", link, "--reg", "0=8000"} +
                                       (replace ? QStringList{"--replace"} : QStringList()));
    QVERIFY(p.waitForStarted());
    if (!replace) {
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 1);
        QCOMPARE(p.readAllStandardOutput(), QByteArray());
        QVERIFY(!QFileInfo(link).isSymLink());
    } else {
        QVERIFY(
            SimFixture::waitFor([&] { return p.canReadLine() || p.state() != QProcess::Running; }, 10000));
        const QByteArray ready = p.readLine();
        QVERIFY2(ready.startsWith("ready "), ready.constData());
        // While it runs COM3 is the simulator's: no address stands in front of its link.
        QVERIFY(!QFileInfo::exists(addressFile));
        LinePort port;
        QVERIFY(port.open(link));
        QVERIFY(port.write(query));
        QCOMPARE(hexText(port.read(7, 3000)), hexText(queryReply));
        port.close();
        p.terminate();
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(!QFileInfo(link).isSymLink());
    }
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QVERIFY2(err.contains(link + " (it leads to tcp://10.0.0.7:4001"), qPrintable(err));
    if (!replace)
        QVERIFY2(err.contains("--replace"), qPrintable(err));
    QFile back(addressFile);
    QVERIFY(back.open(QIODevice::ReadOnly));
    QCOMPARE(back.readAll(), address);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"COM3.address"});
}

void tst_SimPty::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("--help") << QStringList{"--help"} << 0;
    QTest::newRow("nothing") << QStringList{} << 2;
    QTest::newRow("unknown option") << QStringList{"--pty", "x", "--colour"} << 2;
    QTest::newRow("bad register") << QStringList{"--pty", "x", "--reg", "0=70000"} << 2;
    QTest::newRow("bad serial") << QStringList{"--pty", "x", "--sensor", "1=28FF"} << 2;
    QTest::newRow("value missing") << QStringList{"--pty", "x", "--delay-ms"} << 2;
    QTest::newRow("no such device") << QStringList{"--device", "/nonexistent/ttyUSB9"} << 1;
    QTest::newRow("--replace without --pty") << QStringList{"--device", "/dev/null", "--replace"} << 2;
}

void tst_SimPty::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QTemporaryDir dir;
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(SimFixture::program(), args);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), exitCode);
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    if (exitCode == 0) {
        for (const char *opt : {"--pty",    "--device",       "--baud",     "--addr",        "--reg",
                                "--sensor", "--replace",      "--attached", "--new-serial",  "--delay-ms",
                                "--pace",   "--bad-crc",      "--short",    "--split",       "--extra",
                                "--silent", "--hangup-after", "--noise-ms", "--burst",       "--log",
                                "--help",   "--module",       "--collide",  "--strict-baud", "--tcp"})
            QVERIFY2(out.contains(QLatin1String(opt)), opt);
    } else {
        QVERIFY2(err.startsWith("kv5826r-sim: "), qPrintable(err));
        QVERIFY(out.isEmpty());
    }
    // Nothing was created in passing.
    QVERIFY(!QFileInfo::exists(dir.filePath("x")));
}

// --device on the slave of a pair this test holds: line settings, service, and the exit when
// the far end goes away.
void tst_SimPty::realDevice()
{
    int master = -1, slave = -1;
    char name[256] = {0};
    QCOMPARE(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // The simulator must not inherit the master, or closing it here would not hang up.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(SimFixture::program(),
            {"--device", QString::fromLatin1(name), "--baud", "9600", "--reg", "0=8000"});
    QVERIFY(p.waitForStarted(10000));
    QVERIFY(SimFixture::waitFor([&] { return p.canReadLine() || p.state() != QProcess::Running; }, 15000));
    QCOMPARE(p.readLine().trimmed(), "ready " + QByteArray(name));

    struct termios t;
    QCOMPARE(tcgetattr(slave, &t), 0);
    QCOMPARE(cfgetospeed(&t), speed_t(B9600));
    QCOMPARE(t.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
    QCOMPARE(t.c_lflag & (ICANON | ECHO), tcflag_t(0));
    ::close(slave);

    QCOMPARE(::write(master, query.constData(), size_t(query.size())), ssize_t(query.size()));
    QByteArray got;
    const QDeadlineTimer deadline(3000);
    while (got.size() < queryReply.size() && !deadline.hasExpired()) {
        struct pollfd pf
        {
            master, POLLIN, 0
        };
        if (::poll(&pf, 1, 100) == 1) {
            char buf[64];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                got.append(buf, int(n));
        }
    }
    QCOMPARE(hexText(got), hexText(queryReply));

    ::close(master); // the adapter is pulled
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(p.exitCode(), 1);
}

void tst_SimPty::mbpoll_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QList<QStringList>>("runs"); // mbpoll arguments before the device
    QTest::addColumn<QStringList>("expected");    // lines of the last run's output

    QTest::newRow("read 4") << QStringList{"--reg", "0=8000", "--reg", "1=100",
                                           "--reg", "2=200",  "--reg", "3=300"}
                            << QList<QStringList>{{"-a", "1", "-r", "1", "-c", "4"}}
                            << QStringList{"[1]: \t8000", "[2]: \t100", "[3]: \t200", "[4]: \t300"};
    QTest::newRow("write, read back at address 7")
        << QStringList{"--addr", "7"}
        << QList<QStringList>{{"-a", "7", "-r", "10", "WRITE"}, {"-a", "7", "-r", "9", "-c", "2"}}
        << QStringList{"[9]: \t65535 (-1)", "[10]: \t1234"};
    QTest::newRow("past the last register")
        << QStringList{} << QList<QStringList>{{"-a", "1", "-r", "64", "-c", "2"}}
        << QStringList{"Illegal data address"};
}

void tst_SimPty::mbpoll()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QList<QStringList>, runs);
    QFETCH(QStringList, expected);

    const QString mbpoll = QStandardPaths::findExecutable("mbpoll");
    if (mbpoll.isEmpty())
        QSKIP("mbpoll is not installed");
    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, simArgs));
    QString output;
    for (const QStringList &run : runs) {
        QStringList args{"-m", "rtu", "-b", "19200", "-P", "none", "-1"};
        for (const QString &a : run) {
            if (a != "WRITE")
                args << a;
        }
        args << sim.link();
        if (run.contains("WRITE"))
            args << "1234";
        QProcess p;
        p.start(mbpoll, args);
        QVERIFY(p.waitForFinished(20000));
        output = QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
    }
    for (const QString &line : expected)
        QVERIFY2(output.contains(line), qPrintable(output));
}

QTEST_GUILESS_MAIN(tst_SimPty)
#include "tst_simpty.moc"
