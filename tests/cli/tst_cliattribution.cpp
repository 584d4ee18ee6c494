// kv5826r-cli credits a unit only with what it heard from it: an address changes only for a unit
// heard at its old address, to an address nobody answers at, and the record says what happened.
// The program as a child process, the simulator on a pty.

#include "link/crc.h"
#include "tests/support/barepty.h"
#include "tests/support/childrun.h"
#include "tests/support/simfixture.h"
#include "tests/support/unitrun.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace childrun;

namespace {

const QByteArray kTwoEntries = "2\r\n\"28 FF 64 1E 02 00 00 5A\"\r\n\"28 FF 9C 07 03 00 00 8B\"\r\n";

// "01 03 00 00 00 01" of each frame the module received: its bytes without the CRC.
QStringList requestsOf(const SimFixture &sim)
{
    QStringList out;
    for (const QString &f : sim.receivedFrames())
        out << f.left(f.size() - 6);
    return out;
}

// A reason that names a part twice in a row: "set-address: set-address: ...".
bool repeatsAPart(const QString &reason)
{
    static const QRegularExpression twice(QStringLiteral("(^|: )([\\w-]+: )\\2"));
    return twice.match(reason).hasMatch();
}

} // namespace

class TestCliAttribution : public QObject
{
    Q_OBJECT
private slots:
    void heardFirst_data();
    void heardFirst();
    void newAddressReplies_data();
    void newAddressReplies();
    void foundNeedsNoRead();
    void interruptedSetAddress();
};

void TestCliAttribution::heardFirst_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("cliArgs"); // after --port, --timeout, --retries 0, --log; FILE: 2 entries
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said"); // the end of stderr (exit 1) or of stdout (exit 0)
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QJsonValue>("before"); // the record's address
    QTest::addColumn<QJsonValue>("after");

    const QJsonValue none(QJsonValue::Null);
    const QString at1 = "01 03 00 00 00 01", at7 = "07 03 00 00 00 01";
    const QString change = "01 06 0B 00 00 07", readAddress = "FA 25 02 00 00 01";
    const QString nothing = "; nothing was sent to change the address\n";

    // The unit is not on the line; the one before it still is, at the address the new one is
    // to take.
    QTest::newRow("unit not on the line")
        << QStringList{"--addr", "7"} << QStringList{"set-address", "7"} << 1
        << "set-address: no unit answers at address 1 (no reply within 200 ms)" + nothing << QStringList{at1}
        << none << none;
    QTest::newRow("provision, unit not on the line")
        << QStringList{"--addr", "7"}
        << QStringList{"provision", "--set-address", "7", "--serials", "FILE", "--expect",
                       "8",         "--tolerance",   "1"}
        << 1 << ": provision failed at set-address\n"
        << QStringList{at1} << none << none;
    QTest::newRow("provision --serials, unit not on the line")
        << QStringList{"--addr", "7"} << QStringList{"provision", "--serials", "FILE"} << 1
        << ": provision failed at serials\n"
        << QStringList{at1} << none << none;
    QTest::newRow("provision --expect, unit not on the line")
        << QStringList{"--addr", "7"} << QStringList{"provision", "--expect", "8", "--tolerance", "1"} << 1
        << ": provision failed at expect\n"
        << QStringList{at1} << none << none;
    QTest::newRow("old address is another module's")
        << QStringList{} << QStringList{"--addr", "7", "set-address", "1"} << 1
        << "set-address: no unit answers at address 7 (no reply within 200 ms)" + nothing << QStringList{at7}
        << none << none;

    // Two modules at one address can no longer be told apart.
    QTest::newRow("new address taken")
        << QStringList{"--module", "7"} << QStringList{"set-address", "7"} << 1
        << "set-address: address 7 is already taken on this line (a module answers a read there)" + nothing
        << QStringList{at1, at7} << QJsonValue(1) << QJsonValue(1);
    QTest::newRow("new address taken, by a module that refuses the read")
        << QStringList{"--module", "7", "--exception", "2"} << QStringList{"set-address", "7"} << 1
        << "set-address: address 7 is already taken on this line (exception reply 0x02 (illegal data "
           "address) "
           "to function 0x03)" +
               nothing
        << QStringList{at1, at7} << QJsonValue(1) << QJsonValue(1);

    QTest::newRow("own address") << QStringList{} << QStringList{"--baud", "19200", "set-address", "1"} << 0
                                 << "address 1 unchanged: the module answers at it already\n"
                                 << QStringList{at1} << QJsonValue(1) << QJsonValue(1);
    QTest::newRow("own address, not heard")
        << QStringList{"--addr", "7"} << QStringList{"set-address", "1"} << 1
        << "set-address: no unit answers at address 1 (no reply within 200 ms)" + nothing << QStringList{at1}
        << none << none;

    // Heard at 1, nobody at 7, the echo lost (reply 2), then answering at 7: the echo was lost.
    QTest::newRow("lost echo") << QStringList{"--skip-reply", "2"} << QStringList{"set-address", "7"} << 0
                               << "address 1 -> 7 written (the echo was lost)\n"
                                  "address 7 verified by a read at address 7\n"
                               << QStringList{at1, at7, change, at7} << QJsonValue(1) << QJsonValue(7);
    // The echo confirmed the change; its read-back (reply 3) never came.
    QTest::newRow("echo, no read-back")
        << QStringList{"--skip-reply", "3"} << QStringList{"set-address", "7"} << 1
        << "set-address: reading the address back: no reply within 200 ms (address 7 was written, not "
           "verified)\n"
        << QStringList{at1, at7, change, readAddress} << QJsonValue(1) << QJsonValue(7);
}

void TestCliAttribution::heardFirst()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, cliArgs);
    QFETCH(int, code);
    QFETCH(QString, said);
    QFETCH(QStringList, requests);
    QFETCH(QJsonValue, before);
    QFETCH(QJsonValue, after);

    UnitRun unit;
    QVERIFY(unit.start(simArgs, kTwoEntries));
    const SimFixture &sim = unit.sim;
    const Run r = unit.run(QStringList{"--timeout", "200", "--retries", "0", "--log", "LOG"} + cliArgs);
    QVERIFY2(r.code == code, qPrintable(describe(r)));
    QVERIFY2((code == 0 ? r.out : r.err).endsWith(said), qPrintable(describe(r)));
    // Everything the module got, in order: nothing written to a unit that was not heard.
    QVERIFY(SimFixture::waitFor([&] { return sim.receivedFrames().size() >= requests.size(); }));
    QCOMPARE(requestsOf(sim), requests);

    const QList<QJsonObject> rec = unit.records();
    QCOMPARE(int(rec.size()), 1);
    QCOMPARE(rec.first().value("exit").toInt(), code);
    QCOMPARE(rec.first().value("address").toObject(), (QJsonObject{{"before", before}, {"after", after}}));
    const QString reason = rec.first().value("reason").toString();
    QVERIFY2(!repeatsAPart(reason), qPrintable(reason));
    if (code != 0)
        QVERIFY2(r.err.contains(reason), qPrintable(reason + "\n" + r.err));
    if (cliArgs.contains("set-address") || cliArgs.contains("--set-address")) {
        const QJsonObject change = rec.first().value("address_change").toObject();
        QCOMPARE(change.value("verified").toBool(), code == 0);
        QCOMPARE(change.value("taken").toBool(), said.contains("already taken"));
        if (said.contains("already taken"))
            QCOMPARE(rec.first().value("fault").toString(), QStringLiteral("address_taken"));
    }
    // The rate the unit was asked at.
    const qsizetype b = cliArgs.indexOf("--baud");
    QCOMPARE(rec.first().value("baud").toInt(), b < 0 ? 9600 : cliArgs.at(b + 1).toInt());
}

void TestCliAttribution::newAddressReplies_data()
{
    QTest::addColumn<QByteArray>("reply"); // what comes back to the read at address 7
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("heard"); // what the refusal says of it

    const QByteArray valid = withCrc(QByteArray::fromHex("0703021F40"));
    QByteArray broken = valid;
    broken[6] = char(broken.at(6) ^ 0x01);
    QTest::newRow("a frame with a bad CRC") << broken << true << "(bad CRC: ";
    QTest::newRow("a byte count that is not the one asked")
        << withCrc(QByteArray::fromHex("07030400010002")) << true << "(reply with byte count 4, expected 2";
    QTest::newRow("a lone byte") << QByteArray::fromHex("07") << false << QString();
    QTest::newRow("a fragment") << valid.left(4) << false << QString();
    QTest::newRow("another module's reply")
        << withCrc(QByteArray::fromHex("0103021F40")) << false << QString();
}

// Played byte for byte: the unit answers at 1, then the read at 7 gets the row's bytes. Only a
// reply from 7 (a bad CRC counts: modules talking at once) refuses the change; noise lets the
// change go out.
void TestCliAttribution::newAddressReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, taken);
    QFETCH(QString, heard);

    BarePty pty;
    QVERIFY(pty.ok());
    QProcess p;
    p.start(cliProgram(), {"--port", pty.name(), "--timeout", "300", "--retries", "0", "set-address", "7"});
    QVERIFY(p.waitForStarted());
    QCOMPARE(pty.read(8), withCrc(QByteArray::fromHex("010300000001")));
    QVERIFY(pty.write(withCrc(QByteArray::fromHex("0103021F40"))));
    QCOMPARE(pty.read(8), withCrc(QByteArray::fromHex("070300000001")));
    QVERIFY(pty.write(reply));
    const QByteArray next = pty.read(8, 2000);
    if (taken) {
        QCOMPARE(next, QByteArray());
        // It may have ended while the pty was read.
        QVERIFY(p.state() == QProcess::NotRunning || p.waitForFinished(120000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 1, qPrintable(err));
        QVERIFY2(err.contains("address 7 is already taken on this line " + heard), qPrintable(err));
    } else {
        QCOMPARE(next, withCrc(QByteArray::fromHex("01060B000007")));
        p.kill();
        p.waitForFinished();
    }
}

// A unit --find heard at its address is not read there again; after the change, serial numbers
// go only to where it answered.
void TestCliAttribution::foundNeedsNoRead()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("sn.txt");
    const QString log = dir.filePath("units.jsonl");
    QVERIFY(writeFile(file, kTwoEntries));
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {"--addr", "4"}));
    const Run r = runCli({"--port", sim.link(), "--timeout", "200", "--log", log, "provision", "--find",
                          "--answer-ms", "100", "--set-address", "7", "--serials", file});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    const QStringList frames = requestsOf(sim);
    QVERIFY2(frames.filter(QRegularExpression("^04 03 ")).isEmpty(), qPrintable(frames.join('\n')));
    const qsizetype change = frames.indexOf("04 06 0B 00 00 07");
    QVERIFY2(change > 0 && frames.at(change - 1).startsWith("07 03 00 00 00 01"),
             qPrintable(frames.join('\n')));
    // Heard at 7 by the read-back, so no read at 7 before the writes.
    QCOMPARE(frames.at(change + 1), QStringLiteral("FA 25 02 00 00 01"));
    QVERIFY2(frames.at(change + 2).startsWith("07 22 0C 01 "), qPrintable(frames.join('\n')));
    const QList<QJsonObject> rec = records(log);
    QCOMPARE(int(rec.size()), 1);
    QCOMPARE(rec.first().value("address").toObject(), (QJsonObject{{"before", 4}, {"after", 7}}));
}

// A signal while the old address is asked: the reason names that one read and nothing else.
void TestCliAttribution::interruptedSetAddress()
{
    QTemporaryDir dir;
    const QString log = dir.filePath("units.jsonl");
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, {"--silent"}));
    QProcess p;
    p.start(cliProgram(), {"--port", sim.link(), "--timeout", "1500", "--log", log, "set-address", "9"});
    QVERIFY(p.waitForStarted());
    QVERIFY(SimFixture::waitFor([&] { return !sim.receivedFrames().isEmpty(); }, 10000));
    ::kill(pid_t(p.processId()), SIGINT);
    const Run r = finish(p);
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    QCOMPARE(requestsOf(sim), QStringList{"01 03 00 00 00 01"});
    const QList<QJsonObject> rec = records(log);
    QCOMPARE(int(rec.size()), 1);
    const QString reason = rec.first().value("reason").toString();
    QVERIFY2(reason.startsWith("set-address: interrupted; no unit answers at address 1 ("),
             qPrintable(reason));
    QVERIFY2(reason.endsWith("; nothing was sent to change the address"), qPrintable(reason));
    QVERIFY2(!reason.contains("fixed-address") && !reason.contains("address 9"), qPrintable(reason));
    QCOMPARE(rec.first().value("signal").toString(), QStringLiteral("SIGINT"));
}

QTEST_GUILESS_MAIN(TestCliAttribution)
#include "tst_cliattribution.moc"
