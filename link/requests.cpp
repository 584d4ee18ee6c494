#include "link/requests.h"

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
