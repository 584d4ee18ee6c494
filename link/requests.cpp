/*
 * Builds request frames from the table of kinds and judges the blocks that come back against the
 * request that was sent. A request is matched to its kind by OpMode and fixed bytes; the kind then
 * gives the reply's length, the receive threshold and the bytes the reply must repeat. judge holds
 * the whole reply contract, and checkReply reduces its result to decode, exception or rejected.
 * The functions keep no state: the caller passes the outstanding request each time, so it must
 * keep that frame until the reply has been judged.
 */
#include "link/requests.h"

#include "link/crc.h"

namespace requests {

// Walks the covered bytes and takes the next field at each Field place. Identify with fields 01
// and 03 gives 01 22 01 03 00 04, and the CRC follows. The kind's trailing bytes are not added
// here; the sender appends them after the frame.
FrameResult build(const Kind &kind, std::initializer_list<quint8> fields)
{
    QByteArray covered;
    covered.reserve(kind.coveredLength);
    auto field = fields.begin();
    for (int i = 0; i < kind.coveredLength; ++i) {
        const qint16 b = kind.covered[size_t(i)];
        // The table is qint16 so that Field (-1) differs from every byte value, 0xFF included.
        if (b != Field) {
            covered.append(char(b));
            continue;
        }
        if (field == fields.end())
            return FrameResult::refused(QStringLiteral("too few fields"));
        covered.append(char(*field++));
    }
    if (field != fields.end())
        return FrameResult::refused(QStringLiteral("too many fields"));
    return FrameResult::of(covered);
}

int replyLength(const Kind &kind, const QByteArray &request)
{
    if (kind.reply != FromRegisterCount)
        return kind.reply;
    if (request.size() < 6)
        return 0;
    // Byte 5 is the low byte of the register count: a request for 2 registers gives 2 x 2 + 5 = 9
    // bytes.
    return registerReplyLength(quint8(request.at(5)));
}

int threshold(const Kind &kind, const QByteArray &request)
{
    return waitsForWholeReply(kind) ? replyLength(kind, request) : kind.threshold;
}

bool matches(const Kind &kind, const QByteArray &request)
{
    // This also keeps request.at(i) below within bounds. The CRC is not compared, and a longer
    // request may still match.
    if (request.size() < frameLength(kind))
        return false;
    for (int i = 0; i < kind.coveredLength; ++i) {
        const qint16 b = kind.covered[size_t(i)];
        if (b != Field && quint8(request.at(i)) != quint8(b))
            return false;
    }
    return true;
}

const Kind *kindFor(qint16 opMode, const QByteArray &request)
{
    const Kind *first = nullptr;
    for (const Kind *k : All) {
        if (k->opMode != opMode)
            continue;
        if (matches(*k, request))
            return k;
        if (!first)
            first = k;
    }
    // The fallback gives a kind for each OpMode in the table even when the request is empty. The
    // receive handler relies on this: it dereferences the result without a null test.
    return first;
}

bool isExceptionReply(const QByteArray &bytes, quint8 function)
{
    // A function code of 0x80 or more has no exception form.
    return function < 0x80 && bytes.size() >= ExceptionLength && quint8(bytes.at(1)) == function + 0x80 &&
           crcMatches(bytes.left(ExceptionLength));
}

QString exceptionName(quint8 code)
{
    switch (code) {
    case 0x01:
        return QStringLiteral("illegal function");
    case 0x02:
        return QStringLiteral("illegal data address");
    case 0x03:
        return QStringLiteral("illegal data value");
    case 0x04:
        return QStringLiteral("server device failure");
    case 0x05:
        return QStringLiteral("acknowledge");
    case 0x06:
        return QStringLiteral("server device busy");
    case 0x08:
        return QStringLiteral("memory parity error");
    case 0x0A:
        return QStringLiteral("gateway path unavailable");
    case 0x0B:
        return QStringLiteral("gateway target device failed to respond");
    default:
        return QStringLiteral("unknown exception");
    }
}

namespace {

// Byte i of the request as sent: the table's fixed value, else the request's own byte.
std::optional<quint8> requestByte(const Kind &kind, const QByteArray &request, int i)
{
    // The table wins over the request, so a fixed function code or address is known even when the
    // request is empty or cut short.
    if (i < kind.coveredLength && kind.covered[size_t(i)] != Field)
        return quint8(kind.covered[size_t(i)]);
    if (i < request.size())
        return quint8(request.at(i));
    return std::nullopt;
}

QString hexOf(const QByteArray &bytes)
{
    return echoHex(bytes).trimmed();
}

// Every reply repeats the function code; what it confirms lies within the request and the reply.
constexpr bool echoesFunction()
{
    for (const Kind *k : All) {
        // judge compares bytes 2 to echoTo - 1. Below 2, its mid(2, echoTo - 2) would get a
        // negative length, which QByteArray takes as "up to the end"; above coveredLength, the
        // request's CRC would be compared.
        if (k->echoTo < 2 || k->echoTo > k->coveredLength)
            return false;
        // The confirmed bytes must end before the CRC in both frames, hence reply - 2. Replies
        // sized by register count have no fixed length to test against.
        if (k->confirmLength > 0 && (k->confirmFrom + k->confirmLength > k->coveredLength ||
                                     (k->reply > 0 && k->confirmAt + k->confirmLength > k->reply - 2)))
            return false;
    }
    return true;
}
static_assert(echoesFunction(), "a reply's echo must hold the function code");

// One below FixedAddress. The text in addressWanted names the same bound as F9, so the two must
// change together.
constexpr quint8 MaxModuleAddress = 249;

Judged judged(Judgement j, int length, const QString &why = QString())
{
    return {j, length, why};
}

// The normal reply's length as the bytes that begin it give it: a register reply's from its
// byte count; 0 while that byte has not come.
int normalLength(const Kind &kind, const QByteArray &bytes)
{
    if (kind.reply != FromRegisterCount)
        return kind.reply;
    // Uses the reply's own byte count, not the count requested: 01 03 02 1F 40 B1 84 gives 2 + 5 =
    // 7. A reply with the wrong number of registers can thus pass its CRC check and be reported as
    // WrongByteCount.
    return bytes.size() >= 3 ? quint8(bytes.at(2)) + 5 : 0;
}

QString addressWanted(const Kind &kind, const QByteArray &request)
{
    const std::optional<quint8> address = requestByte(kind, request, 0);
    if (address && *address == FixedAddress)
        return QStringLiteral("a module's own (01 to F9)");
    return address ? FormatHex(*address) : QString();
}

} // namespace

std::optional<quint8> functionOf(const Kind &kind, const QByteArray &request)
{
    return requestByte(kind, request, 1);
}

bool addressFits(const Kind &kind, const QByteArray &request, quint8 address)
{
    const std::optional<quint8> asked = requestByte(kind, request, 0);
    if (!asked)
        return false;
    // This holds whether the fixed address comes from the table or was typed into a Field place. A
    // reply carrying 0xFA itself is refused.
    if (*asked == FixedAddress)
        return address >= 1 && address <= MaxModuleAddress;
    return address == *asked;
}

int registerCount(const Kind &kind, const QByteArray &request)
{
    if (kind.reply != FromRegisterCount)
        return -1;
    // With -1, judge leaves out its byte count check.
    return request.size() >= 6 ? quint8(request.at(5)) : -1;
}

Confirmation confirmationOf(const Kind &kind, const QByteArray &request)
{
    // A request too short to hold the bytes gives an empty confirmation, which judge skips. For
    // WriteSerial, request bytes 4 to 11 are expected at reply bytes 3 to 10.
    if (kind.confirmLength <= 0 || request.size() < kind.confirmFrom + kind.confirmLength)
        return {};
    return {kind.confirmAt, request.mid(kind.confirmFrom, kind.confirmLength),
            QString::fromLatin1(kind.confirmWhat)};
}

// The tests run from what identifies a frame to what it carries: exception form, function code,
// address, length and CRC, repeated bytes, then content. The first failure decides the judgement,
// so their order also decides which reason reaches the log.
Judged judge(const Kind &kind, const QByteArray &request, const QByteArray &bytes, bool checkCrc)
{
    const std::optional<quint8> function = functionOf(kind, request);
    const int size = int(bytes.size());
    if (!function || !requestByte(kind, request, 0))
        return judged(Judgement::WrongEcho, 0, QStringLiteral("no request to compare with"));
    // Address and function code are read next, so two bytes are the least that can be judged.
    if (size < 2)
        return judged(Judgement::Short, 0,
                      QStringLiteral("%1 bytes, too short to tell what they answer").arg(size));
    const quint8 address = quint8(bytes.at(0));
    const quint8 fn = quint8(bytes.at(1));

    // The exception form; a function code of 0x80 or more has none.
    if (*function < 0x80 && fn == *function + 0x80) {
        if (size < ExceptionLength)
            return judged(
                Judgement::Short, ExceptionLength,
                QStringLiteral("%1 of the %2 bytes of an exception").arg(size).arg(ExceptionLength));
        if (!crcMatches(bytes.left(ExceptionLength)))
            return judged(Judgement::BadCrc, ExceptionLength,
                          QStringLiteral("CRC of the first %1 bytes does not match").arg(ExceptionLength));
        // The CRC has already matched here, so a wrong address means another module rather than a
        // damaged byte.
        if (!addressFits(kind, request, address))
            return judged(Judgement::WrongAddress, ExceptionLength,
                          QStringLiteral("exception from address %1, not %2")
                              .arg(FormatHex(address), addressWanted(kind, request)));
        const quint8 code = quint8(bytes.at(2));
        return judged(Judgement::Exception, ExceptionLength,
                      QStringLiteral("exception %1 (%2) to function %3")
                          .arg(FormatHex(code), exceptionName(code), FormatHex(*function)));
    }

    // The function code first: it says best what the block answers.
    if (fn != *function)
        return judged(Judgement::WrongFunction, 0,
                      QStringLiteral("function code %1, not %2").arg(FormatHex(fn), FormatHex(*function)));
    // Only now is the length meaningful: it follows this kind's reply form, which a frame of
    // another function need not have.
    const int length = normalLength(kind, bytes);
    if (!addressFits(kind, request, address))
        return judged(
            Judgement::WrongAddress, length,
            QStringLiteral("from address %1, not %2").arg(FormatHex(address), addressWanted(kind, request)));
    if (checkCrc) {
        // Length 0 means that a register reply's byte count has not arrived. Testing the size
        // first keeps crcMatches from judging a partial frame.
        if (length == 0 || size < length)
            return judged(Judgement::Short, length,
                          length == 0
                              ? QStringLiteral("%1 bytes, too short to tell their length").arg(size)
                              : QStringLiteral("%1 of the %2 bytes of the reply").arg(size).arg(length));
        if (!crcMatches(bytes.left(length)))
            return judged(Judgement::BadCrc, length,
                          QStringLiteral("CRC of the first %1 bytes does not match").arg(length));
    }
    // Matters mainly without the CRC check, where the block may end anywhere: the comparison below
    // needs all the repeated bytes.
    if (size < kind.echoTo)
        return judged(Judgement::Short, length,
                      QStringLiteral("%1 bytes, too short to tell what they answer").arg(size));

    // Past the function code: the part of the request the reply repeats (a register).
    QByteArray expected;
    // For a kind whose echoTo is 2 the loop does not run, and two empty arrays compare equal.
    // ChangeAddress has echoTo 4, so the register bytes 0B 00 are compared here.
    for (int i = 2; i < kind.echoTo; ++i) {
        const std::optional<quint8> b = requestByte(kind, request, i);
        if (!b)
            return judged(Judgement::WrongEcho, length, QStringLiteral("no request to compare with"));
        expected.append(char(*b));
    }
    const QByteArray got = bytes.mid(2, kind.echoTo - 2);
    if (got != expected)
        return judged(Judgement::WrongEcho, length,
                      QStringLiteral("bytes 2 to %1 are %2, not %3")
                          .arg(kind.echoTo - 1)
                          .arg(hexOf(got), hexOf(expected)));

    // The content, where the bytes are present: the registers asked, what the module took.
    const int registers = registerCount(kind, request);
    if (registers >= 0 && size >= 3 && quint8(bytes.at(2)) != 2 * registers)
        return judged(Judgement::WrongByteCount, length,
                      QStringLiteral("byte count %1, expected %2 (%3 register%4)")
                          .arg(quint8(bytes.at(2)))
                          .arg(2 * registers)
                          .arg(registers)
                          .arg(registers == 1 ? QString() : QStringLiteral("s")));
    const Confirmation c = confirmationOf(kind, request);
    const QByteArray carried = bytes.mid(c.at, c.bytes.size());
    // Compared only when the block holds all the confirmed bytes; a shorter block is not refused
    // for it. In a ChangeAddress reply a wrong register has already ended as WrongEcho, so a
    // difference found here lies in the value, bytes 4 and 5.
    if (!c.bytes.isEmpty() && carried.size() == c.bytes.size() && carried != c.bytes)
        return judged(
            Judgement::Unconfirmed, length,
            QStringLiteral("the echo carries %1 %2, not %3").arg(c.what, hexOf(carried), hexOf(c.bytes)));
    return judged(Judgement::Answer, length);
}

ReplyCheck checkReply(const Kind &kind, const QByteArray &request, const QByteArray &block)
{
    // ReadSerial, for example, raises its event at 11 of 13 bytes, before the CRC has arrived;
    // asking for the CRC there would refuse each such block as Short.
    const Judged j = judge(kind, request, block, waitsForWholeReply(kind));
    switch (j.judgement) {
    case Judgement::Answer:
        return {};
    case Judgement::Exception:
        return {ReplyCheck::Exception, j.reason};
    default:
        return {ReplyCheck::Rejected, j.reason};
    }
}

int requestLength(const QByteArray &bytes)
{
    if (bytes.size() < 2)
        return 0;
    const qint16 function = quint8(bytes.at(1));
    // The kinds of this function code; when their lengths differ, byte 2 tells them apart.
    int length = 0;
    bool differ = false;
    for (const Kind *k : All) {
        // A kind whose function code is typed holds Field (-1) here and never equals a byte.
        // Function 03 therefore finds no kind and gets its 8 bytes from the RegisterQuery
        // fallback.
        if (k->covered[1] != function)
            continue;
        if (length != 0 && length != frameLength(*k))
            differ = true;
        length = frameLength(*k);
    }
    if (length == 0)
        return frameLength(RegisterQuery);
    if (!differ)
        return length;
    // Function 0x22 needs this byte: with 01 the request is an Identify of 8 bytes, with 0C a
    // WriteSerial of 14. Function 0x25 does not, as both its kinds have 8.
    if (bytes.size() < 3)
        return 0;
    for (const Kind *k : All) {
        if (k->covered[1] == function && k->covered[2] == quint8(bytes.at(2)))
            return frameLength(*k);
    }
    return frameLength(RegisterQuery);
}

} // namespace requests
