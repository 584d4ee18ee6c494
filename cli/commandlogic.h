#pragma once
// The companion's decisions that need no port: argument forms, reply decoding, the plan of a
// serial-number series and its verification, and the result lines. The protocol itself comes
// from the frame builders and decoders the window uses.

#include "sensors/snfile.h"
#include "sensors/writeframe.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace clilogic {

constexpr int FirstPosition = 1;
constexpr int LastPosition = 24; // the module's sensor inputs

struct Range
{
    int first = FirstPosition;
    int last = LastPosition;
};

// "5" or "3-12": whole numbers from lo to hi, the first not above the last.
std::optional<Range> parseRange(const QString &text, int lo, int hi);
// A range of positions, 1 to 24.
std::optional<Range> parsePositions(const QString &text);

// A whole decimal number from lo to hi, nothing else (no sign games, no fraction).
std::optional<int> parseInt(const QString &text, int lo, int hi);

// The command line as given, decoded once so that no byte is lost. A file name need not be
// UTF-8 (a serial-number file saved under GBK, a script's $'rec\xff.jsonl'), and Qt's own
// decoding turns such bytes into U+FFFD, which names another file. UTF-8 is read as text;
// each other byte is kept as the lone surrogate U+DC00 + byte, which no decoded text holds.
QString argumentText(const QByteArray &bytes);
// The bytes of such a text again: the name as the system takes it.
QByteArray argumentBytes(const QString &text);
// The text with each kept byte shown as \xNN, for messages and the record.
QString shownText(const QString &text);
// As shownText, and every control character, format character and line or paragraph separator
// as \xNN or \uNNNN too: a refused label echoed safely.
QString escapedText(const QString &text);

// Why --unit refuses a label: empty, longer than 128, blanks only, or holding a character a
// label scanned off a unit cannot hold (a control or format character, U+2028, U+2029, U+FFFD
// or a byte that is not UTF-8). Empty when it is taken.
QString refuseUnit(const QString &label);

// Whether an option's value is itself one of the options named (a script's empty variable:
// "--unit $LABEL --json" gives --unit the value "--json"): "--name", "--name=...", "-n".
bool namesOption(const QString &value, const QStringList &optionNames);

// The port option: a path or a network address as it stands, or COMn looked up in the
// program's folder as the window does (the address it leads to, else its device); nothing for
// COM0 or a COM name that is no number.
std::optional<QString> resolvePort(const QString &option, const QString &programDir);

// One register of a read reply.
struct Register
{
    int number = 0;
    quint16 raw = 0;
    bool marker = false; // 0xFFFF: the module has no value for it
    QString value;       // thousandths as the window shows them; empty for a marker
};

// The values of a register read reply (address, function, byte count, values, CRC), numbered
// from `start`; at most as many as the byte count and the frame both hold.
QList<Register> decodeRegisters(const QByteArray &reply, int start);

// Bytes 3 to 10 of a serial-number reply as serial-number text ("28 01 02 03 04 05 06 07").
QString serialOf(const QByteArray &reply);

struct WriteItem
{
    int entry = 0;    // 1-based entry of the file
    int position = 0; // where it goes
    QString serial;   // the text it must read back as
    QByteArray frame; // the write request, CRC included
};

struct WritePlan
{
    QList<WriteItem> items;
    QList<int> skipped; // entries left empty in the file (never read back when it was saved)
    QString error;      // the first entry that cannot be written; empty when usable
    bool ok() const { return error.isEmpty(); }
};

// A serial-number entry as the window's byte boxes take it: cut at single spaces, eight parts
// each a hexadecimal byte of one or two digits. Stricter than the window where it would write
// something else than the entry says: a ninth part (the window drops it) is refused, as is an
// empty part (a blank before the first byte, two in a row). Blanks after the last byte pass.
struct SerialEntry
{
    std::optional<writeframe::SerialBytes> bytes;
    QString why; // when no bytes: ": it holds 9", ": two blanks in a row", ...
};
SerialEntry parseSerialEntry(const QString &entry);

// The file's entries 1..n go to positions first..first+n-1, each read by parseSerialEntry and
// built by the window's request builder.
WritePlan planWrite(const QStringList &entries, int address, int first);

// Where each entry of a serial-number file lies, read as the window's import reads the fields:
// its first and last line (1-based), whether it was quoted, and its bytes up to its separator.
struct EntryAt
{
    int line = 0;
    int lastLine = 0;
    bool quoted = false;
    qsizetype begin = 0, end = 0;
};
struct EntryScan
{
    QList<EntryAt> entries; // at most `count`, as far as the data goes
    // The blanks the import skips before a field (and after the count), by byte.
    QList<bool> skippedBlank;
    qsizetype rest = 0; // where the data goes on after the last entry read
};
EntryScan scanEntries(const QByteArray &data, int count);

// Why write-serials refuses a file the import read as `file`, naming the line: what the window's
// import refuses, a blank line among the entries (every entry after it would go one position
// down), more entries than the count, an entry of other than eight bytes, one serial number at
// two positions, a control character on an entry's line, and, without skipEmpty, an empty
// entry. Empty when it may be written; the entries left empty in *skipped.
QString refuseFile(const QByteArray &data, const snfile::ImportResult &file, bool skipEmpty,
                   QList<int> *skipped);

// What a file that may be written still deserves a word about: an entry whose family code is
// not the 0x28 the window's confirmation takes. One line each.
QStringList fileWarnings(const QByteArray &data, const snfile::ImportResult &file);

// Why read or poll (`command`) refuses function code fn, naming the command that does the job:
// a read never writes. Empty for 3 and 4, the module's registers.
QString refuseReadFunction(const QString &command, int fn);

// "position 3: wrote ..., read back ..." when the read-back differs from what was written;
// empty when it holds it.
QString mismatch(const WriteItem &item, const QString &readBack);

// The serial-number file of positions 1..last, entries outside [first, last] left empty as
// the window leaves positions it has not read.
QByteArray serialsFile(const Range &r, const QStringList &serialsFromFirst);

// Summary of a series of readings; stddev is the sample standard deviation (0 for one).
struct Stats
{
    int n = 0;
    double mean = 0, min = 0, max = 0, stddev = 0;
};
Stats statsOf(const QList<double> &values);
QJsonObject statsJson(const Stats &s);

// The millivolt value of a register as the window shows it (thousandths, signed above 20000).
double millivolts(quint16 raw);

// A millivolt figure as typed: "8", "-0.5", "12.125"; nothing for anything else.
std::optional<double> parseMillivolts(const QString &text);

// Result lines.
QString registerText(const Register &r);
QJsonObject registerJson(const Register &r);
QString csvHeader(int start, int count);
QString csvRow(const QString &time, const QList<Register> &regs, int count, const QString &error);
// One line of compact JSON; a kept byte of a name is shown as \xNN.
QString jsonLine(const QJsonObject &o);

} // namespace clilogic
