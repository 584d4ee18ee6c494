/*
 * Finds the reply to one Modbus RTU request in the bytes heard so far and, when there is none,
 * puts the reason into words. expectFor() comes first and turns a request into an Expect; scan()
 * and bytesStillDue() both work from it. scan() lets requests::judge() decide at successive
 * offsets of the block, and failed() words a judgement once the line has gone silent. Nothing is
 * remembered between calls, so the caller passes the block from its beginning each time.
 */
#include "cli/rtuframe.h"

#include "link/crc.h"

namespace rtuframe {
namespace {

constexpr int ExceptionLength = requests::ExceptionLength;

// Reads past either end as 0, so the messages and expectFor() can ask for a byte of a short frame
// without checking its size first.
quint8 at(const QByteArray &b, qsizetype i)
{
    return (i >= 0 && i < b.size()) ? quint8(b.at(i)) : 0;
}

QString hex2(quint8 v)
{
    // Upper case is applied to the digits alone, before the prefix is joined, so 10 becomes "0x0A"
    // and not "0X0A".
    return QStringLiteral("0x") + QString::number(v, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

Scan failure(Verdict v, const QString &reason)
{
    // The frame stays empty and the offset and count stay 0; scan() fills in the count of rejected
    // frames afterwards.
    Scan s;
    s.verdict = v;
    s.reason = reason;
    return s;
}

// The bytes from `off` on, without a copy: the block outlives the view.
QByteArray from(const QByteArray &block, qsizetype off)
{
    // scan() takes such a view at each offset it tries; a copy there would duplicate the rest of
    // the block every time.
    return QByteArray::fromRawData(block.constData() + off, block.size() - off);
}

// The failure the table's judgement of `bytes` names, in the companion's words; the bytes
// heard are added by the caller.
Scan failed(const requests::Judged &j, const QByteArray &bytes, const Expect &e)
{
    const quint8 addr = at(bytes, 0);
    switch (j.judgement) {
    case requests::Judgement::Short:
        // When the judgement carries no length, the length of the normal reply stands in as the
        // number of bytes needed.
        return failure(Verdict::Short, QStringLiteral("short reply: %1 of %2 bytes")
                                           .arg(bytes.size())
                                           .arg(j.length > 0 ? j.length : e.length));
    case requests::Judgement::WrongAddress:
        // With anyAddress there is no single expected address to name, so the message gives the
        // permitted range instead.
        return failure(Verdict::WrongAddress,
                       e.anyAddress
                           ? QStringLiteral("reply from address %1, not a module's own (1-249)").arg(addr)
                           : QStringLiteral("reply from address %1, expected %2").arg(addr).arg(e.address));
    case requests::Judgement::WrongFunction:
        return failure(Verdict::WrongFunction, QStringLiteral("reply with function code %1, expected %2")
                                                   .arg(hex2(at(bytes, 1)), hex2(e.function)));
    case requests::Judgement::BadCrc: {
        const int need = j.length;
        const QByteArray frame = bytes.left(need);
        const quint16 crc = crc16Modbus(frame, need - 3);
        QByteArray want;
        // Modbus RTU sends the CRC low byte first, so 0x0A84 is shown as "84 0A", in the same
        // order as the bytes heard beside it.
        want.append(char(crc & 0xFF)).append(char(crc >> 8));
        // Positions in the message count from 1: a reply of 8 bytes has its CRC in bytes 7 and 8.
        return failure(Verdict::BadCrc,
                       QStringLiteral("bad CRC: bytes %1 and %2 of the reply are %3, expected %4")
                           .arg(need - 1)
                           .arg(need)
                           .arg(hexBytes(frame.right(2)), hexBytes(want)));
    }
    case requests::Judgement::WrongEcho:
        return failure(Verdict::WrongEcho, QStringLiteral("reply to another request: %1").arg(j.reason));
    case requests::Judgement::WrongByteCount:
        return failure(Verdict::WrongByteCount, QStringLiteral("reply with %1").arg(j.reason));
    case requests::Judgement::Unconfirmed:
        return failure(Verdict::Unconfirmed, j.reason);
    case requests::Judgement::Answer:
    case requests::Judgement::Exception:
        break;
    }
    // The scan takes an answer wherever it begins: none begins the bytes judged here.
    return failure(Verdict::WrongEcho, QStringLiteral("reply to another request"));
}

} // namespace

Fault faultOf(Verdict v)
{
    // Verdict is another name for Fault, so all other values pass through unchanged.
    return v == Fault::Incomplete || v == Fault::Reply ? Fault::None : v;
}

QString faultName(Fault f)
{
    // There is no default label, so a compiler that checks switches over enums can point out a new
    // Fault that has no name yet.
    switch (f) {
    case Fault::None:
    case Fault::Incomplete:
    case Fault::Reply:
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
    case Fault::AddressTaken:
        return QStringLiteral("address_taken");
    case Fault::Busy:
        return QStringLiteral("busy");
    case Fault::Permission:
        return QStringLiteral("permission");
    case Fault::Missing:
        return QStringLiteral("missing");
    case Fault::NotSerial:
        return QStringLiteral("not_serial");
    case Fault::ConnectRefused:
        return QStringLiteral("connect_refused");
    case Fault::ConnectTimeout:
        return QStringLiteral("connect_timeout");
    case Fault::HostUnknown:
        return QStringLiteral("host_unknown");
    case Fault::PeerClosed:
        return QStringLiteral("peer_closed");
    case Fault::Rfc2217Refused:
        return QStringLiteral("rfc2217_refused");
    }
    return QStringLiteral("none");
}

int bytesStillDue(const QByteArray &block, const Expect &e)
{
    // Until the second byte is in, the function code is unknown and the normal length is assumed:
    // with 1 byte of a 25-byte reply, 24 are due. An exception never asks for more than the normal
    // reply would, and a block already longer than needed gives 0.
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
    // Only the address of the kind is kept, so the kind must outlive the Expect and every copy of
    // it.
    e.kind = &kind;
    e.request = request.left(requests::frameLength(kind));
    e.address = at(request, 0);
    e.anyAddress = e.address == requests::FixedAddress;
    // Where the table gives no function for the kind, the request's own second byte is used.
    e.function = requests::functionOf(kind, request).value_or(at(request, 1));
    e.length = requests::replyLength(kind, request);
    e.registers = requests::registerCount(kind, request);
    const requests::Confirmation c = requests::confirmationOf(kind, request);
    e.confirmAt = c.at;
    e.confirm = c.bytes;
    e.confirmWhat = c.what;
    return e;
}

Scan scan(const QByteArray &block, const Expect &e, bool silent)
{
    Scan rejected;
    int rejectedCount = 0;
    // A reply needs at least an address and a function byte, so the last byte is not tried as a
    // beginning. Without a kind there is nothing to judge by and the loop is skipped.
    for (qsizetype off = 0; e.kind && off + 1 < block.size(); ++off) {
        const requests::Judged j = requests::judge(*e.kind, e.request, from(block, off), true);
        switch (j.judgement) {
        case requests::Judgement::Answer:
        case requests::Judgement::Exception: {
            Scan s;
            s.frame = block.mid(off, j.length);
            s.offset = int(off);
            // Counts the frames passed over before this one; the frame found is not included.
            s.rejected = rejectedCount;
            if (j.judgement == requests::Judgement::Answer) {
                s.verdict = Verdict::Reply;
                return s;
            }
            s.verdict = Verdict::Exception;
            // An exception reply holds address, function and then the code, hence index 2.
            s.exceptionCode = at(s.frame, 2);
            s.reason =
                QStringLiteral("exception reply %1 (%2) to function %3")
                    .arg(hex2(s.exceptionCode), requests::exceptionName(s.exceptionCode), hex2(e.function));
            return s;
        }
        case requests::Judgement::WrongEcho:
        case requests::Judgement::WrongByteCount:
        case requests::Judgement::Unconfirmed:
            // Some other answer, whole: no reply to this request, and no place for one to begin.
            rejected = failed(j, block.mid(off, j.length), e);
            ++rejectedCount;
            // Together with the loop's own step this lands on the first byte after the frame: 8
            // bytes at offset 2 continue at offset 10. The length must be at least 1, or the same
            // place would be judged again without end.
            off += j.length - 1;
            break;
        default:
            break; // not a whole frame of this module and function: noise
        }
    }
    // Frames rejected so far are dropped from this result; the next call meets them again in the
    // longer block and counts them afresh.
    if (!silent)
        return Scan{};
    // Returned before the bytes heard are added to the reason, as there are none to show.
    if (block.isEmpty())
        return failure(Verdict::NoReply, QStringLiteral("no reply"));
    // The last whole frame that answered something else; else what the first bytes say.
    Scan s = rejectedCount > 0 ? rejected
             : e.kind          ? failed(requests::judge(*e.kind, e.request, block, true), block, e)
                               : failure(Verdict::WrongEcho, QStringLiteral("no request to compare with"));
    // Uses the default limit of hexBytes(), so a long noisy block does not swell the one-line
    // reason.
    s.reason += QStringLiteral(" (got %1)").arg(hexBytes(block));
    // Set last because failed() builds a fresh Scan with a count of 0. Here the count includes the
    // frame whose fault is reported.
    s.rejected = rejectedCount;
    return s;
}

QString hexBytes(const QByteArray &b, int max)
{
    // Cut before the conversion, so the limit counts bytes and not characters: 40 bytes with a
    // limit of 32 give 32 pairs and then the dots.
    QString s = QString::fromLatin1(b.left(max).toHex(' ').toUpper());
    if (b.size() > max)
        s += QStringLiteral(" ...");
    return s;
}

} // namespace rtuframe
