#include "app/mscomm.h"
#include "app/portpaths.h"
#include "tests/support/barepty.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kWait = 5000; // generous bound for anything that must happen

// The shared raw pty (the component opens the slave through a COMn link, the test plays the
// master), with what these tests need besides: a master that goes away, the slave's settings.
class Pty : public BarePty
{
public:
    bool ok() const { return m_master >= 0 && !m_name.isEmpty(); }
    QString slaveName() const { return m_name; }
    int slave() const { return m_slave; }

    void closeMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

    // As much of bytes as the line takes now (the master does not block); the count written.
    qsizetype offer(const QByteArray &bytes)
    {
        const ssize_t r = ::write(m_master, bytes.constData(), size_t(bytes.size()));
        return r > 0 ? qsizetype(r) : 0;
    }

    // Unlike the base's, returns all that came, not just n.
    QByteArray read(int n, int waitMs = kWait) { return readAtLeast(n, waitMs); }

    // True once bytes written on the master are waiting on the slave side, unread by anyone.
    bool waitSlaveReadable()
    {
        pollfd p{m_slave, POLLIN, 0};
        return ::poll(&p, 1, kWait) == 1 && (p.revents & POLLIN);
    }

    termios slaveAttrs() const
    {
        termios t{};
        ::tcgetattr(m_slave, &t);
        return t;
    }

    // Cooked, 1200 baud, two stop bits and hardware flow control: settings nobody would
    // choose, so that what a test finds afterwards was set by the component.
    void makeUnusual()
    {
        termios t = slaveAttrs();
        t.c_lflag |= ICANON | ECHO | ISIG;
        t.c_oflag |= OPOST | ONLCR;
        t.c_iflag |= ICRNL | IXON;
        t.c_cflag |= CSTOPB | CRTSCTS;
        ::cfsetispeed(&t, B1200);
        ::cfsetospeed(&t, B1200);
        ::tcsetattr(m_slave, TCSANOW, &t);
    }
};

bool makeLink(const QString &dir, int n, const QString &target)
{
    return QFile::link(target, QDir(dir).filePath(QStringLiteral("COM%1").arg(n)));
}

} // namespace

class tst_MSComm : public QObject
{
    Q_OBJECT

private slots:
    void portPath_data();
    void portPath();
    void commPortRange_data();
    void commPortRange();
    void settingsText_data();
    void settingsText();
    void closedPortIsSafe();

    void lineSettingsOnOpen_data();
    void lineSettingsOnOpen();
    void writesWhileClosedTakeEffectAtNextOpen();
    void writesWhileOpen();
    void outputArrives_data();
    void outputArrives();

    void receiveThreshold_data();
    void receiveThreshold();
    void receiveEventIsQueuedAndRechecked_data();
    void receiveEventIsQueuedAndRechecked();
    void pollReceiveRaisesAgain();
    void emptyInBuffer_data();
    void emptyInBuffer();
    void inputTakes_data();
    void inputTakes();

    void openFailures_data();
    void openFailures();
    void busyPort_data();
    void busyPort();
    void deviceLost_data();
    void deviceLost();
    void noisyLineKeepsPort_data();
    void noisyLineKeepsPort();
    void burstIsBounded();
    void fedBytesTakeTheReceivePath();

private:
    // The component on a fresh program folder with COM3 linked to pty.
    struct Rig
    {
        QTemporaryDir dir;
        Pty pty;
        MSComm comm{dir.path()};
        bool ready() { return dir.isValid() && pty.ok() && makeLink(dir.path(), 3, pty.slaveName()); }
        bool open(const QString &settings = QStringLiteral("38400,N,8,1"))
        {
            comm.setCommPort(3);
            comm.setSettings(settings);
            comm.setPortOpen(true);
            return comm.PortOpen();
        }
    };
};

// ---- port numbering ----

void tst_MSComm::portPath_data()
{
    QTest::addColumn<QString>("present"); // what stands at <dir>/<name>
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("local"); // else /dev/ttyS<port-1>

    QTest::newRow("link present") << "link"
                                  << "COM3" << 3 << true;
    QTest::newRow("dangling link") << "dangling"
                                   << "COM3" << 3 << true;
    QTest::newRow("regular file") << "file"
                                  << "COM3" << 3 << true;
    QTest::newRow("directory") << "dir"
                               << "COM3" << 3 << true;
    QTest::newRow("other port's link") << "link"
                                       << "COM3" << 4 << false;
    QTest::newRow("COM13 is not COM1") << "link"
                                       << "COM13" << 1 << false;
    QTest::newRow("lower-case name") << "link"
                                     << "com3" << 3 << false;
    QTest::newRow("nothing, COM1") << ""
                                   << "" << 1 << false;
    QTest::newRow("nothing, COM16") << ""
                                    << "" << 16 << false;
    QTest::newRow("nothing, COM255") << ""
                                     << "" << 255 << false;
}

void tst_MSComm::portPath()
{
    QFETCH(QString, present);
    QFETCH(QString, name);
    QFETCH(int, port);
    QFETCH(bool, local);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString at = dir.filePath(name);
    if (present == QLatin1String("link"))
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), at));
    else if (present == QLatin1String("dangling"))
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), at));
    else if (present == QLatin1String("file"))
        QVERIFY(QFile(at).open(QIODevice::WriteOnly));
    else if (present == QLatin1String("dir"))
        QVERIFY(QDir(dir.path()).mkdir(name));

    const QString expected = local ? at : QStringLiteral("/dev/ttyS%1").arg(port - 1);
    QCOMPARE(portDevicePath(dir.path(), port), expected);
    QCOMPARE(MSComm(dir.path()).devicePath(port), expected);
}

// ---- properties on a closed port ----

void tst_MSComm::commPortRange_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("1") << 1 << true;
    QTest::newRow("16") << 16 << true;
    QTest::newRow("255") << 255 << true;
    QTest::newRow("0") << 0 << false;
    QTest::newRow("256") << 256 << false;
    QTest::newRow("-3") << -3 << false;
}

void tst_MSComm::commPortRange()
{
    QFETCH(int, value);
    QFETCH(bool, accepted);
    MSComm comm(QDir::tempPath());
    comm.setCommPort(7);
    comm.setCommPort(value);
    QCOMPARE(comm.CommPort(), accepted ? value : 7);
}

void tst_MSComm::settingsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("9600 N81") << "9600,N,8,1" << true;
    QTest::newRow("38400 N81") << "38400,N,8,1" << true;
    QTest::newRow("lower-case parity") << "9600,n,8,1" << true;
    QTest::newRow("even 7 2") << "2400,E,7,2" << true;
    QTest::newRow("odd 5 1.5") << "110,O,5,1.5" << true;
    QTest::newRow("mark") << "9600,M,8,1" << true;
    QTest::newRow("space 6") << "9600,S,6,1" << true;
    QTest::newRow("odd rate") << "12345,N,8,1" << true;

    QTest::newRow("empty") << "" << false;
    QTest::newRow("rate only") << "9600" << false;
    QTest::newRow("three fields") << "9600,N,8" << false;
    QTest::newRow("five fields") << "9600,N,8,1," << false;
    QTest::newRow("rate 0") << "0,N,8,1" << false;
    QTest::newRow("negative rate") << "-9600,N,8,1" << false;
    QTest::newRow("plus sign") << "+9600,N,8,1" << false;
    QTest::newRow("rate too large") << "99999999999,N,8,1" << false;
    QTest::newRow("rate with space") << " 9600,N,8,1" << false;
    QTest::newRow("letters for rate") << "fast,N,8,1" << false;
    QTest::newRow("parity X") << "9600,X,8,1" << false;
    QTest::newRow("parity word") << "9600,NONE,8,1" << false;
    QTest::newRow("9 data bits") << "9600,N,9,1" << false;
    QTest::newRow("4 data bits") << "9600,N,4,1" << false;
    QTest::newRow("3 stop bits") << "9600,N,8,3" << false;
    QTest::newRow("stop 0") << "9600,N,8,0" << false;
}

void tst_MSComm::settingsText()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    MSComm comm(QDir::tempPath());
    const QString before = QStringLiteral("19200,N,8,1");
    comm.setSettings(before);
    QCOMPARE(comm.Settings(), before);
    comm.setSettings(text);
    QCOMPARE(comm.Settings(), accepted ? text : before);
}

// Start-up writes every property before anything is open; none of it may fail or emit.
void tst_MSComm::closedPortIsSafe()
{
    MSComm comm(QDir::tempPath());
    QSignalSpy events(&comm, &MSComm::OnComm);

    // Start-up's own sequence of writes.
    const QList<std::pair<const char *, int>> writes = {
        {"CommPort", 3},       {"InputMode", MSComm::comInputModeBinary},
        {"InputLen", 0},       {"InBufferCount", 0},
        {"OutBufferCount", 0}, {"SThreshold", 0},
        {"RThreshold", 1}};
    for (const auto &[name, value] : writes) {
        QVERIFY2(comm.setProperty(name, value), name);
        QCOMPARE(comm.property(name).toInt(), value);
    }

    comm.setInBufferCount(0);
    comm.setOutBufferCount(0);
    comm.Output(QByteArray::fromHex("010300000001840A"));
    QCOMPARE(comm.Input(), QByteArray());
    QCOMPARE(comm.InBufferCount(), 0);
    QCOMPARE(comm.OutBufferCount(), 0);
    QCOMPARE(comm.openBaudRate(), 0);
    comm.setPortOpen(false);
    QVERIFY(!comm.PortOpen());
    comm.pollReceive();
    QTest::qWait(50);
    QCOMPARE(events.count(), 0);

    // A deferred line error is delivered at once.
    comm.raiseEvent(MSComm::comEventFrame);
    QCOMPARE(events.count(), 1);
    QCOMPARE(comm.CommEvent(), int(MSComm::comEventFrame));
}

// ---- an open port: line settings and output ----

// The pty driver forces CS8 and clears PARENB whatever is asked, so of the framing only the
// stop bits and the parity kind (PARODD, CMSPAR) can be seen from the other side.
void tst_MSComm::lineSettingsOnOpen_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<int>("rate");
    QTest::addColumn<speed_t>("speed");
    QTest::addColumn<tcflag_t>("parityKind");
    QTest::addColumn<bool>("twoStop");

    QTest::newRow("38400 N81") << "38400,N,8,1" << 38400 << speed_t(B38400) << tcflag_t(0) << false;
    QTest::newRow("19200 N81") << "19200,N,8,1" << 19200 << speed_t(B19200) << tcflag_t(0) << false;
    QTest::newRow("9600 N81") << "9600,N,8,1" << 9600 << speed_t(B9600) << tcflag_t(0) << false;
    QTest::newRow("9600 E71") << "9600,E,7,1" << 9600 << speed_t(B9600) << tcflag_t(0) << false;
    QTest::newRow("4800 O82") << "4800,O,8,2" << 4800 << speed_t(B4800) << tcflag_t(PARODD) << true;
    QTest::newRow("2400 M51") << "2400,M,5,1" << 2400 << speed_t(B2400) << tcflag_t(PARODD | CMSPAR) << false;
    QTest::newRow("57600 S62") << "57600,S,6,2" << 57600 << speed_t(B57600) << tcflag_t(CMSPAR) << true;
}

void tst_MSComm::lineSettingsOnOpen()
{
    QFETCH(QString, settings);
    QFETCH(int, rate);
    QFETCH(speed_t, speed);
    QFETCH(tcflag_t, parityKind);
    QFETCH(bool, twoStop);

    Rig rig;
    QVERIFY(rig.ready());
    rig.pty.makeUnusual();
    QVERIFY2(rig.open(settings), qPrintable(rig.comm.lastError()));
    QCOMPARE(rig.comm.openBaudRate(), rate);

    const termios t = rig.pty.slaveAttrs();
    QCOMPARE(::cfgetispeed(&t), speed);
    QCOMPARE(::cfgetospeed(&t), speed);
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(t.c_cflag & (PARODD | CMSPAR), parityKind);
    QCOMPARE(bool(t.c_cflag & CSTOPB), twoStop);
    QCOMPARE(t.c_cflag & CRTSCTS, tcflag_t(0));
    // Raw: no line editing, echo, signals or translation of CR, LF, XON, XOFF.
    QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
    QCOMPARE(t.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(t.c_iflag & (ICRNL | IXON), tcflag_t(0));
}

void tst_MSComm::writesWhileClosedTakeEffectAtNextOpen()
{
    Rig rig;
    QVERIFY(rig.ready());
    Pty other;
    QVERIFY(other.ok());
    QVERIFY(makeLink(rig.dir.path(), 4, other.slaveName()));

    rig.comm.setCommPort(4);
    rig.comm.setSettings(QStringLiteral("19200,N,8,1"));
    rig.comm.setPortOpen(true);
    QVERIFY2(rig.comm.PortOpen(), qPrintable(rig.comm.lastError()));
    termios t = other.slaveAttrs();
    QCOMPARE(::cfgetospeed(&t), speed_t(B19200));
    rig.comm.Output("to four");
    QCOMPARE(other.read(7), QByteArray("to four"));

    rig.comm.setPortOpen(false);
    QVERIFY(!rig.comm.PortOpen());
    QCOMPARE(rig.comm.openBaudRate(), 0);
    rig.comm.setCommPort(3);
    rig.comm.setSettings(QStringLiteral("38400,N,8,1"));
    rig.comm.setPortOpen(true);
    QVERIFY2(rig.comm.PortOpen(), qPrintable(rig.comm.lastError()));
    t = rig.pty.slaveAttrs();
    QCOMPARE(::cfgetospeed(&t), speed_t(B38400));
    rig.comm.Output("to three");
    QCOMPARE(rig.pty.read(8), QByteArray("to three"));
    QCOMPARE(other.read(1, 200), QByteArray()); // nothing went to the old port
}

void tst_MSComm::writesWhileOpen()
{
    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY2(rig.open(), qPrintable(rig.comm.lastError()));

    // The port cannot be switched under an open line.
    rig.comm.setCommPort(4);
    QCOMPARE(rig.comm.CommPort(), 3);
    QVERIFY(rig.comm.PortOpen());

    // A new rate applies at once.
    rig.comm.setSettings(QStringLiteral("9600,N,8,1"));
    QCOMPARE(rig.comm.Settings(), QStringLiteral("9600,N,8,1"));
    QCOMPARE(rig.comm.openBaudRate(), 9600);
    termios t = rig.pty.slaveAttrs();
    QCOMPARE(::cfgetospeed(&t), speed_t(B9600));

    // An unreadable text changes nothing, and the line stays usable.
    rig.comm.setSettings(QStringLiteral("9600;N;8;1"));
    QCOMPARE(rig.comm.Settings(), QStringLiteral("9600,N,8,1"));
    QVERIFY(rig.comm.PortOpen());
    rig.comm.Output("still here");
    QCOMPARE(rig.pty.read(10), QByteArray("still here"));
}

void tst_MSComm::outputArrives_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("query frame") << QByteArray::fromHex("010300000001840A");
    QTest::newRow("search with trailing zero") << QByteArray::fromHex("FA2505010002894B00");
    QTest::newRow("CR LF XON XOFF DEL FF") << QByteArray::fromHex("0D0A0A0D11137FFF00");
    QByteArray ramp;
    for (int i = 0; i < 5000; ++i)
        ramp.append(char(i * 7));
    QTest::newRow("5000 bytes") << ramp;
}

void tst_MSComm::outputArrives()
{
    QFETCH(QByteArray, bytes);
    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY2(rig.open(), qPrintable(rig.comm.lastError()));
    rig.comm.Output(bytes);
    QCOMPARE(rig.pty.read(int(bytes.size())), bytes);
    QCOMPARE(rig.comm.OutBufferCount(), 0);
}

// ---- receiving ----

void tst_MSComm::receiveThreshold_data()
{
    QTest::addColumn<int>("threshold");
    QTest::addColumn<QList<int>>("pieces"); // bytes the master writes, one piece at a time
    QTest::addColumn<int>("events");        // OnComm expected once the last piece is in

    QTest::newRow("3 then 2 of 5") << 5 << QList<int>{3, 2} << 1;
    QTest::newRow("byte by byte to 7") << 7 << QList<int>{1, 1, 1, 1, 1, 1, 1} << 1;
    QTest::newRow("threshold 1") << 1 << QList<int>{1} << 1;
    QTest::newRow("more than needed at once") << 4 << QList<int>{2, 9} << 1;
    QTest::newRow("short of it") << 6 << QList<int>{2, 3} << 0;
    QTest::newRow("threshold 0") << 0 << QList<int>{3, 4} << 0;
}

void tst_MSComm::receiveThreshold()
{
    QFETCH(int, threshold);
    QFETCH(QList<int>, pieces);
    QFETCH(int, events);

    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY2(rig.open(), qPrintable(rig.comm.lastError()));
    rig.comm.setRThreshold(threshold);
    QSignalSpy spy(&rig.comm, &MSComm::OnComm);

    QByteArray sent;
    for (int i = 0; i < pieces.size(); ++i) {
        QByteArray piece;
        for (int k = 0; k < pieces[i]; ++k)
            piece.append(char(0xA0 + sent.size() + k));
        QVERIFY(rig.pty.write(piece));
        sent += piece;
        if (i + 1 < pieces.size()) {
            QTRY_COMPARE_WITH_TIMEOUT(rig.comm.InBufferCount(), int(sent.size()), kWait);
            QTest::qWait(20); // let a wrongly posted event through, if there were one
            QCOMPARE(spy.count(), 0);
        }
    }
    if (events > 0) {
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), events, kWait);
        QCOMPARE(rig.comm.CommEvent(), int(MSComm::comEvReceive));
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig.comm.InBufferCount(), int(sent.size()), kWait);
    QTest::qWait(200);
    QCOMPARE(spy.count(), events);
    QCOMPARE(rig.comm.Input(), sent);
    QCOMPARE(rig.comm.InBufferCount(), 0);
}

// Setting the threshold with enough bytes buffered raises the event later, from the event
// loop; whatever happens before it is delivered decides whether it still counts.
void tst_MSComm::receiveEventIsQueuedAndRechecked_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<int>("events");
    QTest::newRow("nothing") << "" << 1;
    QTest::newRow("buffer emptied") << "empty" << 0;
    QTest::newRow("bytes taken") << "input" << 0;
    QTest::newRow("threshold raised") << "raise" << 0;
    QTest::newRow("threshold 0") << "zero" << 0;
    QTest::newRow("threshold set twice") << "again" << 1;
}

void tst_MSComm::receiveEventIsQueuedAndRechecked()
{
    QFETCH(QString, meanwhile);
    QFETCH(int, events);

    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY2(rig.open(), qPrintable(rig.comm.lastError()));
    QSignalSpy spy(&rig.comm, &MSComm::OnComm);
    QVERIFY(rig.pty.write(QByteArray::fromHex("0103020FA0BDCC")));
    QTRY_COMPARE_WITH_TIMEOUT(rig.comm.InBufferCount(), 7, kWait);
    QCOMPARE(spy.count(), 0); // threshold 0 so far

    rig.comm.setRThreshold(7);
    QCOMPARE(spy.count(), 0); // never inside the caller
    if (meanwhile == QLatin1String("empty"))
        rig.comm.setInBufferCount(0);
    else if (meanwhile == QLatin1String("input"))
        rig.comm.Input();
    else if (meanwhile == QLatin1String("raise"))
        rig.comm.setRThreshold(8);
    else if (meanwhile == QLatin1String("zero"))
        rig.comm.setRThreshold(0);
    else if (meanwhile == QLatin1String("again"))
        rig.comm.setRThreshold(6);
    QCOMPARE(spy.count(), 0);

    if (events > 0)
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), events, kWait);
    QTest::qWait(200);
    QCOMPARE(spy.count(), events);
}

// The window asks again after it had to hold an event back.
void tst_MSComm::pollReceiveRaisesAgain()
{
    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY2(rig.open(), qPrintable(rig.comm.lastError()));
    rig.comm.setRThreshold(3);
    QSignalSpy spy(&rig.comm, &MSComm::OnComm);
    QVERIFY(rig.pty.write("abc"));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWait);

    rig.comm.pollReceive();
    QCOMPARE(spy.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, kWait);
    QCOMPARE(rig.comm.CommEvent(), int(MSComm::comEvReceive));

    rig.comm.setInBufferCount(0);
    rig.comm.pollReceive();
    QTest::qWait(100);
    QCOMPARE(spy.count(), 2);
}

void tst_MSComm::emptyInBuffer_data()
{
    QTest::addColumn<bool>("readFirst"); // else the bytes still wait in the driver
    QTest::newRow("bytes read in already") << true;
    QTest::newRow("bytes still in the driver") << false;
}

void tst_MSComm::emptyInBuffer()
{
    QFETCH(bool, readFirst);
    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY2(rig.open(), qPrintable(rig.comm.lastError()));
    rig.comm.setRThreshold(1);
    QSignalSpy spy(&rig.comm, &MSComm::OnComm);

    QVERIFY(rig.pty.write("old reply"));
    if (readFirst)
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWait);
    else
        QVERIFY(rig.pty.waitSlaveReadable());
    QCOMPARE(rig.comm.InBufferCount(), 9);

    rig.comm.setInBufferCount(0);
    QCOMPARE(rig.comm.InBufferCount(), 0);
    QTest::qWait(200);
    QCOMPARE(rig.comm.InBufferCount(), 0);
    QCOMPARE(rig.comm.Input(), QByteArray());
    QCOMPARE(spy.count(), readFirst ? 1 : 0);

    // What comes next is counted afresh.
    QVERIFY(rig.pty.write("new"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.comm.InBufferCount(), 3, kWait);
    QCOMPARE(rig.comm.Input(), QByteArray("new"));
}

void tst_MSComm::inputTakes_data()
{
    QTest::addColumn<int>("inputLen");
    QTest::addColumn<bool>("readFirst");
    QTest::addColumn<QByteArray>("taken");
    QTest::addColumn<QByteArray>("left");

    QTest::newRow("everything") << 0 << true << QByteArray("abcdef") << QByteArray();
    QTest::newRow("everything, still in the driver") << 0 << false << QByteArray("abcdef") << QByteArray();
    QTest::newRow("InputLen 2") << 2 << true << QByteArray("ab") << QByteArray("cdef");
    QTest::newRow("InputLen 6") << 6 << true << QByteArray("abcdef") << QByteArray();
    QTest::newRow("InputLen past the end") << 10 << true << QByteArray("abcdef") << QByteArray();
}

void tst_MSComm::inputTakes()
{
    QFETCH(int, inputLen);
    QFETCH(bool, readFirst);
    QFETCH(QByteArray, taken);
    QFETCH(QByteArray, left);

    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY2(rig.open(), qPrintable(rig.comm.lastError()));
    rig.comm.setInputLen(inputLen);
    QVERIFY(rig.pty.write("abcdef"));
    if (readFirst)
        QTRY_COMPARE_WITH_TIMEOUT(rig.comm.InBufferCount(), 6, kWait);
    else
        QVERIFY(rig.pty.waitSlaveReadable());

    QCOMPARE(rig.comm.Input(), taken);
    QCOMPARE(rig.comm.InBufferCount(), int(left.size()));
    rig.comm.setInputLen(0);
    QCOMPARE(rig.comm.Input(), left);
    QCOMPARE(rig.comm.Input(), QByteArray());
}

// ---- failures ----

void tst_MSComm::openFailures_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("kind");

    QTest::newRow("no link, no built-in port") << "" << 255 << int(PortFailure::Missing);
    QTest::newRow("dangling link") << "dangling" << 3 << int(PortFailure::Missing);
    QTest::newRow("directory") << "dir" << 3 << int(PortFailure::NotADevice);
    QTest::newRow("regular file") << "file" << 3 << int(PortFailure::NotADevice);
    QTest::newRow("no permission") << "noperm" << 3 << int(PortFailure::PermissionDenied);
}

void tst_MSComm::openFailures()
{
    QFETCH(QString, setup);
    QFETCH(int, port);
    QFETCH(int, kind);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Pty pty;
    QVERIFY(pty.ok());
    const QString com3 = dir.filePath(QStringLiteral("COM3"));
    if (setup == QLatin1String("dangling"))
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("ttyUSB0")), com3));
    else if (setup == QLatin1String("dir"))
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("COM3")));
    else if (setup == QLatin1String("file"))
        QVERIFY(QFile(com3).open(QIODevice::WriteOnly));
    else if (setup == QLatin1String("noperm")) {
        if (::geteuid() == 0)
            QSKIP("root may open any device");
        QVERIFY(::chmod(QFile::encodeName(pty.slaveName()).constData(), 0) == 0);
        QVERIFY(makeLink(dir.path(), 3, pty.slaveName()));
    }

    MSComm comm(dir.path());
    QSignalSpy spy(&comm, &MSComm::OnComm);
    comm.setCommPort(port);
    comm.setSettings(QStringLiteral("9600,N,8,1"));
    comm.setRThreshold(1);
    comm.setPortOpen(true);
    QVERIFY(!comm.PortOpen());
    const QString why = portFailureText(PortFailure(kind));
    QVERIFY2(comm.lastError().contains(why), qPrintable(comm.lastError() + " lacks " + why));
    QVERIFY(comm.lastError().contains(comm.devicePath(port)));

    // Everything stays safe on the port that did not open.
    comm.Output("x");
    QCOMPARE(comm.Input(), QByteArray());
    QCOMPARE(comm.InBufferCount(), 0);
    comm.setInBufferCount(0);
    comm.setOutBufferCount(0);
    QCOMPARE(comm.openBaudRate(), 0);
    comm.setPortOpen(true); // and again
    QVERIFY(!comm.PortOpen());
    QTest::qWait(50);
    QCOMPARE(spy.count(), 0);
}

void tst_MSComm::busyPort_data()
{
    QTest::addColumn<int>("port"); // COM3 is the first one's link, COM4 a second link to it
    QTest::newRow("same link") << 3;
    QTest::newRow("another link to the same device") << 4;
}

// Root overrides the driver's exclusive mode, so only what holds for every user is checked:
// the second open never disturbs the first, and a refusal says the device is busy.
void tst_MSComm::busyPort()
{
    QFETCH(int, port);
    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY(makeLink(rig.dir.path(), 4, rig.pty.slaveName()));
    QVERIFY2(rig.open(), qPrintable(rig.comm.lastError()));

    {
        MSComm second(rig.dir.path());
        second.setCommPort(port);
        second.setPortOpen(true);
        if (!second.PortOpen()) {
            QVERIFY2(second.lastError().contains(portFailureText(PortFailure::Busy)),
                     qPrintable(second.lastError()));
        }
    }

    QVERIFY(rig.comm.PortOpen());
    rig.comm.Output("first");
    QCOMPARE(rig.pty.read(5), QByteArray("first"));
    QVERIFY(rig.pty.write("back"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.comm.InBufferCount(), 4, kWait);
}

void tst_MSComm::deviceLost_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("idle") << "";
    QTest::newRow("waiting for a reply") << "threshold";
    QTest::newRow("sending as it goes") << "output";
}

// The other end vanishing is reported once, the port is closed, and nothing keeps spinning.
void tst_MSComm::deviceLost()
{
    QFETCH(QString, meanwhile);
    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY2(rig.open(), qPrintable(rig.comm.lastError()));
    QSignalSpy spy(&rig.comm, &MSComm::OnComm);
    // Count what the port itself reports: a vanished pty can signal errors in a tight loop.
    QPointer<QSerialPort> port = rig.comm.findChild<QSerialPort *>();
    QVERIFY(port);
    int portErrors = 0;
    connect(port, &QSerialPort::errorOccurred, this, [&portErrors](QSerialPort::SerialPortError e) {
        if (e != QSerialPort::NoError)
            ++portErrors;
    });
    if (meanwhile == QLatin1String("threshold"))
        rig.comm.setRThreshold(7);

    rig.pty.closeMaster();
    if (meanwhile == QLatin1String("output"))
        rig.comm.Output(QByteArray::fromHex("010300000001840A"));

    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWait);
    QVERIFY(rig.comm.CommEvent() != MSComm::comEvReceive);
    QCOMPARE(rig.comm.CommEvent(), int(MSComm::comEventDeviceLost));
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY2(rig.comm.lastError().contains(portFailureText(PortFailure::Lost)),
             qPrintable(rig.comm.lastError()));

    QTest::qWait(300);
    QCOMPARE(spy.count(), 1);
    QVERIFY(port.isNull()); // closed and gone: nothing left to spin
    QVERIFY2(portErrors < 100, qPrintable(QString::number(portErrors)));

    rig.comm.Output("x");
    QCOMPARE(rig.comm.Input(), QByteArray());
    rig.comm.setInBufferCount(0);
    rig.comm.setPortOpen(false);
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
}

// The component wired as the window uses it: every receive event takes the input and empties
// the buffer; polling sends a register query every 50 ms as the cyclic query does.
struct WindowLikeUse
{
    explicit WindowLikeUse(MSComm &c) : comm(c) {}
    MSComm &comm;
    int lost = 0;
    qsizetype largestInput = 0;
    QByteArray lastInput;
    void handle()
    {
        if (comm.CommEvent() == MSComm::comEventDeviceLost)
            ++lost;
        if (comm.CommEvent() != MSComm::comEvReceive)
            return;
        lastInput = comm.Input();
        largestInput = qMax(largestInput, lastInput.size());
        comm.setInBufferCount(0);
    }
    void request(const QByteArray &frame, int threshold)
    {
        comm.setInBufferCount(0);
        comm.setRThreshold(0);
        comm.setRThreshold(threshold);
        comm.Output(frame);
    }
};

void tst_MSComm::noisyLineKeepsPort_data()
{
    QTest::addColumn<bool>("bursts"); // 64 KiB at once, else a steady stream of short runs
    QTest::addColumn<bool>("polling");
    QTest::newRow("random bytes, idle") << false << false;
    QTest::newRow("64 KiB bursts, idle") << true << false;
    QTest::newRow("random bytes, polling") << false << true;
    QTest::newRow("64 KiB bursts, polling") << true << true;
}

// A line that other masters or a babbling device keep busy is no lost device: the port stays
// open through it, and the next query afterwards is answered.
void tst_MSComm::noisyLineKeepsPort()
{
    QFETCH(bool, bursts);
    QFETCH(bool, polling);
    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY2(rig.open(), qPrintable(rig.comm.lastError()));
    WindowLikeUse use(rig.comm);
    connect(&rig.comm, &MSComm::OnComm, this, [&use] { use.handle(); });
    rig.comm.setRThreshold(1);

    const QByteArray query = QByteArray::fromHex("010300000001840A");
    QRandomGenerator rng(bursts * 2 + polling);
    QByteArray noise;
    QElapsedTimer clock, sincePoll;
    clock.start();
    sincePoll.start();
    while (clock.elapsed() < 3000 && rig.comm.PortOpen()) {
        if (noise.isEmpty()) {
            noise.resize(bursts ? 64 * 1024 : int(rng.bounded(1, 64)));
            for (char &c : noise)
                c = char(rng.bounded(256));
        }
        noise.remove(0, rig.pty.offer(noise));
        if (polling && sincePoll.elapsed() >= 50) {
            use.request(query, 7);
            sincePoll.restart();
        }
        QCoreApplication::processEvents();
        rig.pty.read(1 << 20, 1); // the requests, thrown away
        if (!bursts)
            QTest::qWait(1);
    }
    QVERIFY2(rig.comm.PortOpen(), qPrintable(rig.comm.lastError()));
    QCOMPARE(use.lost, 0);

    // Quiet again: a query and its answer.
    QTest::qWait(200);
    use.request(query, 7);
    QVERIFY(rig.pty.read(1 << 20, 500).endsWith(query));
    const QByteArray reply = QByteArray::fromHex("01030200 0A3843");
    use.lastInput.clear();
    QVERIFY(rig.pty.write(reply));
    QTRY_COMPARE_WITH_TIMEOUT(use.lastInput, reply, kWait);
    QVERIFY(rig.comm.PortOpen());
    QCOMPARE(use.lost, 0);
}

// One 1 MiB block on the line: no receive event takes more than the input limit, so the
// window's handler stays short; the port stays open.
void tst_MSComm::burstIsBounded()
{
    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY2(rig.open(), qPrintable(rig.comm.lastError()));
    WindowLikeUse use(rig.comm);
    int events = 0;
    connect(&rig.comm, &MSComm::OnComm, this, [&] {
        ++events;
        use.handle();
    });
    rig.comm.setRThreshold(1);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 131 + (i >> 9));
    QElapsedTimer clock;
    clock.start();
    while (!block.isEmpty() && clock.elapsed() < 20000 && rig.comm.PortOpen()) {
        block.remove(0, rig.pty.offer(block));
        QCoreApplication::processEvents();
    }
    QVERIFY2(block.isEmpty(), qPrintable(rig.comm.lastError())); // all of it went onto the line
    QTest::qWait(200);
    QVERIFY(events > 0);
    QVERIFY2(use.largestInput <= MSComm::InputLimit, qPrintable(QString::number(use.largestInput)));
    QVERIFY(rig.comm.PortOpen());
    QCOMPARE(use.lost, 0);
}

// The seam for tests and fuzzers: fed bytes are buffered as arrived ones are, with or without
// a port, and raise the receive event through the threshold; the limit holds for them too.
void tst_MSComm::fedBytesTakeTheReceivePath()
{
    QTemporaryDir dir;
    MSComm comm(dir.path());
    QSignalSpy spy(&comm, &MSComm::OnComm);
    comm.setRThreshold(7);
    comm.feedInput(QByteArray::fromHex("010302"));
    QTest::qWait(20);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(comm.InBufferCount(), 3);
    comm.feedInput(QByteArray::fromHex("000A3843"));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWait);
    QCOMPARE(comm.CommEvent(), int(MSComm::comEvReceive));
    QCOMPARE(comm.Input(), QByteArray::fromHex("01030200 0A3843"));

    comm.feedInput(QByteArray(3 * MSComm::InputLimit, 'x'));
    QCOMPARE(comm.InBufferCount(), MSComm::InputLimit);
    comm.setInBufferCount(0);
    QCOMPARE(comm.Input(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_MSComm)
#include "tst_mscomm.moc"
