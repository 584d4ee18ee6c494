// Serial-number read-back as plain functions: the request, and a reply to its listing line
// and table entry. Frames with CRC were computed by a separate script.
#include "sensors/sensorframes.h"

#include <QTest>

using namespace sensorframes;

namespace {

// Frames are written as hex text so that a row reads like the bytes on the line; fromHex turns
// each pair of digits into one byte and takes either letter case.
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

} // namespace

// QTest runs a slot once for each row of the slot with the same name plus _data, so the two names
// of a pair must change together.
class tst_ReadbackFrames : public QObject
{
    Q_OBJECT

private slots:
    void request_data();
    void request();
    void reply_data();
    void reply();
    void messages_data();
    void messages();
};

void tst_ReadbackFrames::request_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<double>("position");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("frame");

    // An accepted row carries an empty error and a refused one an empty frame, so request() can
    // compare both fields without knowing which kind of row it has.
    auto ok = [](const char *name, const char *a, double p, const char *frame) {
        QTest::newRow(name) << a << p << QString() << hex(frame);
    };
    auto bad = [](const char *name, const char *a, double p, const QString &msg) {
        QTest::newRow(name) << a << p << msg << QByteArray();
    };

    // Byte 0 is the address, byte 3 the position and the last two bytes the CRC: address 7 with
    // position 10 gives 07 23 01 0A 00 08, then E4 53. Address and position each have one byte,
    // which is why 255 is the last value accepted.
    ok("address 1 position 1", "1", 1, "01230101000895F7");
    ok("address 1 position 5", "1", 5, "012301050008D436");
    ok("position 30", "1", 30, "0123011E0008A431");
    ok("position 255", "1", 255, "012301FF0008F407");
    ok("address 7 position 10", "7", 10, "0723010A0008E453");
    ok("address and position 255", "255", 255, "FF2301FF0008E1D9");
    // The address is the number the box begins with, 0 when it begins with none.
    ok("address 7abc reads 7", "7abc", 10, "0723010A0008E453");
    // Text without a number is address 0 here and no error; buildIdentify refuses the same text,
    // as messages_data() shows.
    ok("address abc reads 0", "abc", 0, "002301000008C5E6");
    ok("address empty reads 0", "", 0, "002301000008C5E6");
    ok("address 1.9 rounds down", "1.9", 1, "01230101000895F7");

    bad("address 256", "256", 1, kBadStationAddress);
    bad("address -1", "-1", 1, kBadStationAddress);
    // The leading number is taken before the range is checked: 300xyz reads as 300, and that is
    // above 255.
    bad("address 300xyz", "300xyz", 1, kBadStationAddress);
    // Both values are out of range, so the row fixes the order of the checks: the address is
    // judged first.
    bad("address before position", "256", 256, kBadStationAddress);
    bad("position 256", "1", 256, kBadReadPosition);
    bad("position 1000", "1", 1000, kBadReadPosition);
    bad("position -1", "1", -1, kBadReadPosition);
}

void tst_ReadbackFrames::request()
{
    QFETCH(QString, address);
    QFETCH(double, position);
    QFETCH(QString, error);
    QFETCH(QByteArray, frame);

    // Both fields are compared for each row, so a refusal that still returned a frame would fail.
    // The spaced hex makes a differing byte easy to find in the output.
    const FrameResult r = buildRead(address, position);
    QCOMPARE(r.error, error);
    QCOMPARE(r.frame.toHex(' '), frame.toHex(' '));
}

void tst_ReadbackFrames::reply_data()
{
    QTest::addColumn<QString>("box"); // txtSensorid2 when the reply arrives
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("serial");
    // -1 stands for a reply that is listed but gets no place in the table.
    QTest::addColumn<int>("entry");

    // The serial is the eight bytes from index 3, here 28 to 07; the AA BB after them shows up in
    // neither the line nor the serial.
    const QByteArray sn = hex("0123082801020304050607AABB");
    const QString serial = QStringLiteral("28 01 02 03 04 05 06 07");
    const QString crlf = QStringLiteral("\r\n");

    // The box is one ahead of the position that was asked for when the reply arrives, so the
    // position is the box less 1: box 2 files entry 1, box 11 lists 0A.
    QTest::newRow("box 2 files position 1") << "2" << sn << "01:   " + serial + crlf << serial << 1;
    QTest::newRow("position 10 lists as 0A") << "11" << sn << "0A:   " + serial + crlf << serial << 10;
    QTest::newRow("position 30 lists as 1E") << "31" << sn << "1E:   " + serial + crlf << serial << 30;
    QTest::newRow("position 64 still stored") << "65" << sn << "40:   " + serial + crlf << serial << 64;
    // Entries 1 to 64 are stored. Box 66 means position 65, hex 41, which is still listed but has
    // the index -1.
    QTest::newRow("position 65 listed, not stored") << "66" << sn << "41:   " + serial + crlf << serial << -1;
    QTest::newRow("box 24 after a full series") << "24" << sn << "17:   " + serial + crlf << serial << 23;
    QTest::newRow("box 2.7 rounds down") << "2.7" << sn << "01:   " + serial + crlf << serial << 1;
    QTest::newRow("box 1: position 0, never stored") << "1" << sn << "00:   " + serial + crlf << serial << -1;
    // Text without a number reads as 0, and 0 less 1 is -1. A position outside 0 to 255 leaves the
    // place before the colon empty, yet the serial is still listed.
    QTest::newRow("box abc: position -1 has no hex") << "abc" << sn << ":   " + serial + crlf << serial << -1;
    QTest::newRow("box 300: position 299 has no hex")
        << "300" << sn << ":   " + serial + crlf << serial << -1;
    // Three leading bytes and eight serial bytes make 11, the shortest reply with a whole serial.
    QTest::newRow("exactly 11 bytes")
        << "2" << hex("0123082801020304050607") << "01:   " + serial + crlf << serial << 1;
    QTest::newRow("upper-case digits")
        << "2" << hex("0123082801ABCDEF0a0b0cFFFF") << QStringLiteral("01:   28 01 AB CD EF 0A 0B 0C\r\n")
        << QStringLiteral("28 01 AB CD EF 0A 0B 0C") << 1;
    // Blocks shorter than the threshold reach the decoder only in odd cases; the bytes that
    // are there are listed, nothing is read past the end.
    QTest::newRow("block ends after byte 5")
        << "2" << hex("012308280102") << QStringLiteral("01:   28 01 02\r\n") << QStringLiteral("28 01 02")
        << 1;
    // The line starts with the position, a colon and two spaces, and each byte adds a space and
    // two digits. Without bytes two spaces remain; with them there are three before the first.
    QTest::newRow("block without byte 3")
        << "2" << hex("012308") << QStringLiteral("01:  \r\n") << QString() << 1;
    QTest::newRow("empty block") << "2" << QByteArray() << QStringLiteral("01:  \r\n") << QString() << 1;
}

void tst_ReadbackFrames::reply()
{
    QFETCH(QString, box);
    QFETCH(QByteArray, reply);
    QFETCH(QString, line);
    QFETCH(QString, serial);
    QFETCH(int, entry);

    const ReadBack r = decodeReadBack(box, reply);
    QCOMPARE(r.line, line);
    QCOMPARE(r.serial, serial);
    QCOMPARE(r.tableIndex, entry);
}

// Each message of the sensor checks as the operator reads it, from the check that shows it.
void tst_ReadbackFrames::messages_data()
{
    // The checks run while the rows are built, so messages() has just two texts to compare.
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("message"); // empty: accepted

    // The texts are spelled out instead of taken from the constants, so that an edited constant
    // fails here. Their commas differ too: full-width in some, ASCII in others.
    const QString series = QStringLiteral("你输入的编程格式有误，正确值为1-24!");
    const QString range = QStringLiteral("你输入的传感器编号格式有误,正确的值应该为1-24!");
    const QString address = QStringLiteral("你输入的设备地址格式有误!");
    const QString position = QStringLiteral("你输入的传感器编号格式有误!");
    const QString readPosition = QStringLiteral("你输入的传感器编号格式有误，正确值为1-24!");

    QTest::newRow("series: abc") << seriesPosition("abc").error << series;
    QTest::newRow("series: empty") << seriesPosition("").error << series;
    QTest::newRow("series: 0") << seriesPosition("0").error << range;
    QTest::newRow("series: 0.9 is 0") << seriesPosition("0.9").error << range;
    QTest::newRow("series: 25") << seriesPosition("25").error << range;
    // The fraction is dropped before the range check, so 24.9 passes as 24 while 0.9 fails as 0.
    QTest::newRow("series: 24.9 is 24") << seriesPosition("24.9").error << QString();
    QTest::newRow("series: 1") << seriesPosition(" 1 ").error << QString();
    QTest::newRow("identify: address abc") << buildIdentify("abc", "5").error << address;
    QTest::newRow("identify: position abc") << buildIdentify("1", "abc").error << position;
    QTest::newRow("identify: position 25") << buildIdentify("1", "25").error << range;
    QTest::newRow("read: address 256") << buildRead("256", 1).error << address;
    QTest::newRow("read: position 256") << buildRead("1", 256).error << readPosition;
}

void tst_ReadbackFrames::messages()
{
    QFETCH(QString, shown);
    QFETCH(QString, message);
    QCOMPARE(shown, message);
}

// The functions under test need no application object, so none is created.
QTEST_APPLESS_MAIN(tst_ReadbackFrames)
#include "tst_readbackframes.moc"
