#include "link/requests.h"

#include "link/crc.h"

namespace requests {

FrameResult build(const Kind &kind, std::initializer_list<quint8> fields)
{
    QByteArray covered;
    covered.reserve(kind.coveredLength);
    auto field = fields.begin();
    for (int i = 0; i < kind.coveredLength; ++i) {
        const qint16 b = kind.covered[size_t(i)];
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
    return registerReplyLength(quint8(request.at(5)));
}

int threshold(const Kind &kind, const QByteArray &request)
{
    return waitsForWholeReply(kind) ? replyLength(kind, request) : kind.threshold;
}

bool matches(const Kind &kind, const QByteArray &request)
{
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

// Every reply repeats the function code, and at most the address before it.
constexpr bool echoesFunction()
{
    for (const Kind *k : All) {
        if (k->echoFrom < 0 || k->echoFrom > 1 || k->echoTo < 2 || k->echoTo > k->coveredLength)
            return false;
    }
    return true;
}
static_assert(echoesFunction(), "a reply's echo must hold the function code");

ReplyCheck rejected(const QString &why)
{
    return {ReplyCheck::Rejected, why};
}

} // namespace

std::optional<quint8> functionOf(const Kind &kind, const QByteArray &request)
{
    return requestByte(kind, request, 1);
}

ReplyCheck checkReply(const Kind &kind, const QByteArray &request, const QByteArray &block)
{
    const std::optional<quint8> function = functionOf(kind, request);
    if (function && isExceptionReply(block, *function)) {
        // The query's refusal counts only from the module it asked.
        const std::optional<quint8> address = requestByte(kind, request, 0);
        if (kind.echoFrom == 0 && address && quint8(block.at(0)) != *address)
            return rejected(QStringLiteral("exception from address %1, not %2")
                                .arg(FormatHex(quint8(block.at(0))), FormatHex(*address)));
        const quint8 code = quint8(block.at(2));
        return {ReplyCheck::Exception, QStringLiteral("exception %1 (%2) to function %3")
                                           .arg(FormatHex(code), exceptionName(code), FormatHex(*function))};
    }
    if (waitsForWholeReply(kind)) {
        const int n = replyLength(kind, request);
        if (n > 0 && !crcMatches(block.left(n)))
            return rejected(QStringLiteral("CRC of the first %1 bytes does not match").arg(n));
    }
    if (block.size() < kind.echoTo)
        return rejected(QStringLiteral("%1 bytes, too short to tell what they answer").arg(block.size()));
    QByteArray expected;
    for (int i = kind.echoFrom; i < kind.echoTo; ++i) {
        const std::optional<quint8> b = requestByte(kind, request, i);
        if (!b)
            return rejected(QStringLiteral("no request to compare with"));
        expected.append(char(*b));
    }
    const QByteArray got = block.mid(kind.echoFrom, kind.echoTo - kind.echoFrom);
    // The function code first: it says best what the block answers.
    const int fn = 1 - kind.echoFrom;
    if (got.at(fn) != expected.at(fn))
        return rejected(QStringLiteral("function code %1, not %2")
                            .arg(FormatHex(quint8(got.at(fn))), FormatHex(quint8(expected.at(fn)))));
    if (kind.echoFrom == 0 && got.at(0) != expected.at(0))
        return rejected(QStringLiteral("from address %1, not %2")
                            .arg(FormatHex(quint8(got.at(0))), FormatHex(quint8(expected.at(0)))));
    // Past the function code: the part of the request the reply repeats (a register).
    const QByteArray gotRest = got.mid(fn + 1);
    const QByteArray expectedRest = expected.mid(fn + 1);
    if (gotRest != expectedRest)
        return rejected(QStringLiteral("bytes 2 to %1 are %2, not %3")
                            .arg(kind.echoTo - 1)
                            .arg(hexOf(gotRest), hexOf(expectedRest)));
    return {};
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
    if (bytes.size() < 3)
        return 0;
    for (const Kind *k : All) {
        if (k->covered[1] == function && k->covered[2] == quint8(bytes.at(2)))
            return frameLength(*k);
    }
    return frameLength(RegisterQuery);
}

} // namespace requests
