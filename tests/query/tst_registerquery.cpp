// The register query's pure parts: request boxes to frame, interval, reply to box texts.
#include "link/crc.h"
#include "query/registerquery.h"

#include <QTest>

using namespace registerquery;

namespace {

// request() and interval() compare these messages character by character, so punctuation counts:
// kRange has an ASCII comma where the two interval messages have a full-width one.
const QString kAddr = QStringLiteral("你输入的设备地址格式有误!");
const QString kFun = QStringLiteral("你输入的功能码格式有误!");
// Text that is no number gets this message, while a number outside 1-24 gets kRange. "abc" ends
// here and "25" ends in kRange.
const QString kLen = QStringLiteral("你输入的数据长度格式有误!");
const QString kStart = QStringLiteral("你输入的起始地址格式有误!");
const QString kRange = QStringLiteral("你输入的数据长度格式有误,正确的值应该为1-24!");
// The two interval messages are not interchangeable. Text that does not parse gets the one naming
// 100, and a number outside the bounds gets the one naming 50, which is the lower bound the rows
// apply.
const QString kInt100 = QStringLiteral("你输入的定时时长格式有误，应该为数字，值范围为100-60000!");
const QString kInt50 = QStringLiteral("你输入的定时时长格式有误，应该为数字，值范围为50-60000!");

// Flattens a decode result into one line, so a single QCOMPARE covers box numbers, texts, their
// order and the marker count. With no boxes the join is empty and the line starts with a space,
// which is why some decode rows expect " markers=0".
QString describe(const RegisterValues &v)
{
    QStringList parts;
    for (const BoxText &b : v.boxes)
        parts << QStringLiteral("%1=%2").arg(b.box).arg(b.text);
    return parts.join(QLatin1Char(' ')) + QStringLiteral(" markers=%1").arg(v.markers);
}

} // namespace

// Qt Test runs each private slot and feeds it the rows of the slot with the same name plus _data,
// so the two must be renamed together. The slots share no state: each row passes text or bytes to
// one step of the query and compares the result with literals.
class tst_RegisterQuery : public QObject
{
    Q_OBJECT

private slots:
    void request_data();
    void request();
    void frameWithCrc_data();
    void frameWithCrc();
    void interval_data();
    void interval();
    void valueText_data();
    void valueText();
    void firstBox_data();
    void firstBox();
    void decode_data();
    void decode();
};

void tst_RegisterQuery::request_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("length");
    QTest::addColumn<QString>("error");
    // The six bytes are address, function, 0, start, 0, length. Start 12 with length 1 therefore
    // ends in 00 0c 00 01.
    QTest::addColumn<QByteArray>("body"); // bytes 0 to 5 when accepted

    auto ok = [](const char *name, const char *a, const char *f, const char *s, const char *l,
                 const char *hex) {
        QTest::newRow(name) << a << f << s << l << QString() << QByteArray::fromHex(hex);
    };
    // A non-empty message is what sends request() into its rejection branch; the empty body is not
    // compared there.
    auto bad = [](const char *name, const char *a, const char *f, const char *s, const char *l,
                  const QString &msg) { QTest::newRow(name) << a << f << s << l << msg << QByteArray(); };

    ok("defaults", "1", "3", "0", "1", "010300000001");
    ok("address 2 length 2", "2", "3", "0", "2", "020300000002");
    // Address, start and length are floored, while function is rounded to the nearest whole number
    // with ties going to the even one. So 2.9 gives address 2, but function 2.6 gives 3, 2.5 gives
    // 2 and 3.5 gives 4.
    ok("address 2.9 rounds down", "2.9", "3", "0", "1", "020300000001");
    ok("function 3.5 to even 4", "1", "3.5", "0", "1", "010400000001");
    ok("function 2.5 to even 2", "1", "2.5", "0", "1", "010200000001");
    ok("function 2.6 to 3", "1", "2.6", "0", "1", "010300000001");
    ok("start 12.7 rounds down", "1", "3", "12.7", "1", "0103000c0001");
    ok("length 24 accepted", "1", "3", "0", "24", "010300000018");
    ok("length 1.9 is 1", "1", "3", "0", "1.9", "010300000001");
    ok("length 24.9 is 24", "1", "3", "0", "24.9", "010300000018");
    ok("bytes at 255", "255", "255", "255", "1", "ffff00ff0001");
    // The boxes take any plain number notation: surrounding spaces, a sign, a fraction or an
    // exponent. Here " 1e1 " is 10, sent as 0a, and "2E0" is 2. Hex such as "0x10" is refused
    // below.
    ok("spaces and exponent", " 1e1 ", "+3", "0.0", "2E0", "0a0300000002");

    bad("address abc", "abc", "3", "0", "1", kAddr);
    bad("address empty", "", "3", "0", "1", kAddr);
    bad("address hex", "0x10", "3", "0", "1", kAddr);
    bad("function abc", "1", "abc", "0", "1", kFun);
    bad("length abc", "1", "3", "0", "abc", kLen);
    bad("start abc", "1", "3", "abc", "1", kStart);
    bad("length 25", "1", "3", "0", "25", kRange);
    bad("length 0", "1", "3", "0", "0", kRange);
    // The bound applies to the floored value: 0.9 becomes 0 and fails, while 24.9 above becomes 24
    // and passes.
    bad("length 0.9 is 0", "1", "3", "0", "0.9", kRange);
    bad("length -1", "1", "3", "0", "-1", kRange);
    // The order of the checks: the first failing box is the one reported.
    bad("all bad: address first", "x", "x", "x", "x", kAddr);
    bad("function before length", "1", "x", "x", "x", kFun);
    bad("length before start", "1", "3", "x", "x", kLen);
    bad("start before the 1-24 bound", "1", "3", "x", "99", kStart);
    // Values that do not fit their byte get that box's message, in the same order.
    bad("address 256", "256", "3", "0", "1", kAddr);
    bad("address -1", "-1", "3", "0", "1", kAddr);
    // Flooring differs from cutting off the fraction here: -0.5 becomes -1 and is refused, where
    // truncation would give a valid 0.
    bad("address -0.5 floors to -1", "-0.5", "3", "0", "1", kAddr);
    bad("function 256", "1", "256", "0", "1", kFun);
    // The byte limit is tested after rounding. 255.5 is a tie, goes to the even 256 and no longer
    // fits.
    bad("function 255.5 rounds to 256", "1", "255.5", "0", "1", kFun);
    bad("start 256", "1", "3", "256", "1", kStart);
    bad("start -1", "1", "3", "-1", "1", kStart);
    // A box's byte limit belongs to its own step in the order, so address 300 is reported before
    // function is looked at. The 1-24 bound comes last, as the next row shows.
    bad("address 300 before function abc", "300", "abc", "0", "1", kAddr);
    bad("start 300 before length 25", "1", "3", "300", "25", kStart);
}

void tst_RegisterQuery::request()
{
    QFETCH(QString, address);
    QFETCH(QString, function);
    QFETCH(QString, start);
    QFETCH(QString, length);
    QFETCH(QString, error);
    QFETCH(QByteArray, body);

    // The boxes go in by position as address, function, start, length. This is not the order of
    // the checks, where length is parsed before start.
    const FrameResult r = buildQuery({address, function, start, length});
    QCOMPARE(r.error, error);
    if (error.isEmpty()) {
        QCOMPARE(r.frame.size(), 8);
        QCOMPARE(r.frame.left(6).toHex(' '), body.left(6).toHex(' '));
        // The expected CRC is computed from the literal body, so this shows that buildQuery
        // appended it to the right bytes. The CRC values themselves are pinned by the literal
        // frames in frameWithCrc_data().
        QCOMPARE(r.frame.mid(6), withCrc(body.left(6)).mid(6)); // the CRC is on already
    } else {
        QVERIFY(r.frame.isEmpty());
    }
}

void tst_RegisterQuery::frameWithCrc_data()
{
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QByteArray>("frame");
    // The length is 5 bytes plus 2 for each register asked for: 1 gives 7, 2 gives 9, 3 gives 11.
    QTest::addColumn<int>("replyLen");

    QTest::newRow("defaults") << QStringList{"1", "3", "0", "1"} << QByteArray::fromHex("0103000000 01840A")
                              << 7;
    QTest::newRow("address 2") << QStringList{"2", "3", "0", "1"} << QByteArray::fromHex("0203000000018439")
                               << 7;
    QTest::newRow("address 2 length 2")
        << QStringList{"2", "3", "0", "2"} << QByteArray::fromHex("020300000002C438") << 9;
    QTest::newRow("start 2 length 3")
        << QStringList{"2", "3", "2", "3"} << QByteArray::fromHex("020300020003A438") << 11;
}

void tst_RegisterQuery::frameWithCrc()
{
    QFETCH(QStringList, boxes);
    QFETCH(QByteArray, frame);
    QFETCH(int, replyLen);
    const FrameResult r = buildQuery({boxes[0], boxes[1], boxes[2], boxes[3]});
    // Stops the row here if the query was refused, because a refused query has an empty frame and
    // at(5) below needs six bytes.
    QVERIFY(r.ok());
    QCOMPARE(withCrc(r.frame.left(6)).toHex(' '), frame.toHex(' '));
    // Byte 5 is the low byte of the length, enough on its own because the length is at most 24.
    // The cast keeps the char from being read as signed.
    QCOMPARE(replyLength(quint8(r.frame.at(5))), replyLen);
}

void tst_RegisterQuery::interval_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("ms");

    QTest::newRow("abc") << "abc" << kInt100 << 0;
    QTest::newRow("empty") << "" << kInt100 << 0;
    // The bounds 50 and 60000 are tested on the floored number, but the result is the original
    // number rounded with ties to even. So 49.9 fails as 49, while 60000.7 passes as 60000 and
    // then yields 60001.
    QTest::newRow("49.9 floors to 49") << "49.9" << kInt50 << 0;
    QTest::newRow("-50") << "-50" << kInt50 << 0;
    QTest::newRow("50") << "50" << QString() << 50;
    QTest::newRow("default 1000") << "1000" << QString() << 1000;
    QTest::newRow("60000") << "60000" << QString() << 60000;
    QTest::newRow("60000.7 gives 60001") << "60000.7" << QString() << 60001;
    QTest::newRow("60000.5 to even 60000") << "60000.5" << QString() << 60000;
    QTest::newRow("50.5 to even 50") << "50.5" << QString() << 50;
    QTest::newRow("51.5 to even 52") << "51.5" << QString() << 52;
    QTest::newRow("60001") << "60001" << kInt50 << 0;
    QTest::newRow("1e999 is no number") << "1e999" << kInt100 << 0;
}

void tst_RegisterQuery::interval()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(int, ms);
    const IntervalCheck c = checkInterval(text);
    QCOMPARE(c.error, error);
    // ms is compared for accepted text only; the 0 in the refused rows is a filler.
    if (error.isEmpty())
        QCOMPARE(c.ms, ms);
}

void tst_RegisterQuery::valueText_data()
{
    QTest::addColumn<int>("raw");
    QTest::addColumn<QString>("text");

    QTest::newRow("0") << 0 << "0.000";
    QTest::newRow("1") << 1 << "0.001";
    QTest::newRow("100") << 100 << "0.100";
    QTest::newRow("8000") << 8000 << "8.000";
    QTest::newRow("20000 last positive") << 20000 << "20.000";
    // Values up to 20000 are divided by 1000 as they are; above that 65536 is subtracted first.
    // 20001 - 65536 = -45535 gives "-45.535". The switch is not at the usual signed limit, so
    // 32767 is negative too.
    QTest::newRow("20001 first negative") << 20001 << "-45.535";
    QTest::newRow("32767 negative too") << 32767 << "-32.769";
    QTest::newRow("65336") << 65336 << "-0.200";
    QTest::newRow("65534") << 65534 << "-0.002";
    // 65535 would come out as -0.001 by the rule above, but it is a marker and gives a plain "0"
    // without decimals. decodeRegisters() also counts it.
    QTest::newRow("65535 marker") << 65535 << "0";
}

void tst_RegisterQuery::valueText()
{
    QFETCH(int, raw);
    QFETCH(QString, text);
    // The namespace must be spelled out: inside the class, valueText means this slot and hides the
    // function under test. The same holds in firstBox().
    QCOMPARE(registerquery::valueText(quint16(raw)), text);
}

void tst_RegisterQuery::firstBox_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("box");

    QTest::newRow("0") << "0" << 0;
    QTest::newRow("1") << "1" << 0;
    QTest::newRow("2") << "2" << 2;
    // From start 1 on, the box is 2 * (start - 1): 12 gives 22. 13 gives 24, past the last box 23,
    // and falls back to 0. Start 0 gives 0 rather than the formula's -2.
    QTest::newRow("12") << "12" << 22;
    QTest::newRow("13 gives 24, becomes 0") << "13" << 0;
    QTest::newRow("1.9 floors to 1") << "1.9" << 0;
    QTest::newRow("2.5 floors to 2") << "2.5" << 2;
    QTest::newRow("abc") << "abc" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("1e300") << "1e300" << 0;
    // Only the upper side falls back to 0. -1 gives 2 * (-1 - 1) = -4, and the decoder has to cope
    // with a negative box.
    QTest::newRow("-1 below every box") << "-1" << -4;
}

void tst_RegisterQuery::firstBox()
{
    QFETCH(QString, start);
    QFETCH(int, box);
    QCOMPARE(registerquery::firstBox(start), box);
}

void tst_RegisterQuery::decode_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("replyLen");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("expected"); // "box=text ..." then the marker count

    auto row = [](const char *name, const char *hex, int replyLen, const char *start, const char *expected) {
        QTest::newRow(name) << QByteArray::fromHex(hex) << replyLen << start << expected;
    };

    row("one value", "0103021F40B184", 7, "0", "0=8.000 markers=0");
    row("raw 0", "01030200000000", 7, "0", "0=0.000 markers=0");
    row("raw 20000 in place", "0103024E200000", 7, "0", "0=20.000 markers=0");
    row("raw 20001", "0103024E210000", 7, "0", "0=-45.535 markers=0");
    row("raw 65534", "010302FFFE0000", 7, "0", "0=-0.002 markers=0");
    row("raw 65535 counts", "010302FFFF0000", 7, "0", "0=0 markers=1");
    row("first worked example", "0203041F40FFFFCE83", 9, "0", "0=8.000 1=0 markers=1");
    // Values are big-endian pairs from byte 3 on: 0064 is 100, FF38 is 65336 and 4E21 is 20001.
    // Start 2 puts the first in box 2, and the others follow one box at a time.
    row("second worked example", "02030600 64FF384E21002C", 11, "2", "2=0.100 3=-0.200 4=-45.535 markers=0");
    row("start 1 is box 0", "0103021F40B184", 7, "1", "0=8.000 markers=0");
    row("start 12 is box 22", "0103021F40B184", 7, "12", "22=8.000 markers=0");
    row("start 13 wraps to box 0", "0103021F40B184", 7, "13", "0=8.000 markers=0");
    row("start changed to abc", "0103021F40B184", 7, "abc", "0=8.000 markers=0");
    row("past box 23 dropped", "010306000100020003 0000", 11, "12", "22=0.001 23=0.002 markers=0");
    // Start 12 gives box 22, so the third value would land in box 24 and is not written. Its FFFF
    // is still counted, so counting does not depend on whether a box exists.
    row("marker past box 23 still counts", "010306000100 02FFFF0000", 11, "12",
        "22=0.001 23=0.002 markers=1");
    row("negative box: nothing written", "010302FFFF0000", 7, "-1", " markers=1");
    row("no CRC check, wrong address", "0903021F40FFFF", 7, "0", "0=8.000 markers=0");
    // More bytes than expected: only ReplyLen decides how many values there are.
    row("longer block", "0103041F400001 0000", 7, "0", "0=8.000 markers=0");
    // Fewer bytes than ReplyLen: only whole values the block holds.
    row("short block", "0103041F4000", 9, "0", "0=8.000 markers=0");
    // A reply length of 7 promises one value, but only one byte follows the three header bytes, so
    // nothing is decoded.
    row("half a value", "0103021F", 7, "0", " markers=0");
    row("empty block", "", 7, "0", " markers=0");
    row("ReplyLen 0", "0103021F40B184", 0, "0", " markers=0");
}

void tst_RegisterQuery::decode()
{
    QFETCH(QByteArray, block);
    QFETCH(int, replyLen);
    QFETCH(QString, start);
    QFETCH(QString, expected);
    QCOMPARE(describe(decodeRegisters(block, replyLen, start)), expected);
}

// No application object is created; the tested functions work on plain strings and bytes and need
// no event loop.
QTEST_APPLESS_MAIN(tst_RegisterQuery)
#include "tst_registerquery.moc"
