#include "cli/rtuframe.h"

#include "link/crc.h"

namespace rtuframe {
namespace {

constexpr int ExceptionLength = requests::ExceptionLength;
constexpr quint8 MaxModuleAddress = 249;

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

bool addressFits(const Expect &e, quint8 a)
{
    return e.anyAddress ? a >= 1 && a <= MaxModuleAddress : a == e.address;
}

// Length of the normal reply that starts at `off`: a register reply's follows from its byte
// count; 0 while that byte has not come.
int normalLength(const QByteArray &block, qsizetype off, const Expect &e)
{
    if (e.registers < 0)
        return e.length;
    return off + 2 < block.size() ? at(block, off + 2) + 5 : 0;
}

// Why a whole frame with a right CRC does not answer the request; Reply when it does.
Scan judge(const QByteArray &frame, const Expect &e)
{
    if (e.registers >= 0 && at(frame, 2) != 2 * e.registers)
        return failure(Verdict::WrongByteCount,
                       QStringLiteral("reply with byte count %1, expected %2 (%3 register%4)")
                           .arg(at(frame, 2))
                           .arg(2 * e.registers)
                           .arg(e.registers)
                           .arg(e.registers == 1 ? QString() : QStringLiteral("s")));
    if (e.kind) {
        const requests::ReplyCheck c = requests::checkReply(*e.kind, e.request, frame);
        if (c.verdict == requests::ReplyCheck::Rejected)
            return failure(Verdict::WrongEcho, QStringLiteral("reply to another request: %1").arg(c.reason));
    }
    if (!e.confirm.isEmpty() && frame.mid(e.confirmAt, e.confirm.size()) != e.confirm)
        return failure(
            Verdict::Unconfirmed,
            QStringLiteral("the echo carries %1 %2, not %3")
                .arg(e.confirmWhat, hexBytes(frame.mid(e.confirmAt, e.confirm.size())), hexBytes(e.confirm)));
    Scan s;
    s.verdict = Verdict::Reply;
    s.frame = frame;
    return s;
}

} // namespace

Fault faultOf(Verdict v)
{
    switch (v) {
    case Verdict::Incomplete:
    case Verdict::Reply:
        return Fault::None;
    case Verdict::Exception:
        return Fault::Exception;
    case Verdict::NoReply:
        return Fault::NoReply;
    case Verdict::Short:
        return Fault::Short;
    case Verdict::BadCrc:
        return Fault::BadCrc;
    case Verdict::WrongFunction:
        return Fault::WrongFunction;
    case Verdict::WrongAddress:
        return Fault::WrongAddress;
    case Verdict::WrongByteCount:
        return Fault::WrongByteCount;
    case Verdict::WrongEcho:
        return Fault::WrongEcho;
    case Verdict::Unconfirmed:
        return Fault::Unconfirmed;
    }
    return Fault::None;
}

QString faultName(Fault f)
{
    switch (f) {
    case Fault::None:
        return QStringLiteral("none");
    case Fault::NoReply:
        return QStringLiteral("no_reply");
    case Fault::Short:
        return QStringLiteral("short_reply");
    case Fault::BadCrc:
        return QStringLiteral("bad_crc");
    case Fault::WrongFunction:
        return QStringLiteral("wrong_function");
    case Fault::WrongAddress:
        return QStringLiteral("wrong_address");
    case Fault::WrongByteCount:
        return QStringLiteral("wrong_byte_count");
    case Fault::WrongEcho:
        return QStringLiteral("wrong_echo");
    case Fault::Unconfirmed:
        return QStringLiteral("unconfirmed");
    case Fault::Exception:
        return QStringLiteral("exception");
    case Fault::PortLost:
        return QStringLiteral("port_lost");
    case Fault::PortError:
        return QStringLiteral("port_error");
    case Fault::Interrupted:
        return QStringLiteral("interrupted");
    case Fault::Collision:
        return QStringLiteral("collision");
    case Fault::Busy:
        return QStringLiteral("busy");
    case Fault::Permission:
        return QStringLiteral("permission");
    case Fault::Missing:
        return QStringLiteral("missing");
    case Fault::NotSerial:
        return QStringLiteral("not_serial");
    }
    return QStringLiteral("none");
}

int bytesStillDue(const QByteArray &block, const Expect &e)
{
    const int have = int(block.size());
    const bool exception = have >= 2 && (quint8(block.at(1)) & ExceptionBit);
    if (exception)
        return qMax(0, qMin(ExceptionLength, e.length) - have);
    // The reply asked for, whatever its byte count says: a wrong one is refused at the silence.
    return qMax(0, e.length - have);
}

Expect expectFor(const requests::Kind &kind, const QByteArray &request)
{
    Expect e;
    e.kind = &kind;
    e.request = request.left(requests::frameLength(kind));
    e.address = at(request, 0);
    e.anyAddress = e.address == requests::FixedAddress;
    e.function = requests::functionOf(kind, request).value_or(at(request, 1));
    e.length = requests::replyLength(kind, request);
    if (kind.reply == requests::FromRegisterCount)
        e.registers = at(request, 5);
    if (&kind == &requests::WriteSerial) {
        // [address] 22 0C [serial number] [position]: the serial number it took.
        e.confirmAt = 3;
        e.confirm = request.mid(4, 8);
        e.confirmWhat = QStringLiteral("serial number");
    } else if (&kind == &requests::ChangeAddress) {
        // The write of register 0x0B00 with the new address, repeated.
        e.confirmAt = 2;
        e.confirm = request.mid(2, 4);
        e.confirmWhat = QStringLiteral("register and value");
    }
    return e;
}

Scan scan(const QByteArray &block, const Expect &e, bool silent)
{
    const quint8 exceptionFn = quint8(e.function | ExceptionBit);
    Scan rejected;
    int rejectedCount = 0;
    for (qsizetype off = 0; off + 1 < block.size(); ++off) {
        if (!addressFits(e, at(block, off)))
            continue;
        const quint8 fn = at(block, off + 1);
        const qsizetype left = block.size() - off;
        int len = 0;
        if (fn == e.function)
            len = normalLength(block, off, e);
        else if (fn == exceptionFn && e.function != exceptionFn)
            len = ExceptionLength;
        if (len <= 0 || left < len)
            continue;
        const QByteArray frame = block.mid(off, len);
        if (!crcMatches(frame))
            continue;
        if (fn == exceptionFn) {
            Scan s;
            s.verdict = Verdict::Exception;
            s.frame = frame;
            s.offset = int(off);
            s.rejected = rejectedCount;
            s.exceptionCode = at(frame, 2);
            s.reason =
                QStringLiteral("exception reply %1 (%2) to function %3")
                    .arg(hex2(s.exceptionCode), requests::exceptionName(s.exceptionCode), hex2(e.function));
            return s;
        }
        Scan s = judge(frame, e);
        s.offset = int(off);
        s.rejected = rejectedCount;
        if (s.verdict == Verdict::Reply)
            return s;
        // Some other answer, whole: no reply to this request, and no place for one to begin.
        rejected = s;
        ++rejectedCount;
        off += len - 1;
    }
    if (!silent)
        return Scan{};
    if (rejectedCount > 0) {
        Scan s =
            failure(rejected.verdict, rejected.reason + QStringLiteral(" (got %1)").arg(hexBytes(block)));
        s.rejected = rejectedCount;
        return s;
    }

    if (block.isEmpty())
        return failure(Verdict::NoReply, QStringLiteral("no reply"));
    const quint8 addr = at(block, 0);
    const quint8 fn = at(block, 1);
    const QString got = QStringLiteral(" (got %1)").arg(hexBytes(block));
    if (block.size() < 2)
        return failure(Verdict::Short, QStringLiteral("short reply: 1 of %1 bytes").arg(e.length) + got);
    if (!addressFits(e, addr))
        return failure(
            Verdict::WrongAddress,
            e.anyAddress
                ? QStringLiteral("reply from address %1, not a module's own (1-249)").arg(addr) + got
                : QStringLiteral("reply from address %1, expected %2").arg(addr).arg(e.address) + got);
    int need = e.length;
    if (fn == exceptionFn)
        need = ExceptionLength;
    else if (fn != e.function)
        return failure(
            Verdict::WrongFunction,
            QStringLiteral("reply with function code %1, expected %2").arg(hex2(fn), hex2(e.function)) + got);
    else if (e.registers >= 0 && block.size() >= 3)
        need = normalLength(block, 0, e);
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
