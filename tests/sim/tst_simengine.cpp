// The simulator's module engine in-process: exact reply bytes, stream framing, options.
// Reply CRCs were computed apart from link/crc (a separate CRC-16/MODBUS script), and the
// worked frames are the ones the tool's own decoders are checked against.

#include "address/addressframes.h"
#include "link/crc.h"
#include "link/requests.h"
#include "query/registerquery.h"
#include "sim/moduleengine.h"
#include "sim/simoptions.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

// fromHex skips characters that are not hex digits, so frames can be written with spaces between
// the bytes.
QByteArray hex(const char *s)
{
    return QByteArray::fromHex(QByteArray(s));
}

// Comparing as text makes a failed QCOMPARE print readable bytes; the event texts use the same
// form.
QString hexText(const QByteArray &b)
{
    return QString::fromLatin1(b.toHex(' ').toUpper());
}

// The parser refuses a command line that names no line, so a pty link is put in front of the
// test's options. Nothing opens it: only the engine is set up from the result. A mistake in the
// options ends the run, as there would be no valid engine to test.
ModuleEngine engineWith(const QStringList &options)
{
    SimOptions o;
    QString err;
    if (!parseSimOptions(QStringList{QStringLiteral("--pty"), QStringLiteral("COM3")} + options, &o, &err))
        qFatal("bad options in test: %s", qPrintable(err));
    ModuleEngine e;
    applySimOptions(o, &e);
    return e;
}

// Turns each event into one line: "drop" for bytes that belong to no frame, "rx" for a frame with
// a good CRC and "rx-bad" for one whose CRC fails.
QStringList eventTexts(const QList<ModuleEngine::Event> &events)
{
    QStringList out;
    for (const auto &e : events) {
        if (e.kind == ModuleEngine::Event::Dropped)
            out << QStringLiteral("drop ") + hexText(e.bytes);
        else
            out << QString::fromLatin1(e.crcOk ? "rx " : "rx-bad ") + hexText(e.bytes);
    }
    return out;
}

} // namespace

// Request bytes go into ModuleEngine through feed, which returns the replies that are due; flush
// stands for the line going idle and settles the bytes still held back. takeEvents then tells how
// the stream was cut into frames and dropped bytes. The first tests check single requests and
// replies, the next ones several modules, stored serial numbers and broken streams, and the last
// ones the option parser and shapeReply, which spoils a finished reply. No port or real time is
// involved, so each case gives the same result on every run.
class tst_SimEngine : public QObject
{
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void repliesAsTheTableSays_data();
    void repliesAsTheTableSays();
    void addressChangeMovesTheModule();
    void severalModulesOnOneLine_data();
    void severalModulesOnOneLine();
    void identifiedSerialIsReadBack();
    void stream_data();
    void stream();
    void junkAroundFrames();
    void drift();
    void options_data();
    void options();
    void badOptions_data();
    void badOptions();
    void shape_data();
    void shape();
};

void tst_SimEngine::answers_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply"); // empty: the module stays silent

    const QStringList none;
    // 8000 is 0x1F40 and registers go out high byte first, while the CRC goes low byte first.
    QTest::newRow("read reg 0 = 8000")
        << QStringList{"--reg", "0=8000"} << hex("01 03 00 00 00 01 84 0A") << hex("01 03 02 1F 40 B1 84");
    // -200 travels as its 16-bit two's complement, FF 38. Register 3 was not set and reads FF FF.
    // Four registers make a byte count of 08.
    QTest::newRow("read 4 regs") << QStringList{"--reg", "0=8000", "--reg", "1=100", "--reg", "2=-200"}
                                 << hex("01 03 00 00 00 04 44 09")
                                 << hex("01 03 08 1F 40 00 64 FF 38 FF FF 54 FE");
    // Registers end at 63. Starting at 0x3F = 63 and asking for two would need register 64, so the
    // reply is exception 02, with the function code raised by 0x80 from 03 to 83.
    QTest::newRow("read past reg 63") << none << hex("01 03 00 3F 00 02 F4 07") << hex("01 83 02 C0 F1");
    // 0x7D = 125 is still an accepted count, so the answer is about the address, 02, and not about
    // the count, 03.
    QTest::newRow("read 125 from 127") << none << hex("01 03 00 7F 00 7D B4 33") << hex("01 83 02 C0 F1");
    QTest::newRow("read count 0") << none << hex("01 03 00 00 00 00 45 CA") << hex("01 83 03 01 31");
    // 126 registers from 0 would run past register 63 as well, yet the reply is 03: the count is
    // judged before the range.
    QTest::newRow("read count 126") << none << hex("01 03 00 00 00 7E C5 EA") << hex("01 83 03 01 31");
    QTest::newRow("read at address 5") << QStringList{"--addr", "5", "--reg", "0=8000"}
                                       << hex("05 03 00 00 00 01 85 8E") << hex("05 03 02 1F 40 40 44");

    // The request goes to the fixed address FA, but the reply starts with the module's own address
    // and repeats it as data.
    QTest::newRow("read address") << none << hex("FA 25 02 00 00 01 99 FE") << hex("01 25 02 01 00 B2 9C");
    QTest::newRow("read address at 5")
        << QStringList{"--addr", "5"} << hex("FA 25 02 00 00 01 99 FE") << hex("05 25 02 05 00 41 9C");
    QTest::newRow("read address at own")
        << none << hex("01 25 02 00 00 01 8C 75") << hex("01 25 02 01 00 B2 9C");
    QTest::newRow("search 3") << QStringList{"--attached", "3"} << hex("FA 25 05 01 00 02 89 4B")
                              << hex("01 25 01 03 51 82");
    // Position 2 is given twice, so four options fill three positions (1, 2 and 9) and the search
    // reports 03.
    QTest::newRow("search counts --sensor")
        << QStringList{"--sensor", "1=28FF641E0200005A", "--sensor", "2=2801020304050607",
                       "--sensor", "9=2801020304050607", "--sensor", "2=2801020304050608"}
        << hex("FA 25 05 01 00 02 89 4B") << hex("01 25 01 03 51 82");
    QTest::newRow("0x25 unknown sub") << none << hex("FA 25 07 00 00 00 58 F2") << hex("01 A5 01 9A 90");

    // The confirmation repeats the request, so it still carries the old address 2 although the
    // module is at 5 afterwards.
    QTest::newRow("change address 2 -> 5")
        << QStringList{"--addr", "2"} << hex("02 06 0B 00 00 05 4B DE") << hex("02 06 0B 00 00 05 4B DE");
    // 0xFA = 250 is the fixed address that address reads are sent to, so it is refused as a
    // module's own with exception 03.
    QTest::newRow("change address to 250")
        << QStringList{"--addr", "2"} << hex("02 06 0B 00 00 FA 0B 9E") << hex("02 86 03 F2 61");
    QTest::newRow("write reg 5") << none << hex("01 06 00 05 12 34 94 BC") << hex("01 06 00 05 12 34 94 BC");
    // 0x40 = 64 is the first register that does not exist.
    QTest::newRow("write reg 64") << none << hex("01 06 00 40 00 01 49 DE") << hex("01 86 02 C3 A1");

    // Without --new-serial the engine identifies a sensor as 28 01 02 03 04 05 06 07; the 08 in
    // front is the number of bytes.
    QTest::newRow("identify into 5") << none << hex("01 22 01 05 00 04 E9 F3")
                                     << hex("01 22 08 28 01 02 03 04 05 06 07 C0 B7");
    QTest::newRow("identify --new-serial")
        << QStringList{"--new-serial", "28AABBCCDDEEFF01"} << hex("01 22 01 18 00 04 79 F5")
        << hex("01 22 08 28 AA BB CC DD EE FF 01 1D FE");
    // 0x41 = 65 lies one past position 64, which the "read sn 64" row shows to be valid.
    QTest::newRow("identify into 65") << none << hex("01 22 01 41 00 04 A9 E6") << hex("01 A2 02 D8 A1");
    QTest::newRow("0x22 unknown sub") << none << hex("01 22 05 01 00 04 A9 02") << hex("01 A2 01 98 A0");
    QTest::newRow("read sn 1") << QStringList{"--sensor", "1=28FF641E0200005A"}
                               << hex("01 23 01 01 00 08 95 F7")
                               << hex("01 23 08 28 FF 64 1E 02 00 00 5A B9 A9");
    // An empty position is not an error: it reads as eight zero bytes.
    QTest::newRow("read sn never filled")
        << none << hex("01 23 01 01 00 08 95 F7") << hex("01 23 08 00 00 00 00 00 00 00 00 94 BD");
    QTest::newRow("read sn 64") << none << hex("01 23 01 40 00 08 C5 E3")
                                << hex("01 23 08 00 00 00 00 00 00 00 00 94 BD");
    // Positions count from 1, so 0 gets exception 02.
    QTest::newRow("read sn 0") << none << hex("01 23 01 00 00 08 C4 37") << hex("01 A3 02 D9 31");
    // The confirmation is as long as the request but in another order: the position 01 comes after
    // the serial number instead of before it, so the CRC differs too.
    QTest::newRow("write sn 1") << none << hex("01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02")
                                << hex("01 22 0C 28 FF 64 1E 02 00 00 5A 01 EC 5B");

    QTest::newRow("unknown function") << none << hex("01 07 00 00 00 00 B4 0A") << hex("01 87 01 82 30");
    // Frames meant for somebody else get no reply at all, not even an exception, as an answer
    // could collide with that of the right module.
    QTest::newRow("other address") << none << hex("02 03 00 00 00 01 84 39") << QByteArray();
    // FA is heard for the address functions in the rows above, but a register read sent to it gets
    // no reply.
    QTest::newRow("0x03 to 0xFA") << none << hex("FA 03 00 00 00 01 91 81") << QByteArray();
    QTest::newRow("broadcast 0") << none << hex("00 03 00 00 00 01 85 DB") << QByteArray();
    // The last byte is 0B instead of 0A. A damaged request is met with silence, since even its
    // address can't be relied on.
    QTest::newRow("bad crc") << QStringList{"--reg", "0=8000"} << hex("01 03 00 00 00 01 84 0B")
                             << QByteArray();
}

void tst_SimEngine::answers()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    ModuleEngine e = engineWith(options);
    const QList<QByteArray> replies = e.feed(request);
    // An empty expected reply stands for silence, so the number of replies is checked before the
    // first one is looked at.
    QCOMPARE(replies.size(), reply.isEmpty() ? 0 : 1);
    if (!reply.isEmpty())
        QCOMPARE(hexText(replies.first()), hexText(reply));
    // Nothing else hides in the request (a bad CRC leaves its bytes until the line goes idle).
    QVERIFY(e.flush().isEmpty());
}

// Every request of the tool's table, as the tool builds it, gets a reply of the length the
// tool waits for, and the engine frames the request at the table's length.
void tst_SimEngine::repliesAsTheTableSays_data()
{
    QTest::addColumn<QByteArray>("request");
    // The row stores an index, as int is a type the test tables already know; the test looks the
    // kind up again from it.
    QTest::addColumn<int>("kind"); // index into requests::All

    const auto row = [](int kind, std::initializer_list<quint8> fields) {
        const requests::Kind &k = *requests::All[size_t(kind)];
        QTest::newRow(k.name) << requests::build(k, fields).frame << kind;
    };
    // Goes through the table itself, so a newly added kind gets a row too. One that needs fields
    // must get a branch here, or it is built with none.
    for (int i = 0; i < int(requests::All.size()); ++i) {
        const requests::Kind *k = requests::All[size_t(i)];
        if (k == &requests::RegisterQuery)
            row(i, {1, 3, 0, 4});
        else if (k == &requests::ChangeAddress)
            row(i, {1, 7});
        else if (k == &requests::WriteSerial)
            row(i, {1, 5, 0x28, 1, 2, 3, 4, 5, 6, 7});
        else if (k == &requests::Identify || k == &requests::ReadSerial)
            row(i, {1, 5});
        else
            row(i, {});
    }
}

void tst_SimEngine::repliesAsTheTableSays()
{
    QFETCH(QByteArray, request);
    QFETCH(int, kind);
    const requests::Kind &k = *requests::All[size_t(kind)];
    QVERIFY(!request.isEmpty());
    // The engine works out a frame's length from its bytes alone, so this ties its rule to the
    // tool's table; if they differ, the engine would cut the stream in the wrong place.
    QCOMPARE(ModuleEngine::candidateLength(request), requests::frameLength(k));

    ModuleEngine e;
    // Some kinds are sent with extra zero bytes after the frame. They are fed along with it and
    // must not bring a second reply.
    const QList<QByteArray> replies = e.feed(request + QByteArray(k.trailing, '\0'));
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies.first().size(), requests::replyLength(k, request));
    QVERIFY(crcMatches(replies.first()));
    // The threshold is the number of received bytes that wakes the tool; above the reply's length
    // it would never be reached.
    QVERIFY(requests::threshold(k, request) <= replies.first().size());
}

void tst_SimEngine::addressChangeMovesTheModule()
{
    ModuleEngine e = engineWith({"--addr", "2", "--reg", "0=8000"});
    QCOMPARE(e.feed(hex("02 06 0B 00 00 05 4B DE")), QList<QByteArray>{hex("02 06 0B 00 00 05 4B DE")});
    QCOMPARE(e.address(), quint8(5));
    // The old address is deaf now, the new one answers, and the fixed-address read reports it.
    QVERIFY(e.feed(hex("02 03 00 00 00 01 84 39")).isEmpty());
    QCOMPARE(e.feed(hex("05 03 00 00 00 01 85 8E")), QList<QByteArray>{hex("05 03 02 1F 40 40 44")});
    QCOMPARE(e.feed(hex("FA 25 02 00 00 01 99 FE")), QList<QByteArray>{hex("05 25 02 05 00 41 9C")});

    // On a line with another module, only the one addressed moves.
    ModuleEngine two = engineWith({"--addr", "3", "--module", "7"});
    // Only the module at 7 takes the command and confirms it. The address read that follows is
    // answered by both, as 3 and 9, in the order the modules were set up.
    QCOMPARE(two.feed(addressframes::setAddressFrame(7, 9)).size(), 1);
    QCOMPARE(two.feed(addressframes::readAddressFrame()),
             (QList<QByteArray>{withCrc(hex("03 25 02 03 00")), withCrc(hex("09 25 02 09 00"))}));
}

void tst_SimEngine::severalModulesOnOneLine_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QStringList>("replies");

    // --reg applies to both modules: the reads at 3 and at 7 below each return 1F 40.
    const QStringList two{"--addr", "3", "--module", "7", "--reg", "0=8000"};
    const QByteArray readAddress = addressframes::readAddressFrame();
    QTest::newRow("read address: both answer, in turn")
        << two << readAddress << QStringList{"03 25 02 03 00 CA 3C", "07 25 02 07 00 39 3C"};
    // 03 25 02 03 00 CA 3C AND 07 25 02 07 00 39 3C: the CRC no longer fits.
    QTest::newRow("read address, --collide: one broken frame")
        << two + QStringList{"--collide"} << readAddress << QStringList{"03 25 02 03 00 08 3C"};
    QTest::newRow("read at 7: the second module alone")
        << two << registerquery::queryFrame(7, 3, 0, 1) << QStringList{"07 03 02 1F 40 39 84"};
    // One reply has nothing to mix with, so --collide leaves it whole.
    QTest::newRow("read at 3, --collide: nothing to overlay")
        << two + QStringList{"--collide"} << registerquery::queryFrame(3, 3, 0, 1)
        << QStringList{hexText(withCrc(hex("03 03 02 1F 40")))};
    QTest::newRow("read at 5: nobody") << two << registerquery::queryFrame(5, 3, 0, 1) << QStringList{};
    QTest::newRow("three modules") << two + QStringList{"--module", "9"} << readAddress
                                   << QStringList{"03 25 02 03 00 CA 3C", "07 25 02 07 00 39 3C",
                                                  hexText(withCrc(hex("09 25 02 09 00")))};
}

void tst_SimEngine::severalModulesOnOneLine()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, request);
    QFETCH(QStringList, replies);
    ModuleEngine e = engineWith(options);
    QStringList got;
    for (const QByteArray &r : e.feed(request))
        got << hexText(r);
    // Compares the whole list, so the order of the modules and the absence of further replies are
    // checked too.
    QCOMPARE(got, replies);
    // One frame heard once, whoever answered.
    QCOMPARE(eventTexts(e.takeEvents()), QStringList{"rx " + hexText(request)});
}

void tst_SimEngine::identifiedSerialIsReadBack()
{
    ModuleEngine e;
    // Position 5 is filled with the default serial number as a side effect of identifying, which
    // the read below depends on.
    QCOMPARE(e.feed(hex("01 22 01 05 00 04 E9 F3")).size(), 1);
    // Position 5 read back: 01 23 01 05 00 08 D4 36.
    QCOMPARE(e.feed(hex("01 23 01 05 00 08 D4 36")),
             QList<QByteArray>{withCrc(hex("01 23 08 28 01 02 03 04 05 06 07"))});
    // A written serial number replaces it.
    e.feed(hex("01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02"));
    QCOMPARE(e.sensor(1), hex("28 FF 64 1E 02 00 00 5A"));
    // The write went to position 1, so position 5 keeps what identifying stored there.
    QCOMPARE(e.sensor(5), hex("28 01 02 03 04 05 06 07"));

    // --forget-writes: the same confirmation, nothing stored.
    ModuleEngine forgetful = engineWith({"--forget-writes"});
    QCOMPARE(forgetful.feed(hex("01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02")),
             QList<QByteArray>{hex("01 22 0C 28 FF 64 1E 02 00 00 5A 01 EC 5B")});
    // Reads like a position that was never filled, although the confirmation claimed success.
    QCOMPARE(forgetful.sensor(1), QByteArray(8, '\0'));
}

void tst_SimEngine::stream_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<bool>("idle"); // the line goes quiet after the chunks
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QStringList>("events");
    // Needed besides the events, as bytes still waiting have not been reported yet and would go
    // unnoticed.
    QTest::addColumn<bool>("pending"); // bytes left waiting at the end

    const QString q = QStringLiteral("01 03 00 00 00 01 84 0A");
    const QString r = QStringLiteral("01 03 02 1F 40 B1 84");
    const QString sn = QStringLiteral("01 23 01 01 00 08 95 F7");
    const QString snr = QStringLiteral("01 23 08 00 00 00 00 00 00 00 00 94 BD");

    QTest::newRow("split 3+3+2") << QList<QByteArray>{hex("01 03 00"), hex("00 00 01"), hex("84 0A")} << false
                                 << QStringList{r} << QStringList{"rx " + q} << false;
    // Each of the 14 bytes comes in a chunk of its own, so the engine must keep its state between
    // calls and answer only on the last. The lambda is called on the spot to build the list.
    QTest::newRow("one byte at a time") <<
        [] {
            QList<QByteArray> l;
            for (char c : hex("01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02"))
                l << QByteArray(1, c);
            return l;
        }() << false << QStringList{"01 22 0C 28 FF 64 1E 02 00 00 5A 01 EC 5B"}
                                        << QStringList{"rx 01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02"}
                                        << false;
    // One call to feed can return several replies, in the order of the requests.
    QTest::newRow("back to back") << QList<QByteArray>{hex("01 03 00 00 00 01 84 0A 01 23 01 01 00 08 95 F7")}
                                  << false << QStringList{r, snr} << QStringList{"rx " + q, "rx " + sn}
                                  << false;
    // 40 B1 84 is the tail of an earlier reply. The bytes are given up together as one event, and
    // the frame behind them is still found.
    QTest::newRow("leftovers before") << QList<QByteArray>{hex("40 B1 84 01 03 00 00 00 01 84 0A")} << false
                                      << QStringList{r} << QStringList{"drop 40 B1 84", "rx " + q} << false;
    // The damaged frame is held at first; the good one arriving after it lets the engine report it
    // as a whole and go on.
    QTest::newRow("bad crc then good")
        << QList<QByteArray>{hex("01 03 00 00 00 01 84 0B"), hex(q.toLatin1())} << false << QStringList{r}
        << QStringList{"rx-bad 01 03 00 00 00 01 84 0B", "rx " + q} << false;
    // Nothing follows here, so it takes the idle gap to settle the damaged frame, which is
    // reported but not answered.
    QTest::newRow("bad crc, idle") << QList<QByteArray>{hex("01 03 00 00 00 01 84 0B")} << true
                                   << QStringList{} << QStringList{"rx-bad 01 03 00 00 00 01 84 0B"} << false;
    // The CRC of the first frame is right, so it counts as received even though this module has no
    // reply to give.
    QTest::newRow("other address then ours")
        << QList<QByteArray>{hex("02 03 00 00 00 01 84 39 01 03 00 00 00 01 84 0A")} << false
        << QStringList{r} << QStringList{"rx 02 03 00 00 00 01 84 39", "rx " + q} << false;
    // The 00 after the search could be the start of another frame, so without an idle gap it stays
    // pending and no event mentions it.
    QTest::newRow("search and its 00")
        << QList<QByteArray>{hex("FA 25 05 01 00 02 89 4B 00")} << false << QStringList{"01 25 01 00 11 83"}
        << QStringList{"rx FA 25 05 01 00 02 89 4B"} << true;
    QTest::newRow("search and its 00, idle")
        << QList<QByteArray>{hex("FA 25 05 01 00 02 89 4B 00")} << true << QStringList{"01 25 01 00 11 83"}
        << QStringList{"rx FA 25 05 01 00 02 89 4B", "drop 00"} << false;
    // The next request settles the 00: it is dropped and the frame right behind it is answered.
    QTest::newRow("00 glued to next frame")
        << QList<QByteArray>{hex("FA 25 05 01 00 02 89 4B 00"), hex(q.toLatin1())} << false
        << QStringList{"01 25 01 00 11 83", r}
        << QStringList{"rx FA 25 05 01 00 02 89 4B", "drop 00", "rx " + q} << false;
    // A stray 22 0C makes the start look like a 14-byte write; only the idle gap frees the
    // 8-byte frame that follows it.
    QTest::newRow("false long candidate, idle")
        << QList<QByteArray>{hex("55 22 0C 01 03 00 00 00 01 84 0A")} << true << QStringList{r}
        << QStringList{"drop 55 22 0C", "rx " + q} << false;
    QTest::newRow("half a frame, idle") << QList<QByteArray>{hex("01 03 00 00")} << true << QStringList{}
                                        << QStringList{"drop 01 03 00 00"} << false;
    // The same bytes as in the row above, but without the gap they are kept for a possible rest
    // instead of dropped.
    QTest::newRow("half a frame, waiting")
        << QList<QByteArray>{hex("01 03 00 00")} << false << QStringList{} << QStringList{} << true;
}

void tst_SimEngine::stream()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(bool, idle);
    QFETCH(QStringList, replies);
    QFETCH(QStringList, events);
    QFETCH(bool, pending);

    ModuleEngine e = engineWith({"--reg", "0=8000"});
    QStringList got;
    for (const QByteArray &c : chunks) {
        for (const QByteArray &reply : e.feed(c))
            got << hexText(reply);
    }
    // The flush comes after all the chunks. Doing it between them would drop half-received frames
    // and change what the rows describe.
    if (idle) {
        for (const QByteArray &reply : e.flush())
            got << hexText(reply);
    }
    QCOMPARE(got, replies);
    QCOMPARE(eventTexts(e.takeEvents()), events);
    QCOMPARE(e.hasPending(), pending);
}

// Frames buried in random junk and cut at random places, the line now and then idle after one: every
// frame is still answered, and the events account for every byte in order.
void tst_SimEngine::junkAroundFrames()
{
    // The fixed seed gives the same junk and cuts on every run, so a failure can be repeated.
    QRandomGenerator rng(20261231);
    // All four are requests that a module with default settings answers, so each frame sent must
    // bring exactly one reply.
    const QList<QByteArray> frames{hex("01 03 00 00 00 01 84 0A"), hex("01 23 01 01 00 08 95 F7"),
                                   hex("01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02"),
                                   hex("FA 25 02 00 00 01 99 FE")};
    for (int round = 0; round < 300; ++round) {
        ModuleEngine e;
        QByteArray stream;
        QList<QByteArray> replies;
        const int sent = 5;
        for (int k = 0; k < sent; ++k) {
            QByteArray segment;
            // Between 0 and 11 bytes of junk, so frames also come without any in front.
            const int junk = int(rng.bounded(12));
            for (int j = 0; j < junk; ++j)
                segment.append(char(rng.bounded(256)));
            segment += frames[int(rng.bounded(qsizetype(frames.size())))];
            for (int pos = 0; pos < segment.size();) {
                // Chunks are 1 to 10 bytes long. mid stops at the end of the segment, so a last
                // chunk that is too long is harmless and just ends the loop.
                const int n = 1 + int(rng.bounded(10));
                replies += e.feed(segment.mid(pos, n));
                pos += n;
            }
            // An idle gap can only come once the frame is complete: the tool writes it whole.
            if (rng.bounded(3) == 0)
                replies += e.flush();
            stream += segment;
        }
        // Junk can look like the start of a longer frame and hold back the real one behind it; the
        // final idle gap frees what is left.
        replies += e.flush();
        QByteArray seen;
        for (const auto &ev : e.takeEvents())
            seen += ev.bytes;
        // The bytes of all events, put together, must give the stream back: none lost, none
        // reported twice and none out of order.
        QCOMPARE(hexText(seen), hexText(stream));
        QCOMPARE(replies.size(), sent);
    }
}

void tst_SimEngine::drift()
{
    ModuleEngine e;
    QList<quint16> seen;
    // Two minutes of simulated time pass at once, as the engine moves on only when advanceSecond
    // is called.
    for (int s = 0; s < 120; ++s) {
        e.advanceSecond();
        seen << e.reg(0);
    }
    int changes = 0;
    for (int i = 0; i < seen.size(); ++i) {
        QVERIFY2(seen[i] >= 7500 && seen[i] <= 8500, qPrintable(QString::number(seen[i])));
        if (i > 0) {
            // The comparison adds 1 for a change and 0 otherwise. The first value has no
            // predecessor, so there are at most 119 changes.
            changes += seen[i] != seen[i - 1];
            QVERIFY2(qAbs(int(seen[i]) - int(seen[i - 1])) <= 100, "a jump, not a drift");
        }
    }
    // Staying within the limits is not enough, since a constant would pass the checks above; more
    // than half of the steps must really move.
    QVERIFY(changes > 60);

    // Giving register 0 a value on the command line stops its drift.
    ModuleEngine fixed = engineWith({"--reg", "0=1234"});
    for (int s = 0; s < 10; ++s)
        fixed.advanceSecond();
    QCOMPARE(fixed.reg(0), quint16(1234));
    // A register write over the line fixes it too.
    e.feed(withCrc(hex("01 06 00 00 1F 40")));
    e.advanceSecond();
    QCOMPARE(e.reg(0), quint16(8000));
}

void tst_SimEngine::options_data()
{
    QTest::addColumn<QStringList>("args");
    // Names the field that the test turns into text; the last column holds that text.
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("expected");

    QTest::newRow("pty") << QStringList{"--pty", "/tmp/x/COM3"} << "pty"
                         << "/tmp/x/COM3";
    QTest::newRow("device baud") << QStringList{"--device", "/dev/ttyUSB1", "--baud", "9600"} << "device"
                                 << "/dev/ttyUSB1 9600";
    // A port without a host means the local machine only.
    QTest::newRow("tcp, port alone") << QStringList{"--tcp", "5020"} << "tcp"
                                     << "127.0.0.1 5020";
    // The brackets separate the address from the port and are not part of the host. Port 0 is
    // accepted.
    QTest::newRow("tcp, IPv6") << QStringList{"--tcp", "[::1]:0"} << "tcp"
                               << "::1 0";
    QTest::newRow("tcp, every address") << QStringList{"--tcp", "0.0.0.0:502"} << "tcp"
                                        << "0.0.0.0 502";
    QTest::newRow("tcp, a name") << QStringList{"--tcp", "localhost:65535"} << "tcp"
                                 << "localhost 65535";
    // 249 is the highest address allowed; 250 is among the bad options below.
    QTest::newRow("addr") << QStringList{"--pty", "L", "--addr", "249"} << "addr"
                          << "249";
    // Values may be hex or negative: 0x1F40 becomes 8000, and -1 is stored as the 16-bit value
    // 65535.
    QTest::newRow("reg hex and negative")
        << QStringList{"--pty", "L", "--reg", "3=0x1F40", "--reg", "63=-1"} << "regs"
        << "3=8000 63=65535";
    QTest::newRow("sensor with spaces")
        << QStringList{"--pty", "L", "--sensor", "24=28 FF 64 1E 02 00 00 5A"} << "sensors"
        << "24=28FF641E0200005A";
    // The expected text lists delay, pace, CRC, short, split, extra bytes, silence and hang-up in
    // that order, with "-" for a switch that is off. All are given together to show that they
    // don't exclude one another.
    QTest::newRow("faults") << QStringList{"--pty",          "L",         "--delay-ms", "20",
                                           "--pace",         "--bad-crc", "--short",    "2",
                                           "--split",        "--extra",   "aa bb",      "--silent",
                                           "--hangup-after", "3"}
                            << "faults"
                            << "20 pace bad 2 split AABB silent 3";
    // A repeated option adds to the list instead of replacing the earlier value.
    QTest::newRow("skip-reply twice")
        << QStringList{"--pty", "L", "--skip-reply", "2", "--skip-reply", "5"} << "skip"
        << "2 5";
    QTest::newRow("noise and burst") << QStringList{"--pty", "L", "--noise-ms", "3000", "--burst", "1048576"}
                                     << "noise"
                                     << "3000 1048576";
    // Help is the one case here without a line to open, which is otherwise an error.
    QTest::newRow("help alone") << QStringList{"--help"} << "help"
                                << "1";
}

void tst_SimEngine::options()
{
    QFETCH(QStringList, args);
    QFETCH(QString, what);
    QFETCH(QString, expected);

    SimOptions o;
    QString err;
    QVERIFY2(parseSimOptions(args, &o, &err), qPrintable(err));
    QString got;
    if (what == "pty") {
        got = o.ptyLink;
    } else if (what == "device") {
        got = o.device + ' ' + QString::number(o.baud);
    } else if (what == "tcp") {
        // Without the tcp flag the text stays empty, so a host and port that were filled in by
        // themselves don't pass. A misspelt "what" fails in the same way.
        got = o.tcp ? QStringLiteral("%1 %2").arg(o.tcpHost).arg(o.tcpPort) : QString();
    } else if (what == "addr") {
        got = QString::number(o.address);
    } else if (what == "regs") {
        QStringList l;
        for (const auto &r : o.regs)
            l << QStringLiteral("%1=%2").arg(r.first).arg(r.second);
        got = l.join(' ');
    } else if (what == "sensors") {
        QStringList l;
        for (const auto &s : o.sensors)
            l << QStringLiteral("%1=%2").arg(s.first).arg(QString::fromLatin1(s.second.toHex().toUpper()));
        got = l.join(' ');
    } else if (what == "noise") {
        got = QStringLiteral("%1 %2").arg(o.noiseMs).arg(o.burst);
    } else if (what == "faults") {
        got = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8")
                  .arg(o.delayMs)
                  .arg(o.pace ? "pace" : "-")
                  .arg(o.badCrc ? "bad" : "-")
                  .arg(o.shortBy)
                  .arg(o.split ? "split" : "-")
                  .arg(QString::fromLatin1(o.extra.toHex().toUpper()))
                  .arg(o.silent ? "silent" : "-")
                  .arg(o.hangupAfter);
    } else if (what == "skip") {
        QStringList l;
        for (int n : o.skipReplies)
            l << QString::number(n);
        got = l.join(' ');
    } else if (what == "help") {
        got = QString::number(o.help);
    }
    QCOMPARE(got, expected);
}

void tst_SimEngine::badOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("mentions"); // the message names what is wrong

    // With no line chosen there is no wrong option to name, so the message has to mention one that
    // is needed.
    QTest::newRow("no line") << QStringList{"--addr", "1"} << "--pty";
    QTest::newRow("both lines") << QStringList{"--pty", "L", "--device", "/dev/ttyS0"} << "--device";
    QTest::newRow("unknown option") << QStringList{"--pty", "L", "--frobnicate"} << "--frobnicate";
    QTest::newRow("missing value") << QStringList{"--pty", "L", "--addr"} << "--addr";
    QTest::newRow("addr 250") << QStringList{"--pty", "L", "--addr", "250"} << "--addr";
    QTest::newRow("addr text") << QStringList{"--pty", "L", "--addr", "one"} << "--addr";
    QTest::newRow("reg no =") << QStringList{"--pty", "L", "--reg", "5"} << "--reg";
    // Registers run from 0 to 63, so 64 is one too many.
    QTest::newRow("reg index 64") << QStringList{"--pty", "L", "--reg", "64=1"} << "--reg";
    QTest::newRow("reg value 65536") << QStringList{"--pty", "L", "--reg", "1=65536"} << "--reg";
    // Eight bytes take 16 digits; one is missing here.
    QTest::newRow("sensor 15 digits")
        << QStringList{"--pty", "L", "--sensor", "1=28FF641E0200005"} << "--sensor";
    QTest::newRow("sensor position 0")
        << QStringList{"--pty", "L", "--sensor", "0=28FF641E0200005A"} << "--sensor";
    QTest::newRow("sensor not hex") << QStringList{"--pty", "L", "--sensor", "1=28FF641E0200005G"}
                                    << "--sensor";
    QTest::newRow("attached 256") << QStringList{"--pty", "L", "--attached", "256"} << "--attached";
    QTest::newRow("new-serial short") << QStringList{"--pty", "L", "--new-serial", "2801"} << "--new-serial";
    QTest::newRow("delay negative") << QStringList{"--pty", "L", "--delay-ms", "-5"} << "--delay-ms";
    QTest::newRow("short text") << QStringList{"--pty", "L", "--short", "x"} << "--short";
    // Three digits don't make whole bytes.
    QTest::newRow("extra odd") << QStringList{"--pty", "L", "--extra", "ABC"} << "--extra";
    QTest::newRow("junk odd") << QStringList{"--pty", "L", "--junk", "F"} << "--junk";
    QTest::newRow("exception 0") << QStringList{"--pty", "L", "--exception", "0"} << "--exception";
    QTest::newRow("reply empty") << QStringList{"--pty", "L", "--reply", ""} << "--reply";
    QTest::newRow("hangup 0") << QStringList{"--pty", "L", "--hangup-after", "0"} << "--hangup-after";
    QTest::newRow("skip-reply 0") << QStringList{"--pty", "L", "--skip-reply", "0"} << "--skip-reply";
    QTest::newRow("baud 0") << QStringList{"--device", "/dev/ttyS0", "--baud", "0"} << "--baud";
    QTest::newRow("noise negative") << QStringList{"--pty", "L", "--noise-ms", "-1"} << "--noise-ms";
    // 16 MiB is 16777216, so this is one byte too many.
    QTest::newRow("burst above 16 MiB") << QStringList{"--pty", "L", "--burst", "16777217"} << "--burst";
    QTest::newRow("empty pty") << QStringList{"--pty", ""} << "--pty";
    // Port 0 is valid, so the only thing wrong in this row and the next is the combination.
    QTest::newRow("tcp and pty") << QStringList{"--tcp", "0", "--pty", "L"} << "--tcp";
    QTest::newRow("tcp and strict-baud") << QStringList{"--tcp", "0", "--strict-baud"} << "--strict-baud";
    QTest::newRow("tcp port 65536") << QStringList{"--tcp", "65536"} << "--tcp";
    QTest::newRow("tcp port text") << QStringList{"--tcp", "http"} << "--tcp";
    QTest::newRow("tcp port negative") << QStringList{"--tcp", "-1"} << "--tcp";
    QTest::newRow("tcp no port") << QStringList{"--tcp", "127.0.0.1:"} << "--tcp";
    QTest::newRow("tcp empty host") << QStringList{"--tcp", ":5020"} << "--tcp";
    // Without brackets it is unclear which colon starts the port, so an IPv6 host must have them.
    QTest::newRow("tcp IPv6 bare") << QStringList{"--tcp", "::1:5020"} << "--tcp";
    QTest::newRow("tcp IPv6 no port") << QStringList{"--tcp", "[::1]"} << "--tcp";
    QTest::newRow("tcp empty brackets") << QStringList{"--tcp", "[]:5020"} << "--tcp";
    QTest::newRow("tcp host with a slash") << QStringList{"--tcp", "a/b:5020"} << "--tcp";
}

void tst_SimEngine::badOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QString, mentions);
    SimOptions o;
    QString err;
    QVERIFY(!parseSimOptions(args, &o, &err));
    // On failure the message itself is printed, which shows what the parser complained about
    // instead.
    QVERIFY2(err.contains(mentions), qPrintable(err));
}

void tst_SimEngine::shape_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QByteArray>("sent");

    const QByteArray r = hex("01 03 02 1F 40 B1 84");
    QTest::newRow("none") << QStringList{} << r;
    // The last byte is inverted, 84 to 7B, so the CRC is sure to be wrong while the length stays
    // the same.
    QTest::newRow("bad crc") << QStringList{"--bad-crc"} << hex("01 03 02 1F 40 B1 7B");
    QTest::newRow("short 2") << QStringList{"--short", "2"} << hex("01 03 02 1F 40");
    // Cutting 200 bytes from a 7-byte reply leaves nothing rather than failing.
    QTest::newRow("short all") << QStringList{"--short", "200"} << QByteArray();
    QTest::newRow("extra") << QStringList{"--extra", "AABB"} << hex("01 03 02 1F 40 B1 84 AA BB");
    // Shows the order of the steps: first 84 becomes 7B, then that byte is cut off, then 00 is
    // added. Cutting first would have inverted B1 instead.
    QTest::newRow("all three") << QStringList{"--bad-crc", "--short", "1", "--extra", "00"}
                               << hex("01 03 02 1F 40 B1 00");
    QTest::newRow("junk") << QStringList{"--junk", "00 FF"} << hex("00 FF 01 03 02 1F 40 B1 84");
    // Replaces the whole reply: the address stays, 03 becomes 83, and a new CRC is worked out for
    // the shorter frame.
    QTest::newRow("exception") << QStringList{"--exception", "4"} << hex("01 83 04 40 F3");
    // The exception is built before the CRC is spoiled, so the inverted byte is the exception's
    // own, F3 to 0C.
    QTest::newRow("exception bad crc")
        << QStringList{"--exception", "4", "--bad-crc"} << hex("01 83 04 40 0C");
    // A reply of its own, CRC right: a register reply without registers.
    QTest::newRow("reply") << QStringList{"--reply", "01 03 00"} << hex("01 03 00 20 F0");
}

void tst_SimEngine::shape()
{
    QFETCH(QStringList, faults);
    QFETCH(QByteArray, sent);
    SimOptions o;
    QString err;
    QVERIFY(parseSimOptions(QStringList{"--pty", "L"} + faults, &o, &err));
    // Starts from a correct reply, so every difference in the result comes from the faults in the
    // row.
    const QByteArray got = shapeReply(hex("01 03 02 1F 40 B1 84"), o);
    QCOMPARE(hexText(got), hexText(sent));
    // Checked apart from the exact bytes, so that a wrongly written row can't make a valid frame
    // pass as a broken one.
    if (o.badCrc)
        QVERIFY(!crcMatches(got));
}

// Runs with a QCoreApplication, as no test here needs a window or a display.
QTEST_GUILESS_MAIN(tst_SimEngine)
#include "tst_simengine.moc"
