// The record of every run of kv5826r-cli, whatever ends it: a refused line, a refused file, a
// dropped terminal, a closed pipe, another run holding the record's lock. The program as a child
// process, the simulator on a pty.

#include "tests/support/childrun.h"
#include "tests/support/simfixture.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace childrun;

namespace {

const QByteArray kSn1 = "28 FF 64 1E 02 00 00 5A";
const QByteArray kSn2 = "28 FF 9C 07 03 00 00 8B";

// n distinct serial numbers, quoted, one a line.
QByteArray snFile(int n)
{
    QByteArray f = QByteArray::number(n) + "\r\n";
    for (int i = 0; i < n; ++i)
        f += QStringLiteral("\"28 FF %1 1E 02 00 00 5A\"\r\n")
                 .arg(i + 1, 2, 16, QLatin1Char('0'))
                 .toUpper()
                 .toLatin1();
    return f;
}

QString lastLine(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

QDateTime timeOf(const QJsonObject &o, const char *key)
{
    return QDateTime::fromString(o.value(QLatin1String(key)).toString(), Qt::ISODateWithMs);
}

// The companion with arguments as bytes, through the shell: QProcess hands a program only text,
// and a name that is not UTF-8 would arrive as another name.
Run runCliBytes(const QByteArrayList &args)
{
    QString script = QStringLiteral("exec \"$0\"");
    for (const QByteArray &a : args) {
        script += QStringLiteral(" \"$(printf '");
        for (const char c : a)
            script += QString::asprintf("\\%03o", unsigned(quint8(c)));
        script += QStringLiteral("')\"");
    }
    return run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, cliProgram()});
}

// Files by their bytes, as the system names them.
bool existsBytes(const QByteArray &path)
{
    struct stat st = {};
    return ::lstat(path.constData(), &st) == 0;
}

bool writeBytes(const QByteArray &path, const QByteArray &data)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == ssize_t(data.size());
    return ::close(fd) == 0 && ok;
}

QByteArray readBytes(const QByteArray &path)
{
    QByteArray out;
    const int fd = ::open(path.constData(), O_RDONLY);
    if (fd < 0)
        return out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    ::close(fd);
    return out;
}

// The record line alone on the last line of stderr.
QJsonObject recordOnStderr(const Run &r)
{
    return QJsonDocument::fromJson(lastLine(r.err).toUtf8()).object();
}

} // namespace

class TestCliRecord : public QObject
{
    Q_OBJECT
private slots:
    void optionsEitherSide_data();
    void optionsEitherSide();
    void refusedRuns_data();
    void refusedRuns();
    void newFields();
    void familyCodeWarned();
    void endingSignals_data();
    void endingSignals();
    void portsIntoClosedPipe();
    void localCommands_data();
    void localCommands();
    void nohupKept();
    void heldLock_data();
    void heldLock();
    void portFaults_data();
    void portFaults();
    void findRecorded_data();
    void findRecorded();
    void findInterrupted_data();
    void findInterrupted();
    void recordNotWritten();
    void logRefused_data();
    void logRefused();
    void logThroughLink();
    void namesKeepTheirBytes_data();
    void namesKeepTheirBytes();
};

void TestCliRecord::optionsEitherSide_data()
{
    QTest::addColumn<QStringList>("before"); // PORT: the simulator's link
    QTest::addColumn<QStringList>("after");
    QTest::newRow("own option") << QStringList{"--port", "PORT", "--count", "2", "read"}
                                << QStringList{"--port", "PORT", "read", "--count", "2"};
    QTest::newRow("common options") << QStringList{"--port", "PORT", "--json", "--addr", "1", "read"}
                                    << QStringList{"read", "--addr", "1", "--json", "--port", "PORT"};
    QTest::newRow("argument among options") << QStringList{"--port", "PORT", "--positions", "2-3", "serials"}
                                            << QStringList{"serials", "--port", "PORT", "--positions", "2-3"};
}

// Every option, common or the command's own, is taken before or after the command's name.
void TestCliRecord::optionsEitherSide()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {"--reg", "1=8000", "--sensor", "2=28FF641E0200005A"}));
    before.replaceInStrings(QRegularExpression("^PORT$"), sim.link());
    after.replaceInStrings(QRegularExpression("^PORT$"), sim.link());
    const Run a = runCli(before);
    const QStringList framesA = sim.receivedFrames();
    const Run b = runCli(after);
    QVERIFY2(a.code == 0 && !a.out.isEmpty(), qPrintable(describe(a)));
    QCOMPARE(b.code, a.code);
    QCOMPARE(b.out, a.out);
    QVERIFY(SimFixture::waitFor([&] { return sim.receivedFrames() == framesA + framesA; }, 2000));
}

void TestCliRecord::refusedRuns_data()
{
    QTest::addColumn<QStringList>("cliArgs"); // after --json --port PORT --log LOG
    QTest::addColumn<QByteArray>("file");     // written to FILE when not empty
    QTest::addColumn<QString>("reason");

    QTest::newRow("bad option after --log")
        << QStringList{"read", "--count", "99"} << QByteArray() << "--count '99': expected 1 to 24";
    QTest::newRow("unknown option") << QStringList{"read", "--frobnicate"} << QByteArray() << "frobnicate";
    QTest::newRow("option of another command")
        << QStringList{"count", "--first", "2"} << QByteArray() << "count does not take --first";
    QTest::newRow("unit of control characters")
        << QStringList{"--unit", "A\tB", "count"} << QByteArray() << "--unit 'A\\x09B'";
    QTest::newRow("read --fn 6") << QStringList{"read", "--fn", "6"} << QByteArray() << "use set-address";
    QTest::newRow("poll --fn 16") << QStringList{"poll", "--fn", "16"} << QByteArray()
                                  << "poll --fn 16: a read takes function 3 or 4";
    QTest::newRow("provision --answer-ms without --find")
        << QStringList{"provision", "--set-address", "5", "--answer-ms", "60"} << QByteArray()
        << "--answer-ms goes with --find";
    // A network address that cannot be one.
    QTest::newRow("address without a port")
        << QStringList{"--port", "tcp://127.0.0.1", "read"} << QByteArray() << "no port";
    QTest::newRow("port outside 1-65535")
        << QStringList{"--port", "tcp://127.0.0.1:65536", "read"} << QByteArray() << "from 1 to 65535";
    QTest::newRow("port 0") << QStringList{"--port", "rfc2217://[::1]:0", "read"} << QByteArray()
                            << "from 1 to 65535";
    QTest::newRow("unknown scheme") << QStringList{"--port", "udp://127.0.0.1:2000", "read"} << QByteArray()
                                    << "unknown scheme";
    // The four ways a file is refused whole.
    const QByteArray q1 = "\"" + kSn1 + "\"\r\n", q2 = "\"" + kSn2 + "\"\r\n";
    QTest::newRow("file: more entries than its count")
        << QStringList{"write-serials", "FILE"} << "2\r\n" + q1 + q2 + "\"28 11 22 33 44 55 66 77\"\r\n"
        << "line 4 holds more than the 2 entries line 1 counts";
    QTest::newRow("file: a nine-byte entry")
        << QStringList{"write-serials", "FILE"} << "2\r\n" + q1 + "\"28 FF 9C 07 03 00 00 8B 11\"\r\n"
        << "line 3: entry 2";
    QTest::newRow("file: one serial at two positions")
        << QStringList{"provision", "--serials", "FILE"} << "2\r\n" + q1 + q1
        << "line 3: entry 2 holds the serial number of entry 1 (line 2)";
    QTest::newRow("file: a NUL byte")
        << QStringList{"write-serials", "FILE"}
        << "2\r\n" + q1 + "\"28 FF 9C 07" + QByteArray(1, '\0') + "03 00 00 8B\"\r\n"
        << "line 3 holds a control character (0x00)";
}

// A run refused with exit 2 leaves its line, and the module hears nothing.
void TestCliRecord::refusedRuns()
{
    QFETCH(QStringList, cliArgs);
    QFETCH(QByteArray, file);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    if (!file.isEmpty()) {
        QVERIFY(writeFile(dir.filePath("sn.txt"), file));
        cliArgs.replaceInStrings(QRegularExpression("^FILE$"), dir.filePath("sn.txt"));
    }
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {}));
    const Run r = runCli(QStringList{"--json", "--port", sim.link(), "--log", log} + cliArgs);
    QVERIFY2(r.code == 2, qPrintable(describe(r)));
    QVERIFY2(r.err.contains(reason), qPrintable(r.err));
    const QJsonObject failure = QJsonDocument::fromJson(lastLine(r.out).toUtf8()).object();
    QCOMPARE(failure.value("exit").toInt(), 2);
    QVERIFY2(failure.value("error").toString().contains(reason), qPrintable(r.out));

    const QList<QJsonObject> rec = records(log);
    QCOMPARE(int(rec.size()), 1);
    QCOMPARE(rec.first().value("exit").toInt(), 2);
    QVERIFY2(rec.first().value("reason").toString().contains(reason),
             qPrintable(rec.first().value("reason").toString()));
    QCOMPARE(rec.first().value("address").toObject(),
             (QJsonObject{{"before", QJsonValue()}, {"after", QJsonValue()}}));
    QTest::qWait(100);
    QCOMPARE(sim.receivedBytes(), QByteArray());
}

// Each run names itself, the program, the unit and its own span.
void TestCliRecord::newFields()
{
    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {}));
    const Run labelled = runCli({"--port", sim.link(), "--log", log, "--unit", "KV-2026 0042 é", "address"});
    QVERIFY2(labelled.code == 0, qPrintable(describe(labelled)));
    const Run plain = runCli({"--port", sim.link(), "address", "--log", log});
    QVERIFY2(plain.code == 0, qPrintable(describe(plain)));
    const Run version = runCli({"--version"});

    const QList<QJsonObject> rec = records(log);
    QCOMPARE(int(rec.size()), 2);
    QSet<QString> ids;
    for (const QJsonObject &o : rec) {
        const QUuid id = QUuid::fromString(o.value("id").toString());
        QVERIFY2(!id.isNull() && id.version() == QUuid::Random, qPrintable(o.value("id").toString()));
        ids << o.value("id").toString();
        QCOMPARE("kv5826r-cli " + o.value("version").toString() + "\n", version.out);
        const QDateTime start = timeOf(o, "time"), end = timeOf(o, "end");
        QVERIFY(start.isValid() && end.isValid() && start <= end);
        QVERIFY(o.value("end").toString().endsWith('Z'));
        // The span is the run's own: the stamps and the count agree to the clock's grain.
        const qint64 span = start.msecsTo(end);
        QVERIFY2(
            qAbs(span - o.value("duration_ms").toInteger(-100)) <= 5,
            qPrintable(QStringLiteral("%1 ms beside %2").arg(span).arg(o.value("duration_ms").toInteger())));
        QVERIFY(o.value("signal").isNull());
    }
    QCOMPARE(int(ids.size()), 2);
    QCOMPARE(rec.at(0).value("unit").toString(), QStringLiteral("KV-2026 0042 é"));
    QVERIFY(rec.at(1).contains("unit") && rec.at(1).value("unit").isNull());
}

// A family code the window would not confirm is written, but said and recorded.
void TestCliRecord::familyCodeWarned()
{
    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    const QString file = dir.filePath("sn.txt");
    QVERIFY(writeFile(file, "2\r\n\"" + kSn1 + "\"\r\n\"10 FF 9C 07 03 00 00 8B\"\r\n"));
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {}));
    const Run r = runCli({"--port", sim.link(), "--log", log, "write-serials", file});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    const QString warning = "line 3: entry 2 has family code 0x10, not 0x28";
    QVERIFY2(r.err.contains(warning), qPrintable(r.err));
    const QJsonArray warnings = records(log).value(0).value("warnings").toArray();
    QCOMPARE(int(warnings.size()), 1);
    QVERIFY2(warnings.at(0).toString().startsWith(warning), qPrintable(warnings.at(0).toString()));
}

void TestCliRecord::endingSignals_data()
{
    QTest::addColumn<QStringList>("cliArgs"); // after --port PORT --log LOG
    QTest::addColumn<QString>("how");         // the signal's name, or "| head" for a reader that goes away
    QTest::addColumn<int>("exitCode");        // what SIGTERM gives
    QTest::addColumn<QString>("reason");

    const QStringList write{"write-serials", "FILE"};
    QTest::newRow("write-serials, terminal dropped") << write << "SIGHUP" << 1 << "interrupted";
    QTest::newRow("write-serials | head") << write << "| head" << 1 << "interrupted";
    QTest::newRow("provision --serials, Ctrl-C")
        << QStringList{"provision", "--serials", "FILE"} << "SIGINT" << 1 << "serials: interrupted";
    // A poll with no --samples runs until a signal ends it.
    const QStringList poll{"poll", "--interval", "20"};
    QTest::newRow("poll, Ctrl-C") << poll << "SIGINT" << 0 << "ok";
    QTest::newRow("poll, terminal dropped") << poll << "SIGHUP" << 0 << "ok";
    QTest::newRow("poll | head") << poll << "| head" << 0 << "ok";
    // One asked for K samples and given fewer was cut short.
    const QStringList samples = poll + QStringList{"--samples", "1000"};
    for (const char *sig : {"SIGINT", "SIGTERM", "SIGHUP"})
        QTest::addRow("poll --samples, %s", sig) << samples << sig << 1 << "interrupted after ";
    QTest::newRow("poll --samples | head") << samples << "| head" << 1 << "interrupted after ";
}

// SIGHUP and SIGPIPE end a run as SIGTERM does: the exchange on the line finishes, the record
// is written, with the fault "interrupted" when the run was cut short.
void TestCliRecord::endingSignals()
{
    QFETCH(QStringList, cliArgs);
    QFETCH(QString, how);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    QVERIFY(writeFile(dir.filePath("sn.txt"), snFile(8)));
    cliArgs.replaceInStrings(QRegularExpression("^FILE$"), dir.filePath("sn.txt"));
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {"--delay-ms", "60"}));
    const QStringList args = QStringList{"--port", sim.link(), "--log", log} + cliArgs;
    Run r;
    QString signal;
    if (how == QLatin1String("| head")) {
        // The shell says the companion's own exit code on stderr; head's is the pipe's.
        QProcess sh;
        sh.start("/bin/sh",
                 QStringList{"-c", "{ \"$0\" \"$@\"; echo \"exit=$?\" >&2; } | head -n 3", cliProgram()} +
                     args);
        r = finish(sh);
        const QRegularExpressionMatch m = QRegularExpression("exit=(\\d+)\n").match(r.err);
        QVERIFY2(m.hasMatch(), qPrintable(describe(r)));
        r.code = m.captured(1).toInt();
        QCOMPARE(r.out.count('\n'), 3);
        signal = "SIGPIPE";
    } else {
        QProcess p;
        // As from a terminal, even when the tests run under nohup.
        p.setChildProcessModifier([] { ::signal(SIGHUP, SIG_DFL); });
        p.start(cliProgram(), args);
        QVERIFY(p.waitForStarted());
        const int number = how == QLatin1String("SIGINT")    ? SIGINT
                           : how == QLatin1String("SIGTERM") ? SIGTERM
                                                             : SIGHUP;
        QVERIFY(signalWhen(
            p, [](const QByteArray &out) { return out.count('\n') >= 3; }, number, &r));
        signal = how;
    }
    QVERIFY2(r.code == exitCode, qPrintable(describe(r)));
    const QList<QJsonObject> rec = records(log);
    QCOMPARE(int(rec.size()), 1);
    QCOMPARE(rec.first().value("exit").toInt(), exitCode);
    QCOMPARE(rec.first().value("signal").toString(), signal);
    QVERIFY2(rec.first().value("reason").toString().startsWith(reason),
             qPrintable(rec.first().value("reason").toString()));
    // Whatever the command and whatever the link last saw, a run a signal cut short failed by it.
    QCOMPARE(rec.first().value("fault").toString(),
             exitCode != 0 ? QStringLiteral("interrupted") : QString());
    if (cliArgs.first() != QLatin1String("poll")) {
        // Cut short, with the exchange on the line finished: no request went out unanswered.
        const int sent = int(sim.receivedFrames().size());
        QVERIFY2(sent >= 2 && sent < 8, qPrintable(QString::number(sent)));
        QVERIFY(SimFixture::waitFor([&] { return int(sim.sentReplies().size()) == sent; }, 2000));
    } else {
        const int taken = rec.first().value("stats").toObject().value("samples").toInt();
        QVERIFY(taken >= 2);
        if (exitCode != 0)
            QCOMPARE(rec.first().value("reason").toString(),
                     QStringLiteral("interrupted after %1 of 1000 samples").arg(taken));
    }
}

// A command with nothing on the line ends quietly when its reader goes away, and keeps its record.
void TestCliRecord::portsIntoClosedPipe()
{
    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    QProcess sh;
    sh.start("/bin/sh",
             {"-c", "{ \"$0\" ports --log \"$1\"; echo \"exit=$?\" >&2; } | head -n 1", cliProgram(), log});
    const Run r = finish(sh);
    QCOMPARE(r.out.count('\n'), 1);
    QCOMPARE(r.err, QStringLiteral("exit=0\n"));
    const QList<QJsonObject> rec = records(log);
    QCOMPARE(int(rec.size()), 1);
    QCOMPARE(rec.first().value("command").toString(), QStringLiteral("ports"));
    QCOMPARE(rec.first().value("exit").toInt(), 0);
}

void TestCliRecord::localCommands_data()
{
    QTest::addColumn<QStringList>("cliArgs"); // after --json --unit U9 --log LOG
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");
    QTest::newRow("ports") << QStringList{"ports"} << 0 << "ok";
    // The options of the port and the module mean nothing here, as without --log.
    QTest::newRow("ports, port options given")
        << QStringList{"ports", "--baud", "4800", "--port", "/dev/null"} << 0 << "ok";
    QTest::newRow("ports with an argument")
        << QStringList{"ports", "COM1"} << 2 << "ports takes no arguments";
    QTest::newRow("help of a command") << QStringList{"help", "read"} << 0 << "ok";
    QTest::newRow("help of no command") << QStringList{"help", "frob"} << 2 << "help: unknown command 'frob'";
    QTest::newRow("assign COM17") << QStringList{"assign", "COM17", "/dev/null"} << 2
                                  << "assign 'COM17': expected COM1 to COM16";
    QTest::newRow("assign --remove with a device")
        << QStringList{"assign", "COM3", "/dev/null", "--remove"} << 2 << "assign --remove needs COMn";
}

// ports, assign and help have nothing on the line, and their runs are recorded as every other.
void TestCliRecord::localCommands()
{
    QFETCH(QStringList, cliArgs);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    const Run r = runCli(QStringList{"--json", "--unit", "U9", "--log", log} + cliArgs);
    QVERIFY2(r.code == exitCode, qPrintable(describe(r)));
    if (exitCode != 0) {
        const QJsonObject failure = QJsonDocument::fromJson(lastLine(r.out).toUtf8()).object();
        QCOMPARE(failure, (QJsonObject{{"error", reason}, {"exit", exitCode}}));
    }
    const QList<QJsonObject> rec = records(log);
    QCOMPARE(int(rec.size()), 1);
    const QJsonObject &o = rec.first();
    QCOMPARE(o.value("command").toString(), cliArgs.first());
    QCOMPARE(o.value("exit").toInt(), exitCode);
    QCOMPARE(o.value("reason").toString(), reason);
    QCOMPARE(o.value("unit").toString(), QStringLiteral("U9"));
    QVERIFY(!QUuid::fromString(o.value("id").toString()).isNull());
    QVERIFY(timeOf(o, "end").isValid() && o.value("duration_ms").isDouble());
    QVERIFY(!o.value("version").toString().isEmpty());
    for (const char *none : {"baud", "port", "adapter", "signal"})
        QVERIFY2(o.contains(none) && o.value(none).isNull(), none);
    QCOMPARE(o.value("address").toObject(), (QJsonObject{{"before", QJsonValue()}, {"after", QJsonValue()}}));
}

// nohup's ignored hang-up stays ignored: a run started so outlives the terminal.
void TestCliRecord::nohupKept()
{
    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {}));
    QProcess p;
    p.setChildProcessModifier([] { ::signal(SIGHUP, SIG_IGN); });
    p.start(cliProgram(), {"--port", sim.link(), "poll", "--interval", "20", "--samples", "6"});
    QVERIFY(p.waitForStarted());
    Run r;
    QVERIFY(signalWhen(
        p, [](const QByteArray &out) { return out.count('\n') >= 2; }, SIGHUP, &r));
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    QCOMPARE(r.out.count('\n'), 7); // the header and every sample
}

void TestCliRecord::heldLock_data()
{
    QTest::addColumn<bool>("terminate"); // SIGTERM while waiting; else the wait runs out
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("why");
    QTest::newRow("SIGTERM while waiting") << true << 1 << "interrupted while another run held its lock";
    QTest::newRow("held past the wait") << false << 2 << "another run held its lock for 10 s";
}

// Another run (or a stuck process) holding the record's lock never freezes a station: the record
// line goes to stderr, alone on its line, and nothing of it to the file.
void TestCliRecord::heldLock()
{
    QFETCH(bool, terminate);
    QFETCH(int, exitCode);
    QFETCH(QString, why);

    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    QVERIFY(writeFile(log, QByteArray()));
    const int fd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_APPEND);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX), 0);
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {}));
    QProcess p;
    p.start(cliProgram(), {"--port", sim.link(), "--log", log, "--unit", "U7", "address"});
    QVERIFY(p.waitForStarted());
    QByteArray out;
    QVERIFY(SimFixture::waitFor(
        [&] {
            out += p.readAllStandardOutput();
            return out == "1\n";
        },
        30000));
    if (terminate) {
        QTest::qWait(300); // into the wait for the lock
        ::kill(pid_t(p.processId()), SIGTERM);
    }
    const Run r = finish(p);
    ::close(fd);
    QVERIFY2(r.code == exitCode, qPrintable(describe(r)));
    const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.size() >= 2, qPrintable(r.err));
    QVERIFY2(lines.at(lines.size() - 2).contains("cannot write the record to " + log + ": " + why),
             qPrintable(r.err));
    const QJsonObject line = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    QCOMPARE(line.value("command").toString(), QStringLiteral("address"));
    QCOMPARE(line.value("unit").toString(), QStringLiteral("U7"));
    // The exit the process ends with; the unit itself answered.
    QCOMPARE(line.value("exit").toInt(), exitCode);
    QVERIFY2(line.value("reason").toString().startsWith("cannot write the record to " + log + ": " + why),
             qPrintable(line.value("reason").toString()));
    QCOMPARE(line.value("fault").toString(), terminate ? QStringLiteral("interrupted") : QString());
    QCOMPARE(readFile(log), QByteArray());
}

void TestCliRecord::portFaults_data()
{
    QTest::addColumn<QString>("port"); // BUSY: the simulator's link, held by a poll
    QTest::addColumn<QString>("fault");
    QTest::newRow("nothing there") << "DIR/ttyNone"
                                   << "missing";
    QTest::newRow("a regular file") << "DIR/plain.txt"
                                    << "not_serial";
    QTest::newRow("held by another run") << "BUSY"
                                         << "busy";
}

// A port that did not open is a typed fault of the record, as a failed exchange is.
void TestCliRecord::portFaults()
{
    QFETCH(QString, port);
    QFETCH(QString, fault);

    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    QVERIFY(writeFile(dir.filePath("plain.txt"), "x"));
    SimFixture sim;
    QProcess holder;
    if (port == QLatin1String("BUSY")) {
        QVERIFY(sim.start(dir.path(), 3, {}));
        port = sim.link();
        holder.start(cliProgram(), {"--port", port, "poll", "--interval", "100"});
        QVERIFY(holder.waitForStarted());
        QVERIFY(holder.waitForReadyRead(10000));
    }
    port.replace("DIR", dir.path());
    const Run r = run(cliProgram(), {"--port", port, "--log", log, "read"});
    if (holder.state() != QProcess::NotRunning) {
        holder.terminate();
        holder.waitForFinished(5000);
    }
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    const QStringList lines = QString::fromUtf8(readFile(log)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(int(lines.size()), 1);
    const QJsonObject rec = QJsonDocument::fromJson(lines.first().toUtf8()).object();
    QCOMPARE(rec.value("fault").toString(), fault);
}

void TestCliRecord::findRecorded_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("cliArgs"); // after --port PORT --log LOG
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("baud");    // the record's; 0: null, -1: not looked at
    QTest::addColumn<int>("address"); // heard, and in find's step with provision; 0: none
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason"); // how it begins

    const QStringList line{"--pace", "--strict-baud"};
    const QStringList at38400 = line + QStringList{"--baud", "38400", "--addr", "7"};
    const QStringList findArgs{"--baud", "9600", "find", "--answer-ms", "100"};
    const QStringList provision{"--baud", "9600", "provision", "--find", "--answer-ms", "100"};
    QTest::newRow("find at 38400") << at38400 << findArgs << 0 << 38400 << 7 << QString() << "ok";
    QTest::newRow("find, nobody") << QStringList{"--silent"} << findArgs << 1 << 0 << 0 << "no_reply"
                                  << "no module answered the fixed-address read";
    QTest::newRow("find, two talking at once")
        << line + QStringList{"--addr", "3", "--module", "7", "--collide"} << findArgs << 1 << 0 << 0
        << "collision"
        << "several modules answered at 19200 baud (a collision";
    QTest::newRow("find --scan, two at one address")
        << line + QStringList{"--addr", "5", "--module", "5"}
        << QStringList{"find", "--scan", "--rates", "19200", "--addrs", "4-6", "--answer-ms", "100"} << 1 << 0
        << 0 << "collision"
        << "several modules answered at address 5 at 19200 baud (a collision";
    QTest::newRow("provision --find at 38400")
        << at38400 << provision << 0 << 38400 << 7 << QString() << "ok";
    QTest::newRow("provision --find, a noisy module") << line + QStringList{"--addr", "4", "--junk", "FF"}
                                                      << provision << 0 << 19200 << 4 << QString() << "ok";
    QTest::newRow("provision --find, nobody")
        << QStringList{"--silent"} << provision << 1 << -1 << 0 << "no_reply"
        << "find: no module answers the fixed-address read";
}

// The record of a find says the rate the module was found at, and why one failed, as a fault.
void TestCliRecord::findRecorded()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, cliArgs);
    QFETCH(int, exitCode);
    QFETCH(int, baud);
    QFETCH(int, address);
    QFETCH(QString, fault);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, simArgs));
    const Run r = runCli(QStringList{"--port", sim.link(), "--log", log} + cliArgs);
    QVERIFY2(r.code == exitCode, qPrintable(describe(r)));
    const QList<QJsonObject> rec = records(log);
    QCOMPARE(int(rec.size()), 1);
    const QJsonObject &o = rec.first();
    if (baud == 0)
        QVERIFY2(o.contains("baud") && o.value("baud").isNull(), qPrintable(lastLine(readFile(log))));
    else if (baud > 0)
        QCOMPARE(o.value("baud").toInt(), baud);
    if (fault.isEmpty())
        QVERIFY2(!o.contains("fault"), qPrintable(o.value("fault").toString()));
    else
        QCOMPARE(o.value("fault").toString(), fault);
    QVERIFY2(o.value("reason").toString().startsWith(reason), qPrintable(o.value("reason").toString()));
    if (address > 0)
        QCOMPARE(o.value("address").toObject(), (QJsonObject{{"before", address}, {"after", address}}));
    if (cliArgs.contains("provision")) {
        const QJsonObject step = o.value("steps").toArray().first().toObject();
        QCOMPARE(step.value("step").toString(), QStringLiteral("find"));
        if (exitCode == 0)
            QCOMPARE(step,
                     (QJsonObject{{"step", "find"}, {"ok", true}, {"address", address}, {"baud", baud}}));
    }
}

void TestCliRecord::findInterrupted_data()
{
    QTest::addColumn<QStringList>("cliArgs"); // after --port PORT --log LOG
    QTest::addColumn<QString>("reason");
    // A window long enough that the signal comes in the first probe's.
    QTest::newRow("find") << QStringList{"find", "--answer-ms", "1500"} << "interrupted after 0 of 3 rates";
    QTest::newRow("provision --find") << QStringList{"provision", "--find", "--answer-ms", "1500"}
                                      << "find: interrupted after 0 of 3 rates";
}

// Ctrl-C in a find: the fault says so, and the reason says it once.
void TestCliRecord::findInterrupted()
{
    QFETCH(QStringList, cliArgs);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {"--silent"}));
    QProcess p;
    p.start(cliProgram(), QStringList{"--port", sim.link(), "--log", log} + cliArgs);
    QVERIFY(p.waitForStarted());
    QVERIFY(SimFixture::waitFor([&] { return !sim.receivedFrames().isEmpty(); }, 10000));
    ::kill(pid_t(p.processId()), SIGINT);
    const Run r = finish(p);
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    const QList<QJsonObject> rec = records(log);
    QCOMPARE(int(rec.size()), 1);
    QCOMPARE(rec.first().value("fault").toString(), QStringLiteral("interrupted"));
    QCOMPARE(rec.first().value("reason").toString(), reason);
    QCOMPARE(rec.first().value("signal").toString(), QStringLiteral("SIGINT"));
    QCOMPARE(int(sim.receivedFrames().size()), 1);
}

// A record that could not be written: the line on stderr carries the exit the process ends with.
void TestCliRecord::recordNotWritten()
{
    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    QVERIFY(writeFile(log, QByteArray()));
    // A file-size limit of nothing: the append fails (ports opens no port, so no lock file).
    QProcess sh;
    sh.start("/bin/sh", {"-c", "ulimit -f 0; exec \"$0\" \"$@\"", cliProgram(), "--log", log, "ports"});
    const Run r = finish(sh);
    QVERIFY2(r.code == 2, qPrintable(describe(r)));
    QVERIFY2(r.err.contains("cannot write the record to " + log + ": "), qPrintable(r.err));
    const QJsonObject line = recordOnStderr(r);
    QCOMPARE(line.value("command").toString(), QStringLiteral("ports"));
    QCOMPARE(line.value("exit").toInt(), 2);
    QVERIFY2(line.value("reason").toString().startsWith("cannot write the record to " + log),
             qPrintable(line.value("reason").toString()));
    QCOMPARE(readFile(log), QByteArray());
}

void TestCliRecord::logRefused_data()
{
    QTest::addColumn<QString>("log");  // DIR: the test's folder
    QTest::addColumn<QString>("link"); // made at DIR/link pointing here, when not empty
    QTest::addColumn<QString>("reason");

    QTest::newRow("empty (an unset variable)") << ""
                                               << ""
                                               << "--log '': expected a file name";
    QTest::newRow("an option as its value") << "--json"
                                            << ""
                                            << "--log '--json': a value, not an option";
    QTest::newRow("a link to nothing")
        << "DIR/link"
        << "DIR/gone.jsonl"
        << "cannot write the record to DIR/link: a symbolic link to DIR/gone.jsonl";
    QTest::newRow("a link to nothing in no folder") << "DIR/link"
                                                    << "DIR/none/gone.jsonl"
                                                    << "cannot write the record to DIR/link: a symbolic link";
    QTest::newRow("a folder") << "DIR"
                              << ""
                              << "cannot write the record to DIR: Is a directory";
    QTest::newRow("no folder") << "DIR/none/units.jsonl"
                               << ""
                               << "cannot write the record to DIR/none/units.jsonl: No such file";
}

// A --log that cannot be taken ends the run with exit 2 before anything is sent, nothing made
// on disk, and the record line on stderr.
void TestCliRecord::logRefused()
{
    QFETCH(QString, log);
    QFETCH(QString, link);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    log.replace("DIR", dir.path());
    link.replace("DIR", dir.path());
    reason.replace("DIR", dir.path());
    if (!link.isEmpty())
        QVERIFY(QFile::link(link, dir.filePath("link")));
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {}));
    const QStringList before =
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);

    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(cliProgram(), {"--port", sim.link(), "--unit", "U1", "--log", log, "address"});
    const Run r = finish(p);
    QVERIFY2(r.code == 2, qPrintable(describe(r)));
    QCOMPARE(r.out, QString()); // --json was not turned on behind the parser's back
    QVERIFY2(r.err.startsWith("kv5826r-cli: " + reason), qPrintable(r.err));
    const QJsonObject line = recordOnStderr(r);
    QCOMPARE(line.value("exit").toInt(), 2);
    QCOMPARE(line.value("command").toString(), QStringLiteral("address"));
    QVERIFY2(line.value("reason").toString().startsWith(reason), qPrintable(line.value("reason").toString()));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), before);
    QTest::qWait(100);
    QCOMPARE(sim.receivedBytes(), QByteArray());
}

// A link to a regular file is followed: the line lands in the file, the link stays.
void TestCliRecord::logThroughLink()
{
    QTemporaryDir dir;
    const QString target = dir.filePath("units.jsonl");
    QVERIFY(writeFile(target, "{\"earlier\":1}\n"));
    QVERIFY(QFile::link(target, dir.filePath("link")));
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {}));
    const Run r = runCli({"--port", sim.link(), "--log", dir.filePath("link"), "address"});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    const QList<QJsonObject> rec = records(target);
    QCOMPARE(int(rec.size()), 2);
    QCOMPARE(rec.at(1).value("command").toString(), QStringLiteral("address"));
    QCOMPARE(QFileInfo(dir.filePath("link")).symLinkTarget(), target);
}

void TestCliRecord::namesKeepTheirBytes_data()
{
    QTest::addColumn<QByteArrayList>("cliArgs"); // after --port PORT; DIR/: the test's folder
    QTest::addColumn<QByteArray>("log");         // the record's file
    QTest::addColumn<QByteArray>("file");        // made before the run with `content`
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("made"); // a file the run makes
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("err");   // in stderr
    QTest::addColumn<QString>("shown"); // how the record names it

    const QByteArray gbk = "DIR/\xB4\xAB\xB8\xD0\xC6\xF7.txt"; // 传感器.txt in GBK
    const QString gbkShown = "\\xB4\\xAB\\xB8\\xD0\\xC6\\xF7.txt";
    const QByteArray units = "DIR/units.jsonl";
    QTest::newRow("--log") << QByteArrayList{"--log", "DIR/rec\xFF.jsonl", "address"}
                           << QByteArray("DIR/rec\xFF.jsonl") << QByteArray() << QByteArray() << QByteArray()
                           << 0 << QString() << "rec\\xFF.jsonl";
    QTest::newRow("write-serials FILE") << QByteArrayList{"--log", units, "write-serials", gbk} << units
                                        << gbk << snFile(2) << QByteArray() << 0 << QString() << gbkShown;
    QTest::newRow("provision --serials FILE, refused")
        << QByteArrayList{"--log", units, "provision", "--serials", gbk} << units << gbk
        << QByteArray("1\r\n\"28 FF 9C 07 03 00 00 8B 11\"\r\n") << QByteArray() << 2
        << gbkShown + " is refused: line 2" << gbkShown;
    QTest::newRow("write-serials FILE, missing")
        << QByteArrayList{"--log", units, "write-serials", gbk} << units << QByteArray() << QByteArray()
        << QByteArray() << 2 << "cannot read DIR/" + gbkShown + ": No such file" << gbkShown;
    QTest::newRow("serials -o FILE") << QByteArrayList{"--log", units, "serials", "--positions",
                                                       "1-2",   "-o",  gbk}
                                     << units << QByteArray() << QByteArray() << gbk << 0 << QString()
                                     << gbkShown;
}

// A file name that is not UTF-8 names that file, and is shown with each such byte as \xNN.
void TestCliRecord::namesKeepTheirBytes()
{
    QFETCH(QByteArrayList, cliArgs);
    QFETCH(QByteArray, log);
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, made);
    QFETCH(int, code);
    QFETCH(QString, err);
    QFETCH(QString, shown);

    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    for (QByteArray *b : {&log, &file, &made})
        b->replace("DIR", folder);
    for (QByteArray &a : cliArgs)
        a.replace("DIR", folder);
    err.replace("DIR", dir.path());
    if (!content.isEmpty())
        QVERIFY(writeBytes(file, content));
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {"--sensor", "1=28FF641E0200005A", "--sensor", "2=28FF9C070300008B"}));

    const Run r = runCliBytes(QByteArrayList{"--port", QFile::encodeName(sim.link())} + cliArgs);
    QVERIFY2(r.code == code, qPrintable(describe(r)));
    QVERIFY2(r.err.contains(err), qPrintable(r.err));
    QVERIFY2(!r.err.contains(QChar::ReplacementCharacter), qPrintable(r.err));
    // One line in the file of that very name, none beside it under another.
    QVERIFY(existsBytes(log));
    const QByteArray text = readBytes(log);
    QCOMPARE(text.count('\n'), 1);
    const QJsonObject o = QJsonDocument::fromJson(text).object();
    QCOMPARE(o.value("exit").toInt(), code);
    QVERIFY2(text.contains(shown.replace("\\", "\\\\").toUtf8()), text.constData());
    QVERIFY2(!text.contains("\\udc") && !text.contains("\xEF\xBF\xBD"), text.constData());
    if (!made.isEmpty())
        QCOMPARE(readBytes(made), "2\r\n\"28 FF 64 1E 02 00 00 5A\"\r\n\"28 FF 9C 07 03 00 00 8B\"\r\n");
    if (!content.isEmpty() && code == 0)
        QCOMPARE(int(sim.receivedFrames().size()), 4); // two writes, two reads back
    // Nothing was made under the name Qt's decoding would have given.
    for (const QByteArray &name : {log, made}) {
        const QByteArray mangled = QString::fromUtf8(name).toUtf8();
        QVERIFY2(mangled == name || !existsBytes(mangled), mangled.constData());
    }
}

QTEST_GUILESS_MAIN(TestCliRecord)
#include "tst_clirecord.moc"
