/*
 * Turns command-line text, serial-number files and module replies into checked values, write
 * plans, messages and result lines. The parsers return an empty optional for bad input, and the
 * refuse functions a sentence that is empty when they accept. Bytes that are not UTF-8 travel
 * through the text as lone surrogates, which the escaping functions recognise by one shared test.
 * For a file, scanEntries finds where each entry lies and refuseFile uses that to judge the
 * import's result. planWrite builds a frame for each entry that is not blank, and mismatch
 * compares its serial text with the read-back.
 */
#include "cli/commandlogic.h"

#include "app/portpaths.h"
#include "query/registerquery.h"
#include "sensors/sensorframes.h"
#include "sensors/snfile.h"
#include "sensors/writeframe.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cmath>

namespace clilogic {

std::optional<int> parseInt(const QString &text, int lo, int hi)
{
    // Nine digits at most, so toInt cannot overflow: 999999999 is below 2147483647. Leading zeros
    // pass, so "007" gives 7.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    const int v = text.toInt();
    if (v < lo || v > hi)
        return std::nullopt;
    return v;
}

std::optional<Range> parseRange(const QString &text, int lo, int hi)
{
    // A single number serves as both ends, and "3-12" is cut at the first dash. "-5" fails on its
    // empty left part, "3-5-7" on "5-7".
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    const auto first = parseInt(dash < 0 ? text : text.left(dash), lo, hi);
    const auto last = parseInt(dash < 0 ? text : text.mid(dash + 1), lo, hi);
    if (!first || !last || *first > *last)
        return std::nullopt;
    return Range{*first, *last};
}

std::optional<Range> parsePositions(const QString &text)
{
    return parseRange(text, FirstPosition, LastPosition);
}

namespace {

constexpr char16_t KeptByteBase = 0xDC00; // U+DC80 to U+DCFF: bytes 0x80 to 0xFF

// A kept byte is a lone low surrogate; one after a high surrogate is half of a character.
bool keptByteAt(const QString &text, qsizetype i)
{
    // U+1F480 is the pair D83D DC80: its second unit lies in the kept range, and only the high
    // surrogate before it tells it from a kept byte 0x80.
    const char16_t u = text.at(i).unicode();
    return u >= KeptByteBase + 0x80 && u <= KeptByteBase + 0xFF &&
           !(i > 0 && text.at(i - 1).isHighSurrogate());
}

// The code point at text[*i], a surrogate pair taken whole; *i is left on its last unit.
char32_t codePointAt(const QString &text, qsizetype *i)
{
    const QChar c = text.at(*i);
    if (c.isHighSurrogate() && *i + 1 < text.size() && text.at(*i + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(c, text.at(++*i));
    return c.unicode();
}

// The length of the well-formed UTF-8 sequence at data[i] (RFC 3629: no overlong form, no
// surrogate, nothing above U+10FFFF); 0 when there is none.
int utf8SequenceAt(const QByteArray &data, qsizetype i)
{
    // Past the end it reads 0, which is no continuation byte, so a sequence cut off by the end of
    // the data gives 0 without a read beyond it.
    const auto at = [&](qsizetype k) { return k < data.size() ? quint8(data.at(k)) : 0; };
    const auto cont = [&](qsizetype k, int lo = 0x80, int hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
    const int b = at(i);
    if (b < 0x80)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
        return cont(i + 1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        // The first byte narrows the second: after E0 it starts at A0, or the form would be
        // overlong; after ED it ends at 9F, since ED A0 80 would be U+D800.
        const int lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        const int lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

QString hexEscape(const char *prefix, uint value, int digits)
{
    return QLatin1String(prefix) +
           QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

} // namespace

// Bytes 61 FF 62 become a, U+DCFF, b. After a kept byte the scan resumes at the very next one, so
// a good character behind a broken sequence is still decoded.
QString argumentText(const QByteArray &bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        const int n = utf8SequenceAt(bytes, i);
        if (n == 0) {
            // Only bytes from 0x80 up get here, since ASCII yields a length of 1, so the unit
            // stays within U+DC80 to U+DCFF, the range keptByteAt looks for.
            out += QChar(char16_t(KeptByteBase + quint8(bytes.at(i))));
            ++i;
            continue;
        }
        // fromUtf8 drops a byte order mark at the start of what it is given: this one is a
        // character of the name.
        if (n == 3 && bytes.mid(i, 3) == "\xEF\xBB\xBF")
            out += QChar(char16_t(0xFEFF));
        else
            out += QString::fromUtf8(bytes.constData() + i, n);
        i += n;
    }
    return out;
}

// Inverse of argumentText: each run between kept bytes is encoded as UTF-8, and each kept byte
// goes back as itself, U+DCFF as FF.
QByteArray argumentBytes(const QString &text)
{
    QByteArray out;
    out.reserve(text.size());
    qsizetype from = 0;
    // The loop runs one step past the last unit so that the final run is flushed by the same code
    // as the others.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !keptByteAt(text, i))
            continue;
        out += QStringView(text).mid(from, i - from).toUtf8();
        if (i < text.size())
            out += char(text.at(i).unicode() - KeptByteBase);
        from = i + 1;
    }
    return out;
}

QString shownText(const QString &text)
{
    QString out;
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!keptByteAt(text, i))
            continue;
        out += QStringView(text).mid(from, i - from);
        out += hexEscape("\\x", text.at(i).unicode() - KeptByteBase, 2);
        from = i + 1;
    }
    if (from == 0)
        return text;
    out += QStringView(text).mid(from);
    return out;
}

QString escapedText(const QString &text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (keptByteAt(text, i)) {
            out += hexEscape("\\x", text.at(i).unicode() - KeptByteBase, 2);
            continue;
        }
        const char32_t u = codePointAt(text, &i);
        switch (QChar::category(u)) {
        case QChar::Other_Control:
            out += hexEscape("\\x", u, 2);
            break;
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            out += u > 0xFFFF ? hexEscape("\\U", u, 8) : hexEscape("\\u", u, 4);
            break;
        default:
            out += QString::fromUcs4(&u, 1);
            break;
        }
    }
    return out;
}

QString refuseUnit(const QString &label)
{
    // The size counts UTF-16 units, so a character stored as a surrogate pair uses two of the 128.
    if (label.isEmpty() || label.size() > 128)
        return QStringLiteral("expected a label of 1 to 128 printable characters");
    if (std::all_of(label.cbegin(), label.cend(), [](QChar c) { return c.isSpace(); }))
        return QStringLiteral("a label of blanks only");
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (keptByteAt(label, i))
            return QStringLiteral("a label holds no byte that is not UTF-8");
        const char32_t u = codePointAt(label, &i);
        if (u == QChar::ReplacementCharacter)
            return QStringLiteral("U+FFFD stands for text that could not be read (the scanner's encoding?)");
        switch (QChar::category(u)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return QStringLiteral("expected printable characters only");
        default:
            break;
        }
    }
    return QString();
}

bool namesOption(const QString &value, const QStringList &optionNames)
{
    // For "--json=x" the part before the first equals sign, "json", is looked up, so optionNames
    // must hold the names without their dashes.
    if (value.startsWith(QLatin1String("--")))
        return optionNames.contains(value.mid(2).section(QLatin1Char('='), 0, 0));
    return value.size() == 2 && value.at(0) == QLatin1Char('-') && optionNames.contains(value.mid(1));
}

std::optional<QString> resolvePort(const QString &option, const QString &programDir)
{
    static const QRegularExpression com(QStringLiteral("^COM([0-9]+)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(option);
    if (!m.hasMatch())
        return option.isEmpty() ? std::nullopt : std::optional<QString>(option);
    // Once the text has the COM form, a number outside 1 to 255 is refused and not taken as a
    // path: COM0 and COM256 give nothing.
    const auto n = parseInt(m.captured(1), 1, 255);
    if (!n)
        return std::nullopt;
    if (const std::optional<QString> address = portNetAddress(programDir, *n))
        return address;
    return portDevicePath(programDir, *n);
}

QList<Register> decodeRegisters(const QByteArray &reply, int start)
{
    QList<Register> out;
    // Address, function, byte count and two CRC bytes make 5, the size of a reply without values.
    // The CRC itself is not checked here.
    if (reply.size() < 5)
        return out;
    const int byteCount = quint8(reply.at(2));
    // The smaller of the claimed and the received length decides, so a short frame is not read
    // beyond its end: a count of 6 in a 9-byte reply leaves min(6, 4) / 2 = 2 registers. An odd
    // last byte is dropped.
    const int values = qMin(byteCount, int(reply.size()) - 5) / 2;
    for (int i = 0; i < values; ++i) {
        Register r;
        r.number = start + i;
        // High byte first: 1F 40 gives 0x1F40, which is 8000. The casts through quint8 keep a byte
        // from 0x80 up from being sign-extended.
        r.raw = quint16(quint8(reply.at(3 + 2 * i)) << 8 | quint8(reply.at(4 + 2 * i)));
        r.marker = r.raw == 0xFFFF;
        if (!r.marker)
            r.value = registerquery::valueText(r.raw);
        out << r;
    }
    return out;
}

QString serialOf(const QByteArray &reply)
{
    // The read-back decoder files under the position box less one; the text is all we take.
    return sensorframes::decodeReadBack(QStringLiteral("2"), reply).serial;
}

SerialEntry parseSerialEntry(const QString &entry)
{
    SerialEntry r;
    qsizetype end = entry.size();
    while (end > 0 && entry.at(end - 1).isSpace())
        --end;
    // The window cuts at every single space and trims each part.
    const QStringList parts = entry.left(end).split(QLatin1Char(' '));
    const auto empty =
        std::find_if(parts.cbegin(), parts.cend(), [](const QString &p) { return p.trimmed().isEmpty(); });
    // Tested first because splitting an empty string still gives one empty part, which would be
    // reported as a leading blank.
    if (end == 0) {
        r.why = QStringLiteral(": it holds 0");
    } else if (empty != parts.cend()) {
        r.why = empty == parts.cbegin() ? QStringLiteral(": a blank before its first byte")
                                        : QStringLiteral(": two blanks in a row leave a byte empty");
    } else if (parts.size() != 8) {
        r.why = QStringLiteral(": it holds %1").arg(parts.size());
    } else {
        writeframe::SerialBytes bytes{};
        for (int b = 0; b < 8; ++b) {
            const auto v = writeframe::hexByte(parts.at(b));
            if (!v || parts.at(b).trimmed().size() > 2) {
                r.why = QStringLiteral(": '%1' is no hexadecimal byte").arg(parts.at(b).trimmed().left(8));
                return r;
            }
            bytes[size_t(b)] = *v;
        }
        // Set only after all eight parts have passed, so a caller never sees a half-filled serial
        // number.
        r.bytes = bytes;
    }
    return r;
}

// Positions follow the place in the list, not the number of items written: with first 5 and a
// blank second entry, entries 1 and 3 go to positions 5 and 7.
WritePlan planWrite(const QStringList &entries, int address, int first)
{
    WritePlan plan;
    for (int i = 0; i < entries.size(); ++i) {
        const int entry = i + 1;
        const int position = first + i;
        const QString &text = entries.at(i);
        // Tested before the position limit, so blank entries that would fall past the last
        // position are skipped and cause no error.
        if (text.trimmed().isEmpty()) {
            plan.skipped << entry;
            continue;
        }
        if (position > LastPosition) {
            plan.error = QStringLiteral("entry %1 would go to position %2, past %3")
                             .arg(entry)
                             .arg(position)
                             .arg(LastPosition);
            // Items planned before the error stay in the plan, so a caller must look at ok()
            // before using them.
            return plan;
        }
        const SerialEntry serial = parseSerialEntry(text);
        if (!serial.bytes) {
            plan.error = QStringLiteral("entry %1 (\"%2\") is not eight hexadecimal bytes%3")
                             .arg(entry)
                             .arg(text.left(40), serial.why);
            return plan;
        }
        WriteItem item;
        item.entry = entry;
        item.position = position;
        item.frame = writeframe::serialFrame(quint8(address), quint8(position), *serial.bytes);
        // Taken from bytes 4 to 11 of the frame, in upper case with single spaces, so the
        // read-back is compared with what is sent and not with how the entry was typed.
        item.serial = QString::fromLatin1(item.frame.mid(4, 8).toHex(' ').toUpper());
        plan.items << item;
    }
    return plan;
}

EntryScan scanEntries(const QByteArray &data, int count)
{
    EntryScan scan;
    scan.skippedBlank = QList<bool>(data.size(), false);
    qsizetype pos = data.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    int line = 1;
    const auto blank = [&data](qsizetype i) { return data.at(i) == ' ' || data.at(i) == '\t'; };
    const auto separator = [&data](qsizetype i) {
        return data.at(i) == ',' || data.at(i) == '\r' || data.at(i) == '\n';
    };
    const auto skipBlanks = [&]() {
        while (pos < data.size() && blank(pos))
            scan.skippedBlank[pos++] = true;
    };
    // Takes one separator at most, with CR LF as one, so a second line end in a row yields an
    // empty entry instead of vanishing.
    const auto skipSeparator = [&]() {
        if (pos >= data.size())
            return;
        if (data.at(pos) == ',') {
            ++pos;
        } else if (data.at(pos) == '\n') {
            ++pos;
            ++line;
        } else if (data.at(pos) == '\r') {
            ++pos;
            if (pos < data.size() && data.at(pos) == '\n')
                ++pos;
            ++line;
        }
    };
    // The count field.
    skipBlanks();
    while (pos < data.size() && !blank(pos) && !separator(pos))
        ++pos;
    skipBlanks();
    skipSeparator();
    for (int i = 0; i < qMin(count, snfile::ImportLast); ++i) {
        skipBlanks();
        if (pos >= data.size())
            break;
        EntryAt at;
        at.line = line;
        at.quoted = data.at(pos) == '"';
        at.begin = pos;
        if (at.quoted) {
            qsizetype close = data.indexOf('"', pos + 1);
            if (close < 0)
                close = data.size();
            // Line ends inside the quotes belong to the entry, so line moves on and lastLine can
            // exceed the entry's first line.
            line += int(data.mid(pos, close - pos).count('\n'));
            pos = qMin(close + 1, data.size());
        }
        // Whatever stands between the closing quote and the separator still counts as the entry,
        // and blanks there are not flagged in skippedBlank.
        while (pos < data.size() && !separator(pos))
            ++pos;
        at.end = pos;
        at.lastLine = line;
        skipSeparator();
        scan.entries << at;
    }
    scan.rest = pos;
    return scan;
}

namespace {

bool isControl(char c)
{
    // Through quint8, because a plain char from 0x80 up may be negative and would then count as
    // below 0x20.
    return quint8(c) < 0x20 || c == 0x7F;
}

int lineAt(const QByteArray &data, qsizetype pos)
{
    // CR LF, LF and a lone CR each end a line, as the import reads them.
    int line = 1;
    for (qsizetype i = 0; i < pos && i < data.size(); ++i) {
        if (data.at(i) == '\n' || (data.at(i) == '\r' && (i + 1 >= data.size() || data.at(i + 1) != '\n')))
            ++line;
    }
    return line;
}

} // namespace

QString refuseFile(const QByteArray &data, const snfile::ImportResult &file, bool skipEmpty,
                   QList<int> *skipped)
{
    if (!file.count)
        return QStringLiteral("line 1 holds no entry count");
    if (*file.count > snfile::ImportLast)
        return QStringLiteral("line 1: a count of %1 is more than the %2 entries the window imports")
            .arg(*file.count)
            .arg(snfile::ImportLast);
    if (file.failed && *file.count == 0 && file.entries.isEmpty())
        return QStringLiteral("line 1 holds no entry count: this is not a serial-number file (another "
                              "encoding, or no text at all?)");
    const EntryScan scan = scanEntries(data, *file.count);
    const QList<EntryAt> &at = scan.entries;
    if (file.failed || file.entries.size() < *file.count)
        return QStringLiteral("line 1 promises %1 entries, the file ends after %2")
            .arg(*file.count)
            .arg(file.entries.size());

    // A control character anywhere on the entries' lines: a NUL, a tab inside a field. Only line
    // ends and the blanks skipped before a field pass.
    const qsizetype from = at.isEmpty() ? scan.rest : qsizetype(data.lastIndexOf('\n', at.first().begin) + 1);
    qsizetype to = scan.rest;
    if (!at.isEmpty()) {
        to = at.last().end;
        // The range runs on to the end of the last entry's line, so a tab behind its separator is
        // caught as well, though the check of the remaining data would let it pass.
        while (to < data.size() && data.at(to) != '\r' && data.at(to) != '\n')
            ++to;
    }
    for (qsizetype i = from; i < to; ++i) {
        const char c = data.at(i);
        // A tab passes only where the scan flagged it as skipped before a field; within an entry
        // or after its closing quote it is refused.
        if (!isControl(c) || c == '\r' || c == '\n' || (c == '\t' && scan.skippedBlank.at(i)))
            continue;
        return QStringLiteral("line %1 holds a control character (0x%2): a serial-number file is plain text")
            .arg(lineAt(data, i))
            .arg(QString::number(quint8(c), 16).toUpper().rightJustified(2, QLatin1Char('0')));
    }
    QList<std::pair<writeframe::SerialBytes, int>> seen; // bytes, entry index
    for (int i = 0; i < file.entries.size(); ++i) {
        const QString &entry = file.entries.at(i);
        const int line = i < at.size() ? at.at(i).line : 0;
        if (!entry.trimmed().isEmpty()) {
            const SerialEntry serial = parseSerialEntry(entry);
            QString shown = entry.left(40);
            for (QChar &c : shown) {
                if (c.unicode() < 0x20)
                    c = QLatin1Char(' ');
            }
            if (!serial.bytes)
                return QStringLiteral("line %1: entry %2 (\"%3\") is not eight hexadecimal bytes%4")
                    .arg(line)
                    .arg(i + 1)
                    .arg(shown, serial.why);
            // Bytes are compared and not text, so upper and lower case digits make the same
            // number. Empty entries never enter seen and may repeat.
            for (const auto &[other, j] : seen) {
                if (other == *serial.bytes)
                    return QStringLiteral(
                               "line %1: entry %2 holds the serial number of entry %3 (line %4): one "
                               "sensor cannot sit at two positions")
                        .arg(line)
                        .arg(i + 1)
                        .arg(j + 1)
                        .arg(j < at.size() ? at.at(j).line : 0);
            }
            seen.append({*serial.bytes, i});
            continue;
        }
        // An empty field without quotes is refused even with skipEmpty; only a quoted empty entry
        // counts as a position left empty.
        if (i < at.size() && !at.at(i).quoted)
            return QStringLiteral("line %1 is blank: it would be entry %2, and every entry after it would go "
                                  "one position down")
                .arg(line)
                .arg(i + 1);
        if (!skipEmpty)
            return QStringLiteral("line %1: entry %2 is empty (--skip-empty writes the others, each to its "
                                  "own position)")
                .arg(line)
                .arg(i + 1);
        // Filled as the loop goes, so after a later refusal it may hold a partial list. A null
        // pointer is accepted.
        if (skipped)
            *skipped << i + 1;
    }
    // Past the counted entries only blanks and line ends may follow: with a count of 2, a third
    // entry is refused, not ignored.
    for (qsizetype i = scan.rest; i < data.size(); ++i) {
        const char c = data.at(i);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (isControl(c))
            return QStringLiteral("line %1 holds a control character (0x%2) after the last entry")
                .arg(lineAt(data, i))
                .arg(QString::number(quint8(c), 16).toUpper().rightJustified(2, QLatin1Char('0')));
        return QStringLiteral("line %1 holds more than the %2 entries line 1 counts: the file is taken whole "
                              "or not at all")
            .arg(lineAt(data, i))
            .arg(*file.count);
    }
    return QString();
}

QStringList fileWarnings(const QByteArray &data, const snfile::ImportResult &file)
{
    QStringList out;
    const QList<EntryAt> at = scanEntries(data, int(file.entries.size())).entries;
    for (int i = 0; i < file.entries.size(); ++i) {
        const auto bytes = parseSerialEntry(file.entries.at(i)).bytes;
        // Empty and malformed entries have no bytes to judge and are passed over here; refuseFile
        // deals with them.
        if (!bytes || bytes->at(0) == sensorframes::kFamilyCode)
            continue;
        out << QStringLiteral("line %1: entry %2 has family code 0x%3, not 0x28: the window's confirmation "
                              "of a write takes only 0x28")
                   .arg(i < at.size() ? at.at(i).line : 0)
                   .arg(i + 1)
                   .arg(QString::number(bytes->at(0), 16).toUpper().rightJustified(2, QLatin1Char('0')));
    }
    return out;
}

QString refuseReadFunction(const QString &command, int fn)
{
    if (fn == 3 || fn == 4)
        return QString();
    QString instead;
    switch (fn) {
    case 0x06:
        instead = QStringLiteral("function 6 writes a register: use set-address to change the address");
        break;
    case 0x05:
    case 0x0F:
    case 0x10:
        instead = QStringLiteral("function %1 writes: the module takes its writes through set-address and "
                                 "write-serials")
                      .arg(fn);
        break;
    case 0x22:
        instead = QStringLiteral("function 0x22 identifies or writes sensors: use identify or write-serials");
        break;
    case 0x23:
        instead = QStringLiteral("function 0x23 reads serial numbers: use serials");
        break;
    case 0x25:
        instead = QStringLiteral("function 0x25 asks the fixed address: use address, count or find");
        break;
    default:
        instead = QStringLiteral("function %1 is none of the module's reads").arg(fn);
        break;
    }
    // fn prints in decimal while some reasons name it in hexadecimal: 34 yields "--fn 34" together
    // with "function 0x22".
    return QStringLiteral("%1 --fn %2: a read takes function 3 or 4, the module's registers; %3")
        .arg(command)
        .arg(fn)
        .arg(instead);
}

Stats statsOf(const QList<double> &values)
{
    Stats s;
    s.n = int(values.size());
    // Returns before first(), which needs a non-empty list, and before the division by n.
    if (s.n == 0)
        return s;
    s.min = s.max = values.first();
    double sum = 0;
    for (double v : values) {
        sum += v;
        s.min = qMin(s.min, v);
        s.max = qMax(s.max, v);
    }
    s.mean = sum / s.n;
    // Divides by n - 1, so a single reading keeps stddev 0. For 2, 4 and 6 the mean is 4, the
    // squares add up to 8, and sqrt(8 / 2) is 2.
    if (s.n > 1) {
        double sq = 0;
        for (double v : values)
            sq += (v - s.mean) * (v - s.mean);
        s.stddev = std::sqrt(sq / (s.n - 1));
    }
    return s;
}

// Six decimals keep binary noise out of the output: 0.1 + 0.2 becomes 0.3 and not
// 0.30000000000000004.
static double rounded(double v)
{
    return std::round(v * 1e6) / 1e6;
}

QJsonObject statsJson(const Stats &s)
{
    QJsonObject o{{QStringLiteral("n"), s.n}};
    // Without readings only n is written, so the default zeros cannot be mistaken for measured
    // values.
    if (s.n > 0) {
        o.insert(QStringLiteral("mean"), rounded(s.mean));
        o.insert(QStringLiteral("min"), rounded(s.min));
        o.insert(QStringLiteral("max"), rounded(s.max));
        o.insert(QStringLiteral("stddev"), rounded(s.stddev));
    }
    return o;
}

double millivolts(quint16 raw)
{
    // 20000 gives 20.0, 20001 wraps to -45535 and gives -45.535, 65036 gives -0.5. The marker
    // 0xFFFF would come out as -0.001, so callers must test for it first.
    const int v = raw <= 20000 ? int(raw) : int(raw) - 65536;
    return v / 1000.0;
}

std::optional<double> parseMillivolts(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^-?[0-9]{1,6}(\\.[0-9]{1,3})?$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    return text.toDouble();
}

QString mismatch(const WriteItem &item, const QString &readBack)
{
    if (readBack == item.serial)
        return QString();
    return QStringLiteral("position %1: wrote %2, read back %3")
        .arg(item.position)
        .arg(item.serial, readBack.isEmpty() ? QStringLiteral("nothing") : readBack);
}

QByteArray serialsFile(const Range &r, const QStringList &serialsFromFirst)
{
    QStringList entries;
    // Starts at position 1 whatever the range: for 3-5 the first two entries are empty and
    // position 3 takes index 0. A list shorter than the range leaves the remainder empty too.
    for (int p = 1; p <= r.last; ++p) {
        const int i = p - r.first;
        entries << (i >= 0 && i < serialsFromFirst.size() ? serialsFromFirst.at(i) : QString());
    }
    return snfile::formatSnFile(r.last, entries);
}

QString registerText(const Register &r)
{
    if (r.marker)
        return QStringLiteral("%1 error: no value (0xFFFF)").arg(r.number);
    return QStringLiteral("%1 %2").arg(r.number).arg(r.value);
}

QJsonObject registerJson(const Register &r)
{
    QJsonObject o{{QStringLiteral("register"), r.number}, {QStringLiteral("raw"), int(r.raw)}};
    // A marker gets an error in place of mv and text, so a reader cannot take it for a
    // measurement; raw is there in both cases.
    if (r.marker) {
        o.insert(QStringLiteral("error"), QStringLiteral("no value (0xFFFF)"));
    } else {
        o.insert(QStringLiteral("mv"), millivolts(r.raw));
        o.insert(QStringLiteral("text"), r.value);
    }
    return o;
}

// Start 10 and count 2 give time,status,r10,r11. csvRow must be given the same count for its
// columns to line up.
QString csvHeader(int start, int count)
{
    QStringList cols{QStringLiteral("time"), QStringLiteral("status")};
    for (int i = 0; i < count; ++i)
        cols << QStringLiteral("r%1").arg(start + i);
    return cols.join(QLatin1Char(','));
}

QString csvRow(const QString &time, const QList<Register> &regs, int count, const QString &error)
{
    QStringList cols{time};
    if (!error.isEmpty()) {
        QString e = error;
        // Quotes are doubled and the field is quoted, so a comma in the message does not start a
        // new column.
        e.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        cols << QStringLiteral("\"%1\"").arg(e);
    } else {
        cols << QStringLiteral("ok");
    }
    // Missing registers become empty cells, so a failed or short read still fills count columns;
    // registers beyond count are left out.
    for (int i = 0; i < count; ++i) {
        if (i >= regs.size())
            cols << QString();
        else
            cols << (regs.at(i).marker ? QStringLiteral("error") : regs.at(i).value);
    }
    return cols.join(QLatin1Char(','));
}

namespace {

// Declared ahead because objects and arrays nest: shownObject and shownValue call each other.
QJsonValue shownValue(const QJsonValue &v);

QJsonObject shownObject(const QJsonObject &o)
{
    QJsonObject out;
    for (auto it = o.constBegin(); it != o.constEnd(); ++it)
        out.insert(shownText(it.key()), shownValue(it.value()));
    return out;
}

QJsonValue shownValue(const QJsonValue &v)
{
    if (v.isString())
        return shownText(v.toString());
    if (v.isObject())
        return shownObject(v.toObject());
    if (v.isArray()) {
        QJsonArray out;
        for (const QJsonValue &e : v.toArray())
            out.append(shownValue(e));
        return out;
    }
    return v;
}

} // namespace

QString jsonLine(const QJsonObject &o)
{
    // The search below spares the usual line a rebuild. Text that itself holds a backslash
    // followed by udc matches too, but then the rebuild changes nothing.
    QByteArray json = QJsonDocument(o).toJson(QJsonDocument::Compact);
    // Qt writes a lone surrogate as \udcNN; only a kept byte of a name makes one.
    if (json.contains("\\udc"))
        json = QJsonDocument(shownObject(o)).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json);
}

} // namespace clilogic
