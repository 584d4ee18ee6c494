// CRC-16/MODBUS and the hex texts. Expected CRCs are the published check value and frames
// checked against an independent CRC-16/MODBUS calculator.
#include "link/crc.h"

#include <QTest>

// Checks the CRC helpers and the hex formatters against fixed byte strings. Qt Test runs a _data
// slot first and then the slot of the same name once per row, so column names and types must agree
// with the QFETCH lines. Each CRC row is taken as a plain 16-bit value, as two split bytes, and as
// a frame that is built, accepted, damaged and refused. The tests share no state.
class tst_Crc : public QObject
{
    Q_OBJECT

private slots:
    void crc_data()
    {
        QTest::addColumn<QByteArray>("covered");
        QTest::addColumn<int>("crc");
        QTest::newRow("01 03 00 00 00 01") << QByteArray::fromHex("010300000001") << 0x0A84;
        QTest::newRow("02 03 00 00 00 01") << QByteArray::fromHex("020300000001") << 0x3984;
        QTest::newRow("FA 25 02 00 00 01") << QByteArray::fromHex("FA2502000001") << 0xFE99;
        QTest::newRow("FA 25 05 01 00 02") << QByteArray::fromHex("FA2505010002") << 0x4B89;
        QTest::newRow("02 06 0B 00 00 05") << QByteArray::fromHex("02060B000005") << 0xDE4B;
        QTest::newRow("one byte 01") << QByteArray::fromHex("01") << 0x807E;
        QTest::newRow("check value 123456789") << QByteArray("123456789") << 0x4B37;
        QTest::newRow("write frame, 12 bytes") << QByteArray::fromHex("01220C0128FF641E0200005A") << 0x02D9;
    }
    // The second argument is the index of the last covered byte, not a length, hence size() - 1.
    // For 01 03 00 00 00 01 that index is 5 and the CRC is 0x0A84, so hi is 84, lo is 0A and the
    // frame ends in 84 0A.
    void crc()
    {
        QFETCH(QByteArray, covered);
        QFETCH(int, crc);
        QCOMPARE(int(crc16Modbus(covered, int(covered.size()) - 1)), crc);

        // The window's contract: low-order byte in HiByte, high-order in LoByte.
        quint8 hi = 0, lo = 0;
        Crc16(covered, int(covered.size()) - 1, hi, lo);
        QCOMPARE(int(hi), crc & 0xFF);
        QCOMPARE(int(lo), crc >> 8);
        // The frame as it goes on the line, and its check.
        const QByteArray frame = withCrc(covered);
        QCOMPARE(frame.left(covered.size()), covered);
        QCOMPARE(int(quint8(frame[frame.size() - 2])), crc & 0xFF);
        QCOMPARE(int(quint8(frame[frame.size() - 1])), crc >> 8);
        QVERIFY(crcMatches(frame));
        QByteArray damaged = frame;
        // A CRC detects every single flipped bit, so this one change must make the unchanged check
        // bytes wrong.
        damaged[0] = char(damaged[0] ^ 0x01);
        QVERIFY(!crcMatches(damaged));
    }

    void tooShortToCarryACrc()
    {
        QVERIFY(!crcMatches(QByteArray()));
        // The CRC over no bytes is FFFF, so comparing the check bytes alone would accept this
        // frame; its length has to rule it out.
        QVERIFY(!crcMatches(QByteArray::fromHex("FFFF")));
    }

    void bytesPastTheLastIndexAreIgnored()
    {
        QByteArray frame = QByteArray::fromHex("0103000000010000");
        quint8 hi = 0, lo = 0;
        Crc16(frame, 5, hi, lo);
        // Index 5 ends the covered part, so new values at 6 and 7, where a frame carries its CRC,
        // must leave the result at 0x0A84.
        frame[6] = char(0x55);
        frame[7] = char(0xAA);
        quint8 hi2 = 0, lo2 = 0;
        Crc16(frame, 5, hi2, lo2);
        QCOMPARE(hi2, hi);
        QCOMPARE(lo2, lo);
        QCOMPARE(int(hi), 0x84);
        QCOMPARE(int(lo), 0x0A);
    }

    void lastIndexBeyondTheArrayReadsNothingOutside()
    {
        const QByteArray one = QByteArray::fromHex("01");
        // The index is limited to the array: 40 gives the same CRC as index 0 does for this single
        // byte.
        QCOMPARE(int(crc16Modbus(one, 40)), 0x807E);
        QCOMPARE(int(crc16Modbus(QByteArray(), 5)), 0xFFFF);
    }

    void formatHex_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "00";
        QTest::newRow("9") << 9 << "09";
        QTest::newRow("10") << 10 << "0A";
        QTest::newRow("15") << 15 << "0F";
        QTest::newRow("16") << 16 << "10";
        QTest::newRow("171") << 171 << "AB";
        QTest::newRow("255") << 255 << "FF";
    }
    void formatHex()
    {
        QFETCH(int, value);
        QFETCH(QString, text);
        QCOMPARE(FormatHex(value), text);
    }

    void hexTexts()
    {
        const QByteArray reply = QByteArray::fromHex("010302000A3843");
        // replyHex puts the space before each byte and echoHex after it, so 7 bytes make 7 * 3 =
        // 21 characters either way.
        QCOMPARE(replyHex(reply), QStringLiteral(" 01 03 02 00 0A 38 43"));
        QCOMPARE(replyHex(reply).size(), 21);
        QCOMPARE(replyHex(QByteArray::fromHex("0103020FA0BDCC")), QStringLiteral(" 01 03 02 0F A0 BD CC"));
        QCOMPARE(echoHex(QByteArray::fromHex("0203000000018439")),
                 QStringLiteral("02 03 00 00 00 01 84 39 "));
        QCOMPARE(echoHex(QByteArray()), QString());
        QCOMPARE(ReadModule(1, 2, 3, 4), 0);
    }

    // The traffic log's block: 256 bytes at most, the rest counted.
    void logHexCapsABlock_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("cap");
        QTest::addColumn<QString>("tail");
        QTest::newRow("short") << 3 << 256 << QStringLiteral("AB AB AB");
        QTest::newRow("exactly the cap") << 256 << 256 << QStringLiteral("AB AB");
        QTest::newRow("one over") << 257 << 256 << QStringLiteral("AB +1 bytes");
        QTest::newRow("64 KiB") << 65536 << 256 << QStringLiteral("AB +65280 bytes");
        QTest::newRow("no cap") << 5 << 0 << QStringLiteral("+5 bytes");
    }
    void logHexCapsABlock()
    {
        QFETCH(int, size);
        QFETCH(int, cap);
        QFETCH(QString, tail);
        const QString s = logHex(QByteArray(size, char(0xAB)), cap);
        QVERIFY2(s.endsWith(tail), qPrintable(s.right(40)));
        // The tail holds no other AB, so the count is the number of bytes really printed: 256 for
        // a size of 257, and 0 when the cap is 0.
        QCOMPARE(s.count(QStringLiteral("AB")), qMin(size, cap));
    }
};

QTEST_GUILESS_MAIN(tst_Crc)
#include "tst_crc.moc"
