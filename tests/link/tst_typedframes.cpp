// Each request from numbers, as the companion and the simulator's tests build it, beside the
// same request from the window's box texts: one frame, byte for byte. The frames are the worked
// frames of the other tests.
#include "address/addressframes.h"
#include "query/registerquery.h"
#include "sensors/sensorframes.h"
#include "sensors/writeframe.h"

#include <QTest>

namespace {

// Builds each request twice, once from numbers and once from box texts, and holds both results to
// one literal frame. frames_data() calls the builders while it fills the table, so frames() only
// compares finished bytes. Comparing with the literal, and not just with each other, also catches
// a mistake that both paths share.
QByteArray hex(const char *s)
{
    return QByteArray::fromHex(QByteArray(s));
}

// The same serial number as bytes and as hex texts; change both together, along with the frame in
// the write row.
const writeframe::SerialBytes kSn1{0x28, 0xFF, 0x64, 0x1E, 0x02, 0x00, 0x00, 0x5A};
const std::array<QString, 8> kSn1Boxes{"28", "FF", "64", "1E", "02", "00", "00", "5A"};

} // namespace

Q_DECLARE_METATYPE(FrameResult)

class tst_TypedFrames : public QObject
{
    Q_OBJECT

private slots:
    void frames_data()
    {
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<FrameResult>("boxes"); // the window's path; no box for the fixed frames
        QTest::addColumn<QByteArray>("frame");

        using namespace registerquery;
        // A marker for rows without a text path. frames() recognises it by this exact error text,
        // so the two strings must stay equal.
        const FrameResult noBox = FrameResult::refused(QStringLiteral("no box"));
        QTest::newRow("01 03 00 00 00 01 84 0A")
            << queryFrame(1, 3, 0, 1) << buildQuery({"1", "3", "0", "1"}) << hex("0103000000 01 840A");
        QTest::newRow("02 03 00 00 00 01 84 39")
            << queryFrame(2, 3, 0, 1) << buildQuery({"2", "3", "0", "1"}) << hex("020300000001 8439");
        QTest::newRow("02 03 00 02 00 03 A4 38: start 2, count 3")
            << queryFrame(2, 3, 2, 3) << buildQuery({"2", "3", "2", "3"}) << hex("020300020003 A438");
        QTest::newRow("01 03 00 00 00 18 45 C0: 24 registers")
            << queryFrame(1, 3, 0, 24) << buildQuery({"1", "3", "0", "24"}) << hex("010300000018 45C0");
        // The boxes treat fractions differently: address 2.9 becomes 2 and length 3.7 becomes 3,
        // both cut off, while function 2.6 is rounded to 3. The typed call therefore gets 2, 3, 2,
        // 3.
        QTest::newRow("02 03 ...: fractions as the boxes take them")
            << queryFrame(2, 3, 2, 3) << buildQuery({"2.9", "2.6", "2.1", "3.7"}) << hex("020300020003 A438");
        QTest::newRow("FA 25 02 00 00 01 99 FE: read address")
            << addressframes::readAddressFrame() << noBox << hex("FA2502000001 99FE");
        QTest::newRow("02 06 0B 00 00 05 4B DE: address 2 becomes 5")
            << addressframes::setAddressFrame(2, 5) << addressframes::changeAddressFrame("2", "5")
            << hex("02060B000005 4BDE");
        QTest::newRow("01 22 01 05 00 04 E9 F3: identify into 5")
            << sensorframes::identifyFrame(1, 5) << sensorframes::buildIdentify("1", "5")
            << hex("012201050004 E9F3");
        QTest::newRow("FA 25 05 01 00 02 89 4B: search")
            << sensorframes::searchFrame() << noBox << hex("FA2505010002 894B");
        QTest::newRow("01 23 01 01 00 08 95 F7: read position 1")
            << sensorframes::readFrame(1, 1) << sensorframes::buildRead("1", 1) << hex("012301010008 95F7");
        QTest::newRow("01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02: write position 1")
            << writeframe::serialFrame(1, 1, kSn1) << writeframe::writeFrame("1", "1", kSn1Boxes)
            << hex("01220C0128FF641E0200005A D902");
        // The edges of the byte range: the highest address, FF, with everything between the 0C and
        // the CRC zero.
        QTest::newRow("FF 22 0C 00 ... 53 50: address 255, position 0")
            << writeframe::serialFrame(255, 0, {})
            << writeframe::writeFrame("255", "0", {"0", "0", "0", "0", "0", "0", "0", "0"})
            << hex("FF220C000000000000000000 5350");
    }

    void frames()
    {
        QFETCH(QByteArray, typed);
        QFETCH(FrameResult, boxes);
        QFETCH(QByteArray, frame);
        QCOMPARE(typed.toHex(' '), frame.toHex(' '));
        // Leaves before the ok() check, which the marker would fail because it is a refusal; the
        // typed frame has been compared by then.
        if (boxes.error == QLatin1String("no box"))
            return;
        QVERIFY2(boxes.ok(), qPrintable(boxes.error));
        QCOMPARE(boxes.frame.toHex(' '), frame.toHex(' '));
    }
};

QTEST_GUILESS_MAIN(tst_TypedFrames)
#include "tst_typedframes.moc"
