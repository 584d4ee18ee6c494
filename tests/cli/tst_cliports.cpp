// The program folder that the companion shares with the window and the simulator, and its
// commands about ports: ports lists COMn and the adapters, assign leads COMn to a device.
// A fake adapter is the simulator's pty behind a by-id style link under KV5826R_DEV_ROOT.

#include "app/adapters.h"
#include "tests/support/childrun.h"
#include "tests/support/simfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace childrun;

namespace {

// A build tree of the three programs' kind in dir: the companion and the simulator copied
// there beside the build's marker.
bool makeBuildTree(const QString &dir, QString *cli, QString *sim)
{
    *cli = QDir(dir).filePath("kv5826r-cli");
    *sim = QDir(dir).filePath("kv5826r-sim");
    // The folder of this built program is also where the marker is copied from.
    const QString built = builtProgram("kv5826r-cli", "KV5826R_CLI");
    const auto exe = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // QFile::copy() does not overwrite, so dir has to be a fresh folder. The marker makes the
    // programs treat dir as the program folder; installedUsesConfigFolder() leaves it out and COMn
    // goes elsewhere. The chain stops at the first step that fails, while *cli and *sim are set in
    // any case.
    return QFile::copy(built, *cli) && QFile::setPermissions(*cli, exe) &&
           QFile::copy(SimFixture::program(), *sim) && QFile::setPermissions(*sim, exe) &&
           QFile::copy(QFileInfo(built).absolutePath() + "/kv5826r-build-tree", dir + "/kv5826r-build-tree");
}

} // namespace

// Each test works in temporary folders of its own and leads the programs there by the marker,
// XDG_CONFIG_HOME or KV5826R_DEV_ROOT, so the machine's own ports and settings play no part.
// latencyTimer() calls the adapter functions in this process; the others run the programs as
// children.
class TestCliPorts : public QObject
{
    Q_OBJECT
private slots:
    void buildTreeFolderServesSimulatorAndCompanion();
    void installedUsesConfigFolder();
    void portsAndAssignWithAnAdapter();
    void assignAddress_data();
    void assignAddress();
    void assignRefuses_data();
    void assignRefuses();
    void notASerialDevice();
    void latencyTimer_data();
    void latencyTimer();
};

// COM7 made by the simulator beside itself is the companion's COM7 and the window's too.
void TestCliPorts::buildTreeFolderServesSimulatorAndCompanion()
{
    QTemporaryDir dir;
    QString cli, sim;
    QVERIFY(makeBuildTree(dir.path(), &cli, &sim));
    // makeBuildTree() copies only the companion and the simulator; the window has to stand beside
    // the same marker to share their COM7.
    const QString window = dir.filePath("kv5826r");
    QVERIFY(QFile::copy(builtProgram("kv5826r", "KV5826R_WINDOW"), window));
    QVERIFY(QFile::setPermissions(window, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcess s;
    s.start(sim, {"--pty", "COM7", "--addr", "12"});
    // The ready line is waited for before COM7 is used, so the companion does not look for a link
    // that is still to be made.
    QVERIFY(s.waitForReadyRead(30000));
    const QString ready = QString::fromUtf8(s.readLine()).trimmed();
    QVERIFY2(ready.startsWith("ready " + dir.filePath("COM7") + " -> /dev/pts/"), qPrintable(ready));
    // The address 12 was given to the simulator alone, so this answer can only have come through
    // the COM7 it made.
    const Run r = run(cli, {"--port", "COM7", "address"}, QProcessEnvironment::systemEnvironment());
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    QCOMPARE(r.out, QStringLiteral("12\n"));

    // The port number in comm.set makes the window open COM7 at its start, with nobody there to
    // choose it.
    QVERIFY(writeFile(dir.filePath("comm.set"), "7,19200\r\n"));
    QProcess w;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The window needs no display this way. Its debug category is off unless switched on, and the
    // line that names the opened port is written there.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_LOGGING_RULES", "kv5826r.comm.debug=true");
    env.insert("QT_MESSAGE_PATTERN", "%{category}: %{message}");
    w.setProcessEnvironment(env);
    // Qt's log goes to stderr, while readAll() reads stdout by default; merged, one read gets
    // both.
    w.setProcessChannelMode(QProcess::MergedChannels);
    w.start(window, QStringList());
    QByteArray log;
    const bool opened = SimFixture::waitFor(
        [&] {
            // The output is gathered over the polls, since the line looked for may arrive in
            // pieces.
            log += w.readAll();
            return log.contains("opened \"" + QFile::encodeName(dir.filePath("COM7")) + "\"");
        },
        30000);
    // The window does not end by itself. It is stopped before the check, so that a failed check
    // still prints the log gathered so far.
    w.kill();
    w.waitForFinished(10000);
    QVERIFY2(opened, log.constData());
    // terminate() sends SIGTERM, which lets the simulator take its link away before it ends; a
    // kill would leave the link behind.
    s.terminate();
    QVERIFY(s.waitForFinished(10000));
    // isSymLink() looks at the link itself. exists() would follow it and be false for a link left
    // behind that leads to a closed pty.
    QVERIFY(!QFileInfo(dir.filePath("COM7")).isSymLink());

    // A port error names COMn and where it led, and what to do.
    QVERIFY(QFile::link(dir.filePath("gone"), dir.filePath("COM7")));
    // The lower-case name is accepted and reported as COM7.
    const Run missing = run(cli, {"--port", "com7", "address"}, QProcessEnvironment::systemEnvironment());
    QCOMPARE(missing.code, 1);
    QVERIFY2(missing.err.startsWith("kv5826r-cli: cannot open COM7 (" + dir.filePath("COM7") +
                                    "): no such device; nothing at that path: plug the adapter in"),
             qPrintable(missing.err));
}

// Without the marker (an installed copy) COMn lives in $XDG_CONFIG_HOME/kv5826r, made when
// needed, whatever the program's own folder.
void TestCliPorts::installedUsesConfigFolder()
{
    QTemporaryDir bin, config;
    const QString cli = bin.filePath("kv5826r-cli");
    // The companion is copied without the marker, and that alone makes it an installed copy.
    QVERIFY(QFile::copy(builtProgram("kv5826r-cli", "KV5826R_CLI"), cli));
    QVERIFY(QFile::setPermissions(cli, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // $XDG_CONFIG_HOME itself not there yet: whoever makes it makes it private.
    const QString xdg = config.filePath("xdg");
    env.insert("XDG_CONFIG_HOME", xdg);
    const QString folder = xdg + "/kv5826r";

    // Looking creates nothing.
    for (const QStringList &args : {QStringList{"ports"}, QStringList{"--json", "ports"},
                                    QStringList{"--port", "COM3", "--timeout", "50", "address"},
                                    QStringList{"assign", "COM3", "--remove"}}) {
        const Run r = run(cli, args, env);
        // A failure to reach COM3 is allowed here; exit 2 would mean the arguments were refused,
        // and then the run would prove nothing about what looking creates.
        QVERIFY2(r.code != 2, qPrintable(describe(r)));
        // The parent is checked, not just the kv5826r folder in it: neither level may be made by
        // looking.
        QVERIFY2(!QFileInfo::exists(xdg), qPrintable(args.join(' ') + " made " + xdg));
    }

    // /dev/null stands in for a device: assign only links to it and does not ask for a serial
    // port, which is noticed when the port is opened (see notASerialDevice()).
    const Run assigned = run(cli, {"assign", "COM3", "/dev/null"}, env);
    QVERIFY2(assigned.code == 0, qPrintable(describe(assigned)));
    for (const QString &made : {xdg, folder}) {
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(made).constData(), &st) == 0);
        // The mask drops the file type and keeps the permission and special bits: a private
        // folder's 040700 becomes 0700. A folder made with the common default mode 0755 would fail
        // here, at either level.
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
    }
    QCOMPARE(QFileInfo(folder + "/COM3").symLinkTarget(), QStringLiteral("/dev/null"));
    // With no marker, the program's own folder must not get the link.
    QVERIFY(!QFileInfo::exists(bin.filePath("COM3")));
    const Run ports = run(cli, {"ports"}, env);
    QVERIFY2(ports.out.startsWith("program folder: " + folder + "\n"), qPrintable(ports.out));
    QVERIFY2(ports.out.contains("COM3  " + folder + "/COM3 -> /dev/null  exists\n"), qPrintable(ports.out));

    // The simulator's explicit path into a configuration folder no program has made yet.
    QTemporaryDir fresh;
    const QString sim = bin.filePath("kv5826r-sim");
    QVERIFY(QFile::copy(builtProgram("kv5826r-sim", "KV5826R_SIM"), sim));
    QVERIFY(QFile::setPermissions(sim, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // From here the configuration folder is an existing one without a kv5826r folder in it, so the
    // simulator has to make that level to place its link.
    env.insert("XDG_CONFIG_HOME", fresh.path());
    QProcess s;
    s.setProcessEnvironment(env);
    s.start(sim, {"--pty", fresh.filePath("kv5826r/COM4"), "--addr", "9"});
    QVERIFY(s.waitForReadyRead(30000));
    QVERIFY2(s.readLine().startsWith("ready "), qPrintable(fresh.path()));
    // The companion is given only the name COM4 and finds the link by XDG_CONFIG_HOME, which shows
    // that both programs mean the same folder.
    const Run viaConfig = run(cli, {"--port", "COM4", "address"}, env);
    QVERIFY2(viaConfig.code == 0 && viaConfig.out == "9\n", qPrintable(describe(viaConfig)));
    s.terminate();
    QVERIFY(s.waitForFinished(30000));

    // No folder can be made in /proc, not even by root, so assign fails here whoever runs the
    // test. The failure is exit 1: the arguments were in order.
    env.insert("XDG_CONFIG_HOME", "/proc/no-such-place");
    const Run refused = run(cli, {"assign", "COM3", "/dev/null"}, env);
    QCOMPARE(refused.code, 1);
    QVERIFY2(refused.err.contains("/proc/no-such-place/kv5826r"), qPrintable(refused.err));
}

// An adapter under /dev/serial/by-id with its USB device in sysfs: ports describes it, assign
// of its device links COMn to the by-id name, and the companion reaches the module through it.
void TestCliPorts::portsAndAssignWithAnAdapter()
{
    QTemporaryDir dir, root, simDir;
    QString cli, sim;
    QVERIFY(makeBuildTree(dir.path(), &cli, &sim));
    SimFixture module;
    QVERIFY(module.start(simDir.path(), 1, {"--addr", "9"}));
    // The pty's own path, such as /dev/pts/5: the name a user would give to assign, and the one
    // the by-id link leads to.
    const QString slave = QFileInfo(module.link()).symLinkTarget();
    const QString byIdName = "usb-Maker_Thing_SN42-if00-port0";
    const QDir r(root.path());
    QVERIFY(r.mkpath("dev/serial/by-id"));
    QVERIFY(QFile::link(slave, r.filePath("dev/serial/by-id/" + byIdName)));
    const QString usb = r.filePath("sys/devices/usb1/1-1");
    // As in sysfs, the USB attributes lie in the device's folder, and the serial port two levels
    // below it. The description can be found only by going up from the port.
    QVERIFY(r.mkpath(usb + "/1-1:1.0/port0"));
    QVERIFY(writeFile(usb + "/idVendor", "0403\n") && writeFile(usb + "/product", "Thing UART\n") &&
            writeFile(usb + "/manufacturer", "Maker\n") && writeFile(usb + "/serial", "SN42\n"));
    // The entry under sys/class/tty is named after the last part of the device path: /dev/pts/5
    // gives sys/class/tty/5.
    const QString tty = QFileInfo(slave).fileName();
    QVERIFY(r.mkpath("sys/class/tty/" + tty));
    QVERIFY(QFile::link(usb + "/1-1:1.0/port0", r.filePath("sys/class/tty/" + tty + "/device")));
    // The FTDI driver's default.
    QVERIFY(writeFile(usb + "/1-1:1.0/port0/latency_timer", "16\n"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With this the companion looks for dev and sys under the test's folder instead of the
    // machine's own.
    env.insert("KV5826R_DEV_ROOT", root.path());
    const QString byId = r.filePath("dev/serial/by-id/" + byIdName);

    const Run assigned = run(cli, {"assign", "COM5", slave}, env);
    QVERIFY2(assigned.code == 0, qPrintable(describe(assigned)));
    // assign was given the pty's path, yet the link leads to the by-id name. Such a name stays
    // with the adapter, while a device path can change when it is plugged in again.
    QCOMPARE(QFileInfo(dir.filePath("COM5")).symLinkTarget(), byId);
    const Run address = run(cli, {"--port", "COM5", "address"}, env);
    QVERIFY2(address.code == 0, qPrintable(describe(address)));
    QCOMPARE(address.out, QStringLiteral("9\n"));
    // A pty has no serial driver flags: said, and the command goes on.
    const Run lowLatency = run(cli, {"--port", "COM5", "--low-latency", "address"}, env);
    // The notice goes to stderr, so the output that a script would read is still the address
    // alone.
    QVERIFY2(lowLatency.code == 0 && lowLatency.out == "9\n", qPrintable(describe(lowLatency)));
    QVERIFY2(lowLatency.err.contains("--low-latency ignored"), qPrintable(lowLatency.err));

    const Run text = run(cli, {"ports"}, env);
    // One line shows the whole way: the by-id name, the device behind it, then the description,
    // the maker, the serial number and the timer taken from the files written above.
    QVERIFY2(
        text.out.contains("  " + byId + " -> " + slave + "  Thing UART, Maker, SN42, latency timer 16 ms\n"),
        qPrintable(text.out));
    // Beside the 16 ms timer, ports prints a udev assignment that sets it to 1.
    QVERIFY2(text.out.contains("ATTR{latency_timer}=\"1\""), qPrintable(text.out));
    // The columns stay straight past COM9 and beside COM5's longer target.
    const QStringList comLines = text.out.split('\n').filter(QRegularExpression("^COM[0-9]+ "));
    // COM1 to COM16 are listed whether assigned or not. The pattern's space after the digits
    // leaves out lines that only begin like a port's.
    QCOMPARE(comLines.size(), 16);
    for (const QString &l : comLines) {
        // The first slash starts the path column and the last space stands before the final word;
        // each is compared with COM1's line. COM16 is one character longer than COM1, so only
        // padding keeps them level.
        QCOMPARE(l.indexOf('/'), comLines.first().indexOf('/'));
        QCOMPARE(l.lastIndexOf(' '), comLines.first().lastIndexOf(' '));
    }
    const Run json = run(cli, {"--json", "ports"}, env);
    QVERIFY2(json.code == 0, qPrintable(describe(json)));
    const QStringList lines = json.out.split('\n', Qt::SkipEmptyParts);
    // One object per line: the 16 ports, then the one adapter.
    QCOMPARE(lines.size(), 17);
    // The ports come in order from COM1, so COM5 is at index 4.
    const QJsonObject com5 = QJsonDocument::fromJson(lines.at(4).toUtf8()).object();
    QCOMPARE(com5.value("port").toString(), QStringLiteral("COM5"));
    QCOMPARE(com5.value("target").toString(), byId);
    QCOMPARE(com5.value("exists").toBool(), true);
    const QJsonObject adapter = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    // The whole object is compared, so an extra or missing key fails too. The timer is a number
    // here, not text.
    QCOMPARE(adapter, (QJsonObject{{"adapter", byId},
                                   {"device", slave},
                                   {"description", "Thing UART"},
                                   {"manufacturer", "Maker"},
                                   {"serial", "SN42"},
                                   {"latency_timer_ms", 16}}));

    const Run removed = run(cli, {"assign", "COM5", "--remove"}, env);
    QVERIFY2(removed.code == 0, qPrintable(describe(removed)));
    // The link is gone, not merely leading nowhere, hence isSymLink() again.
    QVERIFY(!QFileInfo(dir.filePath("COM5")).isSymLink());
}

void TestCliPorts::assignAddress_data()
{
    QTest::addColumn<QString>("linkBefore");       // COM3's link target before; empty: none
    QTest::addColumn<QByteArray>("addressBefore"); // COM3.address before; empty: none
    QTest::addColumn<QStringList>("args");         // after "assign COM3"; empty: no assign
    QTest::addColumn<QByteArray>("addressAfter");  // empty: no COM3.address
    QTest::addColumn<QString>("linkAfter");        // empty: no COM3 link
    QTest::addColumn<QString>("listed");           // ports' COM3 line after the port's name
    QTest::addColumn<QJsonObject>("json");         // ports --json's COM3; %DIR% the folder
    // Two rows end in this same state, whatever COM3 was before.
    const QJsonObject tcp{
        {"port", "COM3"}, {"path", "%DIR%/COM3.address"}, {"address", "tcp://10.0.0.7:4001"}};
    QTest::newRow("tcp over a link") << "/dev/null" << QByteArray() << QStringList{"tcp://10.0.0.7:4001"}
                                     << QByteArray("tcp://10.0.0.7:4001\n") << ""
                                     << "%DIR%/COM3.address -> tcp://10.0.0.7:4001  device server" << tcp;
    QTest::newRow("tcp over tcp") << "" << QByteArray("tcp://10.0.0.9:23\n")
                                  << QStringList{"tcp://10.0.0.7:4001"} << QByteArray("tcp://10.0.0.7:4001\n")
                                  << ""
                                  << "%DIR%/COM3.address -> tcp://10.0.0.7:4001  device server" << tcp;
    // Written back as every program reads it.
    QTest::newRow("rfc2217, IPv6, scheme in capitals")
        << "" << QByteArray() << QStringList{"RFC2217://[fd00::7]:4002"}
        << QByteArray("rfc2217://[fd00::7]:4002\n") << ""
        << "%DIR%/COM3.address -> rfc2217://[fd00::7]:4002  device server"
        << QJsonObject{
               {"port", "COM3"}, {"path", "%DIR%/COM3.address"}, {"address", "rfc2217://[fd00::7]:4002"}};
    // The address would win over a link, so assigning a device has to delete COM3.address as well;
    // otherwise COM3 would still lead to the server.
    QTest::newRow("a device takes the address's place")
        << "" << QByteArray("tcp://10.0.0.7:4001\n") << QStringList{"/dev/null"} << QByteArray()
        << "/dev/null"
        << "%DIR%/COM3 -> /dev/null  exists"
        << QJsonObject{{"port", "COM3"}, {"path", "%DIR%/COM3"}, {"exists", true}, {"target", "/dev/null"}};
    const QJsonObject unassigned{{"port", "COM3"}, {"path", "/dev/ttyS2"}, {"exists", false}};
    QTest::newRow("remove an address")
        << "" << QByteArray("tcp://10.0.0.7:4001\n") << QStringList{"--remove"} << QByteArray() << ""
        << "/dev/ttyS2  missing" << unassigned;
    // Both are there at the start. Removing only the address would bring the link back into use,
    // so --remove has to clear the two together.
    QTest::newRow("remove an address and a link")
        << "/dev/null" << QByteArray("tcp://10.0.0.7:4001\n") << QStringList{"--remove"} << QByteArray() << ""
        << "/dev/ttyS2  missing" << unassigned;
    // Written by hand: listed for what it is, as the window's tooltip says it.
    QTest::newRow("a malformed address listed")
        << "" << QByteArray("tcp://10.0.0.7\n") << QStringList() << QByteArray("tcp://10.0.0.7\n") << ""
        << "%DIR%/COM3.address -> tcp://10.0.0.7  malformed address"
        << QJsonObject{{"port", "COM3"},
                       {"path", "%DIR%/COM3.address"},
                       {"address", "tcp://10.0.0.7"},
                       {"malformed", "'tcp://10.0.0.7': no port (expected HOST:PORT)"}};
}

// COM3 led to a device server: the address in COM3.address, which wins over a link, so the
// link goes; a device or --remove takes the address away again; ports says where COM3 leads.
void TestCliPorts::assignAddress()
{
    QFETCH(QString, linkBefore);
    QFETCH(QByteArray, addressBefore);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, addressAfter);
    QFETCH(QString, linkAfter);
    QFETCH(QString, listed);
    QFETCH(QJsonObject, json);
    QTemporaryDir dir, root;
    QString cli, sim;
    QVERIFY(makeBuildTree(dir.path(), &cli, &sim));
    const QString link = dir.filePath("COM3");
    const QString addressFile = dir.filePath("COM3.address");
    if (!linkBefore.isEmpty())
        QVERIFY(QFile::link(linkBefore, link));
    if (!addressBefore.isEmpty())
        QVERIFY(writeFile(addressFile, addressBefore));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KV5826R_DEV_ROOT", root.path()); // no /dev/ttyS2 there
    // The row with a malformed address has no arguments: assign refuses to write such a file, so
    // the row writes it itself and tests the listing alone.
    if (!args.isEmpty()) {
        const Run r = run(cli, QStringList{"assign", "COM3"} + args, env);
        QVERIFY2(r.code == 0, qPrintable(describe(r)));
    }
    // A missing file counts as empty here. An empty file left behind would pass this line, but the
    // count of COM3 names below would catch it.
    QCOMPARE(QFileInfo::exists(addressFile) ? readFile(addressFile) : QByteArray(), addressAfter);
    // A link is read whether or not its target exists.
    QCOMPARE(QFileInfo(link).isSymLink() ? QFileInfo(link).symLinkTarget() : QString(), linkAfter);
    // No temporary file of the save left behind.
    QCOMPARE(QDir(dir.path()).entryList({"COM3*"}, QDir::Files | QDir::System | QDir::Hidden).size(),
             int(!addressAfter.isEmpty()) + int(!linkAfter.isEmpty()));

    listed.replace("%DIR%", dir.path()).replace("/dev/ttyS2", root.path() + "/dev/ttyS2");
    const Run text = run(cli, {"ports"}, env);
    QVERIFY2(text.code == 0, qPrintable(describe(text)));
    const QStringList com3 = text.out.split('\n').filter(QRegularExpression("^COM3 "));
    QCOMPARE(com3.size(), 1);
    // mid(5) cuts off "COM3 ", and simplified() folds the column padding, so only the text is
    // compared; the columns are checked in portsAndAssignWithAnAdapter().
    QCOMPARE(com3.first().mid(5).simplified(), listed.simplified());
    const Run js = run(cli, {"--json", "ports"}, env);
    QVERIFY2(js.code == 0, qPrintable(describe(js)));
    // The same replacements, made in this test's copy of the row. Values that are not strings,
    // such as exists, stay as they are.
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (it.value().isString())
            it.value() = it.value()
                             .toString()
                             .replace("%DIR%", dir.path())
                             .replace("/dev/ttyS2", root.path() + "/dev/ttyS2");
    }
    // COM3 is the third line, index 2. value() gives an empty string when there are fewer lines,
    // so short output fails the comparison instead of reading past the end.
    QCOMPARE(QJsonDocument::fromJson(js.out.split('\n').value(2).toUtf8()).object(), json);
}

// Exit 2 is for arguments that are wrong in themselves, exit 1 for a refusal that comes from what
// is in the folder, here the plain file that assignRefuses() puts at COM4.
void TestCliPorts::assignRefuses_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    QTest::newRow("COM0") << QStringList{"assign", "COM0", "/dev/null"} << 2 << "expected COM1 to COM16";
    // The window lists COM1 to COM16 only.
    QTest::newRow("COM17") << QStringList{"assign", "COM17", "/dev/null"} << 2 << "expected COM1 to COM16";
    QTest::newRow("COM99") << QStringList{"assign", "com99", "/dev/null"} << 2 << "expected COM1 to COM16";
    QTest::newRow("no device") << QStringList{"assign", "COM3"} << 2 << "assign needs COMn DEVICE";
    QTest::newRow("remove takes no device")
        << QStringList{"assign", "COM3", "/dev/null", "--remove"} << 2 << "assign --remove needs COMn";
    QTest::newRow("a file stands there")
        << QStringList{"assign", "COM4", "/dev/null"} << 1 << "exists and is not a link";
    QTest::newRow("remove a file") << QStringList{"assign", "COM4", "--remove"} << 1 << "is not a link";
    QTest::newRow("ports takes nothing") << QStringList{"ports", "COM1"} << 2 << "ports takes no arguments";
    // A device server's address that no program could use is never written.
    QTest::newRow("address without a port")
        << QStringList{"assign", "COM4", "tcp://10.0.0.7"} << 2 << "no port (expected HOST:PORT)";
    QTest::newRow("address with port 0") << QStringList{"assign", "COM4", "tcp://10.0.0.7:0"} << 2
                                         << "the port must be a number from 1 to 65535";
    // 65535 is the highest TCP port, so this is the first number past the range; the row before
    // has the last one below it.
    QTest::newRow("address with port 65536") << QStringList{"assign", "COM4", "rfc2217://host:65536"} << 2
                                             << "the port must be a number from 1 to 65535";
    QTest::newRow("address of an unknown scheme")
        << QStringList{"assign", "COM4", "udp://10.0.0.7:4001"} << 2 << "unknown scheme 'udp'";
    QTest::newRow("address without a host") << QStringList{"assign", "COM4", "tcp://:4001"} << 2 << "no host";
}

// Nothing but a link of its own is ever replaced or removed; the refusal ends as every command's
// (the JSON object, the record).
void TestCliPorts::assignRefuses()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, says);
    // The record goes to a folder of its own, apart from the program folder whose COM4 is checked
    // afterwards.
    QTemporaryDir dir, logDir;
    QString cli, sim;
    QVERIFY(makeBuildTree(dir.path(), &cli, &sim));
    QVERIFY(writeFile(dir.filePath("COM4"), "a file\n"));
    const QString log = logDir.filePath("units.jsonl");
    const Run r =
        run(cli, QStringList{"--json", "--log", log} + args, QProcessEnvironment::systemEnvironment());
    QVERIFY2(r.code == code, qPrintable(describe(r)));
    QVERIFY2(r.err.contains(says), qPrintable(r.err));
    // With --json the failure is also an object on stdout, and its error has to hold the same
    // words as stderr. value(0) gives an empty string when nothing was printed, and the checks
    // then fail in the ordinary way.
    const QJsonObject failure =
        QJsonDocument::fromJson(r.out.split('\n', Qt::SkipEmptyParts).value(0).toUtf8()).object();
    QVERIFY2(failure.value("error").toString().contains(says), qPrintable(r.out));
    // The default of -1 keeps a missing "exit" from being read as 0; neither expected code is -1.
    QCOMPARE(failure.value("exit").toInt(-1), code);
    // The link it is about, named as --port COM4 names it; a usage error has none.
    QCOMPARE(failure.value("port").toString(),
             code == 1 ? QStringLiteral("COM4 (%1)").arg(dir.filePath("COM4")) : QString());
    // The whole log is parsed as one document. A second record would make the parse fail and the
    // object empty, so this also checks that there is just one.
    const QJsonObject rec = QJsonDocument::fromJson(readFile(log)).object();
    QCOMPARE(rec.value("command").toString(), args.first());
    QCOMPARE(rec.value("exit").toInt(-1), code);
    QVERIFY2(rec.value("reason").toString().contains(says), qPrintable(rec.value("reason").toString()));
    // The refusal has to leave the file with its content, not just leave something of that name.
    QFile kept(dir.filePath("COM4"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("a file\n"));
    // The rows with an unusable address for COM4 are refused before anything is saved.
    QVERIFY(!QFileInfo::exists(dir.filePath("COM4.address")));
}

// A character device that is no terminal: said so, not as the system's "Inappropriate ioctl".
void TestCliPorts::notASerialDevice()
{
    QTemporaryDir dir;
    QString cli, sim;
    QVERIFY(makeBuildTree(dir.path(), &cli, &sim));
    QVERIFY(QFile::link("/dev/null", dir.filePath("COM2")));
    // The device is named once by its path and once through COM2's link; both have to give the
    // same plain reason.
    for (const QString &port : {QStringLiteral("/dev/null"), QStringLiteral("COM2")}) {
        const Run r = run(cli, {"--port", port, "address"}, QProcessEnvironment::systemEnvironment());
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(": not a serial device"), qPrintable(r.err));
        QVERIFY2(!r.err.contains("Inappropriate"), qPrintable(r.err));
    }
}

// The answer window is the timer plus 4 ms: 16 gives 20, 1 gives 5, 0 gives 4. With no usable
// timer, latencyTimerMs() gives -1 and the window is 20 ms, the same as for a timer of 16. Zero is
// a timer like the others and must not be taken for none.
void TestCliPorts::latencyTimer_data()
{
    QTest::addColumn<QString>("attribute"); // latency_timer's content; "-": none there
    QTest::addColumn<int>("timerMs");
    QTest::addColumn<int>("answerMs");
    QTest::newRow("FTDI default") << "16\n" << 16 << 20;
    QTest::newRow("lowered") << "1\n" << 1 << 5;
    QTest::newRow("zero") << "0\n" << 0 << 4;
    QTest::newRow("no timer (ttyACM)") << "-" << -1 << 20;
    // Text and a number out of range are treated as no timer at all; neither is cut down to some
    // usable value.
    QTest::newRow("not a number") << "fast\n" << -1 << 20;
    QTest::newRow("out of range") << "4096\n" << -1 << 20;
}

// The timer read through a stand-in sysfs, and find's answer window that follows it.
void TestCliPorts::latencyTimer()
{
    QFETCH(QString, attribute);
    QFETCH(int, timerMs);
    QFETCH(int, answerMs);
    QTemporaryDir root;
    const QDir r(root.path());
    // The class entry is a plain folder here with only the device link in it, which leads to the
    // port's folder, where latency_timer lies.
    QVERIFY(r.mkpath("sys/devices/usb1/1-1/1-1:1.0/ttyUSB0") && r.mkpath("sys/class/tty/ttyUSB0") &&
            r.mkpath("dev"));
    const QString port = r.filePath("sys/devices/usb1/1-1/1-1:1.0/ttyUSB0");
    QVERIFY(QFile::link(port, r.filePath("sys/class/tty/ttyUSB0/device")));
    // With "-" the file is left out altogether, which is another case than a file with unusable
    // content.
    if (attribute != "-")
        QVERIFY(writeFile(port + "/latency_timer", attribute.toUtf8()));
    // An empty file stands in for the device node, which only root could make. Its name leads to
    // the sysfs entry, and nothing in this test opens it as a port.
    QVERIFY(writeFile(r.filePath("dev/ttyUSB0"), ""));
    // COM3 as assign makes it: a link to the device.
    QVERIFY(QFile::link(r.filePath("dev/ttyUSB0"), r.filePath("COM3")));
    // The functions run in this process, so its own environment has to change; the other tests
    // give a changed copy to their child instead.
    qputenv("KV5826R_DEV_ROOT", QFile::encodeName(root.path()));
    // The results are gathered first and compared only after the variable is removed: a failed
    // QCOMPARE returns at once and would leave the variable set for the rows that follow.
    const int timer = latencyTimerMs(r.filePath("COM3"));
    const int answer = defaultAnswerMs(r.filePath("COM3"));
    // No ttyUSB9 exists under the root, so this asks for the window of a port about which nothing
    // can be read: 20 ms in each row, whatever ttyUSB0's timer is.
    const int unknown = defaultAnswerMs(r.filePath("dev/ttyUSB9"));
    qunsetenv("KV5826R_DEV_ROOT");
    QCOMPARE(timer, timerMs);
    QCOMPARE(answer, answerMs);
    QCOMPARE(unknown, 20);
}

// This makes a main with QCoreApplication only; the window started in the first test is a process
// of its own with its own platform setting.
QTEST_GUILESS_MAIN(TestCliPorts)
#include "tst_cliports.moc"
