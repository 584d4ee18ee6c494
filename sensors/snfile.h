#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// Serial-number files: a count line, then one quoted serial-number text per line, every
// line ended by CR LF. Plain functions; the window's handlers do the dialogs and the boxes.
namespace snfile {

// What the operator sees when the import finds no file or not what a file should hold.
extern const QString kBadFile;

// The highest index of the import table; entries 1 to this can be imported.
constexpr int ImportLast = 128;

// No serial-number text comes near this; a longer field is no serial-number file (and a
// text box would take minutes to lay out a line of megabytes).
constexpr int EntryMaxBytes = 1024;

// The file as the save writes it: `count` in decimal, then entries[0] .. entries[count - 1]
// in double quotes (a missing entry is written as ""). ASCII for serial-number texts.
QByteArray formatSnFile(int count, const QStringList &entries);

// The save's rule for the chosen name: ".txt" is appended unless the name ends in exactly
// ".txt" (so "LIST.TXT" becomes "LIST.TXT.txt").
QString withTxtSuffix(const QString &path);

struct ImportResult
{
    // The count field, once it was read and fits a 16-bit signed integer; 0 for a count field
    // that is no number (the import fails then).
    std::optional<qint16> count;
    // Entries 1, 2, ... as far as they were read.
    QStringList entries;
    // The listing: a header line with the count, then one line per entry read.
    QString listing;
    // The file did not hold what its count promised (or no count at all).
    bool failed = false;
};

// Reads a whole file as the import does. Fields are separated by commas and line ends,
// blanks before a field are skipped; the count is a number field (one that is no number, as
// in a file of another encoding, fails), each entry a text field, quoted or not. Never reads more than
// ImportLast entries, whatever the count says; an entry longer than EntryMaxBytes fails like the end of the
// data. Text outside ASCII is read as UTF-8.
ImportResult readSnFile(const QByteArray &data);

struct EntryParts
{
    // Up to eight parts, in order; the boxes get these even when the cut fails.
    QStringList parts;
    bool ok = false; // eight parts or more
};

// Cuts a serial-number text at every single space (two spaces in a row give an empty part)
// and trims each part; parts after the eighth are ignored. An empty text has no parts.
EntryParts splitEntry(const QString &entry);

} // namespace snfile
