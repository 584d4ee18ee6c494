// The serial-number import: any file is read without harm, and entries written by the save
// read back as they were.
#include "fuzz/fuzzinput.h"
#include "sensors/snfile.h"

namespace {

// Serial-number texts as the save may meet them: printable ASCII without the quote.
QStringList entriesFrom(const QByteArray &bytes)
{
    QStringList entries;
    for (const QByteArray &line : bytes.split('\n')) {
        if (entries.size() == snfile::ImportLast)
            break;
        QString e;
        for (char c : line) {
            if (c >= ' ' && c <= '~' && c != '"' && e.size() < snfile::EntryMaxBytes)
                e += QLatin1Char(c);
        }
        entries << e;
    }
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    const snfile::ImportResult any = snfile::readSnFile(bytes);
    for (const QString &e : any.entries)
        snfile::splitEntry(e);

    const QStringList entries = entriesFrom(bytes);
    const snfile::ImportResult back = snfile::readSnFile(snfile::formatSnFile(int(entries.size()), entries));
    if (back.failed || !back.count || *back.count != entries.size())
        fuzzFail("saved serial-number file does not read back its count");
    if (back.entries != entries)
        fuzzFail("saved serial-number file does not read back its entries");
    return 0;
}
