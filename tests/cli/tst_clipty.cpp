// kv5826r-cli as a script runs it: the program as a child process, the simulator on a pty.

#include "tests/support/childrun.h"
#include "tests/support/simfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace childrun;

namespace {

// Held in the form the program prints: eight hexadecimal bytes with single blanks. The expected
// outputs below are built from these strings, so the quoted entries in kExampleFile and the
// arguments in kTwoSensors must change along with them.
const QString kSn1 = QStringLiteral("28 FF 64 1E 02 00 00 5A");
const QString kSn2 = QStringLiteral("28 FF 9C 07 03 00 00 8B");
// The window's save of these two positions, byte for byte.
const QByteArray kExampleFile = "2\r\n\"28 FF 64 1E 02 00 00 5A\"\r\n\"28 FF 9C 07 03 00 00 8B\"\r\n";
// The simulator takes a sensor as POSITION=HEX, the sixteen digits without blanks. The digits must
// be those of kSn1 and kSn2, as rows started with this list expect those two strings back from
// positions 1 and 2.
const QStringList kTwoSensors = {"--sensor", "1=28FF641E0200005A", "--sensor", "2=28FF9C070300008B"};

} // namespace

// Each test starts the simulator where it needs a module, runs the program to its end and compares
// exit code, stdout and stderr. The exit codes hold throughout: 0 for success, 1 when the port or
// the module failed, 2 when the arguments or a file are refused. Many tests also count the frames
// the simulator received, which shows retries, confirmations and requests that should never have
// been sent.
class TestCliPty : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs a slot named X_data first and then X once for each row it made, so the two
    // names of a pair must stay in step.
    void commands_data();
    void commands();
    void usage_data();
    void usage();
    void helpAndVersionWithoutDisplay();
    void portFailures();
    void oneDeviceTwoPaths_data();
    void oneDeviceTwoPaths();
    void comNameFromProgramFolder();
    void pollSamples_data();
    void pollSamples();
    void savedFileWritesBackAndVerifies();
    void savedFileKeptWhenTheWriteFails();
    void writeSerials_data();
    void writeSerials();
};

// Each row is one run against a simulator of its own. The last column does much of the work: a
// wrong retry rule can still print the right text, but not with the right number of frames.
void TestCliPty::commands_data()
{
    // Values are streamed into a row in the order of these columns and with exactly these types. A
    // new column needs a value in every row below and a QFETCH of the same name in commands().
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("cliArgs");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out");  // all of stdout
    QTest::addColumn<QString>("err");  // in stderr; empty: stderr is empty
    QTest::addColumn<int>("requests"); // frames the module received; -1: not checked

    // For rows in which no good reply ever comes: with the default of three attempts they wait
    // about 3 x 200 = 600 ms before the program gives up.
    const QStringList fast{"--timeout", "200"};
    // Raw values are thousandths, and high ones stand for negative numbers: 30000 - 65536 =
    // -35536, printed as -35.536, while 100 stays 0.100. Both registers come in one request.
    QTest::newRow("read") << QStringList{"--reg", "1=30000", "--reg", "2=100"}
                          << QStringList{"read", "--start", "1", "--count", "2"} << 0
                          << "1 -35.536\n2 0.100\n"
                          << "" << 1;
    // Without --start and --count the command reads register 0 alone. The comparison is of the
    // whole line, so the alphabetical order of the keys counts too, as does "mv" being a number
    // while "text" keeps its three decimals.
    QTest::newRow("read json") << QStringList{"--reg", "0=8000"} << QStringList{"--json", "read"} << 0
                               << "{\"mv\":8,\"raw\":8000,\"register\":0,\"text\":\"8.000\",\"try\":1}\n"
                               << "" << 1;
    // A register nobody set reads as 0xFFFF. The reply itself is good, so it is not asked for
    // again, yet the run ends with 1 and reports the register on both stdout and stderr.
    QTest::newRow("read marker") << QStringList{} << QStringList{"read", "--start", "3"} << 1
                                 << "3 error: no value (0xFFFF)\n"
                                 << "register 3: the module has no value (0xFFFF)" << 1;
    // Exceptions are answers: asked once, never again.
    QTest::newRow("read past the registers")
        << QStringList{} << QStringList{"read", "--start", "60", "--count", "10"} << 1 << ""
        << "exception reply 0x02 (illegal data address)" << 1;
    QTest::newRow("read fn 4") << QStringList{} << QStringList{"read", "--fn", "4"} << 1 << ""
                               << "exception reply 0x01 (illegal function) to function 0x04" << 1;
    // The program is not told the address here, and the module sits at 7 rather than at the
    // default 1: the command has to ask in a way the module answers whatever its address is.
    QTest::newRow("address") << QStringList{"--addr", "7"} << QStringList{"address"} << 0 << "7\n"
                             << "" << 1;
    QTest::newRow("address json") << QStringList{"--addr", "7"} << QStringList{"--json", "address"} << 0
                                  << "{\"address\":7}\n"
                                  << "" << 1;
    // A read at the old address, the new one asked once, the change, its read-back.
    QTest::newRow("set-address") << QStringList{"--addr", "3"}
                                 << QStringList{"--addr", "3", "set-address", "9"} << 0
                                 << "address 3 -> 9 written\naddress 9 verified\n"
                                 << "" << 4;
    // An exception is an answer: the unit is heard at its address.
    QTest::newRow("set-address refused")
        << QStringList{"--exception", "3"} << QStringList{"set-address", "9"} << 1 << ""
        << "set-address: exception reply 0x03" << 3;
    QTest::newRow("count") << QStringList{"--attached", "3"} << QStringList{"count"} << 0 << "3\n"
                           << "" << 1;
    // The simulator's own new sensor is expected here, with 28 as its first byte. The argument is
    // the position, and it is printed in front of the serial number.
    QTest::newRow("identify") << QStringList{} << QStringList{"identify", "5"} << 0
                              << "5 28 01 02 03 04 05 06 07\n"
                              << "" << 1;
    // The first byte of the serial number is the family code. 0x10 in place of 0x28 is refused
    // after a single request, because the reply was sound and only its content is unwanted.
    QTest::newRow("identify other family")
        << QStringList{"--new-serial", "1001020304050607"} << QStringList{"identify", "5"} << 1 << ""
        << "position 5: the sensor found has family code 0x10" << 1;
    // A position without a sensor reads as eight zero bytes, which is a result and not a fault:
    // the run still ends with 0. Each position costs one request, hence 3.
    QTest::newRow("serials") << kTwoSensors << QStringList{"serials", "--positions", "1-3"} << 0
                             << "1 " + kSn1 + "\n2 " + kSn2 + "\n3 00 00 00 00 00 00 00 00\n"
                             << "" << 3;
    QTest::newRow("serials json") << kTwoSensors << QStringList{"--json", "serials", "--positions", "2"} << 0
                                  << "{\"position\":2,\"serial\":\"" + kSn2 + "\"}\n"
                                  << "" << 1;

    // Faults of the line: the reason names the port's trouble, the position and the bytes.
    QTest::newRow("silent") << QStringList{"--silent"} << fast + QStringList{"serials", "--positions", "4"}
                            << 1 << ""
                            << "position 4: no reply within 200 ms (3 attempts)" << 3;
    // --retries counts the attempts after the first, so 0 means one request in all.
    QTest::newRow("silent, no retries")
        << QStringList{"--silent"} << fast + QStringList{"--retries", "0", "read"} << 1 << ""
        << "no reply within 200 ms" << 1;
    // The simulator inverts the last byte of the reply: 84 becomes 7B. A damaged reply is asked
    // for again like a missing one, which gives three requests.
    QTest::newRow("bad crc") << QStringList{"--bad-crc"} << fast + QStringList{"read"} << 1 << ""
                             << "bad CRC: bytes 6 and 7 of the reply are B1 7B, expected B1 84" << 3;
    // The reply to a read of one register has 7 bytes; with 2 held back 5 arrive. The last two of
    // those, 1F 40, are the value 8000, so changing the simulator's default for register 0 changes
    // this text.
    QTest::newRow("short") << QStringList{"--short", "2"} << fast + QStringList{"read"} << 1 << ""
                           << "short reply: 5 of 7 bytes (got 01 03 02 1F 40) (3 attempts)" << 3;
    // A slow reply within the time-out must be waited for. The single request shows that it was
    // not asked for again meanwhile, and the wide gap between 100 and 3000 ms leaves room for a
    // loaded machine.
    QTest::newRow("delay below the time-out") << QStringList{"--reg", "0=8000", "--delay-ms", "100"}
                                              << QStringList{"--timeout", "3000", "read"} << 0 << "0 8.000\n"
                                              << "" << 1;
    // The last junk byte, 01, equals the module's address. A reader that takes the first 01 as the
    // start of the reply would begin one byte early, fail the CRC and need more than the two
    // requests allowed.
    QTest::newRow("junk before the reply")
        << kTwoSensors + QStringList{"--junk", "00 FF 13 01"} << QStringList{"serials", "--positions", "1-2"}
        << 0 << "1 " + kSn1 + "\n2 " + kSn2 + "\n"
        << "" << 2;
    // The extra bytes begin like a reply to this very command: address 1, function 0x23. Left in
    // the buffer, they would be taken for the start of the reply for position 2.
    QTest::newRow("junk after the reply")
        << kTwoSensors + QStringList{"--extra", "01 23 08"} << QStringList{"serials", "--positions", "1-2"}
        << 0 << "1 " + kSn1 + "\n2 " + kSn2 + "\n"
        << "" << 2;
    // One read from the port need not hold a whole reply. The pieces have to be joined, and the
    // count of 2 shows that no piece was judged a short reply and asked for again.
    QTest::newRow("reply in pieces") << kTwoSensors + QStringList{"--split"}
                                     << QStringList{"serials", "--positions", "1-2"} << 0
                                     << "1 " + kSn1 + "\n2 " + kSn2 + "\n"
                                     << "" << 2;
    // No --positions is given, yet one request is all the module sees: the first exception ends
    // the run rather than being met again at each following position.
    QTest::newRow("exception") << QStringList{"--exception", "4"} << QStringList{"serials"} << 1 << ""
                               << "position 1: exception reply 0x04 (server device failure) to function 0x23"
                               << 1;
    // As an adapter pulled out after the first reply.
    QTest::newRow("line gone") << kTwoSensors + QStringList{"--hangup-after", "1"}
                               << QStringList{"serials", "--positions", "1-3"} << 1 << ""
                               << "position 2: the port went away" << 1;
    // The module at 2 stays silent when address 1 is asked. The simulator still records the frames
    // it does not answer, so all three attempts are counted.
    QTest::newRow("another module's address")
        << QStringList{"--addr", "2"} << fast + QStringList{"read"} << 1 << ""
        << "no reply within 200 ms (3 attempts)" << 3;

    // find: the module hears only its own rate; the fixed-address read once at each rate, and
    // once more at the rate that answered, to confirm it.
    const QStringList line{"--pace", "--strict-baud"};
    // Room for a loaded machine; the default allowance is the benchmark's to time.
    const QStringList roomy{"--answer-ms", "100"};
    // The probes at the other two rates are not heard and so not counted. That is why the number
    // is 2 at each rate, wherever the rate stands in the order of search: one probe and its
    // confirmation.
    for (const char *baud : {"9600", "19200", "38400"})
        QTest::newRow(qPrintable(QStringLiteral("find at %1").arg(baud)))
            << line + QStringList{"--baud", baud, "--addr", "7"} << QStringList{"find"} + roomy << 0
            << QStringLiteral("address 7 at %1 baud\n").arg(baud) << "" << 2;
    // 249 is the highest address the program accepts. No --baud is given to the simulator, so the
    // answer is expected at its default of 19200.
    QTest::newRow("find json") << line + QStringList{"--addr", "249"} << QStringList{"--json", "find"} + roomy
                               << 0 << "{\"address\":249,\"baud\":19200}\n"
                               << "" << 2;
    // --module puts a second module on the same line, here at address 7 beside the one at 3. Both
    // answer the fixed-address read, which is what makes a collision possible.
    const QStringList two = line + QStringList{"--addr", "3", "--module", "7"};
    // Both replies can still be told apart, so both addresses are printed and the run ends with 0.
    // The collision is reported on stderr all the same, as the read was meant for a single module.
    QTest::newRow("find, two answers") << two << QStringList{"find", "--rates", "19200"} + roomy << 0
                                       << "address 3 at 19200 baud\naddress 7 at 19200 baud\n"
                                       << "several modules answered at 19200 baud (a collision" << 2;
    // With --collide no reply can be made out, so there is no address to print and nothing to
    // confirm: one request and exit code 1. The message leads the user on to --scan, which asks
    // one address at a time.
    QTest::newRow("find, one broken answer")
        << two + QStringList{"--collide"} << QStringList{"find"} + roomy << 1 << ""
        << "several modules answered at 19200 baud (a collision: more than one module on the line); "
           "'find --scan' lists them one by one"
        << 1;
    // Noise before every answer is no second module.
    QTest::newRow("find, a noisy module") << line + QStringList{"--junk", "FF"} << QStringList{"find"} + roomy
                                          << 0 << "address 1 at 19200 baud\n"
                                          << "" << 2;
    // --strict-baud is left out here, so the simulator counts the probe at each of the three
    // rates. Nobody answers, so no confirmation follows, and the count stays at 3.
    QTest::newRow("find, nobody") << QStringList{"--silent"} << QStringList{"find"} + roomy << 1 << ""
                                  << "no module answered the fixed-address read at 9600, 19200, 38400 baud"
                                  << 3;
    // Eight addresses are probed at 38400 and the two that answer are each confirmed: 8 + 2 = 10.
    // The probes at 9600 and 19200 are sent as well but not heard, so they are missing from the
    // count.
    QTest::newRow("scan, two modules at one rate of three")
        << two + QStringList{"--baud", "38400"} << QStringList{"find", "--scan", "--addrs", "1-8"} + roomy
        << 0 << "address 3 at 38400 baud\naddress 7 at 38400 baud\n"
        << "" << 10;
    // The options of find stand before the command here, unlike in the rows above: their place on
    // the command line is free. One address gives one probe and one confirmation.
    QTest::newRow("scan json") << two << roomy + QStringList{"--json", "find", "--scan", "--addrs", "7"} << 0
                               << "{\"address\":7,\"baud\":19200}\n"
                               << "" << 2;
    // An exception reply proves that a module is at the address as well as a value does, so
    // address 5 is found with exit code 0. Three probes and one confirmation make 4.
    QTest::newRow("scan, a module that refuses the read")
        << line + QStringList{"--addr", "5", "--exception", "2"}
        << QStringList{"find", "--scan", "--rates", "19200", "--addrs", "4-6"} + roomy << 0
        << "address 5 at 19200 baud\n"
        << "" << 4;
    // The same scan with a stray byte before each answer. It must neither hide the module nor
    // count as a second one, so output and number of requests equal those of the row above.
    QTest::newRow("scan, a noisy module")
        << line + QStringList{"--addr", "5", "--junk", "FF"}
        << QStringList{"find", "--scan", "--rates", "19200", "--addrs", "4-6"} + roomy << 0
        << "address 5 at 19200 baud\n"
        << "" << 4;
    // Two answers to one probe: the address is no module's, and nothing is filed under the next.
    const QString shared = "several modules answered at address 5 at 19200 baud (a collision: more than one "
                           "module at that address)\n";
    // Three probes and no confirmation: a collision at 5 is final for that address. Nothing else
    // was found, so the run ends with 1.
    QTest::newRow("scan, two modules at one address")
        << line + QStringList{"--addr", "5", "--module", "5"}
        << QStringList{"find", "--scan", "--rates", "19200", "--addrs", "4-6"} + roomy << 1 << "" << shared
        << 3;
    // Five probes, for 2 to 6, and one confirmation for address 3 make 6. One module found is
    // enough for exit code 0; the collision at 5 goes to stderr only.
    QTest::newRow("scan, two at one address beside one alone")
        << line + QStringList{"--addr", "3", "--module", "5", "--module", "5"}
        << QStringList{"find", "--scan", "--rates", "19200", "--addrs", "2-6"} + roomy << 0
        << "address 3 at 19200 baud\n"
        << shared << 6;
    // Only the rate and the addresses asked for are tried, three probes in all, and the message
    // repeats both so that the user sees how far the search went.
    QTest::newRow("scan, nobody") << QStringList{"--silent"}
                                  << QStringList{"find", "--scan", "--rates", "9600", "--addrs", "1-3"} +
                                         roomy
                                  << 1 << ""
                                  << "no module answered at addresses 1-3 at 9600 baud" << 3;
}

// Checks go from coarse to fine: exit code first, with the whole run printed on failure, then
// stdout, stderr and the number of frames. Each row has its own folder and simulator, so no state
// passes from one to the next.
void TestCliPty::commands()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, cliArgs);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(int, requests);

    // The simulator's link lies in this folder. Declared first, the folder is destroyed last and
    // outlives the simulator.
    QTemporaryDir dir;
    SimFixture sim;
    // The number names the link: 3 gives COM3 inside the folder. The test must stop here on
    // failure, since link() is used right after.
    QVERIFY(sim.start(dir.path(), 3, simArgs));
    const Run r = runCli(QStringList{"--port", sim.link()} + cliArgs);
    QVERIFY2(r.code == code, qPrintable(describe(r)));
    QCOMPARE(r.out, out);
    // The empty case needs a comparison of its own, because contains() is true for an empty string
    // and would let any message pass.
    if (err.isEmpty()) {
        QCOMPARE(r.err, QString());
    } else {
        QVERIFY2(r.err.contains(err), qPrintable(r.err));
        // One line, naming the port.
        QVERIFY2(r.err.startsWith("kv5826r-cli: " + sim.link() + ": "), qPrintable(r.err));
        // Exactly one line end: scripts can treat stderr as one message for each failure. A row
        // whose command reports more than one line does not fit this test.
        QCOMPARE(r.err.count('\n'), 1);
    }
    // The program has ended by now, so the list is complete. The cast gives both sides the same
    // type, which QCOMPARE requires; size() is not an int in every Qt version.
    if (requests >= 0)
        QCOMPARE(int(sim.receivedFrames().size()), requests);
}

// Rows refused for their arguments or for a file named in them. No simulator runs: the answer has
// to come without a module, and usage() expects exit code 2 for each row, where a port that does
// not open gives 1.
void TestCliPty::usage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("err");

    // Stands in where the port is not the matter under test, so that a row does not fail for a
    // missing --port instead of its own reason.
    const QStringList p{"--port", "/dev/null"};
    QTest::newRow("no command") << p << "no command given";
    QTest::newRow("unknown command") << p + QStringList{"frob"} << "unknown command 'frob'";
    QTest::newRow("unknown option") << p + QStringList{"--frob", "read"} << "frob";
    QTest::newRow("argument too many") << p + QStringList{"read", "7"} << "read takes no arguments";
    QTest::newRow("argument missing") << p + QStringList{"identify"} << "identify needs POS";
    // A number that is not an offered rate and a word that is no number, in the next row, get
    // different messages; only the second is quoted.
    QTest::newRow("baud 4800") << p + QStringList{"--baud", "4800", "read"} << "--baud 4800";
    QTest::newRow("baud text") << p + QStringList{"--baud", "fast", "read"} << "--baud 'fast'";
    QTest::newRow("addr 256") << p + QStringList{"--addr", "256", "read"}
                              << "--addr '256': expected 1 to 249";
    // The first address past the range. Together with 256 above, it shows that the limit is 249
    // and not the 255 a byte could hold.
    QTest::newRow("addr 250") << p + QStringList{"--addr", "250", "read"}
                              << "--addr '250': expected 1 to 249";
    // 0 has a message of its own in place of the range, since it does mean something on the bus: a
    // broadcast, to which no module replies.
    QTest::newRow("addr 0") << p + QStringList{"--addr", "0", "count"} << "--addr 0 is the broadcast address";
    QTest::newRow("timeout 0") << p + QStringList{"--timeout", "0", "read"} << "--timeout '0'";
    QTest::newRow("retries -1") << p + QStringList{"--retries", "-1", "read"} << "--retries '-1'";
    QTest::newRow("count 25") << p + QStringList{"read", "--count", "25"} << "--count '25': expected 1 to 24";
    QTest::newRow("start 1.5") << p + QStringList{"read", "--start", "1.5"} << "--start '1.5'";
    // One past the upper limit. 0 is inside the range, so polling without a pause is allowed.
    QTest::newRow("interval 60001") << p + QStringList{"poll", "--interval", "60001"}
                                    << "--interval '60001': expected 0 to 60000";
    QTest::newRow("give-up 0") << p + QStringList{"poll", "--give-up", "0"} << "--give-up '0'";
    QTest::newRow("provision nothing") << p + QStringList{"provision"} << "provision: nothing to do";
    // Either option alone is refused: an expected value says nothing without the tolerance to
    // judge it by.
    QTest::newRow("provision expect alone")
        << p + QStringList{"provision", "--expect", "8"} << "--expect and --tolerance go together";
    QTest::newRow("provision expect text")
        << p + QStringList{"provision", "--expect", "8mV", "--tolerance", "1"} << "--expect '8mV'";
    // The two contradict each other: one gives the address, the other has the program search for
    // it.
    QTest::newRow("provision find and addr")
        << p + QStringList{"--addr", "3", "provision", "--find"} << "--find and --addr";
    QTest::newRow("provision set-address 250")
        << p + QStringList{"provision", "--set-address", "250"} << "--set-address '250': expected 1 to 249";
    // Carries no --port and still gets the message about the command, so help is dealt with before
    // the port is asked for.
    QTest::newRow("help of no command") << QStringList{"help", "frob"} << "help: unknown command 'frob'";
    // The record file is tried before the module is asked. A run whose record could not be kept is
    // refused at the start instead of losing the record at the end.
    QTest::newRow("log in no folder") << p + QStringList{"--log", "/nonexistent/x/log.jsonl", "count"}
                                      << "cannot write the record to /nonexistent/x/log.jsonl";
    // --count is a valid option for read and poll. With a command that has no use for it, it is
    // refused and not silently ignored.
    QTest::newRow("option of another command")
        << p + QStringList{"address", "--count", "2"} << "address does not take --count";
    QTest::newRow("set-address 250") << p + QStringList{"set-address", "250"}
                                     << "expected an address from 1 to 249";
    QTest::newRow("set-address 0") << p + QStringList{"set-address", "0"}
                                   << "expected an address from 1 to 249";
    QTest::newRow("identify 25") << p + QStringList{"identify", "25"} << "expected a position from 1 to 24";
    QTest::newRow("positions 0-3") << p + QStringList{"serials", "--positions", "0-3"} << "--positions '0-3'";
    QTest::newRow("first 25") << p + QStringList{"write-serials", "x", "--first", "25"} << "--first '25'";
    // One bad rate refuses the whole list: 9600 is valid, but searching it alone would hide that
    // 4800 was never tried.
    QTest::newRow("find --rates 4800")
        << p + QStringList{"find", "--rates", "9600,4800"} << "--rates '9600,4800'";
    QTest::newRow("find --addrs 0-3")
        << p + QStringList{"find", "--scan", "--addrs", "0-3"} << "--addrs '0-3'";
    QTest::newRow("find --addrs 250")
        << p + QStringList{"find", "--scan", "--addrs", "250"} << "--addrs '250'";
    // Without --scan the search uses the fixed-address read, where a list of addresses would have
    // no effect.
    QTest::newRow("find --addrs without --scan")
        << p + QStringList{"find", "--addrs", "1-3"} << "--addrs goes with --scan";
    QTest::newRow("find --answer-ms x") << p + QStringList{"find", "--answer-ms", "x"} << "--answer-ms 'x'";
    QTest::newRow("no port") << QStringList{"read"} << "--port is required";
    QTest::newRow("port COM0") << QStringList{"--port", "COM0", "read"} << "--port 'COM0'";
    // A file that cannot be read counts as a refused argument, exit code 2, the same as a mistyped
    // option.
    QTest::newRow("file missing") << p + QStringList{"write-serials", "/nonexistent/sn.txt"}
                                  << "cannot read /nonexistent/sn.txt";
    // A value left out (a script's empty variable) leaves the next option as the value.
    QTest::newRow("unit takes --json") << p + QStringList{"--unit", "--json", "count"}
                                       << "--unit '--json': a value, not an option, goes after --unit";
    // The short option follows the same rule, and the message names it as it was typed, -o.
    // Otherwise the serial numbers would end up in a file called --json.
    QTest::newRow("-o takes --json") << p + QStringList{"serials", "-o", "--json"} << "-o '--json': a value";
    // An empty argument and a missing one, in the next row, are separate cases with separate
    // messages: here the value is present but of no length, there the command line ends after the
    // option.
    QTest::newRow("log empty") << p + QStringList{"--log", "", "count"} << "--log '': expected a file name";
    QTest::newRow("log with no value") << p + QStringList{"count", "--log"} << "Missing value after '--log'";
    QTest::newRow("-o empty") << p + QStringList{"serials", "-o", ""} << "-o '': expected a file name";
    QTest::newRow("unit of blanks") << p + QStringList{"--unit", "  ", "count"} << "a label of blanks only";
    // U+FFFD is what a decoder puts in place of bytes it could not read, so a label holding it no
    // longer shows what was typed.
    QTest::newRow("unit U+FFFD") << p + QStringList{"--unit", "KV\uFFFD", "count"} << "U+FFFD stands for";
    QTest::newRow("unit U+2028") << p + QStringList{"--unit", "KV\u2028", "count"} << "--unit 'KV\\u2028'";
    QTest::newRow("unit U+2029") << p + QStringList{"--unit", "\u2029KV", "count"} << "--unit '\\u2029KV'";
    // The label would set a terminal's title if it were printed raw, so the message must show the
    // control characters as \x1B and \x07. When editing the literal, note that a C++ \x escape
    // takes every hexadecimal digit that follows: it ends at the ] and at the K, but would swallow
    // a letter from A to F.
    QTest::newRow("unit with an escape sequence")
        << p + QStringList{"--unit", "\x1b]0;owned\x07KV", "count"} << "--unit '\\x1B]0;owned\\x07KV'";
}

// Every refusal has the same shape: exit code 2, nothing on stdout that a script could take for a
// result, the program's name first, then the reason and the usage line.
void TestCliPty::usage()
{
    QFETCH(QStringList, args);
    QFETCH(QString, err);
    const Run r = runCli(args);
    QVERIFY2(r.code == 2, qPrintable(describe(r)));
    QCOMPARE(r.out, QString());
    QVERIFY2(r.err.startsWith("kv5826r-cli: "), qPrintable(r.err));
    QVERIFY2(r.err.contains(err), qPrintable(r.err));
    QVERIFY2(r.err.contains("Usage: kv5826r-cli [options] COMMAND [args]"), qPrintable(r.err));
}

void TestCliPty::helpAndVersionWithoutDisplay()
{
    // Without these three variables a program that needs a window system cannot start.
    // QT_QPA_PLATFORM has to go as well: a test machine often sets it to offscreen, which would
    // hide such a need.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    const Run help = runCli({"--help"}, env);
    QVERIFY2(help.code == 0, qPrintable(describe(help)));
    // A sample of what the help must hold: commands with their arguments, options and the section
    // on exit codes. The failing word itself is the message.
    for (const char *word : {"write-serials FILE", "set-address NEW", "--timeout", "--json", "Exit codes"})
        QVERIFY2(help.out.contains(QLatin1String(word)), word);
    QCOMPARE(help.err, QString());
    const Run version = runCli({"--version"}, env);
    QVERIFY2(version.code == 0, qPrintable(describe(version)));
    // KV5826R_VERSION is joined to its neighbours by the compiler, so the build must define it as
    // a string literal, quotes included. The output is compared whole, line end too.
    QCOMPARE(version.out, QStringLiteral("kv5826r-cli " KV5826R_VERSION "\n"));
}

// Two ways in which opening fails: no device at the path, and a device another process holds. Both
// end with 1, unlike the mistakes in the arguments, which end with 2.
void TestCliPty::portFailures()
{
    QTemporaryDir dir;
    // No simulator has been started yet, so the folder is empty and COM5 is a path at which
    // nothing exists.
    const Run missing = runCli({"--port", dir.filePath("COM5"), "read"});
    QVERIFY2(missing.code == 1, qPrintable(describe(missing)));
    QVERIFY2(missing.err.startsWith("kv5826r-cli: cannot open " + dir.filePath("COM5") +
                                    ": no such device; nothing at that path: plug the adapter in"),
             qPrintable(missing.err));

    // Two processes on one port: the second is told, the first goes on undisturbed.
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3));
    QProcess first;
    // 400 samples at 100 ms take about 40 seconds, so this run still holds the port while the
    // second one is tried.
    first.start(cliProgram(), {"--port", sim.link(), "poll", "--interval", "100", "--samples", "400"});
    QVERIFY(first.waitForStarted());
    // waitForStarted() only says that the process exists. A frame at the simulator proves that it
    // has opened the port; without this wait the second run could get there first.
    QVERIFY(SimFixture::waitFor([&] { return !sim.receivedFrames().isEmpty(); }, 60000));
    const Run second = runCli({"--port", sim.link(), "read"});
    QVERIFY2(second.code == 1, qPrintable(describe(second)));
    QVERIFY2(second.err.startsWith("kv5826r-cli: cannot open " + sim.link() +
                                   ": busy; another program holds it: close that program (fuser -v on the "
                                   "device shows which) or choose another port ("),
             qPrintable(second.err));
    // The holder is named by its process number, which must be that of the run started above and
    // not just any number.
    QVERIFY2(
        second.err.contains(QStringLiteral(" is held by kv5826r-cli, process %1: ").arg(first.processId())),
        qPrintable(second.err));
    QCOMPARE(second.err.count('\n'), 1);
    first.terminate(); // SIGTERM ends the poll between samples, short of its 400
    QVERIFY(first.waitForFinished(60000));
    // A poll that is cut short reports 1 even though its samples were answered, so a script can
    // tell it from a complete one.
    QCOMPARE(first.exitCode(), 1);
    const QStringList lines =
        QString::fromUtf8(first.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // The header and at least one sample: what was polled before the signal is on stdout and not
    // lost with the process.
    QVERIFY(lines.size() >= 2);
    QCOMPARE(lines.first(), QStringLiteral("time,status,r0"));
}

// The rows hold words in place of paths, because the folder and the device only exist once the
// test itself has started the simulator.
void TestCliPty::oneDeviceTwoPaths_data()
{
    QTest::addColumn<QString>("first"); // LINK: COM3's link, OTHER: a second link, DEVICE: the pty
    QTest::addColumn<QString>("second");
    QTest::newRow("two links") << "LINK"
                               << "OTHER";
    QTest::newRow("the device, then a link") << "DEVICE"
                                             << "LINK";
    QTest::newRow("a link, then the device") << "LINK"
                                             << "DEVICE";
}

// Two runs on one device exclude each other whatever path each was given, as root too (which
// passes TIOCEXCL): the second is busy, names the first, and the first goes on.
void TestCliPty::oneDeviceTwoPaths()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3));
    // Follows the link to the pty itself. All three paths used below lead to this one device.
    const QString device = QFileInfo(sim.link()).canonicalFilePath();
    // QFile::link() takes the target first and the name of the new link second.
    QVERIFY(QFile::link(device, dir.filePath("other")));
    // Turns the words of the rows into paths; a word that is neither LINK nor OTHER gives the
    // device.
    const auto path = [&](const QString &which) {
        return which == QLatin1String("LINK")    ? sim.link()
               : which == QLatin1String("OTHER") ? dir.filePath("other")
                                                 : device;
    };
    QProcess running;
    // 400 samples at 50 ms last about 20 seconds, long enough to outlast the second run below.
    running.start(cliProgram(), {"--port", path(first), "poll", "--interval", "50", "--samples", "400"});
    QVERIFY(running.waitForStarted());
    QVERIFY(SimFixture::waitFor([&] { return !sim.receivedFrames().isEmpty(); }, 60000));

    // The second run keeps a record so that its failure can be checked there as well as on stderr.
    const QString log = dir.filePath("units.jsonl");
    const Run r = runCli({"--port", path(second), "--log", log, "read"});
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    QVERIFY2(r.err.contains(": busy; another program holds it"), qPrintable(r.err));
    // Given another path than the device's own, the run meets the device's lock and names its
    // holder; given the device, it meets QSerialPort's, which names none.
    if (second != QLatin1String("DEVICE")) {
        QVERIFY2(
            r.err.contains(
                QStringLiteral("%1 is held by kv5826r-cli, process %2").arg(device).arg(running.processId())),
            qPrintable(r.err));
        const QList<QJsonObject> rec = records(log);
        // A run that never got the port still leaves exactly one record. A failed comparison
        // returns from the test, so first() below is not reached with an empty list.
        QCOMPARE(int(rec.size()), 1);
        QCOMPARE(rec.first().value("fault").toString(), QStringLiteral("busy"));
    }

    running.terminate();
    QVERIFY(running.waitForFinished(60000));
    QCOMPARE(running.exitCode(), 1); // cut short of its samples, never disturbed
    const QStringList lines =
        QString::fromUtf8(running.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // Makes sure that the loop below has something to check: with only the header left it would
    // pass without looking at a sample.
    QVERIFY(lines.size() >= 2);
    // From the second line on, past the header. A sample the second run had disturbed would carry
    // an error in place of ok.
    for (const QString &l : lines.mid(1))
        QVERIFY2(l.contains(",ok,"), qPrintable(l));
    // Released with the run: the next one opens.
    const Run after = runCli({"--port", path(second), "read"});
    QVERIFY2(after.code == 0, qPrintable(describe(after)));
}

// A save that cannot be written whole (a file-size limit, as a full disk) leaves the old file as
// it was and nothing beside it.
void TestCliPty::savedFileKeptWhenTheWriteFails()
{
    // The order matters: the old file is written, the simulator started, the folder listed, and
    // only then the save is tried. The old file is far below the limit set further down, so only
    // the new one can meet it.
    QTemporaryDir dir;
    const QString file = dir.filePath("sn.txt");
    QVERIFY(writeFile(file, kExampleFile));
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, kTwoSensors));
    // Taken after the simulator has started, so that what it adds to the folder is not mistaken
    // for a leftover. Hidden names are included because a temporary file may begin with a dot.
    const QStringList before =
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // 512 bytes: room for the port's lock file, not for 24 entries.
    QProcess sh;
    // An entry takes 23 characters, two quotes and a line end of two, 27 bytes; 24 of them make
    // 648, past the 512. After -c the first argument becomes $0 and the rest $@, so paths with
    // blanks stay whole, and exec puts the program in the shell's place, so that limit and exit
    // code are both its own.
    sh.start("/bin/sh", {"-c", "ulimit -f 1; exec \"$0\" \"$@\"", cliProgram(), "--port", sim.link(),
                         "serials", "-o", file});
    const Run r = finish(sh);
    QVERIFY2(r.code == 2, qPrintable(describe(r)));
    // Passing the limit also raises SIGXFSZ, which by default ends a process. The system's own
    // error text can only appear if the program outlives that signal.
    QVERIFY2(r.err.startsWith("kv5826r-cli: cannot write " + file + ": File too large"), qPrintable(r.err));
    QCOMPARE(readFile(file), kExampleFile);
    // The same names as before the run: no half-written temporary file stays behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

// COMn is looked up beside a program marked as a build tree's, as the window looks it up.
void TestCliPty::comNameFromProgramFolder()
{
    QTemporaryDir dir;
    // The program is copied into the simulator's folder, because the folder searched is the one
    // the running program lies in.
    const QString copy = dir.filePath("kv5826r-cli");
    QVERIFY(QFile::copy(cliProgram(), copy));
    // The marker makes the copy's folder count as a build tree. It must lie beside the program
    // under test, or this copy fails and the test with it.
    QVERIFY(QFile::copy(QFileInfo(cliProgram()).absolutePath() + "/kv5826r-build-tree",
                        dir.filePath("kv5826r-build-tree")));
    QVERIFY(QFile::setPermissions(copy,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    SimFixture sim;
    // 7 makes the link COM7 beside the copied program. Address 12 is unlike the default, so the
    // output below can only come from this simulator.
    QVERIFY(sim.start(dir.path(), 7, {"--addr", "12"}));
    // run() with the copy and not runCli(), which takes the program from its usual place. The port
    // is a bare name with no folder.
    const Run r = run(copy, {"--port", "COM7", "address"});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    QCOMPARE(r.out, QStringLiteral("12\n"));
}

// The clock time differs in each run, so the lines are matched by pattern and not compared. A
// missed sample in CSV keeps its three fields: time, the quoted reason and an empty value, so the
// columns stay aligned.
void TestCliPty::pollSamples_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("cliArgs");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("pattern"); // every line after the header matches
    QTest::addColumn<QString>("header");

    // UTC to the millisecond, such as 2024-01-31T08:05:09.250Z. The backslashes are doubled for
    // C++, and the pattern is used inside those of the rows.
    const QString time = QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
    // 20001 shows the negative side again: 20001 - 65536 = -45535, printed as -45.535, while 8000
    // stays positive. The header has one column for each register read.
    QTest::newRow("csv") << QStringList{"--reg", "0=8000", "--reg", "1=20001"}
                         << QStringList{"poll", "--count", "2", "--interval", "50", "--samples", "3"} << 0
                         << "^" + time + ",ok,8\\.000,-45\\.535$"
                         << "time,status,r0,r1";
    // Every JSON line stands by itself, so there is no header. The empty string in that column
    // tells pollSamples() not to take a line off.
    QTest::newRow("json")
        << QStringList{"--reg", "0=8000"}
        << QStringList{"--json", "poll", "--interval", "50", "--samples", "3"} << 0
        << "^\\{\"registers\":\\[\\{\"mv\":8,\"raw\":8000,\"register\":0,\"text\":\"8\\.000\"\\}\\],"
           "\"time\":\"" +
               time + "\",\"try\":1\\}$"
        << QString();
    // A missed reply is a line of its own, and the poll goes on to its last sample.
    QTest::newRow("missed") << QStringList{"--silent"}
                            << QStringList{"--timeout",  "100", "--retries", "0", "poll",
                                           "--interval", "50",  "--samples", "3"}
                            << 1 << "^" + time + ",\"no reply within 100 ms\",$"
                            << "time,status,r0";
    // A missed sample is an object with error and time only. It has no registers key, so a reader
    // can tell the two kinds of line apart by their keys.
    QTest::newRow("missed json") << QStringList{"--silent"}
                                 << QStringList{"--json", "--timeout",  "100", "--retries", "0",
                                                "poll",   "--interval", "50",  "--samples", "3"}
                                 << 1
                                 << "^\\{\"error\":\"no reply within 100 ms\",\"time\":\"" + time + "\"\\}$"
                                 << QString();
}

// Shared by both formats: the header is taken off if the row has one, and what is left must be one
// line for each sample. Every row asks for 3, and the numbers below rely on that.
void TestCliPty::pollSamples()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, cliArgs);
    QFETCH(int, code);
    QFETCH(QString, pattern);
    QFETCH(QString, header);

    QTemporaryDir dir;
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, simArgs));
    const Run r = runCli(QStringList{"--port", sim.link()} + cliArgs);
    QVERIFY2(r.code == code, qPrintable(describe(r)));
    // Empty parts are kept on purpose. Text that ends with a line end splits into a last part that
    // is empty, and that part is checked and removed next.
    QStringList lines = r.out.split('\n');
    QCOMPARE(lines.takeLast(), QString()); // every line ends
    if (!header.isEmpty())
        QCOMPARE(lines.takeFirst(), header);
    QCOMPARE(int(lines.size()), 3);
    const QRegularExpression re(pattern);
    for (const QString &l : lines)
        QVERIFY2(re.match(l).hasMatch(), qPrintable(l));
    // A line per missed sample, then the statistics.
    QCOMPARE(r.err.count('\n'), code == 0 ? 1 : 4);
    // With no answer there is no smallest value to report, so the statistics end right after the
    // count of missed samples; the line end in the expected text pins that.
    QVERIFY2(r.err.contains(code == 0 ? ": samples 3, answered 3, missed 0, min "
                                      : ": samples 3, answered 0, missed 3\n"),
             qPrintable(r.err));
}

// serials -o writes what the window saves; write-serials of that file fills an empty module.
void TestCliPty::savedFileWritesBackAndVerifies()
{
    // One folder serves all three simulators, each under its own port number, and carries the
    // saved file from one step to the next.
    QTemporaryDir dir;
    const QString file = dir.filePath("sn.txt");
    {
        // The braces end this simulator before the next step, so the later runs can rely on
        // nothing but the file.
        SimFixture source;
        QVERIFY(source.start(dir.path(), 3, kTwoSensors));
        const Run r = runCli({"--port", source.link(), "serials", "--positions", "1-2", "-o", file});
        QVERIFY2(r.code == 0, qPrintable(describe(r)));
        // With -o the serial numbers go to the file only; stdout stays empty.
        QCOMPARE(r.out, QString());
        QCOMPARE(readFile(file), kExampleFile);

        // A file that cannot be created is refused before the module is asked.
        const int asked = int(source.receivedFrames().size());
        const QString nowhere = dir.filePath("no/such/folder/sn.txt");
        const Run bad = runCli({"--port", source.link(), "serials", "-o", nowhere});
        QVERIFY2(bad.code == 2, qPrintable(describe(bad)));
        QVERIFY2(bad.err.startsWith("kv5826r-cli: cannot write " + nowhere + ": "), qPrintable(bad.err));
        // The number of frames is unchanged, so the refusal came before any request and no time
        // was spent on reading positions that could not be saved.
        QCOMPARE(int(source.receivedFrames().size()), asked);
    }
    {
        // A module that stops answering midway leaves the file of the last good run alone.
        SimFixture dead;
        // A module that never answers: the read fails after the program has been given a good file
        // as its target.
        QVERIFY(dead.start(dir.path(), 5, {"--silent"}));
        const Run r = runCli({"--port", dead.link(), "--timeout", "100", "serials", "-o", file});
        QVERIFY2(r.code == 1, qPrintable(describe(r)));
        QCOMPARE(readFile(file), kExampleFile);
    }
    // Started without sensors, so the serial numbers found in it at the end can only come from the
    // file.
    SimFixture target;
    QVERIFY(target.start(dir.path(), 4));
    // In the frames expected below, the fourth byte is the position. A write carries the eight
    // bytes of the serial number after it, and the last two bytes of each frame are the CRC.
    const Run w = runCli({"--port", target.link(), "write-serials", file});
    QVERIFY2(w.code == 0, qPrintable(describe(w)));
    QCOMPARE(w.out, "1 " + kSn1 + " written\n2 " + kSn2 + " written\n1 " + kSn1 + " verified\n2 " + kSn2 +
                        " verified\n");
    // Every write first, then every read-back.
    QCOMPARE(target.receivedFrames(), (QStringList{"01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02",
                                                   "01 22 0C 02 28 FF 9C 07 03 00 00 8B 04 28",
                                                   "01 23 01 01 00 08 95 F7", "01 23 01 02 00 08 65 F7"}));
    // A separate run of the program reads the module again, so the result does not rest on what
    // write-serials said about itself.
    const Run back = runCli({"--port", target.link(), "serials", "--positions", "1-2"});
    QCOMPARE(back.out, "1 " + kSn1 + "\n2 " + kSn2 + "\n");
}

void TestCliPty::writeSerials_data()
{
    // The content of the file, except for two words: @FIFO@ and @DIR@ make writeSerials() create a
    // named pipe or a folder at that path instead.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("cliArgs"); // after "write-serials FILE"
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out");
    // Text to be found in stderr, or empty if stderr must be empty. @PORT@ stands for the link's
    // path, which is not known until the simulator runs.
    QTest::addColumn<QString>("err");

    // Entry n goes to position first + n - 1, so the two entries fill 23 and 24, the last
    // positions there are.
    QTest::newRow("to 23 and 24") << kExampleFile << QStringList{} << QStringList{"--first", "23"} << 0
                                  << "23 " + kSn1 + " written\n24 " + kSn2 + " written\n23 " + kSn1 +
                                         " verified\n24 " + kSn2 + " verified\n"
                                  << "";
    // One object on a line of its own for each step, first the write and then the check. Only the
    // second carries the verified key.
    QTest::newRow("json") << QByteArray("1\r\n\"" + kSn1.toLatin1() + "\"\r\n") << QStringList{}
                          << QStringList{"--json"} << 0
                          << "{\"event\":\"written\",\"position\":1,\"serial\":\"" + kSn1 +
                                 "\",\"try\":1}\n{\"event\":\"verified\",\"position\":1,\"serial\":\"" +
                                 kSn1 + "\",\"try\":1,\"verified\":true}\n"
                          << "";
    // Written by hand: unquoted entries, one per line, and an empty one left out on request;
    // entry 3 still goes to position 3.
    QTest::newRow("unquoted, one empty, skipped")
        << QByteArray("3\n" + kSn1.toLatin1() + "\n\"\"\n" + kSn2.toLatin1() + "\n") << QStringList{}
        << QStringList{"--skip-empty"} << 0
        << "1 " + kSn1 + " written\n3 " + kSn2 + " written\n1 " + kSn1 + " verified\n3 " + kSn2 +
               " verified\n"
        << "empty entries skipped, position 2 left as they are";
    // Skipping an entry does not move the others up: entry 2 goes to position 2, and position 1
    // gets neither a write nor a check.
    QTest::newRow("entry 1 empty, skipped")
        << QByteArray("2\r\n\"\"\r\n\"" + kSn2.toLatin1() + "\"\r\n") << QStringList{}
        << QStringList{"--skip-empty"} << 0 << "2 " + kSn2 + " written\n2 " + kSn2 + " verified\n"
        << "position 1 left as they are";
    // Refused as the window refuses them, or where an entry would land at another position.
    QTest::newRow("entry 1 empty") << QByteArray("2\r\n\"\"\r\n\"" + kSn2.toLatin1() + "\"\r\n")
                                   << QStringList{} << QStringList{} << 2 << ""
                                   << "is refused: line 2: entry 1 is empty (--skip-empty";
    QTest::newRow("entry 2 empty") << QByteArray("3\r\n\"" + kSn1.toLatin1() + "\"\r\n\"\"\r\n\"" +
                                                 kSn2.toLatin1() + "\"\r\n")
                                   << QStringList{} << QStringList{} << 2 << ""
                                   << "is refused: line 3: entry 2 is empty";
    // mid(3) cuts off the count and its line end, three bytes, so that both can be put back with a
    // blank line after them.
    QTest::newRow("blank line after the count")
        << QByteArray("2\r\n\r\n" + kExampleFile.mid(3)) << QStringList{} << QStringList{} << 2 << ""
        << "is refused: line 2 is blank: it would be entry 1, and every entry after it would go one position "
           "down";
    // --skip-empty covers an entry written as two quotes, which is a choice somebody made. A line
    // of blanks holds no entry at all and stays refused.
    QTest::newRow("blank line, skip-empty too")
        << QByteArray("3\r\n\"" + kSn1.toLatin1() + "\"\r\n  \r\n\"" + kSn2.toLatin1() + "\"\r\n\"" +
                      kSn1.toLatin1() + "\"\r\n")
        << QStringList{} << QStringList{"--skip-empty"} << 2 << ""
        << "line 3 is blank: it would be entry 2";
    // The module confirms the writes and stores nothing, which only the read-back can show. The
    // check goes on to position 2 after the first mismatch and ends with a total. The expected
    // text begins in the middle of the first line; the later lines are given with their whole
    // prefix.
    QTest::newRow("stored nowhere")
        << kExampleFile << QStringList{"--forget-writes"} << QStringList{} << 1
        << "1 " + kSn1 + " written\n2 " + kSn2 + " written\n1 " + kSn1 +
               " MISMATCH 00 00 00 00 00 00 00 00\n2 " + kSn2 + " MISMATCH 00 00 00 00 00 00 00 00\n"
        << "position 1: wrote " + kSn1 +
               ", read back 00 00 00 00 00 00 00 00\n"
               "kv5826r-cli: @PORT@: position 2: wrote " +
               kSn2 +
               ", read back 00 00 00 00 00 00 00 00\n"
               "kv5826r-cli: @PORT@: 2 of 2 positions do not hold what was written";
    QTest::newRow("exception") << kExampleFile << QStringList{"--exception", "6"} << QStringList{} << 1 << ""
                               << "position 1: writing: exception reply 0x06 (server device busy)";
    QTest::newRow("silent") << kExampleFile << QStringList{"--silent"} << QStringList{"--timeout", "200"} << 1
                            << ""
                            << "position 1: writing: no reply within 200 ms (3 attempts)";
    // Entry 1 would still fit at 24, but the file is refused as a whole, and writeSerials() checks
    // that the module received no frame.
    QTest::newRow("past 24") << kExampleFile << QStringList{} << QStringList{"--first", "24"} << 2 << ""
                             << "entry 2 would go to position 25";
    // The window's reader fails a count that is no number.
    QTest::newRow("not a file of serial numbers")
        << QByteArray("hello") << QStringList{} << QStringList{} << 2 << ""
        << "is not a serial-number file";
    // A file cut short is recognised by its count and not written as far as it goes.
    QTest::newRow("count above entries")
        << QByteArray("3\r\n\"" + kSn1.toLatin1() + "\"\r\n") << QStringList{} << QStringList{} << 2 << ""
        << "line 1 promises 3 entries, the file ends after 1";
    QTest::newRow("bad entry") << QByteArray("2\r\n\"" + kSn1.toLatin1() + "\"\r\n\"28 FF 9C 07\"\r\n")
                               << QStringList{} << QStringList{} << 2 << ""
                               << "entry 2 (\"28 FF 9C 07\") is not eight hexadecimal bytes";
    // Skipping leaves nothing to write. That is refused, so that a run which did nothing is not
    // reported as a success.
    QTest::newRow("only empty entries")
        << QByteArray("2\r\n\"\"\r\n\"\"\r\n") << QStringList{} << QStringList{"--skip-empty"} << 2 << ""
        << "holds no serial numbers";
    // A named pipe with no writer would block an open for ever.
    QTest::newRow("pipe") << QByteArray("@FIFO@") << QStringList{} << QStringList{} << 2 << ""
                          << "not a regular file (a pipe, a device or a folder)";
    QTest::newRow("folder") << QByteArray("@DIR@") << QStringList{} << QStringList{} << 2 << ""
                            << "not a regular file";
    QTest::newRow("count 0") << QByteArray("0\r\n") << QStringList{} << QStringList{} << 2 << ""
                             << "holds no serial numbers";
}

// The simulator runs in every row, including those whose file is refused, since only a listening
// module can show that nothing was sent.
void TestCliPty::writeSerials()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, cliArgs);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QTemporaryDir dir;
    const QString path = dir.filePath("sn.txt");
    // Exact comparison with the whole content, so a real file that merely contains the word is
    // still written as a file.
    if (file == "@FIFO@")
        QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
    else if (file == "@DIR@")
        QVERIFY(QDir(dir.path()).mkdir("sn.txt"));
    else
        QVERIFY(writeFile(path, file));
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3, simArgs));
    const Run r = runCli(QStringList{"--port", sim.link(), "write-serials", path} + cliArgs);
    QVERIFY2(r.code == code, qPrintable(describe(r)));
    QCOMPARE(r.out, out);
    // err is this test's own copy of the row's value, so it can be changed here without touching
    // the row.
    err.replace("@PORT@", sim.link());
    if (err.isEmpty())
        QCOMPARE(r.err, QString());
    else
        QVERIFY2(r.err.contains(err), qPrintable(r.err));
    // A file that cannot be written is refused before anything reaches the module.
    if (code == 2)
        QCOMPARE(sim.receivedFrames(), QStringList{});
}

// The main function without a GUI application, so the tests run on a machine with no display. The
// include after it holds the meta-object code of a class declared in a .cpp file, without which
// Q_OBJECT would not link.
QTEST_GUILESS_MAIN(TestCliPty)
#include "tst_clipty.moc"
