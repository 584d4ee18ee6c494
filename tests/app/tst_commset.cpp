// The settings file: its reader and writer.
#include "app/commset.h"
#include "app/portpaths.h"

#include "app/safefile.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

// Checks the text forms the program keeps on disk or shows about them: the port-and-rate settings,
// the one-line report of a failed save, and the small file that leads a COM number to a network
// address. Qt Test runs each slot without arguments, and where a slot has a twin ending in _data,
// that twin runs first and the slot then runs once per row, fetching columns by name. The settings
// and message checks work on values in memory, while the address check writes real files in a
// temporary folder. No state passes from one row to the next.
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
        // A rate of 0 is kept as read, so only a port of 0 tells a rejected file from this one.
        QTest::newRow("spaces before numbers") << QByteArray("  4,  0\r\n") << 4 << 0;
        QTest::newRow("numbers on two lines") << QByteArray("20\r\n9600\r\n") << 20 << 9600;
        QTest::newRow("more fields after") << QByteArray("5,9600,7\r\n") << 5 << 9600;
        QTest::newRow("empty") << QByteArray() << 0 << 0;
        // Both numbers or neither: a lone 3 gives 0 and 0, not port 3 with rate 0.
        QTest::newRow("one number") << QByteArray("3\r\n") << 0 << 0;
        QTest::newRow("garbage") << QByteArray("\x01\xff garbage") << 0 << 0;
        QTest::newRow("port too large") << QByteArray("99999999999,1\r\n") << 0 << 0;
        // The port here is good, yet the rate that overflows 32 bits discards it too.
        QTest::newRow("rate too large") << QByteArray("3,99999999999\r\n") << 0 << 0;
        QTest::newRow("not a number") << QByteArray("COM3,19200\r\n") << 0 << 0;
        // The literal is split because a hex escape takes every hex digit after it: unsplit, \xBF
        // would run on into the 3.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF"
                                                       "3,19200\r\n")
                                         << 3 << 19200;
        QTest::newRow("byte-order mark, spaces") << QByteArray("\xEF\xBB\xBF"
                                                               "  5, 9600\r\n")
                                                 << 5 << 9600;
        // Just one mark is skipped; the second then stands where the port's digits should start,
        // so the result is 0 and 0.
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
        // Compared byte for byte, since reading back alone would not notice a lost line end: the
        // reader accepts text without one.
        QCOMPARE(formatCommSet(3, 19200), QByteArray::fromHex("332C31393230300D0A"));
        const CommSetValues v = readCommSet(formatCommSet(16, 38400));
        QCOMPARE(int(v.CommNum), 16);
        QCOMPARE(int(v.CommRate), 38400);
    }

    // A failed save's line in each language, the reason from the error number, never from a
    // text that comes in whichever language the system or Qt has.
    void saveFailure_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<int>("errnum");
        QTest::addColumn<QString>("zh");
        QTest::addColumn<QString>("en");
        // The first column picks the wording: true for a folder that could not be created, false
        // for a file that could not be written.
        QTest::newRow("folder, a file in the way")
            << true << ENOTDIR << QStringLiteral("无法创建文件夹：/h/kv5826r；路径中有一项不是文件夹")
            << QStringLiteral("/h/kv5826r: cannot create the folder; a part of the path is not a folder");
        QTest::newRow("comm.set a folder")
            << false << EISDIR << QStringLiteral("无法写入：/h/kv5826r；那里是一个文件夹：请把它删除或改名")
            << QStringLiteral("/h/kv5826r: cannot write; a folder stands there: remove or rename it");
        QTest::newRow("file-size limit")
            << false << EFBIG << QStringLiteral("无法写入：/h/kv5826r；超出文件大小限制（ulimit -f）")
            << QStringLiteral("/h/kv5826r: cannot write; file-size limit reached (ulimit -f)");
        QTest::newRow("no number") << false << 0 << QStringLiteral("无法写入：/h/kv5826r；原因不明")
                                   << QStringLiteral("/h/kv5826r: cannot write; reason unknown");
    }
    void saveFailure()
    {
        QFETCH(bool, folder);
        QFETCH(int, errnum);
        QFETCH(QString, zh);
        QFETCH(QString, en);
        const SaveFailure f{QStringLiteral("/h/kv5826r"), folder, errnum};
        // The path as the system writes it (backslashes on Windows).
        const QString shown = QDir::toNativeSeparators(QStringLiteral("/h/kv5826r"));
        // The expected texts hold the path with forward slashes; replace() changes the fetched
        // copy in place, and where the native separator is a slash it changes nothing.
        QCOMPARE(saveFailureLine(f, TextLanguage::Chinese), zh.replace(QLatin1String("/h/kv5826r"), shown));
        QCOMPARE(saveFailureLine(f, TextLanguage::English), en.replace(QLatin1String("/h/kv5826r"), shown));
    }

    // A COMn led to a device server: its file saved as assign saves it, read back by every
    // program. On Windows COM1 to COM9 with any extension name the ports themselves.
    void addressFile_data()
    {
        QTest::addColumn<int>("n");
        // 9 and 10 lie on either side of the step from one digit to two.
        for (const int n : {1, 5, 9, 10, 16})
            QTest::addRow("COM%d", n) << n;
    }
    void addressFile()
    {
        QFETCH(int, n);
        // A new folder for each row, removed with the object, so the list of links below can hold
        // this row's entry alone.
        QTemporaryDir dir;
        const QString file = portAddressFile(dir.path(), n);
        QString error;
        QVERIFY2(saveOwnFile(file, "rfc2217://10.0.0.7:4001\n", &error), qPrintable(error));
        // The line end written to the file is not part of the address returned.
        QCOMPARE(portNetAddress(dir.path(), n),
                 std::optional<QString>(QStringLiteral("rfc2217://10.0.0.7:4001")));
        QCOMPARE(comLinks(dir.path()),
                 QStringList(QStringLiteral("COM%1 -> rfc2217://10.0.0.7:4001").arg(n)));
        // A port without a file has no address. For 10 and 16 the port asked is 1, so a lookup
        // matching just the leading digit would fail here.
        QVERIFY(!portNetAddress(dir.path(), n == 1 ? 2 : 1));
    }
};

// Runs with a QCoreApplication, so no display or platform plugin is needed.
QTEST_GUILESS_MAIN(tst_CommSet)
#include "tst_commset.moc"
