// The address operations' pure parts: the two request frames and the reply's address.
#include "address/addressframes.h"
#include "link/crc.h"

#include <QTest>

using namespace addressframes;

namespace {

const QString kBad = QStringLiteral("请指定正确的设备地址，正确值范围为0-249!");

} // namespace

class tst_AddressFrames : public QObject
{
    Q_OBJECT

private slots:
    void readFrame();
    void change_data();
    void change();
    void reply_data();
    void reply();
    void changeReply_data();
    void changeReply();
};

void tst_AddressFrames::readFrame()
{
    const QByteArray f = readAddressFrame();
    QCOMPARE(f.size(), 8);
    QCOMPARE(withCrc(f.left(6)).toHex(' '), QByteArray::fromHex("FA2502000001 99FE").toHex(' '));
}

void tst_AddressFrames::change_data()
{
    QTest::addColumn<QString>("oldText");
    QTest::addColumn<QString>("newText");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("frame"); // with its CRC

    auto ok = [](const char *name, const char *o, const char *n, const char *hex) {
        QTest::newRow(name) << o << n << true << QByteArray::fromHex(hex);
    };
    auto bad = [](const char *name, const char *o, const char *n) {
        QTest::newRow(name) << o << n << false << QByteArray();
    };

    ok("old 2 new 5", "2", "5", "02060B0000054BDE");
    ok("old 2.9 floors to 2", "2.9", "5", "02060B0000054BDE");
    ok("new 249", "1", "249", "01060B0000F94BAC");
    ok("new 249.9 sent as 249", "1", "249.9", "01060B0000F94BAC");
    ok("new 0", "1", "0", "01060B0000008BEE");
    ok("old 255", "255", "1", "FF060B0000015FF0");
    ok("old 0", "0", "1", "00060B0000014BFF");
    bad("new 250", "1", "250");
    bad("new -1", "1", "-1");
    bad("new -0.5 floors to -1", "1", "-0.5");
    bad("new abc", "1", "abc");
    bad("new empty", "1", "");
    bad("old 256", "256", "5");
    bad("old -1", "-1", "5");
    bad("old abc", "abc", "5");
}

void tst_AddressFrames::change()
{
    QFETCH(QString, oldText);
    QFETCH(QString, newText);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, frame);

    const FrameResult r = changeAddressFrame(oldText, newText);
    if (!accepted) {
        QCOMPARE(r.error, kBad);
        QVERIFY(r.frame.isEmpty());
        return;
    }
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.frame.size(), 8);
    QCOMPARE(withCrc(r.frame.left(6)).toHex(' '), frame.toHex(' '));
}

void tst_AddressFrames::reply_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("address"); // empty: nothing to read

    QTest::newRow("address 7") << QByteArray::fromHex("07250200 0100") << "7";
    QTest::newRow("address 0") << QByteArray::fromHex("000000000000") << "0";
    QTest::newRow("address 255") << QByteArray::fromHex("FF0000000000") << "255";
    QTest::newRow("address 10, no leading zero") << QByteArray::fromHex("0A") << "10";
    QTest::newRow("empty block") << QByteArray() << QString();
}

void tst_AddressFrames::reply()
{
    QFETCH(QByteArray, block);
    QFETCH(QString, address);
    const auto a = replyAddress(block);
    QCOMPARE(a.has_value(), !address.isEmpty());
    if (a) {
        QCOMPARE(*a, address);
        QCOMPARE(addressListing(*a), QStringLiteral("设备当前地址为:\r\n") + address);
    }
}

void tst_AddressFrames::changeReply_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("address"); // empty: nothing to read

    // The echo comes from the old address; the new one is the register value.
    QTest::newRow("09 -> 5, echoed from 9") << QByteArray::fromHex("09060B000005") << "5";
    QTest::newRow("09 -> 5, from 5 already") << QByteArray::fromHex("05060B000005") << "5";
    QTest::newRow("to 249") << QByteArray::fromHex("01060B0000F94BAC") << "249";
    QTest::newRow("to 0") << QByteArray::fromHex("01060B000000") << "0";
    QTest::newRow("five bytes") << QByteArray::fromHex("09060B0000") << QString();
    QTest::newRow("empty block") << QByteArray() << QString();
}

void tst_AddressFrames::changeReply()
{
    QFETCH(QByteArray, block);
    QFETCH(QString, address);
    const auto a = changedAddress(block);
    QCOMPARE(a.has_value(), !address.isEmpty());
    if (a)
        QCOMPARE(*a, address);
    QVERIFY(isChangeRequest(QByteArray::fromHex("09060B000005")));
    QVERIFY(!isChangeRequest(readAddressFrame()));
}

QTEST_APPLESS_MAIN(tst_AddressFrames)
#include "tst_addressframes.moc"
