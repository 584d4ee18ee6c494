// The settings file: its reader and writer.
#include "app/commset.h"

#include <QTest>

class tst_CommSet : public QObject
{
    Q_OBJECT

private slots:
    void read_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("num");
        QTest::addColumn<int>("rate");
        QTest::newRow("3,19200") << QByteArray("3,19200\r\n") << 3 << 19200;
        QTest::newRow("3,38400 no line end") << QByteArray("3,38400") << 3 << 38400;
        QTest::newRow("spaces before numbers") << QByteArray("  4,  0\r\n") << 4 << 0;
        QTest::newRow("numbers on two lines") << QByteArray("20\r\n9600\r\n") << 20 << 9600;
        QTest::newRow("more fields after") << QByteArray("5,9600,7\r\n") << 5 << 9600;
        QTest::newRow("empty") << QByteArray() << 0 << 0;
        QTest::newRow("one number") << QByteArray("3\r\n") << 0 << 0;
        QTest::newRow("garbage") << QByteArray("\x01\xff garbage") << 0 << 0;
        QTest::newRow("port too large") << QByteArray("99999999999,1\r\n") << 0 << 0;
        QTest::newRow("rate too large") << QByteArray("3,99999999999\r\n") << 0 << 0;
        QTest::newRow("not a number") << QByteArray("COM3,19200\r\n") << 0 << 0;
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF"
                                                       "3,19200\r\n")
                                         << 3 << 19200;
        QTest::newRow("byte-order mark, spaces") << QByteArray("\xEF\xBB\xBF"
                                                               "  5, 9600\r\n")
                                                 << 5 << 9600;
        QTest::newRow("byte-order mark twice") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF"
                                                             "3,19200\r\n")
                                               << 0 << 0;
        QTest::newRow("half a byte-order mark") << QByteArray("\xEF\xBB"
                                                              "3,19200\r\n")
                                                << 0 << 0;
    }
    void read()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, num);
        QFETCH(int, rate);
        const CommSetValues v = readCommSet(content);
        QCOMPARE(int(v.CommNum), num);
        QCOMPARE(int(v.CommRate), rate);
    }

    void writeIsExactAndReadsBack()
    {
        QCOMPARE(formatCommSet(3, 19200), QByteArray::fromHex("332C31393230300D0A"));
        const CommSetValues v = readCommSet(formatCommSet(16, 38400));
        QCOMPARE(int(v.CommNum), 16);
        QCOMPARE(int(v.CommRate), 38400);
    }
};

QTEST_GUILESS_MAIN(tst_CommSet)
#include "tst_commset.moc"
