// Where a reply begins and ends in the bytes off the line, and what a failed one is called.

#include "cli/rtuframe.h"
#include "link/crc.h"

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
    void countReplies_data();
    void countReplies();
    void bytesStillDue_data();
    void bytesStillDue();
};

void TestRtuFrame::scan_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<int>("offset");     // Reply and Exception
    QTest::addColumn<QString>("reason"); // part of the failure's text

    using V = rtuframe::Verdict;
    const QByteArray serialReply = withCrc(hex("01 23 08 28 FF 64 1E 02 00 00 5A"));
    const QByteArray exception = withCrc(hex("01 83 02"));
    QTest::newRow("whole reply") << kRead << 7 << kReply << false << int(V::Reply) << 0 << QString();
    QTest::newRow("reply, more to come")
        << kRead << 7 << kReply.left(5) << false << int(V::Incomplete) << 0 << QString();
    QTest::newRow("junk before") << kRead << 7 << hex("00 FF 13") + kReply << false << int(V::Reply) << 3
                                 << QString();
    QTest::newRow("junk after") << kRead << 7 << kReply + hex("AA BB") << false << int(V::Reply) << 0
                                << QString();
    QTest::newRow("exception") << kRead << 7 << exception << false << int(V::Exception) << 0
                               << "0x02 (illegal data address)";
    QTest::newRow("exception after junk")
        << kRead << 7 << hex("55") + exception << false << int(V::Exception) << 1 << "exception reply 0x02";
    // The address read names no module: whoever answers does so with its own address.
    QTest::newRow("fixed address, module 7")
        << kAddress << 7 << withCrc(hex("07 25 02 07 00")) << false << int(V::Reply) << 0 << QString();
    QTest::newRow("serial number reply")
        << kReadBack << 13 << serialReply << false << int(V::Reply) << 0 << QString();
    // The window waits for 11 bytes of this reply; a whole frame is 13.
    QTest::newRow("serial number, 11 bytes")
        << kReadBack << 13 << serialReply.left(11) << true << int(V::Short) << 0 << "11 of 13 bytes";
    QTest::newRow("silence, nothing")
        << kRead << 7 << QByteArray() << true << int(V::NoReply) << 0 << "no reply";
    QTest::newRow("nothing yet") << kRead << 7 << QByteArray() << false << int(V::Incomplete) << 0
                                 << QString();
    QTest::newRow("short") << kRead << 7 << kReply.left(5) << true << int(V::Short) << 0 << "5 of 7 bytes";
    QTest::newRow("one byte") << kRead << 7 << hex("01") << true << int(V::Short) << 0 << "1 of 7";
    QTest::newRow("short exception") << kRead << 7 << exception.left(4) << true << int(V::Short) << 0
                                     << "4 of 5 bytes";
    QTest::newRow("bad crc") << kRead << 7 << hex("01 03 02 1F 40 B1 7B") << true << int(V::BadCrc) << 0
                             << "bytes 6 and 7 of the reply are B1 7B, expected B1 84";
    QTest::newRow("bad crc, not yet silent")
        << kRead << 7 << hex("01 03 02 1F 40 B1 7B") << false << int(V::Incomplete) << 0 << QString();
    QTest::newRow("other function") << kRead << 7 << withCrc(hex("01 04 02 1F 40")) << true
                                    << int(V::WrongFunction) << 0 << "function code 0x04, expected 0x03";
    QTest::newRow("other module") << kRead << 7 << withCrc(hex("02 03 02 1F 40")) << true
                                  << int(V::WrongAddress) << 0 << "address 2, expected 1";
    // A frame with the right CRC from another module is no reply to us, wherever it sits.
    QTest::newRow("other module, then silence")
        << kRead << 7 << withCrc(hex("02 03 02 1F 40")) << false << int(V::Incomplete) << 0 << QString();
}

void TestRtuFrame::scan()
{
    QFETCH(QByteArray, request);
    QFETCH(int, length);
    QFETCH(QByteArray, block);
    QFETCH(bool, silent);
    QFETCH(int, verdict);
    QFETCH(int, offset);
    QFETCH(QString, reason);

    const rtuframe::Scan s = rtuframe::scan(block, rtuframe::expectFor(request, length), silent);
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
    QTest::newRow("38400: fixed") << 38400 << 1750;
    QTest::newRow("115200: fixed") << 115200 << 1750;
}

void TestRtuFrame::interFrame()
{
    QFETCH(int, baud);
    QFETCH(int, us);
    QCOMPARE(rtuframe::interFrameUs(baud), us);
    QCOMPARE(rtuframe::lineTimeUs(8, 9600), qint64(8334));
}

void TestRtuFrame::countReplies_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("consumed");
    QTest::newRow("none") << QByteArray() << 0 << 0;
    QTest::newRow("one") << kReply << 1 << 7;
    QTest::newRow("two") << kReply + kReply << 2 << 14;
    QTest::newRow("noise between") << kReply + hex("00 FF") + kReply << 2 << 16;
    QTest::newRow("half of the second") << kReply + kReply.left(4) << 1 << 7;
    QTest::newRow("an exception") << hex("01 83 02 C0 F1") + kReply << 2 << 12;
}

void TestRtuFrame::countReplies()
{
    QFETCH(QByteArray, block);
    QFETCH(int, count);
    QFETCH(int, consumed);
    int at = -1;
    QCOMPARE(rtuframe::countReplies(block, rtuframe::expectFor(kRead, 7), &at), count);
    QCOMPARE(at, consumed);
}

// How long the reader may sleep before the rest of a reply can be there: never past the end of
// an exception reply once its function byte is in.
void TestRtuFrame::bytesStillDue_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("due");
    QTest::newRow("nothing yet") << QByteArray() << 7 << 7;
    QTest::newRow("the address") << kReply.left(1) << 7 << 6;
    QTest::newRow("the function") << kReply.left(2) << 7 << 5;
    QTest::newRow("whole") << kReply << 7 << 0;
    QTest::newRow("more than whole") << kReply + hex("AA") << 7 << 0;
    QTest::newRow("exception function") << hex("01 83") << 7 << 3;
    QTest::newRow("exception whole") << hex("01 83 02 C0 F1") << 7 << 0;
    QTest::newRow("reply shorter than an exception") << hex("01 83") << 4 << 2;
    QTest::newRow("length unknown") << kReply.left(1) << 0 << 0;
}

void TestRtuFrame::bytesStillDue()
{
    QFETCH(QByteArray, block);
    QFETCH(int, length);
    QFETCH(int, due);
    QCOMPARE(rtuframe::bytesStillDue(block, rtuframe::expectFor(kRead, length)), due);
}

QTEST_GUILESS_MAIN(TestRtuFrame)
#include "tst_rtuframe.moc"
