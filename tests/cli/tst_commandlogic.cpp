// The companion's decisions without a port: arguments, decoding, the serial-number series.

#include "address/addressframes.h"
#include "cli/commandlogic.h"
#include "cli/find.h"
#include "link/crc.h"
#include "link/requests.h"
#include "query/registerquery.h"
#include "sensors/snfile.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace {

// Both samples are in the form the window saves: eight upper-case bytes with one blank between
// them. Both start with 28, the family code that draws no warning.
const QString kSn1 = QStringLiteral("28 FF 64 1E 02 00 00 5A");
const QString kSn2 = QStringLiteral("28 FF 9C 07 03 00 00 8B");

} // namespace

// Calls the program's logic directly and compares its results with tables. Qt Test runs a slot
// once for each row that its partner ending in _data adds, so a new case is usually a new row
// there; the slots without a partner hold their input inline. In the tables an empty or zero
// expectation often stands for an outcome of its own, such as "refused" or "taken", and the test
// slot branches on it. Several slots feed the same input to two functions, since a plan, a file
// check and a reader have to agree on what they accept.
class TestCommandLogic : public QObject
{
    Q_OBJECT
private slots:
    void ranges_data();
    void ranges();
    void registers_data();
    void registers();
    void plan_data();
    void plan();
    void serialEntries_data();
    void serialEntries();
    void mismatch_data();
    void mismatch();
    void argumentBytes_data();
    void argumentBytes();
    void jsonShowsKeptBytes();
    void units_data();
    void units();
    void optionAsValue_data();
    void optionAsValue();
    void serialsFile_data();
    void serialsFile();
    void port_data();
    void port();
    void refusedFiles_data();
    void refusedFiles();
    void familyWarning();
    void readFunctions_data();
    void readFunctions();
    void stats_data();
    void stats();
    void millivolts_data();
    void millivolts();
    void probeAnswer_data();
    void probeAnswer();
    void probeWait_data();
    void probeWait();
};

// The text must be a plain number or two numbers joined by one dash. A reversed range is refused,
// not swapped, and blanks are not trimmed.
void TestCommandLogic::ranges_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("hi");    // from 1
    QTest::addColumn<int>("first"); // 0: refused
    QTest::addColumn<int>("last");

    QTest::newRow("all") << "1-24" << 24 << 1 << 24;
    QTest::newRow("one") << "7" << 24 << 7 << 7;
    QTest::newRow("same") << "3-3" << 24 << 3 << 3;
    QTest::newRow("reversed") << "5-3" << 24 << 0 << 0;
    QTest::newRow("zero") << "0-3" << 24 << 0 << 0;
    QTest::newRow("past 24") << "20-25" << 24 << 0 << 0;
    QTest::newRow("open end") << "3-" << 24 << 0 << 0;
    QTest::newRow("negative") << "-3" << 24 << 0 << 0;
    QTest::newRow("fraction") << "1.5-3" << 24 << 0 << 0;
    QTest::newRow("spaces") << "1 - 3" << 24 << 0 << 0;
    QTest::newRow("empty") << "" << 24 << 0 << 0;
    QTest::newRow("two dashes") << "1-3-5" << 24 << 0 << 0;
    // The same parser serves addresses, with 249 as its bound. 250 is 0xFA, which the probe tests
    // below use as the fixed address, so it falls just outside.
    QTest::newRow("addresses") << "7-249" << 249 << 7 << 249;
    QTest::newRow("address 250") << "250" << 249 << 0 << 0;
}

void TestCommandLogic::ranges()
{
    QFETCH(QString, text);
    QFETCH(int, hi);
    QFETCH(int, first);
    QFETCH(int, last);
    const auto r = clilogic::parseRange(text, 1, hi);
    // A valid range starts at 1 or higher, so a first of 0 is free to mark a refusal.
    QCOMPARE(r.has_value(), first != 0);
    if (r) {
        QCOMPARE(r->first, first);
        QCOMPARE(r->last, last);
    }
    // Rows bounded by the last position also go through parsePositions, which has to accept and
    // refuse the same texts. Its bounds are not compared here.
    if (hi == clilogic::LastPosition)
        QCOMPARE(clilogic::parsePositions(text).has_value(), r.has_value());
}

void TestCommandLogic::registers_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("start");
    QTest::addColumn<QStringList>("lines");

    // Address 01, function 03, two data bytes, then the value: 0x1F40 is 8000, shown in
    // thousandths as 8.000.
    QTest::newRow("8000") << withCrc(QByteArray::fromHex("01 03 02 1F 40")) << 0 << QStringList{"0 8.000"};
    // Raw 100, 65336 and 20001 as the window shows them; numbered from the start register.
    QTest::newRow("three from 2") << QByteArray::fromHex("02 03 06 00 64 FF 38 4E 21 00 2C") << 2
                                  << QStringList{"2 0.100", "3 -0.200", "4 -45.535"};
    // FFFF means no value and is not counted down to -0.001. It still uses up register number 5,
    // so the next value is numbered 6. That value, 4E20, is 20000, the highest raw figure that
    // stays positive; 20001 in the row above already reads -45.535.
    QTest::newRow("marker") << withCrc(QByteArray::fromHex("01 03 04 FF FF 4E 20")) << 5
                            << QStringList{"5 error: no value (0xFFFF)", "6 20.000"};
    // A byte count larger than the frame: only the values the frame holds.
    QTest::newRow("count past the frame")
        << withCrc(QByteArray::fromHex("01 03 08 00 01")) << 0 << QStringList{"0 0.001"};
    // Half a register and no CRC: the result is an empty list, not a value made from the one byte
    // that came.
    QTest::newRow("too short") << QByteArray::fromHex("01 03 02 00") << 0 << QStringList{};
}

void TestCommandLogic::registers()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, start);
    QFETCH(QStringList, lines);
    QStringList got;
    // The start register only sets the numbering, since a reply does not carry it. Comparing the
    // finished text pins the three decimals and the wording of the error along with the values.
    for (const clilogic::Register &r : clilogic::decodeRegisters(reply, start))
        got << clilogic::registerText(r);
    QCOMPARE(got, lines);
}

void TestCommandLogic::plan_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("first");
    QTest::addColumn<QStringList>("frames"); // hex of each write request
    QTest::addColumn<QList<int>>("skipped");
    QTest::addColumn<QString>("error");

    // Written out with its CRC, while the later frames get theirs from withCrc(), so this row also
    // checks the checksum against fixed bytes. The fourth byte is the position, and the serial
    // number follows it.
    const QString f1 = "01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02";
    QTest::newRow("one") << QStringList{kSn1} << 1 << QStringList{f1} << QList<int>{} << QString();
    // Positions count up from the first one: 23 and 24 are 17 and 18 in the fourth byte of the two
    // frames.
    QTest::newRow("two from 23")
        << QStringList{kSn1, kSn2} << 23
        << QStringList{QString::fromLatin1(
                           withCrc(QByteArray::fromHex("01220C17") + QByteArray::fromHex(kSn1.toLatin1()))
                               .toHex(' ')
                               .toUpper()),
                       QString::fromLatin1(
                           withCrc(QByteArray::fromHex("01220C18") + QByteArray::fromHex(kSn2.toLatin1()))
                               .toHex(' ')
                               .toUpper())}
        << QList<int>{} << QString();
    // An empty entry gives no frame but keeps its place: the serial number after it goes to
    // position 2, not 1, and the skipped list names entry 1.
    QTest::newRow("empty entry skipped")
        << QStringList{"", kSn1} << 1
        << QStringList{QString::fromLatin1(
               withCrc(QByteArray::fromHex("01220C02") + QByteArray::fromHex(kSn1.toLatin1()))
                   .toHex(' ')
                   .toUpper())}
        << QList<int>{1} << QString();
    // The second serial number would land on 24 + 1 = 25. That refuses the plan as a whole,
    // although the first one would still fit.
    QTest::newRow("past 24") << QStringList{kSn1, kSn2} << 24 << QStringList{} << QList<int>{}
                             << "position 25";
    QTest::newRow("seven bytes") << QStringList{"28 FF 64 1E 02 00 00"} << 1 << QStringList{} << QList<int>{}
                                 << "entry 1";
    QTest::newRow("two spaces") << QStringList{kSn1, "28  FF 64 1E 02 00 00 5A"} << 1 << QStringList{}
                                << QList<int>{} << "entry 2";
    QTest::newRow("not hex") << QStringList{"28 FF 64 1E 02 00 00 5G"} << 1 << QStringList{} << QList<int>{}
                             << "entry 1";
    // Hexadecimal 100 is 256, one more than a byte can hold.
    QTest::newRow("byte 100") << QStringList{"28 FF 64 1E 02 00 00 100"} << 1 << QStringList{} << QList<int>{}
                              << "entry 1";
    // One-digit bytes are what the window's byte boxes take too.
    QTest::newRow("one digit")
        << QStringList{"28 F 64 1E 2 0 0 5A"} << 1
        << QStringList{QString::fromLatin1(
               withCrc(QByteArray::fromHex("01220C01 28 0F 64 1E 02 00 00 5A")).toHex(' ').toUpper())}
        << QList<int>{} << QString();
}

void TestCommandLogic::plan()
{
    QFETCH(QStringList, entries);
    QFETCH(int, first);
    QFETCH(QStringList, frames);
    QFETCH(QList<int>, skipped);
    QFETCH(QString, error);

    // The 1 is the module's address, the first byte of each expected frame; first is the position
    // that entry 1 goes to.
    const clilogic::WritePlan p = clilogic::planWrite(entries, 1, first);
    // A refused row ends here, so the empty frames and skipped columns of such rows are not
    // compared with anything.
    if (!error.isEmpty()) {
        QVERIFY(!p.ok());
        QVERIFY2(p.error.contains(error), qPrintable(p.error));
        return;
    }
    QVERIFY2(p.ok(), qPrintable(p.error));
    QStringList got;
    for (const clilogic::WriteItem &i : p.items) {
        got << QString::fromLatin1(i.frame.toHex(' ').toUpper());
        // What must read back is what the frame carries.
        QCOMPARE(i.serial, QString::fromLatin1(i.frame.mid(4, 8).toHex(' ').toUpper()));
    }
    QCOMPARE(got, frames);
    QCOMPARE(p.skipped, skipped);
}

// These rows set the limits of one entry: letter case and a missing leading zero do not matter,
// but the number of bytes and the blanks between them do.
void TestCommandLogic::serialEntries_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("bytes"); // hex; empty: refused
    QTest::addColumn<QString>("why");

    QTest::newRow("as saved") << kSn1 << "28FF641E0200005A" << QString();
    QTest::newRow("lower case") << "28 ff 64 1e 02 00 00 5a"
                                << "28FF641E0200005A" << QString();
    QTest::newRow("one digit, as the byte boxes take it") << "28 F 64 1E 2 0 0 5A"
                                                          << "280F641E0200005A" << QString();
    // One blank at the end adds no byte, so the entry still holds eight. A blank at the start or a
    // doubled one is refused further down, because it would put an empty byte among the others.
    QTest::newRow("a blank after the last byte") << kSn1 + " "
                                                 << "28FF641E0200005A" << QString();
    // The window would write the first eight and drop the ninth.
    QTest::newRow("nine bytes") << kSn1 + " 11" << QString() << ": it holds 9";
    QTest::newRow("seven bytes") << "28 FF 64 1E 02 00 00" << QString() << ": it holds 7";
    // The window's boxes would get an empty byte.
    QTest::newRow("two blanks in a row") << "28  FF 64 1E 02 00 00 5A" << QString() << "two blanks in a row";
    QTest::newRow("a blank before the first byte") << " " + kSn1 << QString() << "a blank before its first";
    QTest::newRow("not hex") << "28 FF 64 1E 02 00 00 5G" << QString() << "'5G' is no hexadecimal byte";
    QTest::newRow("byte 100") << "28 FF 64 1E 02 00 00 100" << QString() << "'100'";
    // The value 0x64 would fit into a byte; it is the third digit that gets it refused.
    QTest::newRow("three digits") << "28 FF 064 1E 02 00 00 5A" << QString() << "'064'";
    // Unicode counts the fullwidth 5 as a digit, so a check that merely asks whether a character
    // is a digit would let it through.
    QTest::newRow("fullwidth digits") << "28 FF 64 1E 02 00 00 ５A" << QString() << "'５A'";
}

// One reading of an entry: the plan of a write and the check of a file take and refuse the same.
void TestCommandLogic::serialEntries()
{
    QFETCH(QString, entry);
    QFETCH(QString, bytes);
    QFETCH(QString, why);

    const clilogic::SerialEntry e = clilogic::parseSerialEntry(entry);
    // An empty bytes column means a refusal, and then the why column holds the part of the message
    // to look for.
    QCOMPARE(e.bytes.has_value(), !bytes.isEmpty());
    if (e.bytes)
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(e.bytes->data()), 8).toHex().toUpper(),
                 bytes.toLatin1());
    else
        QVERIFY2(e.why.contains(why), qPrintable(e.why));

    const clilogic::WritePlan plan = clilogic::planWrite({entry}, 1, 1);
    // A plan that skips an entry is ok as well, so ok() alone does not show that the entry was
    // taken; there has to be a frame for it.
    QCOMPARE(plan.ok() && !plan.items.isEmpty(), e.bytes.has_value());
    // The smallest file that carries the entry: a count of 1, then the entry in quotes. The quotes
    // keep a leading blank as part of the entry, where a blank in front of a field would be passed
    // over.
    const QByteArray file = "1\r\n\"" + entry.toUtf8() + "\"\r\n";
    const QString refused = clilogic::refuseFile(file, snfile::readSnFile(file), true, nullptr);
    QCOMPARE(refused.isEmpty(), e.bytes.has_value());
    if (!e.bytes) {
        // Each caller puts its own place in front, such as the entry or the line, and ends with
        // the reason from parseSerialEntry. Rewording the reason in just one of them fails here.
        QVERIFY2(plan.error.endsWith(e.why), qPrintable(plan.error));
        QVERIFY2(refused.endsWith(e.why), qPrintable(refused));
    }
}

// An empty readBack stands for a module that gave no serial number, and an empty text for a match.
void TestCommandLogic::mismatch_data()
{
    QTest::addColumn<QString>("readBack");
    QTest::addColumn<QString>("text");
    QTest::newRow("the same") << kSn1 << QString();
    QTest::newRow("another") << kSn2 << "position 4: wrote " + kSn1 + ", read back " + kSn2;
    QTest::newRow("nothing") << QString() << "position 4: wrote " + kSn1 + ", read back nothing";
}

void TestCommandLogic::mismatch()
{
    QFETCH(QString, readBack);
    QFETCH(QString, text);
    // Entry 1 is planned for position 4, so the expected messages show that a mismatch is reported
    // by position and not by entry number.
    const clilogic::WritePlan p = clilogic::planWrite({kSn1}, 1, 4);
    QVERIFY(p.ok());
    QCOMPARE(clilogic::mismatch(p.items.first(), readBack), text);
}

// Arguments may hold bytes that are not UTF-8, such as file names in another encoding. The shown
// column spells each such byte as a backslash, x and two hex digits; the doubled backslashes in it
// are C++ spelling for one.
void TestCommandLogic::argumentBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");

    QTest::newRow("ASCII") << QByteArray("units.jsonl") << "units.jsonl";
    QTest::newRow("UTF-8") << QByteArray("传感器.txt") << "传感器.txt";
    QTest::newRow("four-byte UTF-8") << QByteArray("\xF0\x9F\x98\x80.txt")
                                     << QString::fromUtf8("\xF0\x9F\x98\x80.txt");
    // U+1F4A9's low surrogate is U+DCA9, which a kept byte 0xA9 would be alone.
    QTest::newRow("a pair whose low half looks kept")
        << QByteArray("\xF0\x9F\x92\xA9\xA9") << QString::fromUtf8("\xF0\x9F\x92\xA9\\xA9");
    // No byte here belongs to a valid sequence: B4, AB and B8 are continuation bytes without a
    // lead, D0 and C6 are leads without a continuation, and F7 leads nothing in UTF-8. So all six
    // are kept one by one, and the ASCII ending stays readable.
    QTest::newRow("GBK") << QByteArray("\xB4\xAB\xB8\xD0\xC6\xF7.txt")
                         << "\\xB4\\xAB\\xB8\\xD0\\xC6\\xF7.txt";
    QTest::newRow("a lone FF") << QByteArray("rec\xFF.jsonl") << "rec\\xFF.jsonl";
    // A lax decoder would read C0 AF as 2F, a slash. That would put a path separator into the name
    // and lose the two original bytes on the way back.
    QTest::newRow("overlong slash") << QByteArray("a\xC0\xAF") << "a\\xC0\\xAF";
    // Decoded by arithmetic alone, these three bytes give U+D800, half of a surrogate pair. UTF-8
    // does not allow that, so they are kept as bytes.
    QTest::newRow("UTF-8 of a surrogate") << QByteArray("\xED\xA0\x80") << "\\xED\\xA0\\x80";
    // This would be 0x110000, one past the last code point.
    QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << "\\xF4\\x90\\x80\\x80";
    // E4 announces three bytes and only one follows. Both are kept singly, and in the next row the
    // x after them remains an ordinary character.
    QTest::newRow("cut short at the end") << QByteArray("\xE4\xBD") << "\\xE4\\xBD";
    QTest::newRow("cut short, then ASCII") << QByteArray("\xE4\xBDx") << "\\xE4\\xBDx";
    // A decoder that swallows the mark would lose three bytes on the way back, so it has to come
    // through as U+FEFF.
    QTest::newRow("a byte order mark")
        << QByteArray("\xEF\xBB\xBFsn.txt") << QChar(char16_t(0xFEFF)) + QStringLiteral("sn.txt");
}

// A name keeps its bytes through the parser's text and back, and shows the ones that are not UTF-8.
void TestCommandLogic::argumentBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    const QString text = clilogic::argumentText(bytes);
    // The round trip has to be exact to the byte, or a file would be opened or created under a
    // different name from the one given.
    QCOMPARE(clilogic::argumentBytes(text), bytes);
    // No row contains a backslash of its own, so a backslash in the shown text always means a kept
    // byte. The check below relies on that to tell which rows are valid UTF-8.
    QCOMPARE(clilogic::shownText(text), shown);
    // Valid UTF-8 is its text, a byte order mark included.
    if (!shown.contains(QLatin1Char('\\')))
        QCOMPARE(text, shown);
}

// A kept byte sits in the text as half a surrogate pair, which has no UTF-8 form, so jsonLine has
// to replace it before the line is encoded. The name is placed in a nested object, in an array and
// inside a plain string, because the replacement has to reach all three.
void TestCommandLogic::jsonShowsKeptBytes()
{
    const QString name = clilogic::argumentText("rec\xFF.jsonl");
    const QString line = clilogic::jsonLine({{"options", QJsonObject{{"log", name}}},
                                             {"args", QJsonArray{name}},
                                             {"reason", "cannot read " + name}});
    // Parsing undoes JSON's own doubling of the backslash, so the comparisons see what a reader of
    // the log gets: one backslash, then xFF.
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    QCOMPARE(o.value("options").toObject().value("log").toString(), QStringLiteral("rec\\xFF.jsonl"));
    QCOMPARE(o.value("args").toArray().at(0).toString(), QStringLiteral("rec\\xFF.jsonl"));
    QCOMPARE(o.value("reason").toString(), QStringLiteral("cannot read rec\\xFF.jsonl"));
}

// Each label goes through two functions: refuseUnit decides whether it is taken, and escapedText
// gives the form that may be printed.
void TestCommandLogic::units_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("why"); // empty: taken
    QTest::addColumn<QString>("echo");

    QTest::newRow("Latin") << "KV-2026 0042 é" << QString() << "KV-2026 0042 é";
    QTest::newRow("Chinese") << "单元 42" << QString() << "单元 42";
    // Both characters, U+20000 and U+1F4A9, take two UTF-16 units each. They have to be judged as
    // whole code points: either half alone is not printable, and the low half of the second,
    // U+DCA9, looks like a kept byte.
    QTest::newRow("beyond the BMP") << QString::fromUtf8("单元\xF0\xA0\x80\x80 \xF0\x9F\x92\xA9") << QString()
                                    << QString::fromUtf8("单元\xF0\xA0\x80\x80 \xF0\x9F\x92\xA9");
    // The four bytes are U+E0001, an invisible format character. Above U+FFFF the escape is a
    // capital U with eight digits.
    QTest::newRow("a format character beyond the BMP")
        << QString::fromUtf8("KV\xF3\xA0\x80\x81") << "printable"
        << "KV\\U000E0001";
    QTest::newRow("empty") << ""
                           << "1 to 128"
                           << "";
    // One past the limit. The echo comes back at full length: escapedText escapes but does not
    // shorten.
    QTest::newRow("129 characters") << QString(129, 'K') << "1 to 128" << QString(129, 'K');
    QTest::newRow("a blank") << " "
                             << "blanks only"
                             << " ";
    // U+3000 counts as a blank too, so two of them make a label of blanks only. The echo leaves
    // them as they are.
    QTest::newRow("ideographic blanks") << "\u3000\u3000"
                                        << "blanks only"
                                        << "\u3000\u3000";
    // U+FFFD usually marks text that lost bytes in an earlier decoding. It is refused for that
    // reason and not as unprintable, so the echo shows it unescaped.
    QTest::newRow("U+FFFD") << "KV\uFFFD42"
                            << "U+FFFD"
                            << "KV\uFFFD42";
    QTest::newRow("line separator") << "KV\u2028"
                                    << "printable"
                                    << "KV\\u2028";
    QTest::newRow("paragraph separator") << "KV\u202942"
                                         << "printable"
                                         << "KV\\u202942";
    QTest::newRow("tab") << "A\tB"
                         << "printable"
                         << "A\\x09B";
    // Printed raw, this would clear the terminal and switch its colour. Escaping the ESC character
    // is enough; the rest is ordinary text and stays as typed.
    QTest::newRow("escape sequence") << "\x1b[2J\x1b[31mOK"
                                     << "printable"
                                     << "\\x1B[2J\\x1B[31mOK";
    QTest::newRow("C1 control") << "A\u0085B"
                                << "printable"
                                << "A\\x85B";
    QTest::newRow("zero-width space") << "A\u200BB"
                                      << "printable"
                                      << "A\\u200BB";
    // In the echo a kept byte has the same form as a control character: x and two digits.
    QTest::newRow("a byte that is not UTF-8") << clilogic::argumentText("KV\xFF") << "not UTF-8"
                                              << "KV\\xFF";
}

// A label is taken only as printable text, and a refused one is echoed with nothing raw in it.
void TestCommandLogic::units()
{
    QFETCH(QString, label);
    QFETCH(QString, why);
    QFETCH(QString, echo);
    const QString refused = clilogic::refuseUnit(label);
    QCOMPARE(refused.isEmpty(), why.isEmpty());
    // An empty why is contained in any text, so for a label that is taken the line above does the
    // checking.
    QVERIFY2(refused.contains(why), qPrintable(refused));
    // Checked for accepted labels as well: their echo must equal the label, Chinese text included.
    QCOMPARE(clilogic::escapedText(label), echo);
}

// These rows decide whether a word standing where a value belongs is really the next option, as
// when the value was left out.
void TestCommandLogic::optionAsValue_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("option");
    QTest::newRow("--json") << "--json" << true;
    // The name ends at the equals sign, so port is what gets looked up.
    QTest::newRow("--port=COM3") << "--port=COM3" << true;
    QTest::newRow("-o") << "-o" << true;
    // Only names from the list count. A word with dashes that matches none of them stays a value,
    // and so does a negative number, which parseMillivolts accepts.
    QTest::newRow("an option of no one") << "--frob" << false;
    QTest::newRow("a negative millivolt figure") << "-0.5" << false;
    QTest::newRow("a label with a dash") << "KV-1" << false;
    QTest::newRow("a double dash") << "--" << false;
    QTest::newRow("empty") << "" << false;
}

void TestCommandLogic::optionAsValue()
{
    QFETCH(QString, value);
    QFETCH(bool, option);
    // Long and short names share one list and are given without their dashes.
    QCOMPARE(clilogic::namesOption(value, {"json", "port", "o", "h", "help"}), option);
}

void TestCommandLogic::serialsFile_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<QByteArray>("file");

    // The 57-byte example file of the window's save.
    QTest::newRow("1-2") << 1 << 2 << QStringList{kSn1, kSn2}
                         << QByteArray("2\r\n\"28 FF 64 1E 02 00 00 5A\"\r\n\"28 FF 9C 07 03 00 00 8B\"\r\n");
    // Positions before the range were not read: empty entries, as the window writes them.
    QTest::newRow("2-3")
        << 2 << 3 << QStringList{kSn1, kSn2}
        << QByteArray("3\r\n\"\"\r\n\"28 FF 64 1E 02 00 00 5A\"\r\n\"28 FF 9C 07 03 00 00 8B\"\r\n");
}

void TestCommandLogic::serialsFile()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(QStringList, serials);
    QFETCH(QByteArray, file);

    const QByteArray got = clilogic::serialsFile({first, last}, serials);
    QCOMPARE(got, file);
    // And the window's reader gives back what was read, ready to be written again.
    const snfile::ImportResult back = snfile::readSnFile(got);
    QVERIFY(!back.failed);
    // The count is the last position, not the number of serial numbers: for 2-3 the file says 3
    // and holds two.
    QCOMPARE(int(*back.count), last);
    // Written back from position 1, the empty entries in front are skipped but still counted. For
    // 2-3 that leaves two items, the first at position 2, so each serial number returns to the
    // place it was read from.
    const clilogic::WritePlan p = clilogic::planWrite(back.entries, 1, 1);
    QVERIFY2(p.ok(), qPrintable(p.error));
    QCOMPARE(int(p.items.size()), serials.size());
    QCOMPARE(p.items.first().position, first);
}

void TestCommandLogic::port_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("linkHere"); // <programDir>/COM3 exists
    QTest::addColumn<QString>("path");  // relative to programDir when it starts with "./"

    // A path is passed on as given; nothing has to exist there.
    QTest::newRow("path") << "/dev/ttyUSB0" << false << "/dev/ttyUSB0";
    // A link in the program's directory goes before the built-in meaning of the name, and the
    // lower-case spelling in the next row finds the same link.
    QTest::newRow("COM3 linked") << "COM3" << true << "./COM3";
    QTest::newRow("com3 linked") << "com3" << true << "./COM3";
#ifdef Q_OS_WIN
    QTest::newRow("COM3 built in") << "COM3" << false << "COM3";
#else
    // COM names count from 1 and the ttyS devices from 0, so COM3 is ttyS2. COM0 would need a
    // device numbered -1 and is refused.
    QTest::newRow("COM3 built in") << "COM3" << false << "/dev/ttyS2";
#endif
    QTest::newRow("COM0") << "COM0" << false << QString();
    QTest::newRow("empty") << "" << false << QString();
}

void TestCommandLogic::port()
{
    QFETCH(QString, option);
    QFETCH(bool, linkHere);
    QFETCH(QString, path);

    // A new directory for each row, so a link made for one row cannot turn up in the next.
    QTemporaryDir dir;
#ifdef Q_OS_WIN
    if (linkHere)
        QSKIP("COMn is the port's own name on Windows: no links");
#endif
    // The target does not matter, only that the link exists. The expected result is the path of
    // the link itself, not /dev/null.
    if (linkHere)
        QVERIFY(QFile::link("/dev/null", dir.filePath("COM3")));
    const auto got = clilogic::resolvePort(option, dir.path());
    QCOMPARE(got.has_value(), !path.isEmpty());
    if (got)
        QCOMPARE(*got, path.startsWith("./") ? QDir(dir.path()).absoluteFilePath(path.mid(2)) : path);
}

void TestCommandLogic::refusedFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    // False refuses a file at an empty entry; true passes over it and lists its number.
    QTest::addColumn<bool>("skipEmpty");
    QTest::addColumn<QString>("error"); // empty: written
    QTest::addColumn<QList<int>>("skipped");

    const QByteArray q1 = "\"" + kSn1.toLatin1() + "\"";
    const QByteArray q2 = "\"" + kSn2.toLatin1() + "\"";
    QTest::newRow("as saved") << "2\r\n" + q1 + "\r\n" + q2 + "\r\n" << false << QString() << QList<int>{};
    QTest::newRow("no count") << QByteArray("") << false << "line 1 holds no entry count" << QList<int>{};
    // The count is judged before the entries: this file has none, yet the message is about 129 and
    // not about an early end.
    QTest::newRow("count 129") << QByteArray("129\r\n") << false
                               << "line 1: a count of 129 is more than the 128" << QList<int>{};
    QTest::newRow("ends early") << "3\r\n" + q1 + "\r\n"
                                << false << "line 1 promises 3 entries, the file ends after 1"
                                << QList<int>{};
    QTest::newRow("blank line after the count")
        << "2\r\n\r\n" + q1 + "\r\n" + q2 + "\r\n"
        << false << "line 2 is blank: it would be entry 1" << QList<int>{};
    // Skipping empty entries does not cover a bare blank line. Read as entry 2, it would push the
    // serial numbers after it one position further, so it is refused even with skipEmpty set. A
    // pair of quotes with nothing in it is how a file leaves a position out.
    QTest::newRow("blank line, LF only") << "3\n" + q1 + "\n\n" + q2 + "\n" + q1 + "\n"
                                         << true << "line 3 is blank: it would be entry 2" << QList<int>{};
    QTest::newRow("blanks only on a line") << "2\r\n" + q1 + "\r\n \t\r\n"
                                           << true << "line 3 is blank: it would be entry 2" << QList<int>{};
    // Once the promised entries are read, blank lines can shift nothing and are let through.
    QTest::newRow("blank lines after the entries") << "1\r\n" + q1 + "\r\n\r\n\r\n"
                                                   << false << QString() << QList<int>{};
    QTest::newRow("empty entry") << "2\r\n\"\"\r\n" + q2 + "\r\n"
                                 << false << "line 2: entry 1 is empty" << QList<int>{};
    QTest::newRow("empty entry, skipped") << "3\r\n" + q1 + "\r\n\"\"\r\n" + q2 + "\r\n"
                                          << true << QString() << QList<int>{2};
    // Quotes around blanks only count as empty, the same as quotes around nothing.
    QTest::newRow("quoted blanks, skipped") << "2\r\n\"   \"\r\n" + q2 + "\r\n"
                                            << true << QString() << QList<int>{1};
    // Entries on one line, and a quoted entry across a line end: the lines still count.
    QTest::newRow("commas") << "3\r\n" + q1 + ",\"\"," + q2 + "\r\n"
                            << false << "line 2: entry 2 is empty" << QList<int>{};
    QTest::newRow("quote across lines")
        << QByteArray("2\r\n\"28 FF\r\n\"\r\n\"\"\r\n") << false
        << "line 2: entry 1 (\"28 FF  \") is not eight hexadecimal bytes: it holds 2" << QList<int>{};
    // Taken whole or refused: nothing of such a file is written.
    QTest::newRow("more entries than the count")
        << "2\r\n" + q1 + "\r\n" + q2 + "\r\n" + q1 + "\r\n"
        << false << "line 4 holds more than the 2 entries line 1 counts" << QList<int>{};
    QTest::newRow("more entries on the last line")
        << "1\r\n" + q1 + "," + q2 + "\r\n"
        << false << "line 2 holds more than the 1 entries" << QList<int>{};
    QTest::newRow("nine bytes")
        << "2\r\n" + q1 + "\r\n\"28 FF 9C 07 03 00 00 8B 11\"\r\n"
        << false
        << "line 3: entry 2 (\"28 FF 9C 07 03 00 00 8B 11\") is not eight hexadecimal bytes: it holds 9"
        << QList<int>{};
    QTest::newRow("seven bytes")
        << QByteArray("1\r\n\"28 FF 9C 07 03 00 00\"\r\n") << false
        << "line 2: entry 1 (\"28 FF 9C 07 03 00 00\") is not eight hexadecimal bytes" << QList<int>{};
    // The two spellings differ in letter case but give the same eight bytes, and those are what is
    // compared. The message names both places so that either can be corrected.
    QTest::newRow("one serial at two positions")
        << "3\r\n" + q1 + "\r\n" + q2 + "\r\n\"28 ff 64 1e 02 00 00 5a\"\r\n"
        << false << "line 4: entry 3 holds the serial number of entry 1 (line 2)" << QList<int>{};
    // The NUL is added as a QByteArray of length one, because a string literal would end at it and
    // the rest of the line would be lost.
    QTest::newRow("NUL in an entry") << "2\r\n" + q1 + "\r\n\"28 FF 9C 07 03 00 00 8B\"" +
                                            QByteArray(1, '\0') + "\r\n"
                                     << false << "line 3 holds a control character (0x00)" << QList<int>{};
    // A tab between the bytes of an entry is refused, while a tab in front of a field passes, as a
    // row below shows.
    QTest::newRow("tab inside an entry") << QByteArray("1\r\n\"28 FF 64 1E\t02 00 00 5A\"\r\n") << false
                                         << "line 2 holds a control character (0x09)" << QList<int>{};
    QTest::newRow("escape after the quote")
        << "1\r\n" + q1 + "\x1b\r\n"
        << false << "line 2 holds a control character (0x1B)" << QList<int>{};
    QTest::newRow("NUL after the last entry")
        << "1\r\n" + q1 + "\r\n" + QByteArray(1, '\0') << false
        << "line 3 holds a control character (0x00) after the last entry" << QList<int>{};
    QTest::newRow("blanks before fields pass") << "2\r\n\t " + q1 + ",\t" + q2 + " \r\n"
                                               << false << QString() << QList<int>{};
    QTest::newRow("LF and lone CR line ends pass") << "2\n" + q1 + "\r" + q2 + "\n"
                                                   << false << QString() << QList<int>{};
    QTest::newRow("quote across lines, empty after it")
        << "2\r\n\"" + kSn1.toLatin1() + "\r\n\"\r\n\"\"\r\n"
        << false << "line 4: entry 2 is empty" << QList<int>{};
}

void TestCommandLogic::refusedFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, skipEmpty);
    QFETCH(QString, error);
    QFETCH(QList<int>, skipped);
    QList<int> got;
    const QString why = clilogic::refuseFile(file, snfile::readSnFile(file), skipEmpty, &got);
    if (error.isEmpty())
        QCOMPARE(why, QString());
    else
        QVERIFY2(why.startsWith(error), qPrintable(why));
    // Compared only for files that pass; what the list holds after a refusal is left open.
    if (error.isEmpty())
        QCOMPARE(got, skipped);
}

// A family code other than 0x28 is written (the window would not confirm it), but said.
void TestCommandLogic::familyWarning()
{
    const QByteArray file = "3\r\n\"" + kSn1.toLatin1() + "\"\r\n\"\"\r\n\"10 FF 9C 07 03 00 00 8B\"\r\n";
    const snfile::ImportResult read = snfile::readSnFile(file);
    QList<int> skipped;
    QCOMPARE(clilogic::refuseFile(file, read, true, &skipped), QString());
    QCOMPARE(
        clilogic::fileWarnings(file, read),
        QStringList{"line 4: entry 3 has family code 0x10, not 0x28: the window's confirmation of a write "
                    "takes only 0x28"});
    const QByteArray plain = "1\r\n\"" + kSn1.toLatin1() + "\"\r\n";
    QVERIFY(clilogic::fileWarnings(plain, snfile::readSnFile(plain)).isEmpty());
}

// The names column holds the commands that the refusal has to point to.
void TestCommandLogic::readFunctions_data()
{
    QTest::addColumn<int>("fn");
    QTest::addColumn<QString>("names"); // empty: taken
    QTest::newRow("3 holding registers") << 3 << QString();
    QTest::newRow("4 input registers") << 4 << QString();
    // In Modbus, 5, 6 and 16 all write: a coil, one register and several registers.
    QTest::newRow("6 writes the address register") << 6 << "set-address";
    QTest::newRow("5 writes") << 5 << "set-address and write-serials";
    QTest::newRow("16 writes") << 16 << "set-address and write-serials";
    // 0x22 is the function byte of the write frames in plan_data(), and 0x25 that of the address
    // answers in probeAnswer_data(). Each has its own command, which the refusal names.
    QTest::newRow("0x22") << 0x22 << "identify or write-serials";
    QTest::newRow("0x23") << 0x23 << "use serials";
    QTest::newRow("0x25") << 0x25 << "use address, count or find";
    QTest::newRow("0") << 0 << "none of the module's reads";
    // Reading coils is a read in Modbus too, but it is refused because just 3 and 4 are let
    // through.
    QTest::newRow("1 coils") << 1 << "none of the module's reads";
}

// A read never writes: only 3 and 4 go out, anything else names the command for the job.
void TestCommandLogic::readFunctions()
{
    QFETCH(int, fn);
    QFETCH(QString, names);
    const QString why = clilogic::refuseReadFunction(QStringLiteral("poll"), fn);
    if (names.isEmpty()) {
        QCOMPARE(why, QString());
        return;
    }
    // The message begins with the name of the calling command and gives the function in decimal,
    // so 0x22 appears as 34.
    QVERIFY2(why.startsWith(QStringLiteral("poll --fn %1: a read takes function 3 or 4").arg(fn)),
             qPrintable(why));
    QVERIFY2(why.contains(names), qPrintable(why));
}

void TestCommandLogic::stats_data()
{
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<double>("mean");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("stddev");

    // One value has no spread, so 0 is expected instead of the 0 / 0 that dividing by n - 1 would
    // give.
    QTest::newRow("one") << QList<double>{8.0} << 8.0 << 8.0 << 8.0 << 0.0;
    // The divisor is n - 1: the squares add up to 1 + 1 = 2, and 2 / 1 gives the root of 2.
    // Dividing by n would give 1.
    QTest::newRow("two") << QList<double>{7.0, 9.0} << 8.0 << 7.0 << 9.0 << std::sqrt(2.0);
    QTest::newRow("negative") << QList<double>{-1.0, -2.0, -3.0} << -2.0 << -3.0 << -1.0 << 1.0;
}

void TestCommandLogic::stats()
{
    QFETCH(QList<double>, values);
    QFETCH(double, mean);
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(double, stddev);
    const clilogic::Stats st = clilogic::statsOf(values);
    QCOMPARE(st.n, int(values.size()));
    QCOMPARE(st.mean, mean);
    QCOMPARE(st.min, min);
    QCOMPARE(st.max, max);
    // An absolute tolerance, because QCOMPARE compares doubles relative to their size and allows
    // no rounding error where 0 is expected.
    QVERIFY(std::abs(st.stddev - stddev) < 1e-12);
    // An empty list must be accepted and report n as 0; its other figures are not pinned.
    QCOMPARE(clilogic::statsOf({}).n, 0);
}

void TestCommandLogic::millivolts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("value");

    QTest::newRow("whole") << "8" << true << 8.0;
    QTest::newRow("fraction") << "8.125" << true << 8.125;
    QTest::newRow("negative") << "-0.5" << true << -0.5;
    // Three places are the resolution of a register, one thousandth. A fourth is refused and not
    // rounded away.
    QTest::newRow("four places") << "8.1255" << false << 0.0;
    QTest::newRow("unit") << "8mV" << false << 0.0;
    QTest::newRow("exponent") << "1e3" << false << 0.0;
    QTest::newRow("empty") << "" << false << 0.0;
    QTest::newRow("point alone") << "8." << false << 0.0;
}

void TestCommandLogic::millivolts()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(double, value);
    const auto v = clilogic::parseMillivolts(text);
    QCOMPARE(v.has_value(), ok);
    if (ok)
        QCOMPARE(*v, value);
    // The window's signed reading: above 20000 the raw value counts down from 65536.
    QCOMPARE(clilogic::millivolts(8000), 8.0);
    QCOMPARE(clilogic::millivolts(20001), -45.535);
}

namespace {

// Two answers laid over each other, as two drivers on one pair leave them: a byte reads low
// where either drove it low.
QByteArray overlaid(const QByteArray &a, const QByteArray &b)
{
    // The result has the length of the first answer: bytes past the end of the second stay as they
    // are, and surplus bytes of the second are dropped.
    QByteArray out = a;
    for (qsizetype i = 0; i < out.size() && i < b.size(); ++i)
        out[i] = char(quint8(a.at(i)) & quint8(b.at(i)));
    return out;
}

} // namespace

void TestCommandLogic::probeAnswer_data()
{
    QTest::addColumn<int>("asked"); // 0xFA: the fixed-address read; else a register read there
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QList<int>>("addresses");
    QTest::addColumn<bool>("collision");

    // An address answer names its module twice, in the first byte and again in the data. With the
    // two CRC bytes it is 7 bytes long.
    const QByteArray m1 = withCrc(QByteArray::fromHex("0125020100"));
    const QByteArray m2 = withCrc(QByteArray::fromHex("0225020200"));
    const QByteArray m3 = withCrc(QByteArray::fromHex("0325020300"));
    const QByteArray m7 = withCrc(QByteArray::fromHex("0725020700"));
    QTest::newRow("FA: nothing") << 0xFA << QByteArray() << QList<int>{} << false;
    QTest::newRow("FA: one module") << 0xFA << m3 << QList<int>{3} << false;
    // Both answers arrived whole, so both addresses are reported, and the collision is flagged as
    // well.
    QTest::newRow("FA: two, one after the other") << 0xFA << m3 + m7 << QList<int>{3, 7} << true;
    // An overlay can look right up to the CRC: 03 and 07 combine to 03, so the first five bytes
    // are just those of module 3. The CRC no longer fits, so no address is taken from it.
    QTest::newRow("FA: two overlaid: 03 25 02 03 00 08 3C")
        << 0xFA << QByteArray::fromHex("03250203 00083C") << QList<int>{} << true;
    // 01 and 02 have no bit in common, so the address byte becomes 00. This has to count as a
    // collision and must not be reported as a module at address 0.
    QTest::newRow("FA: 1 and 2 overlaid, read as address 0")
        << 0xFA << overlaid(m1, m2) << QList<int>{} << true;
    QTest::newRow("FA: a stray byte, then two overlaid")
        << 0xFA << QByteArray(1, '\xFF') + overlaid(m3, m7) << QList<int>{} << true;
    // Noise is no second module.
    QTest::newRow("FA: one, then a stray byte") << 0xFA << m3 + QByteArray(1, '\0') << QList<int>{3} << false;
    QTest::newRow("FA: a stray byte, then one")
        << 0xFA << QByteArray(1, '\xFF') + m7 << QList<int>{7} << false;
    // Six of seven bytes: too little to name a module, and no proof that two of them answered.
    QTest::newRow("FA: cut short") << 0xFA << m3.left(6) << QList<int>{} << false;
    // An exception sets the top bit of the function, 25 to A5. It is still a whole frame with a
    // valid CRC, so its first byte is good for an address.
    QTest::newRow("FA: an exception names its module too")
        << 0xFA << withCrc(QByteArray::fromHex("09A501")) << QList<int>{9} << false;

    const QByteArray r5 = withCrc(QByteArray::fromHex("0503021F40"));
    // The value differs from the one above, 8001 instead of 8000, because two identical answers
    // laid over each other would give that same answer and could not be told from a single one.
    const QByteArray r5b = withCrc(QByteArray::fromHex("0503021F41"));
    QTest::newRow("05: one reply") << 5 << r5 << QList<int>{5} << false;
    // The address is listed once for each answer, so two entries of 5 are what shows two modules
    // sharing it.
    QTest::newRow("05: two modules at 5, one after the other") << 5 << r5 + r5b << QList<int>{5, 5} << true;
    QTest::newRow("05: two modules at 5, overlaid") << 5 << overlaid(r5, r5b) << QList<int>{} << true;
    // The extra byte equals the address and could be taken for the start of a second answer, but
    // one byte alone proves nothing.
    QTest::newRow("05: a reply, then a trailing byte")
        << 5 << r5 + QByteArray(1, '\x05') << QList<int>{5} << false;
    QTest::newRow("05: an exception")
        << 5 << withCrc(QByteArray::fromHex("058302")) << QList<int>{5} << false;
    // Whole frames that answer something else: noise, not a broken answer.
    QTest::newRow("05: a reply of two registers")
        << 5 << withCrc(QByteArray::fromHex("050304 1F401F40")) << QList<int>{} << false;
    QTest::newRow("05: a reply from 6")
        << 5 << withCrc(QByteArray::fromHex("0603021F40")) << QList<int>{} << false;
}

// What one probe's window held: whole answers by address, and whether it proves two modules.
void TestCommandLogic::probeAnswer()
{
    QFETCH(int, asked);
    QFETCH(QByteArray, block);
    QFETCH(QList<int>, addresses);
    QFETCH(bool, collision);
    // What counts as an answer is derived from the request itself. The register probe uses
    // function 3 and asks for one register from 0, which is why a reply with two registers, or one
    // from address 6, does not match.
    const rtuframe::Expect e =
        asked == requests::FixedAddress
            ? rtuframe::expectFor(requests::ReadAddress, addressframes::readAddressFrame())
            : rtuframe::expectFor(requests::RegisterQuery, registerquery::queryFrame(quint8(asked), 3, 0, 1));
    const findlogic::ProbeAnswer a = findlogic::readAnswer(block, e);
    QCOMPARE(a.addresses, addresses);
    QCOMPARE(a.collision(), collision);
    // readFixedAnswer takes the block alone, without an expectation, and has to reach the same
    // result as the general reader.
    if (asked == requests::FixedAddress) {
        const findlogic::FixedAnswer f = findlogic::readFixedAnswer(block);
        QCOMPARE(f.addresses, addresses);
        QCOMPARE(f.collision, collision);
    }
}

void TestCommandLogic::probeWait_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("ms");

    // 8 + 7 bytes of 10 bits, 3.5 characters (1.75 ms above 19200), 20 ms for the module.
    QTest::newRow("9600: 15.6 + 3.6 + 20") << 9600 << 40;
    QTest::newRow("19200: 7.8 + 1.8 + 20") << 19200 << 30;
    // At this speed 3.5 characters would last just 0.9 ms, so the fixed 1.75 ms applies: about
    // 25.7 in all, rounded up to 26.
    QTest::newRow("38400: 3.9 + 1.75 + 20") << 38400 << 26;
}

void TestCommandLogic::probeWait()
{
    QFETCH(int, baud);
    QFETCH(int, ms);
    // 8 bytes of request, 7 of answer and 20 ms for the module to respond; only the baud rate
    // changes between rows.
    QCOMPARE(findlogic::probeWaitMs(baud, 8, 7, 20), ms);
}

QTEST_GUILESS_MAIN(TestCommandLogic)
#include "tst_commandlogic.moc"
