// Where a reply begins and ends in the bytes off the line, and what a failed one is called.

#include "cli/rtuframe.h"
#include "link/crc.h"
#include "link/requests.h"

#include <QTest>

namespace {

QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

const QByteArray kRead = hex("01 03 00 00 00 01 84 0A");     // one register from address 1
const QByteArray kReply = hex("01 03 02 1F 40 B1 84");       // its reply: 8000
const QByteArray kAddress = hex("FA 25 02 00 00 01 99 FE");  // the fixed-address read
const QByteArray kReadBack = hex("01 23 01 01 00 08 95 F7"); // serial number of position 1

const requests::Kind &kindNamed(const QString &name)
{
    for (const requests::Kind *k : requests::All) {
        if (name == QLatin1String(k->name))
            return *k;
    }
    qFatal("no request kind %s", qPrintable(name));
}

rtuframe::Expect expect(const QString &kind, const QByteArray &request)
{
    return rtuframe::expectFor(kindNamed(kind), request);
}

} // namespace

class TestRtuFrame : public QObject
{
    Q_OBJECT
private slots:
    void scan_data();
    void scan();
    void silence_data();
    void silence();
    void interFrame_data();
    void interFrame();
    void bytesStillDue_data();
    void bytesStillDue();
};

void TestRtuFrame::scan_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<int>("offset");     // Reply and Exception
    QTest::addColumn<QString>("reason"); // part of the failure's text

    using V = rtuframe::Verdict;
    const QString query = QStringLiteral("register query");
    const QString readSerial = QStringLiteral("read serial");
    const QString readAddress = QStringLiteral("read address");
    const QString writeSerial = QStringLiteral("write serial");
    const QString change = QStringLiteral("change address");
    const QByteArray serialReply = withCrc(hex("01 23 08 28 FF 64 1E 02 00 00 5A"));
    const QByteArray exception = withCrc(hex("01 83 02"));
    QTest::newRow("whole reply") << query << kRead << kReply << false << int(V::Reply) << 0 << QString();
    QTest::newRow("reply, more to come")
        << query << kRead << kReply.left(5) << false << int(V::Incomplete) << 0 << QString();
    QTest::newRow("junk before") << query << kRead << hex("00 FF 13") + kReply << false << int(V::Reply) << 3
                                 << QString();
    QTest::newRow("junk after") << query << kRead << kReply + hex("AA BB") << false << int(V::Reply) << 0
                                << QString();
    QTest::newRow("exception") << query << kRead << exception << false << int(V::Exception) << 0
                               << "0x02 (illegal data address)";
    QTest::newRow("exception after junk") << query << kRead << hex("55") + exception << false
                                          << int(V::Exception) << 1 << "exception reply 0x02";
    // The address read names no module: whoever answers does so with its own address.
    QTest::newRow("fixed address, module 7") << readAddress << kAddress << withCrc(hex("07 25 02 07 00"))
                                             << false << int(V::Reply) << 0 << QString();
    QTest::newRow("fixed address, from 0") << readAddress << kAddress << withCrc(hex("00 25 02 00 00"))
                                           << true << int(V::WrongAddress) << 0 << "not a module's own";
    QTest::newRow("serial number reply")
        << readSerial << kReadBack << serialReply << false << int(V::Reply) << 0 << QString();
    // The window waits for 11 bytes of this reply; a whole frame is 13.
    QTest::newRow("serial number, 11 bytes")
        << readSerial << kReadBack << serialReply.left(11) << true << int(V::Short) << 0 << "11 of 13 bytes";
    QTest::newRow("silence, nothing")
        << query << kRead << QByteArray() << true << int(V::NoReply) << 0 << "no reply";
    QTest::newRow("nothing yet") << query << kRead << QByteArray() << false << int(V::Incomplete) << 0
                                 << QString();
    QTest::newRow("short") << query << kRead << kReply.left(5) << true << int(V::Short) << 0
                           << "5 of 7 bytes";
    QTest::newRow("one byte") << query << kRead << hex("01") << true << int(V::Short) << 0 << "1 of 7";
    QTest::newRow("short exception") << query << kRead << exception.left(4) << true << int(V::Short) << 0
                                     << "4 of 5 bytes";
    QTest::newRow("bad crc") << query << kRead << hex("01 03 02 1F 40 B1 7B") << true << int(V::BadCrc) << 0
                             << "bytes 6 and 7 of the reply are B1 7B, expected B1 84";
    QTest::newRow("bad crc, not yet silent")
        << query << kRead << hex("01 03 02 1F 40 B1 7B") << false << int(V::Incomplete) << 0 << QString();
    QTest::newRow("other function") << query << kRead << withCrc(hex("01 04 02 1F 40")) << true
                                    << int(V::WrongFunction) << 0 << "function code 0x04, expected 0x03";
    QTest::newRow("other module") << query << kRead << withCrc(hex("02 03 02 1F 40")) << true
                                  << int(V::WrongAddress) << 0 << "address 2, expected 1";
    // A frame with the right CRC from another module is no reply to us, wherever it sits.
    QTest::newRow("other module, then silence")
        << query << kRead << withCrc(hex("02 03 02 1F 40")) << false << int(V::Incomplete) << 0 << QString();

    // A register reply holds the registers asked: its byte count says so, its length follows.
    const QByteArray readTwo = withCrc(hex("01 03 00 00 00 02"));
    QTest::newRow("no registers") << query << kRead << withCrc(hex("01 03 00")) << true
                                  << int(V::WrongByteCount) << 0 << "byte count 0, expected 2 (1 register)";
    QTest::newRow("no registers, not yet silent")
        << query << kRead << withCrc(hex("01 03 00")) << false << int(V::Incomplete) << 0 << QString();
    // A whole frame and its CRC's CRC, 00 00, pass as a frame of the length asked.
    QTest::newRow("one register of two, then 00 00")
        << query << readTwo << kReply + hex("00 00") << true << int(V::WrongByteCount) << 0
        << "byte count 2, expected 4";
    QTest::newRow("two registers") << query << readTwo << withCrc(hex("01 03 04 1F 40 00 00")) << false
                                   << int(V::Reply) << 0 << QString();
    QTest::newRow("no registers, then the reply")
        << query << kRead << withCrc(hex("01 03 00")) + kReply << false << int(V::Reply) << 5 << QString();

    // A write is confirmed by the echo of its own serial number only.
    const QByteArray write2 = withCrc(hex("01 22 0C 02 28 FF 64 1E 02 00 00 5B"));
    const QByteArray echo1 = withCrc(hex("01 22 0C 28 FF 64 1E 02 00 00 5A 01"));
    const QByteArray echo2 = withCrc(hex("01 22 0C 28 FF 64 1E 02 00 00 5B 02"));
    QTest::newRow("write echo") << writeSerial << write2 << echo2 << false << int(V::Reply) << 0 << QString();
    QTest::newRow("write echo of another serial")
        << writeSerial << write2 << echo1 << true << int(V::Unconfirmed) << 0
        << "the echo carries serial number 28 FF 64 1E 02 00 00 5A, not 28 FF 64 1E 02 00 00 5B";
    QTest::newRow("late echo, then its own")
        << writeSerial << write2 << echo1 + echo2 << false << int(V::Reply) << 14 << QString();
    QTest::newRow("late echo, not yet silent")
        << writeSerial << write2 << echo1 << false << int(V::Incomplete) << 0 << QString();

    // An address change is confirmed by the echo of register 0x0B00 with the new address.
    const QByteArray to7 = withCrc(hex("01 06 0B 00 00 07"));
    QTest::newRow("address echo") << change << to7 << to7 << false << int(V::Reply) << 0 << QString();
    QTest::newRow("address echo, another address")
        << change << to7 << withCrc(hex("01 06 0B 00 00 09")) << true << int(V::Unconfirmed) << 0
        << "register and value 0B 00 00 09, not 0B 00 00 07";
    QTest::newRow("echo of another register") << change << to7 << withCrc(hex("01 06 0C 00 00 07")) << true
                                              << int(V::WrongEcho) << 0 << "reply to another request";
}

void TestRtuFrame::scan()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, block);
    QFETCH(bool, silent);
    QFETCH(int, verdict);
    QFETCH(int, offset);
    QFETCH(QString, reason);

    const rtuframe::Scan s = rtuframe::scan(block, expect(kind, request), silent);
    QCOMPARE(int(s.verdict), verdict);
    QVERIFY2(s.reason.contains(reason), qPrintable(s.reason));
    if (s.verdict == rtuframe::Verdict::Reply || s.verdict == rtuframe::Verdict::Exception) {
        QCOMPARE(s.offset, offset);
        QVERIFY(crcMatches(s.frame));
        QCOMPARE(s.frame, block.mid(offset, s.frame.size()));
    } else {
        QVERIFY(s.frame.isEmpty());
    }
}

void TestRtuFrame::silence_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("ms");

    // 3.5 characters of 10 bits; below 20 ms the floor for ptys and USB adapters holds.
    QTest::newRow("38400") << 38400 << rtuframe::SilenceFloorMs;
    QTest::newRow("9600") << 9600 << rtuframe::SilenceFloorMs;
    QTest::newRow("1200") << 1200 << 30;
    QTest::newRow("300") << 300 << 117;
    QTest::newRow("0") << 0 << rtuframe::SilenceFloorMs;
}

void TestRtuFrame::silence()
{
    QFETCH(int, baud);
    QFETCH(int, ms);
    QCOMPARE(rtuframe::silenceMs(baud), ms);
}

void TestRtuFrame::interFrame_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("us");
    QTest::newRow("9600") << 9600 << 3646;
    QTest::newRow("19200") << 19200 << 1823;
    QTest::newRow("0: no rate") << 0 << 1750;
    QTest::newRow("38400: fixed") << 38400 << 1750;
    QTest::newRow("115200: fixed") << 115200 << 1750;
}

void TestRtuFrame::interFrame()
{
    QFETCH(int, baud);
    QFETCH(int, us);
    QCOMPARE(rtuframe::frameGapUs(baud), us);
    QCOMPARE(rtuframe::lineTimeUs(8, 9600), qint64(8334));
}

// How long the reader may sleep before the rest of a reply can be there: never past the end of
// an exception reply once its function byte is in.
void TestRtuFrame::bytesStillDue_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("due");
    const QByteArray search = hex("FA 25 05 01 00 02 89 4B"); // a 6-byte reply
    QTest::newRow("nothing yet") << kRead << QByteArray() << 7;
    QTest::newRow("the address") << kRead << kReply.left(1) << 6;
    QTest::newRow("the function") << kRead << kReply.left(2) << 5;
    QTest::newRow("whole") << kRead << kReply << 0;
    QTest::newRow("more than whole") << kRead << kReply + hex("AA") << 0;
    QTest::newRow("exception function") << kRead << hex("01 83") << 3;
    QTest::newRow("exception whole") << kRead << hex("01 83 02 C0 F1") << 0;
    // A byte count that is not the one asked never makes the reader sleep past the reply asked.
    QTest::newRow("byte count 0") << kRead << hex("01 03 00") << 4;
    QTest::newRow("byte count 255") << kRead << hex("01 03 FF") << 4;
    QTest::newRow("search, exception function") << search << hex("07 A5") << 3;
}

void TestRtuFrame::bytesStillDue()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, block);
    QFETCH(int, due);
    const requests::Kind &kind = request.at(0) == char(0xFA) ? requests::Search : requests::RegisterQuery;
    QCOMPARE(rtuframe::bytesStillDue(block, rtuframe::expectFor(kind, request)), due);
}

QTEST_GUILESS_MAIN(TestRtuFrame)
#include "tst_rtuframe.moc"
