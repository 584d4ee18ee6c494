// A port that fails: the reason in the operator's box, a device that comes back used again by
// the next request and by a running cycle, a killed client that leaves the simulator's pty
// usable, and a comm.set that is a link replaced rather than written through. The same for a
// COMn led to a device server: its malformed address or refused connection in the boxes, and a
// server that closes the connection or restarts connected to again.
#include "app/mscomm.h"
#include "line/line.h"
#include "tests/support/windowfixture.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSerialPort>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kPortError = QStringLiteral("打开串口出错，请确定串口是否已被占用");
const QString kSaved = QStringLiteral("串口设置保存成功");

// The reason line of a port that has nothing at its COMn link.
QString missingLine(const QString &dir, int n)
{
    return QStringLiteral("设备不存在：COM%1 (%2/COM%1)；请插好适配器，或把 COM%1 指向设备"
                          "（kv5826r-cli assign COM%1 /dev/ttyUSB0）")
        .arg(n)
        .arg(dir);
}

// A port on 127.0.0.1 that nobody listens on: bound once for the system to pick it, then let go.
quint16 portWithoutListener()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

// A device server's listening side, as far as a test needs it: one client at a time.
class Listener
{
public:
    Listener() { start(0); }
    ~Listener()
    {
        drop();
        stop();
    }
    // Listens on port (0: one the system picks); the same port again after stop().
    bool start(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        m_port = ntohs(a.sin_port);
        return true;
    }
    // Connections are refused from now on.
    void stop()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    quint16 port() const { return m_port; }
    // One step of a module behind a device server: takes a client that connects, and answers
    // every 8-byte request it has sent with `reply`. Returns the requests answered.
    int serve(const QByteArray &reply)
    {
        pollfd l{m_fd, POLLIN, 0};
        if (m_client < 0 && m_fd >= 0 && ::poll(&l, 1, 0) == 1)
            m_client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        pollfd c{m_client, POLLIN, 0};
        if (m_client < 0 || ::poll(&c, 1, 0) != 1)
            return 0;
        char buf[256];
        const ssize_t k = ::read(m_client, buf, sizeof buf);
        if (k <= 0) {
            drop();
            return 0;
        }
        m_pending.append(buf, int(k));
        int answered = 0;
        for (; m_pending.size() >= 8; ++answered) {
            m_pending.remove(0, 8);
            write(reply);
        }
        return answered;
    }
    QString address() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(m_port); }
    bool ok() const { return m_port != 0; }
    // The client that connected, within ms (the event loop runs meanwhile).
    bool accept(int ms)
    {
        return SimFixture::waitFor(
            [&] {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 0) != 1)
                    return false;
                m_client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                return m_client >= 0;
            },
            ms);
    }
    // At least n bytes from the client within ms.
    QByteArray read(int n, int ms)
    {
        QByteArray got;
        SimFixture::waitFor(
            [&] {
                pollfd p{m_client, POLLIN, 0};
                char buf[256];
                if (::poll(&p, 1, 0) == 1) {
                    const ssize_t k = ::read(m_client, buf, sizeof buf);
                    if (k > 0)
                        got.append(buf, int(k));
                }
                return got.size() >= n;
            },
            ms);
        return got;
    }
    bool write(const QByteArray &b) { return ::write(m_client, b.constData(), size_t(b.size())) == b.size(); }
    void drop()
    {
        if (m_client >= 0)
            ::close(m_client);
        m_client = -1;
        m_pending.clear();
    }

private:
    QByteArray m_pending;
    int m_fd = -1;
    int m_client = -1;
    quint16 m_port = 0;
};

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Child runs of this program, as another user where the test is root.
// --boxes DIR: the window on DIR; a single query, then a save; prints each box's text.
int boxesChild(const QString &dir)
{
    frmMain w(dir);
    w.show();
    ModalWatcher watcher;
    w.comDoOnce->click();
    w.cmdCom->click();
    for (const SeenBox &b : watcher.boxes)
        std::printf("%s\x1e", b.text.toUtf8().constData());
    return 0;
}

// --hold PATH: opens the port as the tool does (exclusive) and waits to be killed.
// --open PATH: opens it once; exit 0 when it opened.
int portChild(const QString &mode, const QString &path)
{
    QSerialPort port(path);
    if (!port.open(QIODevice::ReadWrite))
        return 1;
    if (mode == QLatin1String("--hold")) {
        std::printf("open\n");
        std::fflush(stdout);
        QThread::sleep(60);
    }
    return 0;
}

// A copy of this program that the user nobody may run, and the command line to run it as
// nobody when the test is root (root opens anything, TIOCEXCL included).
struct Child
{
    QTemporaryDir dir;
    QString program;
    bool asNobody = ::geteuid() == 0;

    bool prepare()
    {
        if (!dir.isValid() || ::chmod(QFile::encodeName(dir.path()).constData(), 0755) != 0)
            return false;
        program = dir.filePath(QStringLiteral("child"));
        return QFile::copy(QCoreApplication::applicationFilePath(), program) &&
               QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                  QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                                  QFile::ExeGroup);
    }
    void start(QProcess &p, const QStringList &args) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        env.insert(QStringLiteral("HOME"), dir.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        p.setProcessEnvironment(env);
        if (asNobody)
            p.start(QStringLiteral("setpriv"),
                    QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", program} + args);
        else
            p.start(program, args);
    }
};

// COMn in programDir led to the listener, as assign leaves it, once the line itself has
// connected to it (that probe's connection taken and dropped).
bool leadToServer(Listener &server, const QString &programDir, int n, QString *why)
{
    line::Status says;
    if (!line::lineFor(server.address())->open(19200, 1000, &says)) {
        *why = says.text;
        return false;
    }
    if (!server.accept(2000)) {
        *why = QStringLiteral("the probe's connection never came");
        return false;
    }
    server.drop();
    QFile a(portAddressFile(programDir, n));
    if (!a.open(QIODevice::WriteOnly) || a.write(server.address().toUtf8() + "\n") < 0) {
        *why = a.errorString();
        return false;
    }
    return true;
}

} // namespace

class tst_PortRecovery : public QObject
{
    Q_OBJECT

private slots:
    void boxSaysWhy_data();
    void boxSaysWhy();
    void singleQueryAfterReplug();
    void lostLinkIsNotReplacedByFallback();
    void cycleResumesAfterReplug();
    void noRetryOnceTheOperatorLetGo();
    void killedClientLeavesPtyUsable();
    void commSetLinkIsReplaced();
    void deviceServerBoxes_data();
    void deviceServerBoxes();
    void deviceServerComesBack();
    void cycleResumesAfterServerRestart();
};

void tst_PortRecovery::boxSaysWhy_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing device") << "missing" << missingLine("%DIR%", 3);
    // Mode 0600: no group may open it, so joining one would not help.
    QTest::newRow("permission denied, owner only")
        << "permission"
        << QStringLiteral(
               "无权限打开：COM3 (%DIR%/COM3)；只有其所有者 %OWNER% 能打开：请用 udev 规则给设备一个"
               "可读写的组（见 README）");
}

// The boxes keep their text and gain the tooltip's reason as their second line.
void tst_PortRecovery::boxSaysWhy()
{
    QFETCH(QString, setup);
    QFETCH(QString, reason);
    Child child;
    QVERIFY(child.prepare());
    if (child.asNobody && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("setpriv (util-linux) is needed to open as another user");
    QTemporaryDir dir;
    reason.replace(QStringLiteral("%DIR%"), dir.path());
    reason.replace(QStringLiteral("%OWNER%"), QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name));
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
    BarePty pty;
    QVERIFY(pty.ok());
    if (setup == QLatin1String("missing")) {
        QVERIFY(QFile::link(dir.filePath("gone"), dir.filePath("COM3")));
    } else {
        // Only its owner may open it; the child is someone else (or the owner without rights).
        QVERIFY(::chmod(QFile::encodeName(pty.name()).constData(), child.asNobody ? 0600 : 0000) == 0);
        QVERIFY(pty.linkAs(dir.path(), 3));
    }
    writeCommSet(dir.path(), 3, 19200);
    QVERIFY(QFile::setPermissions(dir.filePath("comm.set"), QFile::ReadOther | QFile::WriteOther |
                                                                QFile::ReadOwner | QFile::WriteOwner));

    QProcess p;
    child.start(p, {"--boxes", dir.path()});
    QVERIFY(p.waitForFinished(60000));
    const QStringList boxes =
        QString::fromUtf8(p.readAllStandardOutput()).split(QChar(0x1e), Qt::SkipEmptyParts);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(boxes, (QStringList{kPortError + "\n" + reason, kSaved + "\n" + reason}));
}

// The simulator stopped and started again on the same link, as an adapter pulled and plugged
// in: the next "单次" opens the port again and decodes, without the port being chosen again.
void tst_PortRecovery::singleQueryAfterReplug()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    f.sim.stop();
    QVERIFY(SimFixture::waitFor([&] { return !f.w->MSComm1->PortOpen(); }, 5000));
    ModalWatcher watcher;
    f.click("comDoOnce");
    QCOMPARE(watcher.texts(), QStringList{kPortError + "\n" + missingLine(f.dir.path(), 3)});
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));

    QVERIFY(f.sim.start(f.dir.path(), 3, {"--reg", "0=7000"}));
    f.click("comDoOnce");
    QVERIFY(f.w->MSComm1->PortOpen());
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == "7.000"; }, 5000));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    QCOMPARE(watcher.boxes.size(), 1);
}

// COM3's link gone with its simulator while COM3's fallback device exists (a stand-in for
// /dev/ttyS2): the next request and the ticks try the link again and say it is missing; the
// fallback device never gets a byte.
void tst_PortRecovery::lostLinkIsNotReplacedByFallback()
{
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath("dev"));
    BarePty fallback;
    QVERIFY(fallback.ok());
    QVERIFY(QFile::link(fallback.name(), root.filePath("dev/ttyS2")));
    qputenv("KV5826R_DEV_ROOT", QFile::encodeName(root.path()));
    const auto unset = qScopeGuard([] { qunsetenv("KV5826R_DEV_ROOT"); });

    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    QCOMPARE(f.w->MSComm1->devicePath(3), f.dir.filePath("COM3"));
    f.sim.stop();
    QVERIFY(SimFixture::waitFor([&] { return !f.w->MSComm1->PortOpen(); }, 5000));
    QVERIFY(!QFileInfo(f.dir.filePath("COM3")).isSymLink());
    QCOMPARE(f.w->MSComm1->devicePath(3), root.filePath("dev/ttyS2")); // what a new choice would take

    ModalWatcher watcher;
    f.click("comDoOnce");
    QVERIFY(!f.w->MSComm1->PortOpen());
    QCOMPARE(watcher.texts(), QStringList{kPortError + "\n" + missingLine(f.dir.path(), 3)});
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));

    // The ticks of a running cycle wait for the same link.
    f.setText("txtTimerSet", "50");
    f.click("cmdOneM");
    QTest::qWait(300);
    QVERIFY(!f.w->MSComm1->PortOpen());
    f.click("cmdStopOnce");
    QCOMPARE(fallback.readAtLeast(1, 200), QByteArray());

    // Back on the same link: found again.
    QVERIFY(f.sim.start(f.dir.path(), 3, {"--reg", "0=7000"}));
    f.click("comDoOnce");
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == "7.000"; }, 5000));
}

// A running "循环" that lost its device shows one box, then waits without sending; once the
// device is back it resumes by itself.
void tst_PortRecovery::cycleResumesAfterReplug()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    ModalWatcher watcher;
    f.setText("txtTimerSet", "50");
    f.click("cmdOneM");
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == "8.000"; }, 5000));

    f.sim.stop();
    QVERIFY(SimFixture::waitFor([&] { return !f.st().PortReady; }, 5000));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
    const QString ticks = f.text("lblCounter");
    QTest::qWait(300);
    QCOMPARE(f.text("lblCounter"), ticks); // no tick sends while the device is away
    QVERIFY(f.w->Timer2->isActive());

    QVERIFY(f.sim.start(f.dir.path(), 3, {"--reg", "0=7000"}));
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == "7.000"; }, 5000));
    QVERIFY(f.st().PortReady);
    QVERIFY(SimFixture::waitFor([&] { return f.w->frontLamp() == QStringLiteral("imgConnected"); }, 2000));
    QVERIFY(f.text("lblCounter").toInt() > ticks.toInt());
    QCOMPARE(watcher.texts(), QStringList{kPortError + "\n" + missingLine(f.dir.path(), 3)});
    f.click("cmdStopOnce");
}

// A lost port is no longer tried once the operator closed it (a save with no port chosen).
void tst_PortRecovery::noRetryOnceTheOperatorLetGo()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    f.sim.stop();
    QVERIFY(SimFixture::waitFor([&] { return !f.w->MSComm1->PortOpen(); }, 5000));
    {
        const QSignalBlocker block(f.find<QComboBox>("Combo1"));
        f.find<QComboBox>("Combo1")->setCurrentIndex(-1);
    }
    ModalWatcher watcher;
    f.click("cmdCom");
    QCOMPARE(watcher.texts(), QStringList{QStringLiteral("请选择端口")});
    QVERIFY(f.sim.start(f.dir.path(), 3));
    f.click("comDoOnce");
    QVERIFY(!f.w->MSComm1->PortOpen());
    // With no entry chosen, the box says so.
    QCOMPARE(
        watcher.texts(),
        (QStringList{QStringLiteral("请选择端口"),
                     kPortError + QStringLiteral(
                                      "\n尚未选择串口：请在“串口号”中选择一个端口，然后点“保存设置”保存")}));
}

// A client killed while it held the simulator's pty (TIOCEXCL stays on the tty, which the
// simulator keeps open) does not leave it busy for the next client of a normal user; a client
// that is alive still holds it alone.
void tst_PortRecovery::killedClientLeavesPtyUsable()
{
    Child child;
    QVERIFY(child.prepare());
    if (child.asNobody && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("setpriv (util-linux) is needed to open as another user");
    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3));
    const QString slave = QFileInfo(sim.link()).symLinkTarget();
    QVERIFY(::chmod(QFile::encodeName(slave).constData(), 0666) == 0);

    QProcess holder;
    child.start(holder, {"--hold", slave});
    QVERIFY(holder.waitForReadyRead(30000));
    QCOMPARE(holder.readLine(), QByteArray("open\n"));
    QProcess second;
    child.start(second, {"--open", slave});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 1); // busy while its holder lives

    holder.kill();
    QVERIFY(holder.waitForFinished(10000));
    const bool opened = SimFixture::waitFor(
        [&] {
            QProcess next;
            child.start(next, {"--open", slave});
            return next.waitForFinished(30000) && next.exitCode() == 0;
        },
        5000);
    QVERIFY(opened);
}

// A comm.set that is a link is read, and a save replaces the link by a file of its own: the
// link's target stays byte for byte as it was.
void tst_PortRecovery::commSetLinkIsReplaced()
{
    WindowFixture f;
    QTemporaryDir elsewhere;
    const QString scratch = elsewhere.filePath("shared.txt");
    const QByteArray content("3,38400\r\nkept as it is\r\n");
    {
        QFile s(scratch);
        QVERIFY(s.open(QIODevice::WriteOnly));
        s.write(content);
    }
    const QString commSet = f.dir.filePath("comm.set");
    QVERIFY(QFile::link(scratch, commSet));
    QVERIFY(f.sim.start(f.dir.path(), 3));
    f.open();
    QCOMPARE(f.find<QComboBox>("Combo2")->currentText(), QStringLiteral("38400")); // read through it

    f.find<QComboBox>("Combo2")->setCurrentIndex(1);
    ModalWatcher watcher;
    f.click("cmdCom");
    QCOMPARE(watcher.texts(), QStringList{kSaved});
    QVERIFY(!QFileInfo(commSet).isSymLink());
    QCOMPARE(readAll(commSet), QByteArray("3,19200\r\n"));
    QCOMPARE(readAll(scratch), content);
    QCOMPARE(QDir(f.dir.path()).entryList({"comm.set.*"}, QDir::Files | QDir::Hidden), QStringList());
}

void tst_PortRecovery::deviceServerBoxes_data()
{
    QTest::addColumn<QString>("address"); // COM3.address; %PORT% one nobody listens on
    QTest::addColumn<bool>("besideLink"); // a COM3 link to a live pty as well: the address wins
    QTest::addColumn<QString>("kind");    // the tooltip's second line
    QTest::addColumn<QString>("reason");  // %DIR% the program folder
    const QString malformed =
        QStringLiteral("地址格式错误：COM3 (%DIR%/COM3.address)；请改正地址（%1），格式为 tcp://主机:端口 或 "
                       "rfc2217://主机:端口（kv5826r-cli assign COM3 ...）");
    QTest::newRow("no port") << "tcp://127.0.0.1" << false << "地址格式错误"
                             << malformed.arg("'tcp://127.0.0.1': no port (expected HOST:PORT)");
    QTest::newRow("unknown scheme, beside a link")
        << "udp://127.0.0.1:4001" << true << "地址格式错误"
        << malformed.arg("'udp://127.0.0.1:4001': unknown scheme 'udp' (expected tcp:// or rfc2217://)");
    QTest::newRow("port out of range")
        << "rfc2217://[::1]:65536" << false << "地址格式错误"
        << malformed.arg("'rfc2217://[::1]:65536': the port must be a number from 1 to 65535");
    QTest::newRow("refused")
        << "tcp://127.0.0.1:%PORT%" << true << "经网络连接串口服务器（TCP）"
        << "连接被拒绝：COM3 (tcp://127.0.0.1:%PORT%)；该地址的端口上没有服务：请检查 COM3 "
           "的地址和端口，或启动串口服务器";
}

// COM3 led to a device server whose address is malformed or refuses the connection: the
// boxes of a single query and of a save keep their text and say why as their second line, as
// for a device; the port list's tooltip says where COM3 leads and why it did not open.
void tst_PortRecovery::deviceServerBoxes()
{
    QFETCH(QString, address);
    QFETCH(bool, besideLink);
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const quint16 free = portWithoutListener();
    QVERIFY(free != 0);
    address.replace("%PORT%", QString::number(free));
    reason.replace("%PORT%", QString::number(free));
    WindowFixture f;
    reason.replace("%DIR%", f.dir.path());
    BarePty pty;
    QVERIFY(pty.ok());
    if (besideLink)
        QVERIFY(pty.linkAs(f.dir.path(), 3));
    {
        QFile a(f.dir.filePath("COM3.address"));
        QVERIFY(a.open(QIODevice::WriteOnly));
        a.write(address.toUtf8() + "\n");
    }
    writeCommSet(f.dir.path(), 3, 19200);
    f.open();
    QCOMPARE(f.w->MSComm1->devicePath(3), address);
    QVERIFY(!f.w->MSComm1->PortOpen());

    ModalWatcher watcher;
    f.click("comDoOnce");
    f.click("cmdCom");
    QCOMPARE(watcher.boxes.size(), 2);
    auto *list = f.find<QComboBox>("Combo1");
    QCOMPARE(list->itemText(2), QStringLiteral("COM3"));
    const QString tip = list->itemData(2, Qt::ToolTipRole).toString();
    QVERIFY2(
        tip.startsWith(
            QStringLiteral("COM3: %1/COM3.address → %2\n%3\n打开失败: ").arg(f.dir.path(), address, kind)),
        qPrintable(tip));
    QCOMPARE(pty.readAtLeast(1, 50), QByteArray()); // the link behind it never opened

    // Until the network line is built in, a refused connection comes back as a failure of no
    // particular kind: the boxes then carry that line's reason, the same in both and in the tip.
    if (QTest::currentDataTag() == QLatin1String("refused")) {
        line::Status says;
        line::lineFor(address)->open(19200, 1000, &says);
        const QString lineReason = says.failure == line::Failure::ConnectRefused
                                       ? QStringLiteral("连接被拒绝：")
                                       : QStringLiteral("无法打开：");
        for (const SeenBox &b : watcher.boxes)
            QVERIFY2(b.text.section('\n', 1).startsWith(lineReason + "COM3 (" + address + ")；"),
                     qPrintable(b.text));
        QVERIFY2(tip.endsWith(watcher.boxes.first().text.section('\n', 1)), qPrintable(tip));
        if (says.failure == line::Failure::Other)
            QEXPECT_FAIL("refused", "the network line is a placeholder that fails every open as Other",
                         Abort);
    }
    QCOMPARE(watcher.texts(), (QStringList{kPortError + "\n" + reason, kSaved + "\n" + reason}));
    QVERIFY2(tip.endsWith("打开失败: " + reason), qPrintable(tip));
}

// The component on a COMn led to a device server: bytes both ways through the connection, the
// server closing it is the lost-device event, and the next try connects to the same address
// again, as a replugged adapter is opened again on the same link.
void tst_PortRecovery::deviceServerComesBack()
{
    Listener server;
    QVERIFY(server.ok());
    QTemporaryDir dir;
    QString why;
    QVERIFY2(leadToServer(server, dir.path(), 3, &why), qPrintable(why));
    MSComm comm(dir.path());
    QList<int> events;
    QObject::connect(&comm, &MSComm::OnComm, &comm, [&] { events << comm.CommEvent(); });
    comm.setCommPort(3);
    comm.setSettings("19200,N,8,1");
    comm.setInputMode(MSComm::comInputModeBinary);
    comm.setRThreshold(7);
    comm.setPortOpen(true);
    QVERIFY2(comm.PortOpen(), qPrintable(comm.lastError()));
    QVERIFY(server.accept(2000));

    const QByteArray query = QByteArray::fromHex("010300000001840A");
    const QByteArray reply = QByteArray::fromHex("0103021F40B184");
    comm.Output(query);
    QCOMPARE(server.read(query.size(), 2000).toHex(' '), query.toHex(' '));
    // Split as TCP may split it: one receive event once all of it is there.
    QVERIFY(server.write(reply.left(3)));
    QTest::qWait(20);
    QVERIFY(server.write(reply.mid(3)));
    QVERIFY(SimFixture::waitFor([&] { return !events.isEmpty(); }, 2000));
    QCOMPARE(events, QList<int>{MSComm::comEvReceive});
    QCOMPARE(comm.Input().toHex(' '), reply.toHex(' '));

    server.drop();
    QVERIFY(SimFixture::waitFor([&] { return events.size() == 2; }, 2000));
    QCOMPARE(events.last(), int(MSComm::comEventDeviceLost));
    QVERIFY(!comm.PortOpen());
    QCOMPARE(comm.closedBecause(), std::optional<PortFailure>(PortFailure::PeerClosed));
    QVERIFY2(portFailureLine(comm.lastFailure(), TextLanguage::Chinese, dir.path())
                 .startsWith("连接已被服务器断开：COM3 (" + server.address() + ")；"),
             qPrintable(comm.lastError()));

    QVERIFY(comm.reopenAfterFailure());
    QVERIFY(server.accept(2000));
    comm.Output(query);
    QCOMPARE(server.read(query.size(), 2000).toHex(' '), query.toHex(' '));
    QVERIFY(server.write(reply));
    QVERIFY(SimFixture::waitFor([&] { return events.size() == 3; }, 2000));
    QCOMPARE(comm.Input().toHex(' '), reply.toHex(' '));
}

// "循环" through a COMn led to a device server that is restarted: the box once, no sending
// while it is away, and the cycle resumes by itself on the same address once it is back.
void tst_PortRecovery::cycleResumesAfterServerRestart()
{
    Listener server;
    QVERIFY(server.ok());
    WindowFixture f;
    QString why;
    QVERIFY2(leadToServer(server, f.dir.path(), 3, &why), qPrintable(why));
    writeCommSet(f.dir.path(), 3, 19200);
    f.open();
    QVERIFY2(f.w->MSComm1->PortOpen(), qPrintable(f.w->MSComm1->lastError()));
    ModalWatcher watcher;
    const QByteArray reads8000 = QByteArray::fromHex("0103021F40B184");
    const QByteArray reads7000 = QByteArray::fromHex("0103021B58B34E");
    f.setText("txtTimerSet", "50");
    f.click("cmdOneM");
    QVERIFY(SimFixture::waitFor(
        [&] {
            server.serve(reads8000);
            return f.text("txtValue_0") == "8.000";
        },
        5000));

    // Down: new connections refused, then the one there closed.
    server.stop();
    server.drop();
    QVERIFY(SimFixture::waitFor([&] { return !f.st().PortReady; }, 5000));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
    const QString ticks = f.text("lblCounter");
    QTest::qWait(300);
    QCOMPARE(f.text("lblCounter"), ticks);
    QVERIFY(f.w->Timer2->isActive());

    QVERIFY(server.start(server.port()));
    QVERIFY(SimFixture::waitFor(
        [&] {
            server.serve(reads7000);
            return f.text("txtValue_0") == "7.000";
        },
        5000));
    QVERIFY(f.st().PortReady);
    QVERIFY(f.text("lblCounter").toInt() > ticks.toInt());
    QCOMPARE(watcher.texts(),
             QStringList{kPortError + "\n" +
                         QStringLiteral("连接被拒绝：COM3 (%1)；该地址的端口上没有服务：请检查 COM3 "
                                        "的地址和端口，或启动串口服务器")
                             .arg(server.address())});
    f.click("cmdStopOnce");
}

int main(int argc, char *argv[])
{
    if (argc == 3 && (qstrcmp(argv[1], "--hold") == 0 || qstrcmp(argv[1], "--open") == 0)) {
        QCoreApplication app(argc, argv);
        return portChild(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    }
    if (argc == 3 && qstrcmp(argv[1], "--boxes") == 0) {
        QApplication app(argc, argv);
        return boxesChild(QString::fromLocal8Bit(argv[2]));
    }
    QApplication app(argc, argv);
    tst_PortRecovery tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_portrecovery.moc"
