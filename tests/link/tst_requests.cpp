// The table of requests: the frames it builds, the lengths it gives the send path, the receive
// check and the simulator. Frames and CRCs are the worked frames the other tests use.
#include "link/requests.h"

#include <QTest>

namespace {

QByteArray hex(const char *s)
{
    return QByteArray::fromHex(QByteArray(s));
}

} // namespace

Q_DECLARE_METATYPE(const requests::Kind *)

class tst_Requests : public QObject
{
    Q_OBJECT

private slots:
    void build_data()
    {
        QTest::addColumn<const requests::Kind *>("kind");
        QTest::addColumn<QList<int>>("fields");
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("reply");
        QTest::addColumn<int>("threshold");

        using namespace requests;
        QTest::newRow("01 03 00 00 00 01 84 0A")
            << &RegisterQuery << QList<int>{1, 3, 0, 1} << hex("0103000000 01 840A") << 7 << 7;
        QTest::newRow("01 03 00 00 00 18 ...: 24 registers")
            << &RegisterQuery << QList<int>{1, 3, 0, 24} << hex("010300000018 45C0") << 53 << 53;
        QTest::newRow("01 22 01 05 00 04 E9 F3")
            << &Identify << QList<int>{1, 5} << hex("012201050004 E9F3") << 13 << 13;
        QTest::newRow("01 23 01 01 00 08 95 F7")
            << &ReadSerial << QList<int>{1, 1} << hex("012301010008 95F7") << 13 << 11;
        QTest::newRow("FA 25 02 00 00 01 99 FE")
            << &ReadAddress << QList<int>{} << hex("FA2502000001 99FE") << 7 << 6;
        QTest::newRow("02 06 0B 00 00 05 4B DE")
            << &ChangeAddress << QList<int>{2, 5} << hex("02060B000005 4BDE") << 8 << 6;
        QTest::newRow("FA 25 05 01 00 02 89 4B")
            << &Search << QList<int>{} << hex("FA2505010002 894B") << 6 << 6;
        QTest::newRow("01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02")
            << &WriteSerial << QList<int>{1, 1, 0x28, 0xFF, 0x64, 0x1E, 0x02, 0x00, 0x00, 0x5A}
            << hex("01220C0128FF641E0200005A D902") << 14 << 13;
    }

    void build()
    {
        QFETCH(const requests::Kind *, kind);
        QFETCH(QList<int>, fields);
        QFETCH(QByteArray, frame);
        QFETCH(int, reply);
        QFETCH(int, threshold);

        std::vector<quint8> f(fields.begin(), fields.end());
        FrameResult r;
        switch (f.size()) { // build() takes a brace list; the rows give 0, 2, 4 or 10 fields
        case 0:
            r = requests::build(*kind, {});
            break;
        case 2:
            r = requests::build(*kind, {f[0], f[1]});
            break;
        case 4:
            r = requests::build(*kind, {f[0], f[1], f[2], f[3]});
            break;
        default:
            r = requests::build(*kind, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]});
        }
        QVERIFY2(r.ok(), qPrintable(r.error));
        QCOMPARE(r.frame.toHex(' '), frame.toHex(' '));
        QCOMPARE(requests::frameLength(*kind), int(frame.size()));
        QCOMPARE(requests::replyLength(*kind, r.frame), reply);
        QCOMPARE(requests::threshold(*kind, r.frame), threshold);
        // Only a threshold that waits for the whole reply lets the receive check its CRC.
        QCOMPARE(requests::waitsForWholeReply(*kind), threshold == reply);
        QVERIFY(requests::matches(*kind, r.frame));
        QCOMPARE(requests::kindFor(kind->opMode, r.frame), kind);
        // The module frames the request as the tool builds it.
        QCOMPARE(requests::requestLength(r.frame), int(frame.size()));
    }

    void fieldsMustFit()
    {
        QVERIFY(!requests::build(requests::Identify, {1}).ok());
        QVERIFY(!requests::build(requests::Identify, {1, 2, 3}).ok());
        QVERIFY(!requests::build(requests::Search, {1}).ok());
        QVERIFY(requests::build(requests::Identify, {1}).frame.isEmpty());
    }

    void kindFor()
    {
        // OpMode 5 names two requests; the one sent decides.
        QCOMPARE(requests::kindFor(opmode::Address, hex("02060B0000054BDE")), &requests::ChangeAddress);
        QCOMPARE(requests::kindFor(opmode::Address, hex("FA250200000199FE")), &requests::ReadAddress);
        QCOMPARE(requests::kindFor(opmode::Address, QByteArray()), &requests::ReadAddress);
        QCOMPARE(requests::kindFor(opmode::None, QByteArray()), nullptr);
        QCOMPARE(requests::kindFor(4, hex("FA250200000199FE")), nullptr);
        // A reply length from a register count the request does not hold.
        QCOMPARE(requests::replyLength(requests::RegisterQuery, hex("0103")), 0);
    }

    void requestLength_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("length"); // 0: not decided yet

        QTest::newRow("nothing") << QByteArray() << 0;
        QTest::newRow("01") << hex("01") << 0;
        QTest::newRow("01 03: a read") << hex("0103") << 8;
        QTest::newRow("01 07: a function of no request") << hex("0107") << 8;
        QTest::newRow("FA 25: address or search") << hex("FA25") << 8;
        QTest::newRow("01 22: byte 2 decides") << hex("0122") << 0;
        QTest::newRow("01 22 01: identify") << hex("012201") << 8;
        QTest::newRow("01 22 0C: the write") << hex("01220C") << 14;
        QTest::newRow("01 22 05: another sub-function") << hex("012205") << 8;
        QTest::newRow("01 23") << hex("0123") << 8;
        QTest::newRow("01 06") << hex("0106") << 8;
    }

    void requestLength()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, length);
        QCOMPARE(requests::requestLength(bytes), length);
    }
};

QTEST_GUILESS_MAIN(tst_Requests)
#include "tst_requests.moc"
