// Identification and search as plain functions: box texts to frames, replies to listing text.
// Frames with CRC were computed by a separate script, not by the code under test.
#include "sensors/sensorframes.h"

#include <QTest>

using namespace sensorframes;

namespace {

// A line is this head, the position, kLineMid, the serial bytes and CR LF. Written out here so
// that a changed wording in the code under test fails the comparison.
const QString kLineHead = QStringLiteral("传感器编号:");
const QString kLineMid = QStringLiteral("序列号为：");

// fromHex ignores characters that are not hex digits, so frames may be spaced for reading.
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

} // namespace

class tst_IdentifyFrames : public QObject
{
    Q_OBJECT

private slots:
    void identifyRequest_data();
    void identifyRequest();
    void replyLength();
    void nextPosition_data();
    void nextPosition();
    void identifyLine_data();
    void identifyLine();
    void search();
    void searchReply_data();
    void searchReply();
};

// The two helpers keep the rows consistent: an accepted input has a frame and an empty error, a
// refused one has a message and an empty frame.
void tst_IdentifyFrames::identifyRequest_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("position");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("frame");

    auto ok = [](const char *name, const char *a, const char *p, const char *frame) {
        QTest::newRow(name) << a << p << QString() << hex(frame);
    };
    auto bad = [](const char *name, const char *a, const char *p, const QString &msg) {
        QTest::newRow(name) << a << p << msg << QByteArray();
    };

    ok("address 1 position 5", "1", "5", "012201050004E9F3");
    ok("position 24", "1", "24", "01220118000479F5");
    // Fractions are rounded down before the range check, so 24.9 becomes 24, byte 18, and gives
    // the same frame as the row above.
    ok("position 24.9 is 24", "1", "24.9", "01220118000479F5");
    ok("address 0 position 24", "0", "24", "0022011800047824");
    ok("address 255 position 1", "255", "1", "FF2201010004BDEC");
    ok("address 255.7 rounds down", "255.7", "1", "FF2201010004BDEC");
    // Also covers blanks around the address, which do not stop it from being read as 1.
    ok("position 5.5 is 5", " 1 ", "5.5", "012201050004E9F3");

    bad("address abc", "abc", "5", kBadStationAddress);
    bad("address empty", "", "5", kBadStationAddress);
    bad("address 256", "256", "5", kBadStationAddress);
    bad("address -1", "-1", "5", kBadStationAddress);
    // Rounding towards zero would turn -0.5 into 0, which is a valid address as the row for
    // address 0 shows. Rounding down gives -1, which does not fit the byte.
    bad("address -0.5 floors to -1", "-0.5", "5", kBadStationAddress);
    bad("address before position", "abc", "abc", kBadStationAddress);
    // 300 is a number but too large for the byte. Both address checks therefore come before the
    // position is looked at.
    bad("address off a byte before position", "300", "abc", kBadStationAddress);
    bad("position abc", "1", "abc", kBadPosition);
    bad("position 0", "1", "0", kPositionRange);
    bad("position 0.9 is 0", "1", "0.9", kPositionRange);
    bad("position 25", "1", "25", kPositionRange);
    bad("position -3", "1", "-3", kPositionRange);
}

void tst_IdentifyFrames::identifyRequest()
{
    QFETCH(QString, address);
    QFETCH(QString, position);
    QFETCH(QString, error);
    QFETCH(QByteArray, frame);

    const FrameResult r = buildIdentify(address, position);
    QCOMPARE(r.error, error);
    // Compared as spaced hex text so that a failure prints readable bytes.
    QCOMPARE(r.frame.toHex(' '), frame.toHex(' '));
}

// The length follows from byte 5 of the request. With 04 there the reply carries 4 x 2 = 8 data
// bytes, and the three before and two after them make 13. A request too short to have that byte
// yields 0.
void tst_IdentifyFrames::replyLength()
{
    QCOMPARE(identifyReplyLength(identifyFrame(1, 5)), 13);
    QCOMPARE(identifyReplyLength(hex("0122010500")), 0); // no byte 5
}

// The next position is rounded down and written as a plain number, so "05" gives "6" without the
// zero. 24.5 counts as 24 and wraps to 1, while 23.5 counts as 23 and moves on to 24.
void tst_IdentifyFrames::nextPosition_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("next");

    QTest::newRow("1") << "1"
                       << "2";
    QTest::newRow("5") << "5"
                       << "6";
    QTest::newRow("23") << "23"
                        << "24";
    QTest::newRow("24 wraps") << "24"
                              << "1";
    QTest::newRow("24.5 wraps") << "24.5"
                                << "1";
    QTest::newRow("23.5 moves to 24") << "23.5"
                                      << "24";
    QTest::newRow("leading zero") << "05"
                                  << "6";
}

void tst_IdentifyFrames::nextPosition()
{
    QFETCH(QString, box);
    QFETCH(QString, next);
    QCOMPARE(nextIdentifyPosition(box, 24), next);
}

// The serial number is in bytes 3 to 10 of the reply, and byte 3 must be 28 for a line to be
// written. The position is taken from byte 3 of the request, as the reply does not carry it.
void tst_IdentifyFrames::identifyLine_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QString>("line");

    const QByteArray req5 = identifyFrame(1, 5);
    const QString serial = QStringLiteral("28 01 02 03 04 05 06 07 ");
    auto line = [&](const QString &pos, const QString &sn) {
        return kLineHead + pos + kLineMid + sn + QStringLiteral("\r\n");
    };

    QTest::newRow("full reply") << req5 << hex("012208280102030405060700AA") << true << line("5", serial);
    QTest::newRow("position from the request, 24")
        << identifyFrame(1, 24) << hex("012208280102030405060700AA") << true << line("24", serial);
    QTest::newRow("longer block: bytes 3 to 10 only")
        << req5 << hex("0122082801020304050607AABBCCDD") << true << line("5", serial);
    QTest::newRow("upper-case digits, leading zeros")
        << req5 << hex("012208280aFF0b0C0d0e0f1122") << true
        << line("5", QStringLiteral("28 0A FF 0B 0C 0D 0E 0F "));
    // A short block is not rejected: the line lists the serial bytes that did arrive, here bytes 3
    // to 5.
    QTest::newRow("block ends after byte 5")
        << req5 << hex("012208280102") << true << line("5", QStringLiteral("28 01 02 "));
    QTest::newRow("block ends at byte 3")
        << req5 << hex("01220828") << true << line("5", QStringLiteral("28 "));
    // Without a request there is no position to name, but the serial number is still listed after
    // an empty one.
    QTest::newRow("no request sent yet")
        << QByteArray() << hex("012208280102030405060700AA") << true << line(QString(), serial);
    QTest::newRow("family 0x10 ignored") << req5 << hex("012208100102030405060700AA") << false << QString();
    QTest::newRow("no byte 3") << req5 << hex("012208") << false << QString();
    QTest::newRow("empty block") << req5 << QByteArray() << false << QString();
}

void tst_IdentifyFrames::identifyLine()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(bool, written);
    QFETCH(QString, line);

    // The namespace has to be spelled out because the test slot of the same name hides the
    // function inside this class.
    const auto got = sensorframes::identifyLine(request, reply);
    QCOMPARE(got.has_value(), written);
    // Reading the value is safe only behind this condition; a failed QCOMPARE above has already
    // left the function.
    if (written)
        QCOMPARE(*got, line);
}

void tst_IdentifyFrames::search()
{
    QCOMPARE(searchFrame().toHex(' '), hex("FA25050100 02894B").toHex(' '));
}

// A count is taken only when byte 1 is 25 and byte 2 is 01; byte 3 is then the number. Neither the
// address nor the two bytes after the count matter.
void tst_IdentifyFrames::searchReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("text"); // empty: TXTSN untouched

    const QString head = QStringLiteral("当前设备搜索到的传感器个数为:\r\n");
    QTest::newRow("3 sensors") << hex("FA2501030000") << head + "3";
    QTest::newRow("none") << hex("FA2501000000") << head + "0";
    // The count byte has to be read as unsigned; as a signed one FF would be listed as -1.
    QTest::newRow("255") << hex("FA2501FF0000") << head + "255";
    QTest::newRow("address not looked at") << hex("072501180000") << head + "24";
    QTest::newRow("just bytes 0 to 3") << hex("FA250103") << head + "3";
    QTest::newRow("byte 2 is 02") << hex("FA2502030000") << QString();
    QTest::newRow("byte 1 is 26") << hex("FA2601030000") << QString();
    QTest::newRow("no byte 3") << hex("FA2501") << QString();
    QTest::newRow("empty") << QByteArray() << QString();
}

void tst_IdentifyFrames::searchReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, text);

    const auto got = searchText(reply);
    // A reply that gives no text becomes an empty string here, to match the empty column.
    QCOMPARE(got.value_or(QString()), text);
}

// These functions need neither a window nor an event loop, so no application object is created.
QTEST_APPLESS_MAIN(tst_IdentifyFrames)
#include "tst_identifyframes.moc"
