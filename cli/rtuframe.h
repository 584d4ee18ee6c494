#pragma once
// Where a Modbus RTU reply begins and ends in the bytes read from the line, and whether it
// answers what was asked. Pure: the serial transport feeds it the bytes and the silences, the
// tests feed it tables.

#include "link/requests.h"
#include "link/rtutiming.h"

#include <QByteArray>
#include <QString>

namespace rtuframe {

using rtutiming::frameGapUs;
using rtutiming::lineTimeUs;
using rtutiming::SilenceFloorMs;
using rtutiming::silenceMs;

// No reply of this module comes near this; a line that keeps talking is noise.
constexpr int MaxReplyBytes = 512;
// Modbus: an exception reply sets this bit in the function code.
constexpr quint8 ExceptionBit = 0x80;

// What a request waits for: its kind in the table of requests, whose contract (requests::judge)
// decides every reply, and what that contract asks of this request, spelled out for the
// messages and the timing.
struct Expect
{
    const requests::Kind *kind = nullptr;
    QByteArray request;      // the frame, CRC included, without trailing bytes
    quint8 address = 0;      // the request's; a reply to the fixed address carries the module's own
    bool anyAddress = false; // the fixed-address requests: any module answers with its own
    quint8 function = 0;
    int length = 0;     // bytes of the normal reply, CRC included
    int registers = -1; // a register reply: the count asked, whose byte count is twice it
    // The confirmation by content: the reply's bytes from confirmAt must be these.
    int confirmAt = 0;
    QByteArray confirm;
    QString confirmWhat; // what they are, for the failure ("serial number")
};

// The expectation of a request of `kind`, all of it from the table: reply length, address
// rule, byte count, and the confirmation (a serial number's write by its serial, an address
// change by register 0x0B00 and the new address).
Expect expectFor(const requests::Kind &kind, const QByteArray &request);

// What a scan made of a block and why an exchange failed: one type from the link to the
// record. Incomplete and Reply are no failure; faultOf() turns them into None.
enum class Fault {
    None,
    Incomplete,     // nothing decided yet: keep reading
    Reply,          // the normal reply, CRC right, answering the request
    NoReply,        // the line stayed silent
    Short,          // fewer bytes than the reply needs
    BadCrc,         // the right length, the wrong CRC
    WrongFunction,  // a frame of another function
    WrongAddress,   // a frame from another module
    WrongByteCount, // a register reply holding other than the registers asked
    WrongEcho,      // the bytes the reply repeats are not the request's
    Unconfirmed,    // a confirmation of something else (another serial number, address)
    Exception,      // an exception reply, CRC right
    PortLost,
    PortError,
    Interrupted,  // a signal ended the run
    Collision,    // two modules answered one probe
    AddressTaken, // a module answers at the address a unit was to be given
    // A port that did not open.
    Busy,
    Permission,
    Missing,
    NotSerial,
    // A network line.
    ConnectRefused,
    ConnectTimeout,
    HostUnknown,
    PeerClosed,
    Rfc2217Refused,
};
// The scanner's name for it.
using Verdict = Fault;

// The fault a verdict records: None for Incomplete and Reply.
Fault faultOf(Verdict v);
// A stable name for the record: "no_reply", "bad_crc", ...
QString faultName(Fault f);

struct Scan
{
    Verdict verdict = Verdict::Incomplete;
    QByteArray frame; // Reply and Exception: the frame itself
    int offset = 0;   // where it began in the block: bytes before it were noise
    quint8 exceptionCode = 0;
    QString reason; // the failures: one line in English
    // Whole frames with a right CRC that answer something else, before the one found: each is
    // a reply the module sent.
    int rejected = 0;
};

// Looks for the reply in the bytes read so far, judging each place by the table's contract. A
// whole reply with a right CRC that answers the request, anywhere in the block, ends the
// reception at once; until the line has fallen
// silent (`silent`) anything else is Incomplete; after that the block is a failure: the last
// rejected frame's fault when one had a right CRC, else what the first bytes say.
Scan scan(const QByteArray &block, const Expect &e, bool silent);

// Bytes the reply that begins the block still needs before it can be whole: the normal reply
// unless its function byte says exception. Waiting that long costs an exception reply at most
// the normal reply's line time, never its verdict.
int bytesStillDue(const QByteArray &block, const Expect &e);

// "01 03 02" for diagnostics, at most `max` bytes and "..." after them.
QString hexBytes(const QByteArray &b, int max = 32);

} // namespace rtuframe
