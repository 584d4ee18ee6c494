// The serial-number file: what the save writes and what the import reads from any bytes.
#include "sensors/snfile.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

const QString kSn1 = QStringLiteral("28 FF 64 1E 02 00 00 5A");
const QString kSn2 = QStringLiteral("28 FF 9C 07 03 00 00 8B");

// The two-entry file written out byte for byte, as an independent reference.
const QByteArray kExample = QByteArray::fromHex("320D0A"
                                                "22323820464620363420314520303220303020303020354122"
                                                "0D0A"
                                                "22323820464620394320303720303320303020303020384222"
                                                "0D0A");

// The reserve counts two bytes of CR LF per line; a million lines of 23 bytes thus take one block
// of 25 MB instead of growing step by step.
QByteArray linesOf(int n, const QByteArray &line)
{
    QByteArray out;
    out.reserve(n * (line.size() + 2));
    for (int i = 0; i < n; ++i)
        out += line + "\r\n";
    return out;
}

QStringList repeated(int n, const QString &s)
{
    QStringList l;
    for (int i = 0; i < n; ++i)
        l << s;
    return l;
}

} // namespace

// The tests check writer and reader apart, against bytes spelled out by hand, and then together in
// roundTrip(); an error made alike on both sides would pass the round trip but not the fixed
// bytes.
class TestSnFile : public QObject
{
    Q_OBJECT

private slots:
    void formatExample();
    void formatCounts_data();
    void formatCounts();
    void txtSuffix_data();
    void txtSuffix();
    void read_data();
    void read();
    void listing();
    void listingStopsAtTableEnd();
    void roundTrip_data();
    void roundTrip();
    void randomBytes();
    void millionLines();
    void hugeLineWithoutEnd();
    void split_data();
    void split();
};

void TestSnFile::formatExample()
{
    const QByteArray file = snfile::formatSnFile(2, {kSn1, kSn2});
    // The count line takes 3 bytes and each entry 27, that is 23 characters, two quotes and CR LF:
    // 3 + 2 * 27 = 57.
    QCOMPARE(file.size(), 57);
    QCOMPARE(file, kExample);
}

void TestSnFile::formatCounts_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("file");

    // The count decides how many lines are written, not the length of the list: with 0 the text
    // handed over is left out.
    QTest::newRow("zero entries") << 0 << QStringList{kSn1} << QByteArray("0\r\n");
    QTest::newRow("never read back is empty quotes")
        << 2 << QStringList{kSn1, QString()} << QByteArray("2\r\n\"" + kSn1.toLatin1() + "\"\r\n\"\"\r\n");
    // Entries the list does not have are written as empty quotes, so the number of lines still
    // agrees with the count.
    QTest::newRow("fewer texts than the count") << 2 << QStringList{} << QByteArray("2\r\n\"\"\r\n\"\"\r\n");
    QTest::newRow("23 entries") << 23 << repeated(23, kSn2)
                                << QByteArray("23\r\n" + linesOf(23, '"' + kSn2.toLatin1() + '"'));
}

void TestSnFile::formatCounts()
{
    QFETCH(int, count);
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, file);
    QCOMPARE(snfile::formatSnFile(count, entries), file);
}

void TestSnFile::txtSuffix_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("path");
    QTest::newRow("no suffix") << "/d/list"
                               << "/d/list.txt";
    QTest::newRow("txt kept") << "/d/list.txt"
                              << "/d/list.txt";
    // The suffix is compared with its case, so .TXT does not count as present and a second suffix
    // is added.
    QTest::newRow("upper case is no match") << "/d/LIST.TXT"
                                            << "/d/LIST.TXT.txt";
    QTest::newRow("mixed case") << "/d/a.Txt"
                                << "/d/a.Txt.txt";
    QTest::newRow("other suffix") << "/d/a.csv"
                                  << "/d/a.csv.txt";
    QTest::newRow("txt without dot") << "/d/atxt"
                                     << "/d/atxt.txt";
    QTest::newRow("only the suffix") << ".txt"
                                     << ".txt";
}

void TestSnFile::txtSuffix()
{
    QFETCH(QString, chosen);
    QFETCH(QString, path);
    QCOMPARE(snfile::withTxtSuffix(chosen), path);
}

void TestSnFile::read_data()
{
    QTest::addColumn<QByteArray>("data");
    // False means that the result holds no count at all; the count column then has no meaning and
    // read() skips it.
    QTest::addColumn<bool>("hasCount");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("failed");

    const QByteArray q1 = '"' + kSn1.toLatin1() + '"';
    const QByteArray q2 = '"' + kSn2.toLatin1() + '"';
    const QStringList two{kSn1, kSn2};

    QTest::newRow("example") << kExample << true << 2 << two << false;
    QTest::newRow("count line only") << QByteArray("0\r\n") << true << 0 << QStringList{} << false;
    // Entries read before the failure stay in the result: the third is not there, so failed is
    // set, but the first two are returned.
    QTest::newRow("count 3, two entries")
        << QByteArray("3\r\n" + q1 + "\r\n" + q2 + "\r\n") << true << 3 << two << true;
    QTest::newRow("unquoted lines") << QByteArray("2\r\n" + kSn1.toLatin1() + "\r\n" + kSn2.toLatin1() +
                                                  "\r\n")
                                    << true << 2 << two << false;
    // Outside quotes a comma ends a field just as a line end does, so one line can fill two
    // entries.
    QTest::newRow("unquoted comma makes two entries")
        << QByteArray("2\r\n28 FF,64 1E\r\n") << true << 2 << QStringList{"28 FF", "64 1E"} << false;
    QTest::newRow("quoted keeps commas and spaces")
        << QByteArray("1\r\n\"28 FF, 64,1E\"\r\n") << true << 1 << QStringList{"28 FF, 64,1E"} << false;
    // Commas can also stand in for the line ends between the count and quoted entries.
    QTest::newRow("commas only, no line end")
        << QByteArray("2," + q1 + "," + q2) << true << 2 << two << false;
    QTest::newRow("last entry without line end")
        << QByteArray("2\r\n" + q1 + "\r\n" + q2) << true << 2 << two << false;
    QTest::newRow("count without line end") << QByteArray("2") << true << 2 << QStringList{} << true;
    // Blanks and tabs before a field are skipped, before an opening quote as well; the count may
    // also have blanks after it.
    QTest::newRow("blanks before fields") << QByteArray("  2  \r\n \t" + q1 + "\r\n   28 FF\r\n") << true << 2
                                          << QStringList{kSn1, "28 FF"} << false;
    QTest::newRow("LF line ends") << QByteArray("2\n" + q1 + "\n" + q2 + "\n") << true << 2 << two << false;
    QTest::newRow("CR line ends") << QByteArray("2\r" + q1 + "\r" + q2 + "\r") << true << 2 << two << false;
    // An empty line takes up a position instead of being skipped, so the entries after it keep
    // their numbers.
    QTest::newRow("empty line is an empty entry")
        << QByteArray("2\r\n\r\n" + q2 + "\r\n") << true << 2 << QStringList{QString(), kSn2} << false;
    QTest::newRow("empty quotes") << QByteArray("1\r\n\"\"\r\n") << true << 1 << QStringList{QString()}
                                  << false;
    QTest::newRow("text after the closing quote is dropped")
        << QByteArray("2\r\n\"a\" junk\r\n\"b\"\r\n") << true << 2 << QStringList{"a", "b"} << false;
    // Without a closing quote the line end and all that follows belong to entry 1. Nothing is left
    // for entry 2, which is why the read fails.
    QTest::newRow("unclosed quote runs to the end")
        << QByteArray("2\r\n\"a\r\nb") << true << 2 << QStringList{"a\r\nb"} << true;
    // A count that is no number fails with the count 0, whatever follows.
    QTest::newRow("count not a number fails")
        << QByteArray("abc\r\n" + q1 + "\r\n") << true << 0 << QStringList{} << true;
    // The quotes are taken as part of the count's text here, unlike those around an entry, so it
    // is no number.
    QTest::newRow("quoted count is not a number")
        << QByteArray("\"2\"\r\n" + q1) << true << 0 << QStringList{} << true;
    // The length is given because the text holds NUL bytes, at which a plain C string would end.
    // The literal is split after FE since the digit 1 would otherwise be read as part of that
    // escape.
    QTest::newRow("UTF-16 count") << QByteArray("\xFF\xFE"
                                                "1\0\r\0\n\0",
                                                8)
                                  << true << 0 << QStringList{} << true;
    QTest::newRow("count rounded down")
        << QByteArray("2.9\r\n" + q1 + "\r\n" + q2 + "\r\n") << true << 2 << two << false;
    // A negative count asks for no entries and is no failure in itself; the number is handed on as
    // it was read.
    QTest::newRow("count -5 reads nothing")
        << QByteArray("-5\r\n" + q1 + "\r\n") << true << -5 << QStringList{} << false;
    QTest::newRow("count -32768 fits")
        << QByteArray("-32768\r\n") << true << -32768 << QStringList{} << false;
    // The count has to fit a signed 16-bit number, -32768 to 32767. Outside it there is no count,
    // which differs from the count 0 that text gives.
    QTest::newRow("count 32768 does not fit")
        << QByteArray("32768\r\n" + q1) << false << 0 << QStringList{} << true;
    QTest::newRow("count -32769 does not fit")
        << QByteArray("-32769\r\n") << false << 0 << QStringList{} << true;
    QTest::newRow("count 1e10 does not fit") << QByteArray("1e10\r\n") << false << 0 << QStringList{} << true;
    // Large counts fall into two groups. From 129 to 255 entries are read up to the end of the
    // table at 128, and then the read fails; 256 and 32767 fail before the first entry, even with
    // enough lines in the file.
    QTest::newRow("count 32767 fails before entries")
        << QByteArray("32767\r\n" + q1 + "\r\n") << true << 32767 << QStringList{} << true;
    QTest::newRow("count 256 fails before entries")
        << QByteArray("256\r\n" + linesOf(256, q1)) << true << 256 << QStringList{} << true;
    QTest::newRow("count 255 reads 128")
        << QByteArray("255\r\n" + linesOf(255, q1)) << true << 255 << repeated(128, kSn1) << true;
    QTest::newRow("count 200 reads 128")
        << QByteArray("200\r\n" + linesOf(200, q2)) << true << 200 << repeated(128, kSn2) << true;
    // The data ends before the table does, so the five entries that exist are returned with the
    // failure.
    QTest::newRow("count 200, five entries")
        << QByteArray("200\r\n" + linesOf(5, q2)) << true << 200 << repeated(5, kSn2) << true;
    QTest::newRow("count 129 reads 128")
        << QByteArray("129\r\n" + linesOf(129, q1)) << true << 129 << repeated(128, kSn1) << true;
    // 128 is the largest count that can succeed; one more already fails after filling the table.
    QTest::newRow("count 128 is whole")
        << QByteArray("128\r\n" + linesOf(128, q1)) << true << 128 << repeated(128, kSn1) << false;
    QTest::newRow("empty file") << QByteArray() << false << 0 << QStringList{} << true;
    QTest::newRow("blanks only") << QByteArray(" \t  ") << false << 0 << QStringList{} << true;
    // A field that exists but is empty counts as 0, whereas a file without any field has no count.
    // Both fail.
    QTest::newRow("empty count line") << QByteArray("\r\n" + q1) << true << 0 << QStringList{} << true;
    QTest::newRow("UTF-8 text") << QByteArray("1\r\n\"\xE4\xBC\xA0\xE6\x84\x9F\xE5\x99\xA8\"\r\n") << true
                                << 1 << QStringList{QStringLiteral("传感器")} << false;
    // The mark is skipped before the count is read; were it kept, the first field would be no
    // number.
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF"
                                                   "1\r\n" +
                                                   q1)
                                     << true << 1 << QStringList{kSn1} << false;
    // An entry may be exactly EntryMaxBytes long, and its quotes do not count towards that. One
    // byte more fails the read and drops that entry, not the ones before it.
    const QByteArray longest(snfile::EntryMaxBytes, 'A');
    QTest::newRow("longest entry") << QByteArray("1\r\n" + longest) << true << 1 << QStringList{longest}
                                   << false;
    QTest::newRow("longest quoted") << QByteArray("1\r\n\"" + longest + "\"") << true << 1
                                    << QStringList{longest} << false;
    QTest::newRow("entry too long") << QByteArray("2\r\nx\r\n" + longest + "A") << true << 2
                                    << QStringList{"x"} << true;
    QTest::newRow("quoted entry too long")
        << QByteArray("1\r\n\"" + longest + "A\"") << true << 1 << QStringList{} << true;
    // Eight bytes are passed with their length so that the NUL inside the quotes gets there; it
    // must come back as a character of the entry and not end it.
    QTest::newRow("NUL bytes") << QByteArray("1\r\n\"a\0b\"", 8) << true << 1
                               << QStringList{QString::fromLatin1("a\0b", 3)} << false;
}

void TestSnFile::read()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, hasCount);
    QFETCH(int, count);
    QFETCH(QStringList, entries);
    QFETCH(bool, failed);

    const snfile::ImportResult r = snfile::readSnFile(data);
    QCOMPARE(r.count.has_value(), hasCount);
    // The count may be read only when there is one: dereferencing an empty optional is undefined.
    if (hasCount)
        QCOMPARE(int(*r.count), count);
    QCOMPARE(r.entries, entries);
    QCOMPARE(r.failed, failed);
}

void TestSnFile::listing()
{
    const snfile::ImportResult r = snfile::readSnFile(kExample);
    QCOMPARE(r.listing, QStringLiteral("该设备共有2个通道\r\n01#: ") + kSn1 + QStringLiteral("\r\n02#: ") +
                            kSn2 + QStringLiteral("\r\n"));

    // A failed count shows no header; a failed entry keeps the lines before it.
    QCOMPARE(snfile::readSnFile("32768\r\n").listing, QString());
    QCOMPARE(snfile::readSnFile("2\r\n\"a\"\r\n").listing, QStringLiteral("该设备共有2个通道\r\n01#: a\r\n"));
    QCOMPARE(snfile::readSnFile("-5").listing, QStringLiteral("该设备共有-5个通道\r\n"));
    // This file does have a count, 0, but because it was no number the header is left out too.
    QCOMPARE(snfile::readSnFile("abc\r\n\"a\"\r\n").listing, QString());
}

void TestSnFile::listingStopsAtTableEnd()
{
    const snfile::ImportResult r = snfile::readSnFile("129\r\n" + linesOf(129, "x"));
    const QStringList lines = r.listing.split(QStringLiteral("\r\n"));
    // The listing ends with CR LF, so the split yields one empty piece after the 128 entries: 130
    // pieces in all.
    QCOMPARE(lines.size(), 1 + 128 + 1);              // header, 128 entries, nothing after the last CR LF
    // The header is piece 0, so a piece's index equals its position: 10 is 0A and 128 is 80.
    QCOMPARE(lines.at(10), QStringLiteral("0A#: x")); // the position in hex
    QCOMPARE(lines.at(128), QStringLiteral("80#: x"));
    QCOMPARE(lines.last(), QString());
}

void TestSnFile::roundTrip_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("two") << QStringList{kSn1, kSn2};
    QTest::newRow("one never read") << QStringList{kSn1, QString(), kSn2};
    QTest::newRow("23") << repeated(23, kSn1);
    QTest::newRow("none") << QStringList{};
}

void TestSnFile::roundTrip()
{
    QFETCH(QStringList, entries);
    const snfile::ImportResult r = snfile::readSnFile(snfile::formatSnFile(int(entries.size()), entries));
    QVERIFY(!r.failed);
    // -1 stands for no count and cannot equal the size of a list.
    QCOMPARE(int(r.count.value_or(-1)), int(entries.size()));
    QCOMPARE(r.entries, entries);
}

void TestSnFile::randomBytes()
{
    // The seed is fixed, so a failing round comes back with the same bytes on the next run.
    QRandomGenerator rng(5826);
    for (int round = 0; round < 500; ++round) {
        QByteArray data(int(rng.bounded(1, 4000)), '\0');
        for (auto &c : data)
            c = char(rng.bounded(256));
        // Random bytes seldom begin with a number, so every other round gets a count line from
        // -300 to 299 to reach the code behind the count.
        if (round % 2)
            data.prepend(QByteArray::number(int(rng.bounded(-300, 300))) + "\r\n");
        const snfile::ImportResult r = snfile::readSnFile(data);
        QVERIFY(r.entries.size() <= snfile::ImportLast);
        // Whatever the bytes, a read that succeeds with a positive count must return exactly that
        // many entries.
        if (r.count && *r.count > 0 && !r.failed)
            QCOMPARE(int(r.entries.size()), int(*r.count));
    }
}

// The reader has to stop at the count and ignore the rest of the lines. A count of 1000000 is
// beyond 16 bits, so it is refused without a count and without entries.
void TestSnFile::millionLines()
{
    const QByteArray lines = linesOf(1000000, "28 FF 64 1E 02 00 00 5A");
    const snfile::ImportResult many = snfile::readSnFile("100\r\n" + lines);
    QVERIFY(!many.failed);
    QCOMPARE(int(many.entries.size()), 100);
    const snfile::ImportResult tooMany = snfile::readSnFile("1000000\r\n" + lines);
    QVERIFY(tooMany.failed);
    QVERIFY(!tooMany.count);
    QVERIFY(tooMany.entries.isEmpty());
}

void TestSnFile::hugeLineWithoutEnd()
{
    const QByteArray line(20 * 1000 * 1000, 'A');
    // The three forms are an unquoted line, a quote that is not closed and a closed one. Each is
    // far over the limit for an entry and must fail with the entry before it kept.
    for (const QByteArray &entry : {line, '"' + line, '"' + line + '"'}) {
        const snfile::ImportResult r = snfile::readSnFile("2\r\n\"x\"\r\n" + entry);
        QVERIFY(r.failed);
        QCOMPARE(r.entries, QStringList{"x"});
    }
    const snfile::ImportResult digits = snfile::readSnFile(QByteArray(20 * 1000 * 1000, '7'));
    // Beyond a double: no number by the boxes' rule, so no count to read.
    QVERIFY(digits.failed);
    // The default -1 tells a count of 0, which is expected here, from no count at all.
    QCOMPARE(int(digits.count.value_or(-1)), 0);
}

void TestSnFile::split_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QStringList>("parts");
    // True when the entry yields eight parts; the parts are returned even when it is false.
    QTest::addColumn<bool>("ok");

    QTest::newRow("eight bytes") << kSn1 << QStringList{"28", "FF", "64", "1E", "02", "00", "00", "5A"}
                                 << true;
    // Parts after the eighth are dropped without making the entry wrong.
    QTest::newRow("more than eight") << kSn1 + " 77 88"
                                     << QStringList{"28", "FF", "64", "1E", "02", "00", "00", "5A"} << true;
    // Each single space separates, so the empty part takes a place of its own and pushes 5A out of
    // the eight.
    QTest::newRow("two spaces give an empty part")
        << "28  FF 64 1E 02 00 00 5A" << QStringList{"28", "", "FF", "64", "1E", "02", "00", "00"} << true;
    QTest::newRow("three parts") << "28 FF 64" << QStringList{"28", "FF", "64"} << false;
    QTest::newRow("empty has no parts") << "" << QStringList{} << false;
    QTest::newRow("no space is one part") << "28FF641E0200005A" << QStringList{"28FF641E0200005A"} << false;
    // A leading space is kept and gives an empty first part, whereas the tab and the line end in
    // the next row are trimmed.
    QTest::newRow("leading space") << " 28 FF 64 1E 02 00 00 5A"
                                   << QStringList{"", "28", "FF", "64", "1E", "02", "00", "00"} << true;
    QTest::newRow("tabs trimmed") << "\t28 FF 64 1E 02 00 00 5A\r\n"
                                  << QStringList{"28", "FF", "64", "1E", "02", "00", "00", "5A"} << true;
    // Seven spaces separate eight empty parts. The result is still true, so it speaks for the
    // number of parts and not for their content.
    QTest::newRow("seven spaces only") << "       " << QStringList(8, QString()) << true;
}

void TestSnFile::split()
{
    QFETCH(QString, entry);
    QFETCH(QStringList, parts);
    QFETCH(bool, ok);
    const snfile::EntryParts r = snfile::splitEntry(entry);
    QCOMPARE(r.parts, parts);
    QCOMPARE(r.ok, ok);
}

// A core application without a GUI is enough, so no display is needed.
QTEST_GUILESS_MAIN(TestSnFile)
#include "tst_snfile.moc"
