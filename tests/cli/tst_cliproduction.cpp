// kv5826r-cli on a production line: honest time-outs, runs interrupted or cut off, the record of
// each unit, provision, and a poll that outlives its port. The program as a child process, the
// simulator on a pty.

#include "app/portpaths.h"
#include "tests/support/childrun.h"
#include "tests/support/simfixture.h"
#include "tests/support/unitrun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <time.h>

using namespace childrun;

namespace {

const QString kSn[] = {"28 FF 64 1E 02 00 00 5A", "28 FF 9C 07 03 00 00 8B", "28 11 22 33 44 55 66 77",
                       "28 AA BB CC DD EE 00 11", "28 FF 64 1E 02 00 01 5B", "28 FF 9C 07 03 00 01 8C",
                       "28 11 22 33 44 55 67 78", "28 AA BB CC DD EE 01 12"};
const QStringList kFourSensors = {"--sensor", "1=28FF641E0200005A", "--sensor", "2=28FF9C070300008B",
                                  "--sensor", "3=2811223344556677", "--sensor", "4=28AABBCCDDEE0011"};

QByteArray snFile(int n)
{
    QByteArray f = QByteArray::number(n) + "\r\n";
    for (int i = 0; i < n; ++i)
        f += "\"" + kSn[i % 8].toLatin1() + "\"\r\n";
    return f;
}

qint64 monoUs(const QJsonObject &e)
{
    return qint64(e.value("mono_us").toDouble());
}

qint64 monoNowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A line of stdout and when it was read, on the clock of the simulator's log.
struct Stamped
{
    qint64 monoUs;
    QString line;
};

// Runs the companion and reads its stdout line by line as it comes.
Run runStamped(const QStringList &args, QList<Stamped> *lines)
{
    QProcess p;
    p.start(cliProgram(), args);
    QByteArray pending;
    while (p.state() != QProcess::NotRunning || p.bytesAvailable() > 0) {
        p.waitForReadyRead(2);
        pending += p.readAllStandardOutput();
        const qint64 now = monoNowUs();
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0; pending.remove(0, nl + 1))
            *lines << Stamped{now, QString::fromUtf8(pending.left(nl))};
        if (p.state() == QProcess::NotRunning && p.bytesAvailable() == 0)
            break;
    }
    p.waitForFinished(1000);
    Run r;
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(pending + p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The module's replies, each with the request it answers: one request after another, so the
// replies answer the requests of its address in the order they came.
struct Answered
{
    QByteArray request;
    QByteArray reply;
    qint64 sentUs; // the reply's
};

QList<Answered> answeredRequests(const QList<QJsonObject> &log, quint8 address)
{
    QList<QByteArray> waiting;
    QList<Answered> out;
    for (const QJsonObject &e : log) {
        const QByteArray bytes = QByteArray::fromHex(e.value("hex").toString().toLatin1());
        if (e.value("dir").toString() == "rx" && !bytes.isEmpty() && quint8(bytes.at(0)) == address)
            waiting << bytes;
        else if (e.value("dir").toString() == "tx" && !waiting.isEmpty())
            out << Answered{waiting.takeFirst(), bytes, monoUs(e)};
    }
    return out;
}

} // namespace

class TestCliProduction : public QObject
{
    Q_OBJECT
private slots:
    void timeouts_data();
    void timeouts();
    void lateRepliesNeverFiledUnderAnother();
    void slowModule_data();
    void slowModule();
    void lostEcho_data();
    void lostEcho();
    void findSlowModule_data();
    void findSlowModule();
    void noRegisters_data();
    void noRegisters();
    void interFrameGap_data();
    void interFrameGap();
    void interrupted_data();
    void interrupted();
    void scanInterrupted();
    void portLostMidWrite();
    void recordFields();
    void recordCutOff_data();
    void recordCutOff();
    void provision_data();
    void provision();
    void pollThroughReplug();
    void pollGivesUp();
    void jsonFailures();
    void helpOfCommands();
};

void TestCliProduction::timeouts_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("cliArgs");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err"); // in stderr; empty: stderr is empty
    QTest::addColumn<int>("requests");

    // Margins of 200 ms either way of every edge keep these true on a loaded machine.
    QTest::newRow("late, below the time-out") << QStringList{"--reg", "0=8000", "--delay-ms", "200"}
                                              << QStringList{"--timeout", "600", "read"} << 0 << "0 8.000\n"
                                              << "" << 1;
    QTest::newRow("late, above the time-out: answered on try 2")
        << QStringList{"--reg", "0=8000", "--delay-ms", "600"} << QStringList{"--timeout", "400", "read"} << 0
        << "0 8.000\n"
        << "answered on try 2 of 3 (try 1: no reply within 400 ms): the module needs more than --timeout 400 "
           "ms"
        << 2;
    QTest::newRow("late, above the time-out, json")
        << QStringList{"--reg", "0=8000", "--delay-ms", "600"}
        << QStringList{"--json", "--timeout", "400", "read"} << 0
        << "{\"mv\":8,\"raw\":8000,\"register\":0,\"text\":\"8.000\",\"try\":2}\n"
        << "answered on try 2 of 3" << 2;
    QTest::newRow("late, no retries") << QStringList{"--delay-ms", "600"}
                                      << QStringList{"--timeout", "400", "--retries", "0", "read"} << 1 << ""
                                      << "no reply within 400 ms" << 1;
    QTest::newRow("silent") << QStringList{"--silent"} << QStringList{"--timeout", "300", "read"} << 1 << ""
                            << "no reply within 300 ms (3 attempts)" << 3;
    QTest::newRow("silent, one retry")
        << QStringList{"--silent"} << QStringList{"--timeout", "300", "--retries", "1", "read"} << 1 << ""
        << "no reply within 300 ms (2 attempts)" << 2;
}

// Each unanswered try costs one time-out, as the simulator's log shows: no second wait per try.
void TestCliProduction::timeouts()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, cliArgs);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(int, requests);

    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, simArgs));
    const Run r = runCli(QStringList{"--port", sim.link()} + cliArgs);
    QVERIFY2(r.code == code, qPrintable(describe(r)));
    QCOMPARE(r.out, out);
    if (err.isEmpty())
        QCOMPARE(r.err, QString());
    else
        QVERIFY2(r.err.contains(err), qPrintable(r.err));
    QList<QJsonObject> rx;
    for (const QJsonObject &e : sim.logEntries()) {
        if (e.value("dir").toString() == "rx")
            rx << e;
    }
    QCOMPARE(int(rx.size()), requests);
    const int timeout = cliArgs.at(cliArgs.indexOf("--timeout") + 1).toInt();
    for (int i = 1; i < rx.size(); ++i) {
        const qint64 gapMs = (monoUs(rx.at(i)) - monoUs(rx.at(i - 1))) / 1000;
        QVERIFY2(gapMs >= timeout - 5 && gapMs < timeout + 100, qPrintable(QString::number(gapMs)));
    }
}

// Replies 1.5 time-outs late from a module that answers one request after another: each
// position's answer comes during its second try, the second try's own answer comes one delay
// after it and is waited out before the next position is asked, so no position ever shows the
// serial number of the one before it.
void TestCliProduction::lateRepliesNeverFiledUnderAnother()
{
    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, kFourSensors + QStringList{"--delay-ms", "600"}));
    const Run r = runCli({"--port", sim.link(), "--timeout", "400", "serials", "--positions", "1-4"});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    QCOMPARE(r.out, "1 " + kSn[0] + "\n2 " + kSn[1] + "\n3 " + kSn[2] + "\n4 " + kSn[3] + "\n");
    QCOMPARE(r.err.count("answered on try 2 of 3"), 4);
    // Both tries of each position were answered, and both replies were sent before the next
    // position was asked.
    QVERIFY(SimFixture::waitFor([&] { return sim.sentReplies().size() == 8; }, 10000));
    QStringList order;
    for (const QJsonObject &e : sim.logEntries())
        order << e.value("dir").toString();
    QCOMPARE(order.join(' '), QStringList(4, "rx rx tx tx").join(' '));
}

void TestCliProduction::slowModule_data()
{
    QTest::addColumn<QStringList>("cliArgs"); // after --port and --timeout; FILE: two entries
    QTest::addColumn<double>("factor");       // the module's answer time, in time-outs
    QTest::addColumn<QStringList>("out");

    const QStringList written{"1 " + kSn[0] + " written", "2 " + kSn[1] + " written"};
    const QStringList verified{"1 " + kSn[0] + " verified", "2 " + kSn[1] + " verified"};
    for (double factor : {0.5, 1.5, 1.9}) {
        const QString f = QString::number(factor);
        QTest::newRow(qPrintable("write-serials at " + f))
            << QStringList{"write-serials", "FILE"} << factor << written + verified;
        QTest::newRow(qPrintable("serials at " + f)) << QStringList{"serials", "--positions", "1-2"} << factor
                                                     << QStringList{"1 " + kSn[0], "2 " + kSn[1]};
        QTest::newRow(qPrintable("read at " + f))
            << QStringList{"read", "--count", "2"} << factor << QStringList{"0 8.000", "1 8.100"};
        QTest::newRow(qPrintable("set-address at " + f))
            << QStringList{"set-address", "7"} << factor
            << QStringList{"address 1 -> 7 written", "address 7 verified"};
    }
}

// A module that answers one request after another, later than the time-out: every claim on
// stdout comes after the reply that proves it and says what that reply holds.
void TestCliProduction::slowModule()
{
    QFETCH(QStringList, cliArgs);
    QFETCH(double, factor);
    QFETCH(QStringList, out);

    const int timeout = 300;
    QTemporaryDir dir;
    const QString file = dir.filePath("sn.txt");
    QVERIFY(writeFile(file, snFile(2)));
    cliArgs.replaceInStrings(QRegularExpression("^FILE$"), file);
    SimFixture sim;
    const QString delay = QString::number(int(factor * timeout));
    QVERIFY(sim.start(dir.path(), 3,
                      kFourSensors.mid(0, 4) +
                          QStringList{"--reg", "0=8000", "--reg", "1=8100", "--delay-ms", delay}));
    QList<Stamped> lines;
    const QString units = dir.filePath("units.jsonl");
    const Run r = runStamped(
        QStringList{"--port", sim.link(), "--timeout", QString::number(timeout), "--log", units} + cliArgs,
        &lines);
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    // Heard at its address before the run and, after a change, at the new one.
    const QList<QJsonObject> rec = records(units);
    QCOMPARE(int(rec.size()), 1);
    QCOMPARE(rec.first().value("address").toObject(),
             (QJsonObject{{"before", 1}, {"after", cliArgs.first() == "set-address" ? 7 : 1}}));
    QStringList said;
    for (const Stamped &l : lines)
        said << l.line;
    QCOMPARE(said, out);

    // The replies the module sent by the time each line was read.
    const QList<QJsonObject> log = sim.logEntries();
    const QList<Answered> replies = answeredRequests(log, 1);
    const auto proven = [&](const Stamped &l, const std::function<bool(const Answered &)> &proves) {
        for (const Answered &a : replies) {
            if (a.sentUs < l.monoUs && proves(a))
                return true;
        }
        return false;
    };
    const QRegularExpression position("^(\\d) (.{23})( written| verified|)$");
    for (const Stamped &l : lines) {
        const QRegularExpressionMatch m = position.match(l.line);
        bool ok = false;
        if (m.hasMatch()) {
            const int p = m.captured(1).toInt();
            const QByteArray sn = QByteArray::fromHex(m.captured(2).toLatin1());
            if (m.captured(3) == " written")
                // Its own echo: the serial number written, at that position.
                ok = proven(l, [&](const Answered &a) {
                    return a.request.mid(1, 3) == QByteArray("\x22\x0C", 2) + char(p) &&
                           a.reply.mid(1, 2) == QByteArray("\x22\x0C", 2) && a.reply.mid(3, 8) == sn &&
                           quint8(a.reply.at(11)) == p;
                });
            else
                // A read-back of that position holding it.
                ok = proven(l, [&](const Answered &a) {
                    return a.request.mid(1, 4) == QByteArray("\x23\x01", 2) + char(p) + '\0' &&
                           a.reply.mid(3, 8) == sn;
                });
        } else if (l.line.startsWith("0 ")) {
            ok = proven(l, [](const Answered &a) {
                return a.reply.startsWith(QByteArray::fromHex("0103041F401FA4"));
            });
        } else if (l.line.startsWith("1 ")) {
            ok = true; // the same reply as register 0
        } else if (l.line.endsWith(" written")) {
            ok = proven(l, [](const Answered &a) {
                return a.request.left(6) == QByteArray::fromHex("01060B000007") && a.reply == a.request;
            });
        } else if (l.line.endsWith(" verified")) {
            // The fixed-address read, answered from the new address.
            for (const QJsonObject &e : log) {
                if (e.value("dir").toString() == "tx" && monoUs(e) < l.monoUs &&
                    e.value("hex").toString().startsWith("07 25 02 07 00"))
                    ok = true;
            }
        }
        QVERIFY2(ok, qPrintable(l.line + "\n" + describe(r)));
    }
}

void TestCliProduction::lostEcho_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("cliArgs"); // after --port; FILE: three entries, LOG: the record
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("lastErr");  // the end of stderr's last line
    QTest::addColumn<QJsonValue>("after"); // the record's address.after

    // Every echo of position 2 lost; the module took the frame all the same.
    QTest::newRow("write")
        << QStringList{"--skip-reply", "2", "--skip-reply", "3", "--skip-reply", "4"}
        << QStringList{"--log", "LOG", "write-serials", "FILE"} << 1
        << "position 2: writing: no reply within 200 ms (3 attempts); written, not verified: "
           "position 1; sent, not confirmed: position 2"
        << QJsonValue(1);
    // Heard at 1 (reply 1), nobody at 7, the echo (reply 2) lost: the module moved to the new
    // address and no longer answers the old one.
    QTest::newRow("address change") << QStringList{"--skip-reply", "2"}
                                    << QStringList{"--log", "LOG", "set-address", "7"} << 0 << QString()
                                    << QJsonValue(7);
    // The echo and the reads at 7 lost too: an answer to the fixed-address read alone is what
    // was heard, not a proof.
    QTest::newRow("address change, silent at the new address")
        << QStringList{"--skip-reply", "2", "--skip-reply", "3", "--skip-reply", "4", "--skip-reply", "5"}
        << QStringList{"--log", "LOG", "set-address", "7"} << 1
        << "set-address: no echo (no reply within 200 ms (3 attempts)); no module answers at address 7 or at "
           "address 1; the fixed-address read is answered as address 7"
        << QJsonValue(7);
    QTest::newRow("address change, module gone")
        << QStringList{"--skip-reply", "2", "--skip-reply", "3", "--skip-reply", "4", "--skip-reply", "5",
                       "--skip-reply", "6", "--skip-reply", "7", "--skip-reply", "8"}
        << QStringList{"--log", "LOG", "set-address", "7"} << 1
        << "set-address: no echo (no reply within 200 ms (3 attempts)); no module answers at address 7, at "
           "address 1 or to the fixed-address read"
        << QJsonValue(1);
}

// A lost echo is no confirmation, and no proof that nothing happened either.
void TestCliProduction::lostEcho()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, cliArgs);
    QFETCH(int, code);
    QFETCH(QString, lastErr);
    QFETCH(QJsonValue, after);

    UnitRun unit;
    QVERIFY(unit.start(simArgs, snFile(3)));
    const SimFixture &sim = unit.sim;
    const Run r = unit.run(QStringList{"--timeout", "200"} + cliArgs);
    QVERIFY2(r.code == code, qPrintable(describe(r)));
    if (!lastErr.isEmpty())
        QVERIFY2(r.err.endsWith(lastErr + "\n"), qPrintable(r.err));
    const QList<QJsonObject> rec = unit.records();
    QCOMPARE(int(rec.size()), 1);
    const QJsonObject address = rec.first().value("address").toObject();
    QCOMPARE(address.value("after"), after);

    if (cliArgs.contains("write-serials")) {
        QStringList states;
        for (const QJsonValue &v : rec.first().value("positions").toArray())
            states << v.toObject().value("state").toString();
        QCOMPARE(states, (QStringList{"written", "sent", "not sent"}));
        QCOMPARE(address.value("before"), QJsonValue(1));
        QCOMPARE(rec.first().value("fault").toString(), QStringLiteral("no_reply"));
    } else {
        // Heard at its old address, and nobody at the new one, before the change went out.
        QCOMPARE(address.value("before"), QJsonValue(1));
        const QStringList frames = sim.receivedFrames();
        const qsizetype change = frames.indexOf(QRegularExpression("01 06 0B 00 00 07 .*"));
        QVERIFY2(change > 1, qPrintable(frames.join('\n')));
        QVERIFY(frames.first().startsWith("01 03 00 00 00 01 "));
        QVERIFY(frames.at(change - 1).startsWith("07 03 00 00 00 01 "));
        if (code == 0) {
            QVERIFY2(r.err.contains("set-address: the echo was lost"), qPrintable(r.err));
            QVERIFY2(r.out.endsWith("address 7 verified by a read at address 7\n"), qPrintable(r.out));
            // The module was asked at its new address, never at 0xFA.
            QVERIFY(frames.filter(QRegularExpression("^FA ")).isEmpty());
        } else {
            QVERIFY2(!r.out.contains("written"), qPrintable(r.out));
            QCOMPARE(rec.first().value("address_change").toObject().value("verified"), QJsonValue(false));
        }
    }
}

void TestCliProduction::findSlowModule_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QStringList>("rates"); // after find

    // Its answer comes after the 9600 probe's window, during the next rate's, and is no proof
    // of that rate.
    QTest::newRow("9600, 45 ms") << 9600 << 45 << QStringList{};
    // The last rate's answer comes after its window: find listens on for it.
    QTest::newRow("38400, 60 ms") << 38400 << 60 << QStringList{};
    QTest::newRow("19200 alone, 60 ms") << 19200 << 60 << QStringList{"--rates", "19200"};
}

// A module that takes longer than the answer window: told so, naming the rate of the probe it
// answered, with an --answer-ms that finds it at that rate.
void TestCliProduction::findSlowModule()
{
    QFETCH(int, baud);
    QFETCH(int, delayMs);
    QFETCH(QStringList, rates);

    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3,
                      {"--pace", "--strict-baud", "--baud", QString::number(baud), "--delay-ms",
                       QString::number(delayMs)}));
    const Run r = runCli(QStringList{"--port", sim.link(), "--json", "find"} + rates);
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    QVERIFY2(!r.out.contains("\"address\""), qPrintable(r.out));
    const QJsonObject unconfirmed = QJsonDocument::fromJson(r.out.split('\n').first().toUtf8()).object();
    QCOMPARE(unconfirmed.value("baud").toInt(), baud);
    QVERIFY2(unconfirmed.value("error").toString().contains(
                 QStringLiteral("the fixed-address read at %1 baud was not confirmed").arg(baud)),
             qPrintable(r.out));
    QVERIFY2(unconfirmed.value("error").toString().contains("may need more than --answer-ms 20"),
             qPrintable(r.out));
    const int suggested = unconfirmed.value("suggested_answer_ms").toInt();
    QVERIFY2(suggested > delayMs, qPrintable(r.out));
    QVERIFY2(r.err.contains("try --answer-ms " + QString::number(suggested)), qPrintable(r.err));

    const Run again =
        runCli(QStringList{"--port", sim.link(), "find", "--answer-ms", QString::number(suggested)} + rates);
    QVERIFY2(again.code == 0, qPrintable(describe(again)));
    QCOMPARE(again.out, QStringLiteral("address 1 at %1 baud\n").arg(baud));
}

void TestCliProduction::noRegisters_data()
{
    QTest::addColumn<QStringList>("cliArgs");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    const QString one = QStringLiteral("reply with byte count 0, expected 2 (1 register)");
    QTest::newRow("read") << QStringList{"read"} << QString() << one;
    QTest::newRow("read --count 2") << QStringList{"read", "--count", "2"} << QString()
                                    << "reply with byte count 0, expected 4 (2 registers)";
    QTest::newRow("poll") << QStringList{"poll", "--samples", "2", "--interval", "50"} << "time,status,r0\n"
                          << one;
    QTest::newRow("provision --expect")
        << QStringList{"provision", "--expect", "8", "--tolerance", "1", "--samples", "2"} << QString()
        << one;
}

// A reply of a right CRC that holds no registers answers no read: refused on every try.
void TestCliProduction::noRegisters()
{
    QFETCH(QStringList, cliArgs);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {"--reply", "01 03 00"}));
    const Run r = runCli(
        QStringList{"--port", sim.link(), "--timeout", "100", "--retries", "0", "--log", log} + cliArgs);
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    QVERIFY2(r.err.contains(err), qPrintable(r.err));
    if (cliArgs.first() == "poll") {
        QVERIFY2(r.err.contains("samples 2, answered 0, missed 2"), qPrintable(r.err));
        QCOMPARE(r.out.count(",\"reply with byte count 0"), 2);
    } else {
        QCOMPARE(r.out, out);
    }
    const QList<QJsonObject> rec = records(log);
    QCOMPARE(int(rec.size()), 1);
    QCOMPARE(rec.first().value("exit").toInt(), 1);
    QCOMPARE(rec.first().value("fault").toString(), QStringLiteral("wrong_byte_count"));
}

void TestCliProduction::interFrameGap_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("gapUs");
    QTest::newRow("9600") << 9600 << 3646;
    QTest::newRow("19200") << 19200 << 1823;
    QTest::newRow("38400") << 38400 << 1750;
}

// The line is quiet for 3.5 characters between a reply and the next request.
void TestCliProduction::interFrameGap()
{
    QFETCH(int, baud);
    QFETCH(int, gapUs);
    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, kFourSensors));
    const Run r = runCli({"--port", sim.link(), "--baud", QString::number(baud), "serials"});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    qint64 lastTx = -1;
    int gaps = 0;
    for (const QJsonObject &e : sim.logEntries()) {
        const QString d = e.value("dir").toString();
        if (d == "tx") {
            lastTx = monoUs(e);
        } else if (d == "rx" && lastTx >= 0) {
            QVERIFY2(monoUs(e) - lastTx >= gapUs, qPrintable(QString::number(monoUs(e) - lastTx)));
            ++gaps;
        }
    }
    QCOMPARE(gaps, 23);
}

void TestCliProduction::interrupted_data()
{
    QTest::addColumn<QStringList>("cliArgs"); // after --port, with FILE for the file
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("step"); // provision: the step that was cut short

    const QStringList write{"--log", "LOG", "write-serials", "FILE"};
    const QStringList provision{"--log",    "LOG", "provision",   "--serials", "FILE",
                                "--expect", "8",   "--tolerance", "1"};
    QTest::newRow("write-serials, SIGINT") << write << int(SIGINT) << QString();
    QTest::newRow("write-serials, SIGTERM") << write << int(SIGTERM) << QString();
    QTest::newRow("provision, SIGINT") << provision << int(SIGINT) << "serials";
    QTest::newRow("provision, SIGTERM") << provision << int(SIGTERM) << "serials";
}

// Ctrl-C in a scan ends it between probes: the modules found so far have been printed, the
// exit code says the scan is incomplete.
void TestCliProduction::scanInterrupted()
{
    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {}));
    QProcess p;
    p.start(cliProgram(), {"--port", sim.link(), "find", "--scan", "--rates", "9600"});
    QVERIFY(p.waitForStarted());
    Run r;
    QVERIFY(signalWhen(
        p, [](const QByteArray &out) { return out.contains("address 1 at 9600 baud\n"); }, SIGINT, &r));
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    const QRegularExpressionMatch m =
        QRegularExpression("interrupted after (\\d+) of 249 probes").match(r.err);
    QVERIFY2(m.hasMatch() && m.captured(1).toInt() < 249, qPrintable(r.err));
}

// A signal in the middle of the writes: the exchange on the line ends, what was written and not
// verified is named, the record is written and the exit code is 1.
void TestCliProduction::interrupted()
{
    QFETCH(QStringList, cliArgs);
    QFETCH(int, signal);
    QFETCH(QString, step);

    UnitRun unit;
    QVERIFY(unit.start({"--delay-ms", "60"}, snFile(8)));
    const SimFixture &sim = unit.sim;
    QProcess p;
    p.start(cliProgram(), unit.command(cliArgs));
    QVERIFY(p.waitForStarted());
    Run r;
    QVERIFY(signalWhen(
        p, [](const QByteArray &out) { return out.count("written\n") >= 2; }, signal, &r));
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    const int written = int(lines.filter(QRegularExpression(" written$")).size());
    QVERIFY2(written >= 2 && written < 8, qPrintable(r.out));
    for (int i = 0; i < written; ++i)
        QCOMPARE(lines.at(i), QStringLiteral("%1 %2 written").arg(i + 1).arg(kSn[i % 8]));
    QVERIFY2(lines.filter("verified").isEmpty(), qPrintable(r.out));
    const QString named = QStringLiteral("interrupted; written, not verified: positions 1-%1").arg(written);
    QVERIFY2(r.err.contains(named), qPrintable(r.err));
    // Every write the module got is one the output names: the signal cut no exchange in two.
    // provision heard its unit first, with one read at its address.
    const QStringList frames = sim.receivedFrames();
    QCOMPARE(int(frames.filter(QRegularExpression("^01 22 0C ")).size()), written);
    QCOMPARE(int(frames.size()), written + (step.isEmpty() ? 0 : 1));
    if (!step.isEmpty())
        QVERIFY2(frames.first().startsWith("01 03 00 00 00 01 "), qPrintable(frames.first()));

    const QList<QJsonObject> rec = unit.records();
    QCOMPARE(int(rec.size()), 1);
    QCOMPARE(rec.first().value("exit").toInt(), 1);
    QVERIFY2(rec.first().value("reason").toString().contains(named),
             qPrintable(rec.first().value("reason").toString()));
    const QJsonArray positions = rec.first().value("positions").toArray();
    QCOMPARE(int(positions.size()), 8);
    for (int i = 0; i < 8; ++i) {
        const QJsonObject o = positions.at(i).toObject();
        QCOMPARE(o.value("position").toInt(), i + 1);
        QCOMPARE(o.value("state").toString(),
                 i < written ? QStringLiteral("written") : QStringLiteral("not sent"));
    }
    if (!step.isEmpty())
        QCOMPARE(rec.first().value("failed_step").toString(), step);
}

// An adapter pulled out midway: every position written so far is named, not only the one that
// failed.
void TestCliProduction::portLostMidWrite()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("sn.txt");
    QVERIFY(writeFile(file, snFile(6)));
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {"--hangup-after", "3"}));
    const Run r = runCli({"--port", sim.link(), "write-serials", file});
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    QCOMPARE(r.out.count(" written\n"), 3);
    QVERIFY2(r.err.contains("position 4: writing: the port went away; written, not verified: positions 1-3"),
             qPrintable(r.err));
}

// One line per run, read back field by field.
void TestCliProduction::recordFields()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("sn.txt");
    const QString log = dir.filePath("units.jsonl");
    QVERIFY(writeFile(
        file, QByteArray("3\r\n\"" + kSn[0].toLatin1() + "\"\r\n\"\"\r\n\"" + kSn[1].toLatin1() + "\"\r\n")));
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {"--delay-ms", "600"}));
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    const Run r = runCli({"--port", sim.link(), "--baud", "19200", "--timeout", "400", "--log", log,
                          "write-serials", file, "--first", "2", "--skip-empty"});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    const Run second = runCli({"--port", sim.link(), "--log", log, "address"});
    QVERIFY2(second.code == 0, qPrintable(describe(second)));

    const QByteArray text = readFile(log);
    QCOMPARE(text.count('\n'), 2);
    QVERIFY(text.endsWith('\n'));
    const QList<QJsonObject> rec = records(log);
    const QJsonObject o = rec.first();
    const QString time = o.value("time").toString();
    QVERIFY2(
        QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$").match(time).hasMatch(),
        qPrintable(time));
    const QDateTime t = QDateTime::fromString(time, Qt::ISODateWithMs);
    QVERIFY(t >= before && t <= QDateTime::currentDateTimeUtc());
    QCOMPARE(o.value("host").toString(), QSysInfo::machineHostName());
    QCOMPARE(o.value("port").toObject().value("given").toString(), sim.link());
    QCOMPARE(o.value("port").toObject().value("path").toString(), QFileInfo(sim.link()).canonicalFilePath());
    QVERIFY(o.value("port").toObject().value("path").toString().startsWith("/dev/pts/"));
    QVERIFY(o.value("adapter").isNull()); // a pty has no USB adapter
    QCOMPARE(o.value("baud").toInt(), 19200);
    QCOMPARE(o.value("address").toObject(), (QJsonObject{{"before", 1}, {"after", 1}}));
    QCOMPARE(o.value("command").toString(), QStringLiteral("write-serials"));
    QCOMPARE(o.value("args").toArray(), QJsonArray{file});
    const QJsonObject options = o.value("options").toObject();
    QCOMPARE(options.value("first").toString(), QStringLiteral("2"));
    QCOMPARE(options.value("skip-empty").toBool(), true);
    QCOMPARE(options.value("timeout").toString(), QStringLiteral("400"));
    QCOMPARE(o.value("skipped").toArray(), QJsonArray{3});
    const QJsonArray positions = o.value("positions").toArray();
    QCOMPARE(int(positions.size()), 2);
    QCOMPARE(positions.at(0).toObject(),
             (QJsonObject{
                 {"position", 2}, {"serial", kSn[0]}, {"state", "verified"}, {"try", 2}, {"verify_try", 2}}));
    QCOMPARE(positions.at(1).toObject().value("position").toInt(), 4);
    QCOMPARE(positions.at(1).toObject().value("serial").toString(), kSn[1]);
    QCOMPARE(o.value("exit").toInt(), 0);
    QCOMPARE(o.value("reason").toString(), QStringLiteral("ok"));
    QCOMPARE(rec.at(1).value("command").toString(), QStringLiteral("address"));
    QCOMPARE(rec.at(1).value("address_read").toInt(), 1);
}

void TestCliProduction::recordCutOff_data()
{
    QTest::addColumn<int>("filled"); // bytes in the log before, under a limit of 512
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QString>("err");

    QTest::newRow("short write") << 500 << QStringList{}
                                 << "cannot write the record to @LOG@: short write, 12 of ";
    QTest::newRow("file at its limit")
        << 512 << QStringList{} << "cannot write the record to @LOG@: File too large";
    QTest::newRow("and the run failed")
        << 500 << QStringList{"--silent"} << "cannot write the record to @LOG@: short write, 12 of ";
}

// Under a file-size limit the record is refused whole: the file keeps its earlier bytes, the run
// ends with exit 2 and says why (and, when the run failed too, that as well).
void TestCliProduction::recordCutOff()
{
    QFETCH(int, filled);
    QFETCH(QStringList, simArgs);
    QFETCH(QString, err);

    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    const QByteArray earlier = QByteArray(filled - 1, 'x') + '\n';
    QVERIFY(writeFile(log, earlier));
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, simArgs));
    QProcess p;
    p.start("/bin/sh", {"-c", "ulimit -f 1 && exec \"$0\" \"$@\"", cliProgram(), "--port", sim.link(),
                        "--timeout", "100", "--log", log, "read"});
    const Run cut = finish(p);
    QVERIFY2(cut.code == 2, qPrintable(describe(cut)));
    QVERIFY2(cut.err.contains(err.replace("@LOG@", log)), qPrintable(cut.err));
    if (simArgs.contains("--silent"))
        QVERIFY2(cut.err.contains("; and the run failed: no reply within 100 ms"), qPrintable(cut.err));
    QCOMPARE(readFile(log), earlier);
}

void TestCliProduction::provision_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("cliArgs"); // after provision; FILE: a file of 2 entries
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("failedStep"); // empty: every step passed
    QTest::addColumn<QString>("err");

    const QStringList all{"--find", "--set-address", "7",    "--serials", "FILE", "--expect",
                          "8",      "--tolerance",   "0.01", "--samples", "3"};
    QTest::newRow("every step passes")
        << QStringList{"--addr", "4", "--reg", "0=8000"} << all << 0 << QString() << QString();
    QTest::newRow("find fails") << QStringList{"--silent"} << all << 1 << "find"
                                << "no module answers the fixed-address read";
    QTest::newRow("set-address fails")
        << QStringList{"--exception", "3"} << QStringList{"--set-address", "7", "--serials", "FILE"} << 1
        << "set-address"
        << "set-address: exception reply 0x03";
    QTest::newRow("serials fail") << QStringList{"--forget-writes"} << QStringList{"--serials", "FILE"} << 1
                                  << "serials"
                                  << "2 of 2 positions do not hold what was written";
    QTest::newRow("a reading outside") << QStringList{"--reg", "0=8200"}
                                       << QStringList{"--expect", "8", "--tolerance", "0.1"} << 1 << "expect"
                                       << "a reading lies outside 8.000 +- 0.100 mV (min 8.200, max 8.200)";
    QTest::newRow("a reading on the edge")
        << QStringList{"--reg", "0=8100"} << QStringList{"--expect", "8", "--tolerance", "0.1"} << 0
        << QString() << QString();
}

// Each step in its order; the first that fails ends the run, is named and is in the record.
void TestCliProduction::provision()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, cliArgs);
    QFETCH(int, code);
    QFETCH(QString, failedStep);
    QFETCH(QString, err);

    UnitRun unit;
    QVERIFY(unit.start(simArgs, snFile(2)));
    const Run r = unit.run(QStringList{"--timeout", "200", "--log", "LOG", "provision"} + cliArgs);
    QVERIFY2(r.code == code, qPrintable(describe(r)));
    const QList<QJsonObject> rec = unit.records();
    QCOMPARE(int(rec.size()), 1);
    QCOMPARE(rec.first().value("exit").toInt(), code);
    QStringList steps;
    for (const QJsonValue &v : rec.first().value("steps").toArray())
        steps << v.toObject().value("step").toString() + (v.toObject().value("ok").toBool() ? "" : " failed");
    if (failedStep.isEmpty()) {
        QVERIFY2(r.out.endsWith("provision passed\n"), qPrintable(r.out));
        QCOMPARE(r.err, QString());
        QVERIFY(!rec.first().contains("failed_step"));
        QVERIFY(!steps.join(',').contains("failed"));
    } else {
        QVERIFY2(r.err.contains(err), qPrintable(r.err));
        // The step's failure is the last word, and where the positions stand goes with it.
        const QString lastLine = r.err.split('\n', Qt::SkipEmptyParts).constLast();
        QVERIFY2(lastLine.contains(": provision failed at " + failedStep), qPrintable(r.err));
        if (failedStep == "serials")
            QVERIFY2(lastLine.endsWith("; written, not verified: positions 1-2"), qPrintable(r.err));
        QCOMPARE(rec.first().value("failed_step").toString(), failedStep);
        QCOMPARE(steps.last(), failedStep + " failed");
        QVERIFY(rec.first().value("reason").toString().startsWith(failedStep + ": "));
    }
    if (cliArgs.contains("--find") && code == 0) {
        QCOMPARE(steps, (QStringList{"find", "set-address", "serials", "expect"}));
        QCOMPARE(rec.first().value("address").toObject(), (QJsonObject{{"before", 4}, {"after", 7}}));
        QCOMPARE(int(rec.first().value("readings").toArray().size()), 3);
        const QJsonObject stats = rec.first().value("stats").toObject();
        QCOMPARE(stats.value("mean").toDouble(), 8.0);
        QCOMPARE(stats.value("stddev").toDouble(), 0.0);
        QCOMPARE(stats.value("pass").toBool(), true);
        // The serial numbers went to the module at its new address.
        QCOMPARE(int(unit.sim.receivedFrames().filter(QRegularExpression("^07 22 0C 0[12] ")).size()), 2);
    }
}

// The simulator stopped and started again on the same link: the poll says once that the port is
// lost, writes a line for every sample lost, and goes on once the port is back.
void TestCliProduction::pollThroughReplug()
{
    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {"--reg", "0=8000"}));
    QProcess p;
    p.start(cliProgram(), {"--port", sim.link(), "--timeout", "200", "--retries", "0", "poll", "--interval",
                           "100", "--samples", "40"});
    QVERIFY(p.waitForStarted());
    QVERIFY(SimFixture::waitFor([&] { return sim.receivedFrames().size() >= 3; }, 60000));
    QString device = QFileInfo(sim.link()).canonicalFilePath();
    sim.stop();
    QTest::qWait(1500);
    // A device that went away is no longer locked: its name may come back as another device.
    // (Another test's device may have the name by now, and its own run the lock.)
    QLockFile held(QDir(serialLockFolder()).filePath("LCK.." + device.mid(5).replace('/', '_')));
    qint64 holder = 0;
    QString host, app;
    if (held.tryLock(0))
        held.unlock();
    else
        QVERIFY2(!held.getLockInfo(&holder, &host, &app) || holder != p.processId(),
                 qPrintable(held.fileName()));
    QVERIFY(sim.start(dir.path(), 3, {"--reg", "0=8000"}));
    const Run r = finish(p);
    QVERIFY2(r.code == 1, qPrintable(describe(r))); // samples were missed
    QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.takeFirst(), QStringLiteral("time,status,r0"));
    QCOMPARE(int(lines.size()), 40);
    const int firstLost = int(lines.indexOf(QRegularExpression(".*,\"the port is lost\",$")));
    const int lastLost = int(lines.lastIndexOf(QRegularExpression(".*,\"the port is lost\",$")));
    QVERIFY2(firstLost >= 3 && lastLost < 39, qPrintable(r.out));
    for (int i = 0; i < lines.size(); ++i) {
        if (i < firstLost || i > lastLost)
            QVERIFY2(lines.at(i).endsWith(",ok,8.000"), qPrintable(lines.at(i)));
    }
    QCOMPARE(r.err.count("the port is lost; opening it again every second"), 1);
    QVERIFY2(r.err.contains("the port is back"), qPrintable(r.err));
    const int answered = int(lines.filter(",ok,").size());
    QVERIFY2(
        r.err.contains(QStringLiteral("samples 40, answered %1, missed %2, min 8.000, max 8.000, mean 8.000")
                           .arg(answered)
                           .arg(40 - answered)),
        qPrintable(r.err));
}

void TestCliProduction::pollGivesUp()
{
    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3));
    QProcess p;
    p.start(cliProgram(), {"--port", sim.link(), "--timeout", "200", "--retries", "0", "poll", "--interval",
                           "0", "--give-up", "3"});
    QVERIFY(p.waitForStarted());
    QVERIFY(SimFixture::waitFor([&] { return sim.receivedFrames().size() >= 2; }, 60000));
    sim.stop();
    const Run r = finish(p);
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    QVERIFY2(r.err.contains("gave up after 3 failed samples in a row"), qPrintable(r.err));
    QVERIFY2(r.out.endsWith(",\"the port is lost\",\n"), qPrintable(r.out));
}

// With --json every failure is also one object on stdout.
void TestCliProduction::jsonFailures()
{
    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {"--silent"}));
    const Run silent =
        runCli({"--json", "--port", sim.link(), "--timeout", "100", "--retries", "0", "count"});
    QCOMPARE(silent.code, 1);
    QCOMPARE(QJsonDocument::fromJson(silent.out.toUtf8()).object(),
             (QJsonObject{{"error", "count: no reply within 100 ms"}, {"exit", 1}, {"port", sim.link()}}));
    const Run usage = runCli({"--json", "--port", sim.link(), "--addr", "0", "read"});
    QCOMPARE(usage.code, 2);
    QCOMPARE(QJsonDocument::fromJson(usage.out.toUtf8()).object().value("exit").toInt(), 2);
    const Run missing = runCli({"--json", "--port", dir.filePath("COM9"), "read"});
    QCOMPARE(missing.code, 1);
    QVERIFY2(QJsonDocument::fromJson(missing.out.toUtf8())
                 .object()
                 .value("error")
                 .toString()
                 .contains("cannot open"),
             qPrintable(missing.out));

    // find heard nothing but two modules talking at once: the collision is what ended it.
    SimFixture two;
    QVERIFY(
        two.start(dir.path(), 4, {"--pace", "--strict-baud", "--addr", "3", "--module", "7", "--collide"}));
    const QString log = dir.filePath("units.jsonl");
    const Run collision =
        runCli({"--json", "--port", two.link(), "--log", log, "find", "--answer-ms", "100"});
    QVERIFY2(collision.code == 1, qPrintable(describe(collision)));
    const QStringList lines = collision.out.split('\n', Qt::SkipEmptyParts);
    QVERIFY2(!lines.isEmpty(), qPrintable(describe(collision)));
    const QJsonObject last = QJsonDocument::fromJson(lines.constLast().toUtf8()).object();
    QVERIFY2(last.value("error").toString().startsWith("several modules answered at 19200 baud"),
             qPrintable(collision.out));
    QCOMPARE(last.value("exit").toInt(), 1);
    QCOMPARE(last.value("port").toString(), two.link());
    QCOMPARE(QJsonDocument::fromJson(readFile(log)).object().value("reason").toString(),
             last.value("error").toString());
}

void TestCliProduction::helpOfCommands()
{
    for (const QString &c : QStringList{"read", "poll", "address", "set-address", "count", "identify",
                                        "serials", "write-serials", "provision"}) {
        const Run a = runCli({"help", c});
        const Run b = runCli({c, "--help"});
        QVERIFY2(a.code == 0 && b.code == 0, qPrintable(describe(a)));
        QCOMPARE(a.out, b.out);
        QVERIFY2(a.out.startsWith("Usage: kv5826r-cli [options] " + c), qPrintable(a.out));
    }
    const Run p = runCli({"help", "provision"});
    for (const char *o :
         {"--find", "--set-address N", "--serials FILE", "--expect MV", "--tolerance MV", "--samples K"})
        QVERIFY2(p.out.contains(QLatin1String(o)), o);
}

QTEST_GUILESS_MAIN(TestCliProduction)
#include "tst_cliproduction.moc"
