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
    const QString built = builtProgram("kv5826r-cli", "KV5826R_CLI");
    const auto exe = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    return QFile::copy(built, *cli) && QFile::setPermissions(*cli, exe) &&
           QFile::copy(SimFixture::program(), *sim) && QFile::setPermissions(*sim, exe) &&
           QFile::copy(QFileInfo(built).absolutePath() + "/kv5826r-build-tree", dir + "/kv5826r-build-tree");
}

} // namespace

class TestCliPorts : public QObject
{
    Q_OBJECT
private slots:
    void buildTreeFolderServesSimulatorAndCompanion();
    void installedUsesConfigFolder();
    void portsAndAssignWithAnAdapter();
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
    const QString window = dir.filePath("kv5826r");
    QVERIFY(QFile::copy(builtProgram("kv5826r", "KV5826R_WINDOW"), window));
    QVERIFY(QFile::setPermissions(window, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcess s;
    s.start(sim, {"--pty", "COM7", "--addr", "12"});
    QVERIFY(s.waitForReadyRead(30000));
    const QString ready = QString::fromUtf8(s.readLine()).trimmed();
    QVERIFY2(ready.startsWith("ready " + dir.filePath("COM7") + " -> /dev/pts/"), qPrintable(ready));
    const Run r = run(cli, {"--port", "COM7", "address"}, QProcessEnvironment::systemEnvironment());
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    QCOMPARE(r.out, QStringLiteral("12\n"));

    QVERIFY(writeFile(dir.filePath("comm.set"), "7,19200\r\n"));
    QProcess w;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_LOGGING_RULES", "kv5826r.comm.debug=true");
    env.insert("QT_MESSAGE_PATTERN", "%{category}: %{message}");
    w.setProcessEnvironment(env);
    w.setProcessChannelMode(QProcess::MergedChannels);
    w.start(window, QStringList());
    QByteArray log;
    const bool opened = SimFixture::waitFor(
        [&] {
            log += w.readAll();
            return log.contains("opened \"" + QFile::encodeName(dir.filePath("COM7")) + "\"");
        },
        30000);
    w.kill();
    w.waitForFinished(10000);
    QVERIFY2(opened, log.constData());
    s.terminate();
    QVERIFY(s.waitForFinished(10000));
    QVERIFY(!QFileInfo(dir.filePath("COM7")).isSymLink());

    // A port error names COMn and where it led, and what to do.
    QVERIFY(QFile::link(dir.filePath("gone"), dir.filePath("COM7")));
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
        QVERIFY2(r.code != 2, qPrintable(describe(r)));
        QVERIFY2(!QFileInfo::exists(xdg), qPrintable(args.join(' ') + " made " + xdg));
    }

    const Run assigned = run(cli, {"assign", "COM3", "/dev/null"}, env);
    QVERIFY2(assigned.code == 0, qPrintable(describe(assigned)));
    for (const QString &made : {xdg, folder}) {
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(made).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
    }
    QCOMPARE(QFileInfo(folder + "/COM3").symLinkTarget(), QStringLiteral("/dev/null"));
    QVERIFY(!QFileInfo::exists(bin.filePath("COM3")));
    const Run ports = run(cli, {"ports"}, env);
    QVERIFY2(ports.out.startsWith("program folder: " + folder + "\n"), qPrintable(ports.out));
    QVERIFY2(ports.out.contains("COM3  " + folder + "/COM3 -> /dev/null  exists\n"), qPrintable(ports.out));

    // The simulator's explicit path into a configuration folder no program has made yet.
    QTemporaryDir fresh;
    const QString sim = bin.filePath("kv5826r-sim");
    QVERIFY(QFile::copy(builtProgram("kv5826r-sim", "KV5826R_SIM"), sim));
    QVERIFY(QFile::setPermissions(sim, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    env.insert("XDG_CONFIG_HOME", fresh.path());
    QProcess s;
    s.setProcessEnvironment(env);
    s.start(sim, {"--pty", fresh.filePath("kv5826r/COM4"), "--addr", "9"});
    QVERIFY(s.waitForReadyRead(30000));
    QVERIFY2(s.readLine().startsWith("ready "), qPrintable(fresh.path()));
    const Run viaConfig = run(cli, {"--port", "COM4", "address"}, env);
    QVERIFY2(viaConfig.code == 0 && viaConfig.out == "9\n", qPrintable(describe(viaConfig)));
    s.terminate();
    QVERIFY(s.waitForFinished(30000));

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
    const QString slave = QFileInfo(module.link()).symLinkTarget();
    const QString byIdName = "usb-Maker_Thing_SN42-if00-port0";
    const QDir r(root.path());
    QVERIFY(r.mkpath("dev/serial/by-id"));
    QVERIFY(QFile::link(slave, r.filePath("dev/serial/by-id/" + byIdName)));
    const QString usb = r.filePath("sys/devices/usb1/1-1");
    QVERIFY(r.mkpath(usb + "/1-1:1.0/port0"));
    QVERIFY(writeFile(usb + "/idVendor", "0403\n") && writeFile(usb + "/product", "Thing UART\n") &&
            writeFile(usb + "/manufacturer", "Maker\n") && writeFile(usb + "/serial", "SN42\n"));
    const QString tty = QFileInfo(slave).fileName();
    QVERIFY(r.mkpath("sys/class/tty/" + tty));
    QVERIFY(QFile::link(usb + "/1-1:1.0/port0", r.filePath("sys/class/tty/" + tty + "/device")));
    // The FTDI driver's default.
    QVERIFY(writeFile(usb + "/1-1:1.0/port0/latency_timer", "16\n"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KV5826R_DEV_ROOT", root.path());
    const QString byId = r.filePath("dev/serial/by-id/" + byIdName);

    const Run assigned = run(cli, {"assign", "COM5", slave}, env);
    QVERIFY2(assigned.code == 0, qPrintable(describe(assigned)));
    QCOMPARE(QFileInfo(dir.filePath("COM5")).symLinkTarget(), byId);
    const Run address = run(cli, {"--port", "COM5", "address"}, env);
    QVERIFY2(address.code == 0, qPrintable(describe(address)));
    QCOMPARE(address.out, QStringLiteral("9\n"));
    // A pty has no serial driver flags: said, and the command goes on.
    const Run lowLatency = run(cli, {"--port", "COM5", "--low-latency", "address"}, env);
    QVERIFY2(lowLatency.code == 0 && lowLatency.out == "9\n", qPrintable(describe(lowLatency)));
    QVERIFY2(lowLatency.err.contains("--low-latency ignored"), qPrintable(lowLatency.err));

    const Run text = run(cli, {"ports"}, env);
    QVERIFY2(
        text.out.contains("  " + byId + " -> " + slave + "  Thing UART, Maker, SN42, latency timer 16 ms\n"),
        qPrintable(text.out));
    QVERIFY2(text.out.contains("ATTR{latency_timer}=\"1\""), qPrintable(text.out));
    // The columns stay straight past COM9 and beside COM5's longer target.
    const QStringList comLines = text.out.split('\n').filter(QRegularExpression("^COM[0-9]+ "));
    QCOMPARE(comLines.size(), 16);
    for (const QString &l : comLines) {
        QCOMPARE(l.indexOf('/'), comLines.first().indexOf('/'));
        QCOMPARE(l.lastIndexOf(' '), comLines.first().lastIndexOf(' '));
    }
    const Run json = run(cli, {"--json", "ports"}, env);
    QVERIFY2(json.code == 0, qPrintable(describe(json)));
    const QStringList lines = json.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 17);
    const QJsonObject com5 = QJsonDocument::fromJson(lines.at(4).toUtf8()).object();
    QCOMPARE(com5.value("port").toString(), QStringLiteral("COM5"));
    QCOMPARE(com5.value("target").toString(), byId);
    QCOMPARE(com5.value("exists").toBool(), true);
    const QJsonObject adapter = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    QCOMPARE(adapter, (QJsonObject{{"adapter", byId},
                                   {"device", slave},
                                   {"description", "Thing UART"},
                                   {"manufacturer", "Maker"},
                                   {"serial", "SN42"},
                                   {"latency_timer_ms", 16}}));

    const Run removed = run(cli, {"assign", "COM5", "--remove"}, env);
    QVERIFY2(removed.code == 0, qPrintable(describe(removed)));
    QVERIFY(!QFileInfo(dir.filePath("COM5")).isSymLink());
}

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
}

// Nothing but a link of its own is ever replaced or removed; the refusal ends as every command's
// (the JSON object, the record).
void TestCliPorts::assignRefuses()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, says);
    QTemporaryDir dir, logDir;
    QString cli, sim;
    QVERIFY(makeBuildTree(dir.path(), &cli, &sim));
    QVERIFY(writeFile(dir.filePath("COM4"), "a file\n"));
    const QString log = logDir.filePath("units.jsonl");
    const Run r =
        run(cli, QStringList{"--json", "--log", log} + args, QProcessEnvironment::systemEnvironment());
    QVERIFY2(r.code == code, qPrintable(describe(r)));
    QVERIFY2(r.err.contains(says), qPrintable(r.err));
    const QJsonObject failure =
        QJsonDocument::fromJson(r.out.split('\n', Qt::SkipEmptyParts).value(0).toUtf8()).object();
    QVERIFY2(failure.value("error").toString().contains(says), qPrintable(r.out));
    QCOMPARE(failure.value("exit").toInt(-1), code);
    // The link it is about, named as --port COM4 names it; a usage error has none.
    QCOMPARE(failure.value("port").toString(),
             code == 1 ? QStringLiteral("COM4 (%1)").arg(dir.filePath("COM4")) : QString());
    const QJsonObject rec = QJsonDocument::fromJson(readFile(log)).object();
    QCOMPARE(rec.value("command").toString(), args.first());
    QCOMPARE(rec.value("exit").toInt(-1), code);
    QVERIFY2(rec.value("reason").toString().contains(says), qPrintable(rec.value("reason").toString()));
    QFile kept(dir.filePath("COM4"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("a file\n"));
}

// A character device that is no terminal: said so, not as the system's "Inappropriate ioctl".
void TestCliPorts::notASerialDevice()
{
    QTemporaryDir dir;
    QString cli, sim;
    QVERIFY(makeBuildTree(dir.path(), &cli, &sim));
    QVERIFY(QFile::link("/dev/null", dir.filePath("COM2")));
    for (const QString &port : {QStringLiteral("/dev/null"), QStringLiteral("COM2")}) {
        const Run r = run(cli, {"--port", port, "address"}, QProcessEnvironment::systemEnvironment());
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(": not a serial device"), qPrintable(r.err));
        QVERIFY2(!r.err.contains("Inappropriate"), qPrintable(r.err));
    }
}

void TestCliPorts::latencyTimer_data()
{
    QTest::addColumn<QString>("attribute"); // latency_timer's content; "-": none there
    QTest::addColumn<int>("timerMs");
    QTest::addColumn<int>("answerMs");
    QTest::newRow("FTDI default") << "16\n" << 16 << 20;
    QTest::newRow("lowered") << "1\n" << 1 << 5;
    QTest::newRow("zero") << "0\n" << 0 << 4;
    QTest::newRow("no timer (ttyACM)") << "-" << -1 << 20;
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
    QVERIFY(r.mkpath("sys/devices/usb1/1-1/1-1:1.0/ttyUSB0") && r.mkpath("sys/class/tty/ttyUSB0") &&
            r.mkpath("dev"));
    const QString port = r.filePath("sys/devices/usb1/1-1/1-1:1.0/ttyUSB0");
    QVERIFY(QFile::link(port, r.filePath("sys/class/tty/ttyUSB0/device")));
    if (attribute != "-")
        QVERIFY(writeFile(port + "/latency_timer", attribute.toUtf8()));
    QVERIFY(writeFile(r.filePath("dev/ttyUSB0"), ""));
    // COM3 as assign makes it: a link to the device.
    QVERIFY(QFile::link(r.filePath("dev/ttyUSB0"), r.filePath("COM3")));
    qputenv("KV5826R_DEV_ROOT", QFile::encodeName(root.path()));
    const int timer = latencyTimerMs(r.filePath("COM3"));
    const int answer = defaultAnswerMs(r.filePath("COM3"));
    const int unknown = defaultAnswerMs(r.filePath("dev/ttyUSB9"));
    qunsetenv("KV5826R_DEV_ROOT");
    QCOMPARE(timer, timerMs);
    QCOMPARE(answer, answerMs);
    QCOMPARE(unknown, 20);
}

QTEST_GUILESS_MAIN(TestCliPorts)
#include "tst_cliports.moc"
