#pragma once

#include "link/frame.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <array>
#include <initializer_list>
#include <optional>

// OpMode values: the kind of the outstanding request, which names the decoder of its reply.
namespace opmode {
constexpr qint16 None = 0;
constexpr qint16 RegisterQuery = 1;
constexpr qint16 Identify = 2;
constexpr qint16 ReadSerial = 3;
constexpr qint16 Address = 5;
constexpr qint16 Search = 6;
constexpr qint16 WriteSerial = 8;
} // namespace opmode

// Every request the tool sends, with the reply it waits for: the window's send path and
// receive check, the simulator and the companion all read this one table.
namespace requests {

constexpr qint16 Field = -1;          // a covered byte the builder fills in
constexpr quint8 FixedAddress = 0xFA; // any module answers the address read and the search
constexpr int FromRegisterCount = -1; // reply length 2 x byte 5 of the request + 5

struct Kind
{
    const char *name;
    qint16 opMode;
    std::array<qint16, 12> covered; // the bytes before the CRC: fixed values or Field
    int coveredLength;
    int trailing;  // zero bytes sent after the frame, outside it
    int reply;     // bytes of the reply, CRC included, or FromRegisterCount
    int threshold; // bytes the receive event waits for; 0: the whole reply
    // Reply bytes 1 to echoTo - 1 repeat the request's: the function code always, the register
    // of the address change too. Byte 0 follows the address rule (addressFits).
    int echoTo;
    // The confirmation by content: reply bytes from confirmAt repeat the request's bytes
    // confirmFrom to confirmFrom + confirmLength - 1 (what the module took); none when 0.
    int confirmAt = 0;
    int confirmFrom = 0;
    int confirmLength = 0;
    const char *confirmWhat = nullptr; // what they are, for the failure
};

// clang-format off
// name, OpMode, covered bytes, their count, trailing bytes, reply length, receive threshold,
// the request's bytes the reply repeats, and the request's bytes the reply confirms.
// [address] [function] 00 [start] 00 [count]: a read of `count` registers, function typed.
inline constexpr Kind RegisterQuery{"register query", opmode::RegisterQuery,
                                    {Field, Field, 0x00, Field, 0x00, Field}, 6, 0, FromRegisterCount, 0, 2};
// [address] 22 01 [position] 00 04; the reply carries the new sensor's serial number.
inline constexpr Kind Identify{"identify", opmode::Identify,
                               {Field, 0x22, 0x01, Field, 0x00, 0x04}, 6, 0, FromRegisterCount, 0, 2};
// [address] 23 01 [position] 00 08; the event comes before the reply's last two bytes.
inline constexpr Kind ReadSerial{"read serial", opmode::ReadSerial,
                                 {Field, 0x23, 0x01, Field, 0x00, 0x08}, 6, 0, 13, 11, 2};
// FA 25 02 00 00 01: any module answers address 250 with its own address.
inline constexpr Kind ReadAddress{"read address", opmode::Address,
                                  {FixedAddress, 0x25, 0x02, 0x00, 0x00, 0x01}, 6, 0, 7, 6, 2};
// [old] 06 0B 00 00 [new]: the write of register 0x0B00, echoed from the old address.
inline constexpr Kind ChangeAddress{"change address", opmode::Address,
                                    {Field, 0x06, 0x0B, 0x00, 0x00, Field}, 6, 0, 8, 6, 4,
                                    2, 2, 4, "register and value"};
// FA 25 05 01 00 02 and one byte 0x00 after the frame: count the attached sensors.
inline constexpr Kind Search{"search", opmode::Search,
                             {FixedAddress, 0x25, 0x05, 0x01, 0x00, 0x02}, 6, 1, 6, 0, 2};
// [address] 22 0C [position] [8 serial-number bytes]; the event comes one byte early. The
// reply is [address] 22 0C [the serial number taken] [position].
inline constexpr Kind WriteSerial{"write serial", opmode::WriteSerial,
                                  {Field, 0x22, 0x0C, Field, Field, Field, Field, Field, Field, Field, Field, Field},
                                  12, 0, 14, 13, 2,
                                  3, 4, 8, "serial number"};
// clang-format on

inline constexpr std::array<const Kind *, 7> All{&RegisterQuery, &Identify, &ReadSerial, &ReadAddress,
                                                 &ChangeAddress, &Search,   &WriteSerial};

// The frame of a request: its fixed bytes with `fields` in the Field places in order, then the
// CRC. Built only when the fields fill every place.
FrameResult build(const Kind &kind, std::initializer_list<quint8> fields);

// Bytes of the frame on the line, CRC included, trailing bytes not.
constexpr int frameLength(const Kind &kind)
{
    return kind.coveredLength + 2;
}

// Bytes of the reply to a read of `count` registers: address, function, byte count, the
// values, CRC.
constexpr int registerReplyLength(int count)
{
    return 2 * count + 5;
}

// Bytes of the reply to `request`; 0 for a register count the request does not hold.
int replyLength(const Kind &kind, const QByteArray &request);

// Bytes the receive event waits for after `request`.
int threshold(const Kind &kind, const QByteArray &request);

// Whether the event comes with the whole reply, so that its CRC can be checked first.
constexpr bool waitsForWholeReply(const Kind &kind)
{
    return kind.threshold == 0;
}

// Whether `request` has the fixed bytes of the kind.
bool matches(const Kind &kind, const QByteArray &request);

// The kind of the outstanding request for an OpMode: the one whose fixed bytes the request
// has, else the first of that OpMode; nothing for an OpMode without requests.
const Kind *kindFor(qint16 opMode, const QByteArray &request);

// Bytes of a Modbus exception reply: address, function code + 0x80, exception code, CRC.
constexpr int ExceptionLength = 5;

// Whether `bytes` begin with an exception reply to a request of `function`: byte 1 is the
// function code + 0x80 and the CRC of the five bytes matches.
bool isExceptionReply(const QByteArray &bytes, quint8 function);

// The standard name of a Modbus exception code ("illegal data address").
QString exceptionName(quint8 code);

// The function code of `request` as its kind gives it: fixed in the table, else byte 1 of
// the request; nothing when the request does not hold it.
std::optional<quint8> functionOf(const Kind &kind, const QByteArray &request);

// The reply contract: what one candidate frame is to a request. Both the window's receive and
// the companion's exchange judge by it, so that they take and refuse the same bytes.
enum class Judgement {
    Answer,         // the reply asked for, its content confirming the request where it can
    Exception,      // the exception reply of the module asked, CRC right
    Short,          // fewer bytes than its form needs
    BadCrc,         // the bytes of a whole frame, the CRC wrong
    WrongFunction,  // a frame of another function
    WrongAddress,   // a frame from another module
    WrongEcho,      // the bytes the reply repeats are not the request's
    WrongByteCount, // a register reply holding other than the registers asked
    Unconfirmed,    // the echo of something else (another serial number, another address)
};

struct Judged
{
    Judgement judgement = Judgement::Short;
    int length = 0; // bytes of the frame as its form gives them, CRC included; 0 unknown yet
    QString reason; // for the traffic log and the failures; empty for an Answer
};

// Whether a reply from `address` may answer `request`: from the module asked, or for a request
// to the fixed address, from a module's own address (1-249).
bool addressFits(const Kind &kind, const QByteArray &request, quint8 address);

// Registers a register reply to `request` must hold; -1 for a kind of other replies.
int registerCount(const Kind &kind, const QByteArray &request);

// The request's bytes a reply must repeat at `at` to confirm it; empty for a kind without.
struct Confirmation
{
    int at = 0;
    QByteArray bytes;
    QString what;
};
Confirmation confirmationOf(const Kind &kind, const QByteArray &request);

// Judges the reply that begins `bytes` (bytes after its frame are not part of it). With
// `checkCrc` the frame must be whole and its CRC right; without, as for a block the receive
// threshold ends before its CRC, only the bytes present are judged and the CRC is not asked.
// An exception holds its CRC within any threshold: that one is checked always.
Judged judge(const Kind &kind, const QByteArray &request, const QByteArray &bytes, bool checkCrc);

// What the window's receive makes of a block for the outstanding request.
struct ReplyCheck
{
    enum Verdict { Decode, Exception, Rejected };
    Verdict verdict = Decode;
    QString reason; // for the traffic log; empty for Decode
};

// The contract as the window applies it to a block: its CRC asked where the threshold waits
// for the whole reply, skipped where the threshold ends before it; anything but an answer or
// the module's exception is rejected.
ReplyCheck checkReply(const Kind &kind, const QByteArray &request, const QByteArray &block);

// Length of the request that starts `bytes` as a module reads it, by its function code (and
// its sub-function where that decides); a function of no request here counts as a standard
// 8-byte request. 0 while the bytes that decide it have not arrived.
int requestLength(const QByteArray &bytes);

} // namespace requests
