// The serial-number write request and its confirmation line, without a window.
#include "link/crc.h"
#include "sensors/writeframe.h"

#include <QTest>

using Bytes = std::array<QString, 8>;
Q_DECLARE_METATYPE(Bytes)

namespace {
const Bytes kSn1{"28", "FF", "64", "1E", "02", "00", "00", "5A"};
}

class TestWriteSn : public QObject
{
    Q_OBJECT

private slots:
    void hexByte_data();
    void hexByte();
    void frame_data();
    void frame();
    void frameCrcCoversTwelveBytes();
    void entryIndex_data();
    void entryIndex();
    void confirmation_data();
    void confirmation();
    void boxText_data();
    void boxText();
};

void TestWriteSn::hexByte_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value"); // -1: not a byte
    QTest::newRow("two digits") << "5A" << 0x5A;
    QTest::newRow("lower case") << "ff" << 0xFF;
    QTest::newRow("one digit") << "7" << 7;
    QTest::newRow("leading zeros") << "000A" << 0x0A;
    QTest::newRow("zero") << "00" << 0;
    QTest::newRow("spaces around") << " 1E " << 0x1E;
    QTest::newRow("100 is above FF") << "100" << -1;
    QTest::newRow("G1") << "G1" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("space inside") << "1 E" << -1;
    QTest::newRow("0x prefix") << "0x1E" << -1;
    QTest::newRow("sign") << "-1" << -1;
    QTest::newRow("full-width digit") << QStringLiteral("１") << -1;
    QTest::newRow("many digits") << "FFFFFFFFFFFFFFFFFFFF" << -1;
}

void TestWriteSn::hexByte()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    const auto b = writeframe::hexByte(text);
    QCOMPARE(b ? int(*b) : -1, value);
}

void TestWriteSn::frame_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("position");
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<QByteArray>("frame"); // empty: nothing to send; CRCs from a separate script

    const QByteArray none;
    QTest::newRow("example") << "1"
                             << "1" << kSn1 << QByteArray::fromHex("01220C0128FF641E0200005AD902");
    QTest::newRow("fractions rounded down")
        << "1.9"
        << "1.5" << kSn1 << QByteArray::fromHex("01220C0128FF641E0200005AD902");
    QTest::newRow("address 255, position 0") << "255"
                                             << "0" << Bytes{"0", "0", "0", "0", "0", "0", "0", "0"}
                                             << QByteArray::fromHex("FF220C0000000000000000005350");
    QTest::newRow("address 256") << "256"
                                 << "1" << kSn1 << none;
    QTest::newRow("address -1") << "-1"
                                << "1" << kSn1 << none;
    QTest::newRow("address abc") << "abc"
                                 << "1" << kSn1 << none;
    QTest::newRow("position 256") << "1"
                                  << "256" << kSn1 << none;
    QTest::newRow("position empty") << "1"
                                    << "" << kSn1 << none;
    QTest::newRow("byte 100") << "1"
                              << "1" << Bytes{"28", "FF", "64", "1E", "02", "00", "00", "100"} << none;
    QTest::newRow("byte G1") << "1"
                             << "1" << Bytes{"G1", "FF", "64", "1E", "02", "00", "00", "5A"} << none;
    QTest::newRow("byte empty") << "1"
                                << "1" << Bytes{"28", "FF", "", "1E", "02", "00", "00", "5A"} << none;
}

void TestWriteSn::frame()
{
    QFETCH(QString, address);
    QFETCH(QString, position);
    QFETCH(Bytes, bytes);
    QFETCH(QByteArray, frame);

    const FrameResult built = writeframe::writeFrame(address, position, bytes);
    QCOMPARE(built.ok(), !frame.isEmpty());
    if (!built.ok()) {
        QCOMPARE(built.error, QStringLiteral("请先导入按正确的传感器序列号格式"));
        return;
    }
    QCOMPARE(built.frame, frame);
}

void TestWriteSn::frameCrcCoversTwelveBytes()
{
    const QByteArray f =
        writeframe::writeFrame("7", "24", Bytes{"28", "1", "2", "3", "4", "5", "6", "7"}).frame;
    const quint16 crc = crc16Modbus(f, 11);
    QCOMPARE(quint8(f.at(12)), quint8(crc & 0xFF));
    QCOMPARE(quint8(f.at(13)), quint8(crc >> 8));
    QCOMPARE(crc16Modbus(f, 13), quint16(0)); // a whole Modbus frame checks to 0
}

void TestWriteSn::entryIndex_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("index"); // -1: none
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("leading zero") << "01" << 1;
    QTest::newRow("half to even down") << "2.5" << 2;
    QTest::newRow("half to even up") << "3.5" << 4;
    QTest::newRow("1.6 rounds up") << "1.6" << 2;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("-0.4 is 0") << "-0.4" << 0;
    QTest::newRow("128") << "128" << 128;
    QTest::newRow("128.5 is 128") << "128.5" << 128;
    QTest::newRow("129") << "129" << -1;
    QTest::newRow("-1") << "-1" << -1;
    QTest::newRow("abc") << "abc" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestWriteSn::entryIndex()
{
    QFETCH(QString, box);
    QFETCH(int, index);
    QCOMPARE(writeframe::entryIndex(box).value_or(-1), index);
}

void TestWriteSn::confirmation_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("line"); // empty: no line

    const QByteArray req1 = QByteArray::fromHex("01220C0128FF641E0200005AD902");
    const QByteArray req7 = QByteArray::fromHex("01220C0728FF641E0200005A0000");
    const QString prefix = QStringLiteral("成功将编号为:");
    const QString middle = QStringLiteral("的传感器序列号写为：");
    // The module answers [address] 22 0C, the serial number written, and a CRC.
    const QByteArray reply1 = QByteArray::fromHex("01220C28FF641E0200005A0000");
    QTest::newRow("example") << req1 << reply1 << prefix + "1" + middle + "28 FF 64 1E 02 00 00 5A \r\n";
    QTest::newRow("position from the request")
        << req7 << reply1 << prefix + "7" + middle + "28 FF 64 1E 02 00 00 5A \r\n";
    QTest::newRow("other device address") << req1 << QByteArray::fromHex("05220C28010203040506070000")
                                          << prefix + "1" + middle + "28 01 02 03 04 05 06 07 \r\n";
    QTest::newRow("byte 3 not 28") << req1 << QByteArray::fromHex("01220C29FF641E0200005A0000") << QString();
    QTest::newRow("short block lists what it has")
        << req1 << QByteArray::fromHex("01220C28FF") << prefix + "1" + middle + "28 FF \r\n";
    QTest::newRow("three bytes") << req1 << QByteArray::fromHex("01220C") << QString();
    QTest::newRow("empty") << req1 << QByteArray() << QString();
}

void TestWriteSn::confirmation()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(QString, line);
    QCOMPARE(writeframe::confirmationLine(request, reply).value_or(QString()), line);
}

void TestWriteSn::boxText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 4.0 << "4";
    QTest::newRow("negative") << -2.0 << "-2";
    QTest::newRow("fraction kept") << 23.9 << "23.9";
    QTest::newRow("half") << 0.5 << "0.5";
}

void TestWriteSn::boxText()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(writeframe::boxText(value), text);
}

QTEST_GUILESS_MAIN(TestWriteSn)
#include "tst_writeframe.moc"
