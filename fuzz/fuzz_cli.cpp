// The companion's readers of outside input: the reply scanner under the expectation of every
// request, the decoders of what it finds, the plan of a serial-number file and the argument
// forms. Bytes 0 to 2 choose the address, the register count and the first position; the
// rest is the reply block, the file and, cut at NUL bytes, the argument texts.
#include "address/addressframes.h"
#include "cli/commandlogic.h"
#include "cli/exchange.h"
#include "cli/find.h"
#include "cli/rtuframe.h"
#include "fuzz/fuzzinput.h"
#include "link/crc.h"
#include "link/requests.h"
#include "query/registerquery.h"
#include "sensors/sensorframes.h"
#include "sensors/snfile.h"
#include "sensors/writeframe.h"

#include <QStringDecoder>

namespace {

// A reply the scanner takes answers what its request asked: the table's length and echo, a
// register reply's byte count and registers, a write's own serial number, a change's address.
void checkScan(const QByteArray &block, const requests::Kind &kind, const QByteArray &request, int first)
{
    const rtuframe::Expect e = rtuframe::expectFor(kind, request);
    for (bool silent : {false, true}) {
        const rtuframe::Scan s = rtuframe::scan(block, e, silent);
        const bool found = s.verdict == rtuframe::Verdict::Reply || s.verdict == rtuframe::Verdict::Exception;
        if (!silent && !found && s.verdict != rtuframe::Verdict::Incomplete)
            fuzzFail("a failure before the line fell silent");
        if (silent && s.verdict == rtuframe::Verdict::Incomplete)
            fuzzFail("nothing decided after the silence");
        if (!found) {
            if (s.verdict != rtuframe::Verdict::Incomplete && s.reason.isEmpty())
                fuzzFail("a failure without a reason");
            continue;
        }
        if (s.offset < 0 || block.mid(s.offset, s.frame.size()) != s.frame || !crcMatches(s.frame))
            fuzzFail("a frame that is not a whole frame of the block");
        const quint8 from = quint8(s.frame.at(0));
        if (e.anyAddress ? (from < 1 || from > 249) : from != e.address)
            fuzzFail("a frame from another address");
        if (s.verdict == rtuframe::Verdict::Exception) {
            if (s.frame.size() != requests::ExceptionLength || quint8(s.frame.at(1)) != (e.function | 0x80))
                fuzzFail("an exception that is none");
            continue;
        }
        if (quint8(s.frame.at(1)) != e.function || s.frame.size() != requests::replyLength(kind, request))
            fuzzFail("a reply of the wrong function or length");
        if (requests::checkReply(kind, request, s.frame).verdict != requests::ReplyCheck::Decode)
            fuzzFail("a reply the table's check refuses");
        if (e.registers >= 0) {
            if (quint8(s.frame.at(2)) != 2 * e.registers)
                fuzzFail("a register reply of another byte count");
            if (clilogic::decodeRegisters(s.frame, first).size() != e.registers)
                fuzzFail("a register reply of another register count");
        }
        if (!e.confirm.isEmpty() && s.frame.mid(e.confirmAt, e.confirm.size()) != e.confirm)
            fuzzFail("a confirmation of something else");
    }
    // Only whole frames from the address asked pay an owed frame.
    exchange::Ledger ledger;
    ledger.owe(exchange::Owed{e, 0, 500, 9600});
    ledger.owe(exchange::Owed{e, 1, 500, 9600});
    qsizetype end = 0;
    for (const exchange::Paid &p : ledger.pay(block, 2, &end)) {
        if (p.offset < 0 || block.mid(p.offset, p.frame.size()) != p.frame || !crcMatches(p.frame))
            fuzzFail("a payment by what is no whole frame of the block");
        const quint8 from = quint8(p.frame.at(0));
        if (e.anyAddress ? (from < 1 || from > 249) : from != e.address)
            fuzzFail("a payment by a frame from another address");
    }
    if (end > block.size())
        fuzzFail("a payment past the block");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const quint8 address = data[0];
    const quint8 count = quint8(1 + data[1] % 24);
    const int first = 1 + data[2] % 24;
    // Half of the inputs end in their CRC, so that the checks past it are reached.
    const QByteArray raw = fuzzBytes(data + 4, size - 4);
    const QByteArray block = (data[3] & 1) ? withCrc(raw) : raw;

    // Every request the companion sends.
    const writeframe::SerialBytes serial{0x28, 0xFF, 0x64, 0x1E, 0x02, 0x00, 0x00, 0x5A};
    const std::pair<const requests::Kind *, QByteArray> sent[] = {
        {&requests::RegisterQuery, registerquery::queryFrame(address, 3, 0, count)},
        {&requests::RegisterQuery, registerquery::queryFrame(address, 4, 1, 1)},
        {&requests::ReadAddress, addressframes::readAddressFrame()},
        {&requests::ChangeAddress, addressframes::setAddressFrame(address, 7)},
        {&requests::Search, sensorframes::searchFrame()},
        {&requests::Identify, sensorframes::identifyFrame(address, quint8(first))},
        {&requests::ReadSerial, sensorframes::readFrame(address, quint8(first))},
        {&requests::WriteSerial, writeframe::serialFrame(address, quint8(first), serial)},
    };
    for (const auto &r : sent)
        checkScan(block, *r.first, r.second, first);

    const QList<clilogic::Register> regs = clilogic::decodeRegisters(block, first);
    if (regs.size() > qMax<qsizetype>(0, block.size() - 5) / 2)
        fuzzFail("more registers than the block holds");
    clilogic::serialOf(block);
    const findlogic::FixedAnswer fixed = findlogic::readFixedAnswer(block);
    if (fixed.addresses.size() > 1 && !fixed.collision)
        fuzzFail("two answers and no collision");
    if (block.isEmpty() && (fixed.collision || !fixed.addresses.isEmpty()))
        fuzzFail("an answer or a collision heard in silence");
    const findlogic::ProbeAnswer scanned = findlogic::readAnswer(
        block, rtuframe::expectFor(requests::RegisterQuery, registerquery::queryFrame(address, 3, 0, 1)));
    for (int a : scanned.addresses) {
        if (a != address)
            fuzzFail("a scan's answer from another address");
    }

    // A name keeps its bytes: any bytes, decoded and encoded again, are the same bytes.
    const QString name = clilogic::argumentText(block);
    if (clilogic::argumentBytes(name) != block)
        fuzzFail("a name that lost a byte");
    const QString shown = clilogic::shownText(name);
    // Decoded keeping a byte order mark at the start, as a name's text keeps it.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
    if (QString(utf8(shown.toUtf8())) != shown)
        fuzzFail("a kept byte shown raw");
    for (const QChar c : clilogic::escapedText(name)) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
            c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            fuzzFail("a control character echoed raw");
    }

    const snfile::ImportResult file = snfile::readSnFile(block);
    if (!file.failed) {
        const clilogic::WritePlan plan = clilogic::planWrite(file.entries, address, first);
        // One reading of an entry: a file the check takes, the plan takes (bar positions past 24).
        if (clilogic::refuseFile(block, file, true, nullptr).isEmpty() && !plan.ok() &&
            !plan.error.contains(QLatin1String("past")))
            fuzzFail("a file taken by its check and refused by its plan");
        for (const clilogic::WriteItem &item : plan.items) {
            if (item.position != first + item.entry - 1 || item.position > clilogic::LastPosition)
                fuzzFail("an entry planned for another position");
            if (item.frame.size() != requests::frameLength(requests::WriteSerial) ||
                !crcMatches(item.frame) || quint8(item.frame.at(0)) != address ||
                quint8(item.frame.at(3)) != item.position)
                fuzzFail("a write frame that is not the request for its position");
        }
    }

    for (const QString &t : fuzzTexts(block)) {
        if (const auto v = clilogic::parseInt(t, 1, 249); v && (*v < 1 || *v > 249))
            fuzzFail("a number outside its range");
        if (const auto r = clilogic::parsePositions(t);
            r && (r->first < 1 || r->last > 24 || r->first > r->last))
            fuzzFail("positions outside 1-24");
        clilogic::resolvePort(t, QStringLiteral("/tmp"));
        if (const auto rates = findlogic::parseRates(t)) {
            for (int b : *rates) {
                if (b != 9600 && b != 19200 && b != 38400)
                    fuzzFail("a rate the module does not take");
            }
        }
        if (const auto a = findlogic::parseAddresses(t);
            a && (a->first < 1 || a->second > 249 || a->first > a->second))
            fuzzFail("addresses outside 1-249");
    }
    return 0;
}
