#include "cli/rtuframe.h"

#include "link/crc.h"
#include "link/requests.h"

#include <cmath>

namespace rtuframe {
namespace {

constexpr int ExceptionLength = 5; // address, function | 0x80, code, CRC

quint8 at(const QByteArray &b, qsizetype i)
{
    return (i >= 0 && i < b.size()) ? quint8(b.at(i)) : 0;
}

QString hex2(quint8 v)
{
    return QStringLiteral("0x") + QString::number(v, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

Scan failure(Verdict v, const QString &reason)
{
    Scan s;
    s.verdict = v;
    s.reason = reason;
    return s;
}

} // namespace

int frameGapUs(int baud)
{
    if (baud > 19200)
        return 1750;
    return 35 * 1000000 / qMax(1, baud);
}

int silenceMs(int baud)
{
    if (baud <= 0)
        return SilenceFloorMs;
    const int ms = int(std::ceil(3.5 * 10 * 1000.0 / baud));
    return ms < SilenceFloorMs ? SilenceFloorMs : ms;
}

int interFrameUs(int baud)
{
    if (baud <= 0 || baud > 19200)
        return 1750;
    return int(std::ceil(35e6 / baud));
}

qint64 lineTimeUs(int bytes, int baud)
{
    return baud <= 0 ? 0 : qint64(std::ceil(bytes * 10e6 / baud));
}

int bytesStillDue(const QByteArray &block, const Expect &e)
{
    constexpr int ExceptionBytes = 5;
    const int have = int(block.size());
    const bool exception = have >= 2 && (quint8(block.at(1)) & ExceptionBit);
    return qMax(0, (exception ? qMin(ExceptionBytes, e.length) : e.length) - have);
}

int countReplies(const QByteArray &block, const Expect &e, int *consumed)
{
    int n = 0;
    int at = 0;
    for (;;) {
        const Scan s = scan(block.mid(at), e, false);
        if (s.verdict != Verdict::Reply && s.verdict != Verdict::Exception)
            break;
        at += s.offset + int(s.frame.size());
        ++n;
    }
    if (consumed)
        *consumed = at;
    return n;
}

Expect expectFor(const QByteArray &request, int length)
{
    Expect e;
    e.address = at(request, 0);
    e.anyAddress = e.address == requests::FixedAddress;
    e.function = at(request, 1);
    e.length = length;
    return e;
}

Scan scan(const QByteArray &block, const Expect &e, bool silent)
{
    const quint8 exceptionFn = quint8(e.function | ExceptionBit);
    for (qsizetype off = 0; off + 1 < block.size(); ++off) {
        if (!e.anyAddress && at(block, off) != e.address)
            continue;
        const quint8 fn = at(block, off + 1);
        const qsizetype left = block.size() - off;
        int len = 0;
        if (fn == e.function && e.length > 0)
            len = e.length;
        else if (fn == exceptionFn && e.function != exceptionFn)
            len = ExceptionLength;
        if (len == 0 || left < len)
            continue;
        const QByteArray frame = block.mid(off, len);
        if (!crcMatches(frame))
            continue;
        Scan s;
        s.verdict = fn == e.function ? Verdict::Reply : Verdict::Exception;
        s.frame = frame;
        s.offset = int(off);
        if (s.verdict == Verdict::Exception) {
            s.exceptionCode = at(frame, 2);
            s.reason =
                QStringLiteral("exception reply %1 (%2) to function %3")
                    .arg(hex2(s.exceptionCode), requests::exceptionName(s.exceptionCode), hex2(e.function));
        }
        return s;
    }
    if (!silent)
        return Scan{};

    if (block.isEmpty())
        return failure(Verdict::NoReply, QStringLiteral("no reply"));
    const quint8 addr = at(block, 0);
    const quint8 fn = at(block, 1);
    const QString got = QStringLiteral(" (got %1)").arg(hexBytes(block));
    if (block.size() < 2)
        return failure(Verdict::Short, QStringLiteral("short reply: 1 of %1 bytes").arg(e.length) + got);
    if (!e.anyAddress && addr != e.address)
        return failure(Verdict::WrongAddress,
                       QStringLiteral("reply from address %1, expected %2").arg(addr).arg(e.address) + got);
    int need = e.length;
    if (fn == exceptionFn)
        need = ExceptionLength;
    else if (fn != e.function)
        return failure(
            Verdict::WrongFunction,
            QStringLiteral("reply with function code %1, expected %2").arg(hex2(fn), hex2(e.function)) + got);
    if (block.size() < need)
        return failure(Verdict::Short,
                       QStringLiteral("short reply: %1 of %2 bytes").arg(block.size()).arg(need) + got);
    const QByteArray frame = block.left(need);
    const quint16 crc = crc16Modbus(frame, need - 3);
    QByteArray want;
    want.append(char(crc & 0xFF)).append(char(crc >> 8));
    return failure(Verdict::BadCrc,
                   QStringLiteral("bad CRC: bytes %1 and %2 of the reply are %3, expected %4")
                           .arg(need - 1)
                           .arg(need)
                           .arg(hexBytes(frame.right(2)), hexBytes(want)) +
                       got);
}

QString hexBytes(const QByteArray &b, int max)
{
    QString s = QString::fromLatin1(b.left(max).toHex(' ').toUpper());
    if (b.size() > max)
        s += QStringLiteral(" ...");
    return s;
}

} // namespace rtuframe
