// What a port entry reaches and why a port does not open: the port list's tooltip texts, the
// failure texts over the device's mode and group, a lock file that cannot be written, and the
// warning logged for a missing, busy or forbidden device (opened as an unprivileged user).
#include "app/mscomm.h"
#include "app/portinfo.h"
#include "tests/support/barepty.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSerialPort>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The values travel through the int column "setup" of tooltip_data() and are cast back in the
// switch of tooltip(), so the enum needs no metatype registration.
enum Setup {
    LinkToPty,
    DanglingLink,
    DefaultMissing,
    HeldByAnother,
    UsbAdapter,
    TcpAddress,         // COM5.address holds tcp://...
    Rfc2217OverLink,    // COM3.address beside a COM3 link: the address wins
    MalformedAddress,   // COM5.address holds no port
    MalformedAfterOpen, // the same, after the window tried it
};

// False when the file does not open or takes fewer bytes than given. QFile buffers the text and
// flushes it as f goes out of scope, so the caller can have the file read right after the return.
bool writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// The child run of this program: opens port n of programDir with the component, as the
// window does, and ends; the warning goes to stderr.
int openChild(const QString &programDir, int n)
{
    MSComm comm(programDir);
    comm.setCommPort(n);
    comm.setPortOpen(true);
    // Exit code 3 means the port opened. openWarning() compares the code with 0, so an open that
    // wrongly succeeds fails the test there.
    return comm.PortOpen() ? 3 : 0;
}

} // namespace

// Each test builds its own scratch folder, so the order of the tests does not matter. Two of them
// change process-wide state, an environment variable in one and a file size limit with its signal
// handler in the other, and put it back before they judge the result.
class tst_PortInfo : public QObject
{
    Q_OBJECT

private slots:
    // QtTest pairs a slot with the data function of the same name plus _data, so both names must
    // change together.
    void tooltip_data();
    void tooltip();
    void comLinksInPortOrder();
    void tooltipFromByIdAdapter();
    void failureTexts_data();
    void failureTexts();
    void lockFileNotWritable();
    void openWarning_data();
    void openWarning();
};

// A row gives the complete tooltip, line breaks included. The placeholders are needed because the
// folder and the pty get new names on each run.
void tst_PortInfo::tooltip_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<QString>("expected"); // %DIR% the program folder, %PTY% the slave's name
    QTest::newRow("link to a pty") << int(LinkToPty) << QStringLiteral("COM3: %DIR%/COM3 → %PTY%\n设备存在");
    QTest::newRow("link to nothing") << int(DanglingLink)
                                     << QStringLiteral("COM5: %DIR%/COM5 → %DIR%/gone\n设备不存在");
    QTest::newRow("default device missing")
        << int(DefaultMissing) << QStringLiteral("COM16: 默认设备 %DIR%/ttyS15\n设备不存在");
    QTest::newRow("held by another program")
        << int(HeldByAnother)
        << QStringLiteral(
               "COM3: %DIR%/COM3 → %PTY%\n设备存在\n打开失败: 设备忙：COM3 (%DIR%/COM3)；另一个程序正在"
               "使用该串口：请关闭那个程序，或选择其他端口");
    // What QSerialPortInfo gives for an adapter (no USB adapter is attached here).
    QTest::newRow("USB adapter, forbidden")
        << int(UsbAdapter)
        << QStringLiteral(
               "COM1: %DIR%/COM1 → /dev/serial/by-id/usb-X-if00\n设备存在\n描述: FT232R USB UART\n"
               "制造商: FTDI\n序列号: A1B2C3\n打开失败: 无权限打开：COM1 (%DIR%/COM1)；请把用户加入 uucp 组"
               "（adduser $USER uucp），然后重新登录");
    QTest::newRow("device server, raw TCP")
        << int(TcpAddress)
        << QStringLiteral("COM5: %DIR%/COM5.address → tcp://10.0.0.7:4001\n经网络连接串口服务器（TCP）");
    // The link beside the address leads to a live pty, so a tooltip built from the link would say
    // 设备存在 and fail the comparison.
    QTest::newRow("device server, RFC 2217, beside a link")
        << int(Rfc2217OverLink)
        << QStringLiteral(
               "COM3: %DIR%/COM3.address → rfc2217://[fd00::7]:4002\n经网络连接串口服务器（RFC 2217）");
    QTest::newRow("malformed address")
        << int(MalformedAddress) << QStringLiteral("COM5: %DIR%/COM5.address → tcp://10.0.0.7\n地址格式错误");
    // Same file as the row above; the text grows by one line, the failure of the attempt, which
    // quotes the parser's English reason inside the Chinese sentence.
    QTest::newRow("malformed address, tried")
        << int(MalformedAfterOpen)
        << QStringLiteral("COM5: %DIR%/COM5.address → tcp://10.0.0.7\n地址格式错误\n打开失败: 地址格式错误："
                          "COM5 (%DIR%/COM5.address)；请改正地址（'tcp://10.0.0.7': no port (expected "
                          "HOST:PORT)），格式为 tcp://主机:端口 或 rfc2217://主机:端口（kv5826r-cli assign "
                          "COM5 ...）");
}

// Each case fills view, and failure too where an open was tried or is imitated. An empty failure
// leaves the 打开失败 line out of the tooltip.
void tst_PortInfo::tooltip()
{
    QFETCH(int, setup);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    // The pty has to live until the final comparison, since its name is also filled into the
    // expected text there.
    BarePty pty;
    QVERIFY(pty.ok());
    const QString d = dir.path();
    PortView view;
    QString failure;
    switch (Setup(setup)) {
    case LinkToPty:
        QVERIFY(QFile::link(pty.name(), d + "/COM3"));
        view = inspectPort(d, 3, {});
        break;
    case DanglingLink:
        QVERIFY(QFile::link(d + "/gone", d + "/COM5"));
        view = inspectPort(d, 5, {});
        break;
    case DefaultMissing:
        // The device path lies in the empty scratch folder, so a real ttyS15 on the test machine
        // cannot turn this row into an existing device.
        view = inspectDevice(16, d + "/ttyS15", false, {});
        break;
    // The braces give the case its own scope; without them the later case labels would jump past
    // the initialisation of forbidden, which C++ rejects.
    case UsbAdapter: {
        // The values are positional and must follow the member order of PortView. Nothing is
        // created on disk for this row: the view and the failure are both written by hand.
        view = {1,      d + "/COM1", true, "/dev/serial/by-id/usb-X-if00", true, "FT232R USB UART",
                "FTDI", "A1B2C3",    {}};
        PortFailureInfo forbidden;
        forbidden.kind = PortFailure::PermissionDenied;
        forbidden.path = d + "/COM1";
        forbidden.n = 1;
        // The group named here is the one the remedy tells the user to join, and the adduser
        // command in the expected text repeats it.
        forbidden.group = QStringLiteral("uucp");
        failure = portFailureLine(forbidden, TextLanguage::Chinese, d);
        break;
    }
    case HeldByAnother: {
        QVERIFY(QFile::link(pty.name(), d + "/COM3"));
        // The holder closes at the end of this case, so both the attempt and the inspection have
        // to happen inside the braces. The failure text is a string of its own and outlives them.
        QSerialPort holder(d + "/COM3");
        QVERIFY2(holder.open(QIODevice::ReadWrite), qPrintable(holder.errorString()));
        MSComm comm(d);
        comm.setCommPort(3);
        comm.setPortOpen(true);
        QVERIFY(!comm.PortOpen());
        // Checks the classification before the wording, so a wrong kind shows up as such and not
        // as a long text difference.
        QCOMPARE(comm.lastOpenFailure(), PortFailure::Busy);
        failure = portFailureLine(comm.lastFailure(), TextLanguage::Chinese, d);
        view = inspectPort(d, 3, {});
        break;
    }
    // Nothing connects to this address: the port is inspected but not opened, so the row needs no
    // network.
    case TcpAddress:
        QVERIFY(writeText(d + "/COM5.address", "tcp://10.0.0.7:4001\n"));
        view = inspectPort(d, 5, {});
        break;
    case Rfc2217OverLink:
        QVERIFY(QFile::link(pty.name(), d + "/COM3"));
        QVERIFY(writeText(d + "/COM3.address", "rfc2217://[fd00::7]:4002\n"));
        view = inspectPort(d, 3, {});
        break;
    case MalformedAddress:
    case MalformedAfterOpen:
        QVERIFY(writeText(d + "/COM5.address", "tcp://10.0.0.7\n"));
        view = inspectPort(d, 5, {});
        // The view was taken before this attempt, so the failure line can reach the tooltip only
        // through the failure argument.
        if (setup == MalformedAfterOpen) {
            MSComm comm(d);
            comm.setCommPort(5);
            comm.setPortOpen(true);
            QVERIFY(!comm.PortOpen());
            QCOMPARE(comm.lastOpenFailure(), PortFailure::BadAddress);
            failure = portFailureLine(comm.lastFailure(), TextLanguage::Chinese, d);
        }
        break;
    }
    // QString::replace changes expected in place and returns it, which allows the chain. With the
    // folder /tmp/x and the pty /dev/pts/4, "COM3: %DIR%/COM3 → %PTY%" becomes "COM3: /tmp/x/COM3
    // → /dev/pts/4".
    expected.replace(QStringLiteral("%DIR%"), d).replace(QStringLiteral("%PTY%"), pty.name());
    QCOMPARE(portTooltip(view, failure), expected);
}

// The order is by number: 2, 5, 10, where a plain text sort would put COM10 first. Links and
// address files share one list, and an address entry appears without its .address suffix.
void tst_PortInfo::comLinksInPortOrder()
{
    QTemporaryDir dir;
    const QString d = dir.path();
    QVERIFY(QFile::link("/dev/null", d + "/COM10"));
    // A link to nothing must still be listed, so the listing cannot depend on the target existing.
    QVERIFY(QFile::link(d + "/gone", d + "/COM2"));
    // The temporary QFile closes at the end of the statement and leaves an empty file. COMX has no
    // number and comm.set is no port name, so neither may appear in the list.
    QFile(d + "/COMX").open(QIODevice::WriteOnly);
    QFile(d + "/comm.set").open(QIODevice::WriteOnly);
    QVERIFY(writeText(d + "/COM5.address", "tcp://10.0.0.7:4001\n"));
    QCOMPARE(comLinks(d),
             QStringList({"COM2 -> " + d + "/gone", "COM5 -> tcp://10.0.0.7:4001", "COM10 -> /dev/null"}));
}

// The column kind picks the device's state in openWarning(), and every fragment in says must occur
// in the child's stderr. Fragments leave out the paths, which differ on each run.
void tst_PortInfo::openWarning_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("says");
    // A missing device is expected to bring the list of links as well, hence the last two
    // fragments.
    QTest::newRow("missing") << QStringLiteral("missing")
                             << QStringList{"COM3 (", "does not open: no such device", "nothing at that path",
                                            "COMn links in", "COM3 -> "};
    QTest::newRow("busy") << QStringLiteral("busy")
                          << QStringList{"does not open: busy", "another program holds it"};
    // Mode 0600 (0000 for a test that is not root): only the owner may, no group to join.
    QTest::newRow("permission denied")
        << QStringLiteral("permission")
        << QStringList{"COM3 (", "does not open: permission denied", "only its owner (", "udev rule"};
}

// A device Qt does not describe (here a pty) is described by its /dev/serial/by-id entry and
// the USB device's sysfs attributes.
void tst_PortInfo::tooltipFromByIdAdapter()
{
    QTemporaryDir dir, root;
    BarePty pty;
    QVERIFY(pty.ok() && pty.linkAs(dir.path(), 2));
    const QDir r(root.path());
    QVERIFY(r.mkpath("dev/serial/by-id"));
    // The by-id entry and COM2 lead to the same pty; that shared target is what ties the adapter's
    // description to the port.
    QVERIFY(QFile::link(pty.name(), r.filePath("dev/serial/by-id/usb-Maker_Thing_SN42-if00")));
    const QString usb = r.filePath("sys/devices/usb1/1-2");
    // Models the sysfs layout of a USB serial device: 1-2:1.0 is the interface, and its parent 1-2
    // holds the attribute files written below. The device link made later points at the interface,
    // so the lookup has to climb one level to find them.
    QVERIFY(r.mkpath(usb + "/1-2:1.0"));
    // The first element spells out std::pair so that the type of the braced list can be deduced;
    // the other elements follow it. The value of idVendor does not occur in the expected tooltip.
    for (const auto &[name, value] : {std::pair{"idVendor", "0403"},
                                      {"product", "Thing UART"},
                                      {"manufacturer", "Maker"},
                                      {"serial", "SN42"}}) {
        QFile f(usb + "/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The files end in a newline, as sysfs attributes do, and the expected text shows that it
        // is trimmed.
        f.write(QByteArray(value) + "\n");
    }
    // Only the last part of the name is used: /dev/pts/4 gives "4", and the folder becomes
    // sys/class/tty/4.
    const QString tty = QFileInfo(pty.name()).fileName();
    QVERIFY(r.mkpath("sys/class/tty/" + tty));
    QVERIFY(QFile::link(usb + "/1-2:1.0", r.filePath("sys/class/tty/" + tty + "/device")));
    // Redirects the lookup of dev and sys to the scratch root. It is unset before the comparison
    // because QCOMPARE returns from the function on failure, and later tests would then inherit
    // the scratch root.
    qputenv("KV5826R_DEV_ROOT", QFile::encodeName(root.path()));
    const QString tip = portTooltip(inspectPort(dir.path(), 2, {}));
    qunsetenv("KV5826R_DEV_ROOT");
    QCOMPARE(tip,
             QStringLiteral("COM2: %1/COM2 → %2\n设备存在\n描述: Thing UART\n制造商: Maker\n序列号: SN42")
                 .arg(dir.path(), pty.name()));
}

// zh and en hold fragments that must all occur in the line of that language. Rows with mode -1
// create no file, so their kind alone, with the path and n, has to yield the text.
void tst_PortInfo::failureTexts_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("mode");      // of the scratch file standing for the device; -1: no file
    QTest::addColumn<QString>("group"); // its group; empty: the test's own
    QTest::addColumn<int>("n");         // the COMn it was opened as, 0 for a bare path
    QTest::addColumn<QStringList>("zh");
    QTest::addColumn<QStringList>("en"); // %PATH% the file, %USER% the test's user
    const int denied = int(PortFailure::PermissionDenied);
    QTest::newRow("0660 dialout: join dialout")
        << denied << 0660 << "dialout" << 3
        << QStringList{"无权限打开：COM3 (%PATH%)；", "请把用户加入 dialout 组（adduser $USER dialout）"}
        << QStringList{"COM3 (%PATH%): permission denied; ", "add it to the dialout group",
                       "sudo adduser $USER dialout"};
    // With n = 0 the line names the bare path and not "COM3 (path)". The group comes from the
    // file, so uucp must appear where the row above has dialout.
    QTest::newRow("0660 uucp: join uucp, not dialout")
        << denied << 0660 << "uucp" << 0 << QStringList{"无权限打开：%PATH%；", "加入 uucp 组"}
        << QStringList{"%PATH%: permission denied; ", "the uucp group"};
    QTest::newRow("0600: only the owner")
        << denied << 0600 << "dialout" << 3
        << QStringList{"无权限打开：COM3 (%PATH%)；只有其所有者 %USER% 能打开", "udev 规则", "README"}
        << QStringList{"permission denied; only its owner (%USER%) may open it", "udev rule", "README"};
    // Joining a group helps only if it may both read and write. 0640 & 0060 is 0040, not 0060, so
    // the advice falls back to the owner; 0620 in the next row leaves 0020 and ends the same way.
    QTest::newRow("0640: the group may only read")
        << denied << 0640 << "dialout" << 0 << QStringList{"只有其所有者 %USER%"}
        << QStringList{"only its owner (%USER%)"};
    QTest::newRow("0620: the group may only write")
        << denied << 0620 << "dialout" << 0 << QStringList{"只有其所有者 %USER%"}
        << QStringList{"only its owner (%USER%)"};
    QTest::newRow("missing, as COM5")
        << int(PortFailure::Missing) << -1 << "" << 5
        << QStringList{"设备不存在：COM5 (%PATH%)；", "kv5826r-cli assign COM5 /dev/ttyUSB0"}
        << QStringList{"COM5 (%PATH%): no such device; nothing at that path"};
    // The lock folder is asked for while the row is built, so the expected text follows the
    // machine the test runs on.
    QTest::newRow("lock file not writable")
        << int(PortFailure::LockFailed) << -1 << "" << 2
        << QStringList{"无法写入锁文件：COM2 (%PATH%)；锁文件夹 " + serialLockFolder()}
        << QStringList{"COM2 (%PATH%): cannot write its lock file; the lock folder " + serialLockFolder(),
                       "ulimit -f"};
    // A COMn led to a device server: each fault its own row, never the catch-all "cannot open".
    QTest::newRow("connection refused")
        << int(PortFailure::ConnectRefused) << -1 << "" << 5
        << QStringList{"连接被拒绝：COM5 (%PATH%)；", "启动串口服务器"}
        << QStringList{"COM5 (%PATH%): connection refused; ", "start the device server"};
    QTest::newRow("connect timeout") << int(PortFailure::ConnectTimeout) << -1 << "" << 5
                                     << QStringList{"连接超时：", "ping"}
                                     << QStringList{": no connection within the time-out; ", "ping it"};
    QTest::newRow("host unknown") << int(PortFailure::HostUnknown) << -1 << "" << 5
                                  << QStringList{"找不到主机：", "改用 IP 地址", "assign COM5 tcp://"}
                                  << QStringList{": host unknown; ", "use the IP address"};
    QTest::newRow("closed by the server")
        << int(PortFailure::PeerClosed) << -1 << "" << 5 << QStringList{"连接已被服务器断开：", "重新连接"}
        << QStringList{": connection closed by the server; ", "connects again"};
    QTest::newRow("RFC 2217 refused") << int(PortFailure::Rfc2217Refused) << -1 << "" << 5
                                      << QStringList{"RFC 2217 设置被拒绝：", "改用 tcp://"}
                                      << QStringList{": RFC 2217 refused; ", "enable RFC 2217"};
    QTest::newRow("malformed address")
        << int(PortFailure::BadAddress) << -1 << "" << 5
        << QStringList{"地址格式错误：COM5 (%PATH%)；", "tcp://主机:端口 或 rfc2217://主机:端口"}
        << QStringList{"COM5 (%PATH%): malformed address; ", "tcp://HOST:PORT or rfc2217://HOST:PORT"};
}

// The reason and the remedy of both languages, read from a file's mode bits and group (root
// passes every access(), so nothing may depend on it).
void tst_PortInfo::failureTexts()
{
    QFETCH(int, kind);
    QFETCH(int, mode);
    QFETCH(QString, group);
    QFETCH(int, n);
    QFETCH(QStringList, zh);
    QFETCH(QStringList, en);
    QTemporaryDir dir;
    const QString path = dir.filePath("ttyUSB7");
    if (mode >= 0) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        const QByteArray p = QFile::encodeName(path);
        if (!group.isEmpty()) {
            // The leading :: is required: the local QString named group hides the struct of the
            // same name from grp.h.
            const ::group *g = ::getgrnam(group.toLocal8Bit().constData());
            if (!g)
                QSKIP("no such group here");
            // uid_t(-1) leaves the owner unchanged. An ordinary user may hand a file only to a
            // group he belongs to, so elsewhere the row is skipped and the remaining rows still
            // run.
            if (::chown(p.constData(), uid_t(-1), g->gr_gid) != 0)
                QSKIP("this user may not give the file that group");
        }
        // Sets the exact bits; the mode the file was created with depends on the umask.
        QVERIFY(::chmod(p.constData(), mode_t(mode)) == 0);
    }
    // The details are gathered once, while the file has the row's mode and group, and both
    // language lines are made from that same result.
    const PortFailureInfo f = portFailureDetails(PortFailure(kind), path, n);
    // The scratch file belongs to the effective user of this process, so this is the name expected
    // wherever a text names the owner.
    const QString user = QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
    const QString zhLine = portFailureLine(f, TextLanguage::Chinese, dir.path());
    const QString enLine = portFailureLine(f, TextLanguage::English, dir.path());
    // Each failure has to fit on one line, since the tooltip adds it as a single line.
    QVERIFY2(!zhLine.contains('\n') && !enLine.contains('\n'), qPrintable(zhLine + " / " + enLine));
    // Iterates by value because the placeholders are replaced in the copy.
    for (QString s : zh) {
        s.replace("%PATH%", path).replace("%USER%", user);
        QVERIFY2(zhLine.contains(s), qPrintable(QStringLiteral("no \"%1\" in: %2").arg(s, zhLine)));
    }
    for (QString s : en) {
        s.replace("%PATH%", path).replace("%USER%", user);
        QVERIFY2(enLine.contains(s), qPrintable(QStringLiteral("no \"%1\" in: %2").arg(s, enLine)));
    }
    // Holds for the modes 0600, 0640 and 0620: where the group lacks read or write, neither
    // language may suggest joining it, as that would not open the device.
    if (kind == int(PortFailure::PermissionDenied) && (mode & 0060) != 0060)
        QVERIFY2(!enLine.contains("group (") && !zhLine.contains(QStringLiteral("加入")), qPrintable(enLine));
}

// QSerialPort writes a lock file as it opens; where no file can be written (ulimit -f 0) the
// open fails, and that is what it is called: not a port held by another program.
void tst_PortInfo::lockFileNotWritable()
{
    QTemporaryDir dir;
    BarePty pty;
    QVERIFY(pty.ok() && pty.linkAs(dir.path(), 4));
    MSComm comm(dir.path());
    comm.setCommPort(4);
    // A write beyond the file size limit raises SIGXFSZ, whose default action ends the process.
    // With the signal ignored the write fails with an error instead, and the open can report it.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
    rlimit none = old;
    // Lowers the soft limit only. The hard limit stays, so a process without privileges may raise
    // the soft one again afterwards.
    none.rlim_cur = 0;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &none) == 0);
    comm.setPortOpen(true);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The handler returns after the limit is lifted; the other way round, a write in between could
    // end the test program. Both come before the checks, which may return early or write to a log
    // file.
    std::signal(SIGXFSZ, oldHandler);
    QVERIFY(!comm.PortOpen());
    QCOMPARE(comm.lastOpenFailure(), PortFailure::LockFailed);
    QVERIFY2(comm.lastError().contains(QStringLiteral("cannot write its lock file")),
             qPrintable(comm.lastError()));
    QVERIFY2(portFailureLine(comm.lastFailure(), TextLanguage::Chinese, dir.path())
                 .contains(QStringLiteral("锁文件夹 %1").arg(serialLockFolder())),
             qPrintable(portFailureLine(comm.lastFailure(), TextLanguage::Chinese, dir.path())));

    // With the limit gone the same port opens.
    comm.setPortOpen(true);
    // The same component is used again, so this also shows that a failed attempt does not block
    // the next one.
    QVERIFY(comm.PortOpen());
}

// Root opens anything, so the open runs as the user nobody (or as the user running the test,
// when that is not root) in a child: a copy of this program in a folder nobody may read.
void tst_PortInfo::openWarning()
{
    // Prepares the folder and the device for one kind of failure, runs the copy with --open-child,
    // then judges its exit code and its stderr.
    QFETCH(QString, kind);
    QFETCH(QStringList, says);
    const bool root = ::geteuid() == 0;
    if (root && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("setpriv (util-linux) is needed to open as another user");

    QTemporaryDir dir; // under /tmp: the copy, the links
    QVERIFY(dir.isValid());
    const QString d = dir.path();
    // QTemporaryDir creates the folder for its owner alone; the child as another user must be able
    // to enter it to reach the program and the link.
    QVERIFY(::chmod(QFile::encodeName(d).constData(), 0755) == 0);
    const QString self = d + "/opener";
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), self));
    QVERIFY(QFile::setPermissions(self, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                            QFile::ExeGroup));

    BarePty pty;
    QVERIFY(pty.ok());
    const QByteArray slave = QFile::encodeName(pty.name());
    // Declared outside the branch so that the port stays held until the child has finished.
    std::unique_ptr<QSerialPort> holder;
    if (kind == QLatin1String("missing")) {
        QVERIFY(QFile::link(d + "/gone", d + "/COM3"));
    } else {
        QVERIFY(QFile::link(pty.name(), d + "/COM3"));
        if (kind == QLatin1String("busy")) {
            // The child may open it; this process holds it (exclusive access, TIOCEXCL).
            QVERIFY(::chmod(slave.constData(), 0666) == 0);
            holder = std::make_unique<QSerialPort>(d + "/COM3");
            QVERIFY2(holder->open(QIODevice::ReadWrite), qPrintable(holder->errorString()));
        } else {
            // Owned by this process's user; the child as nobody, or the owner with no rights.
            QVERIFY(::chmod(slave.constData(), root ? 0600 : 0000) == 0);
        }
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // In a build with AddressSanitizer, a leak report at exit would change the child's exit code,
    // which is compared below.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    env.remove(QStringLiteral("LSAN_OPTIONS"));
    // Inherited rules could switch the warning's category off, and stderr would stay empty.
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    // Puts the category before the message, which the search for "kv5826r.comm: COM3" relies on.
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{category}: %{message}"));
    child.setProcessEnvironment(env);
    QStringList args{QStringLiteral("--open-child"), d, QStringLiteral("3")};
    if (root) {
        args.prepend(self);
        // The final command is setpriv, its three options, the copy, --open-child, the folder and
        // 3. Clearing the supplementary groups matters because the child would otherwise keep
        // root's groups and the rights they give.
        args = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + args;
        child.start(QStringLiteral("setpriv"), args);
    } else {
        child.start(self, args);
    }
    // False as well when the child did not start or is still running after 60 seconds.
    QVERIFY(child.waitForFinished(60000));
    const QString err = QString::fromUtf8(child.readAllStandardError());
    QCOMPARE(child.exitCode(), 0); // the open failed, as it must
    QVERIFY2(err.contains(QStringLiteral("kv5826r.comm: COM3")), qPrintable(err));
    for (const QString &s : says)
        QVERIFY2(err.contains(s), qPrintable(QStringLiteral("no \"%1\" in: %2").arg(s, err)));
}

int main(int argc, char *argv[])
{
    // Handled before QtTest sees the arguments, as it would reject the unknown option. The count
    // is 4 with the program name: option, folder and port number follow it.
    if (argc == 4 && qstrcmp(argv[1], "--open-child") == 0) {
        QCoreApplication app(argc, argv);
        return openChild(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    }
    QCoreApplication app(argc, argv);
    tst_PortInfo tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_portinfo.moc"
