#pragma once
// Where a Modbus RTU reply begins and ends in the bytes read from the line, and what it says.
// Pure: the serial transport feeds it the bytes and the silences, the tests feed it tables.

#include <QByteArray>
#include <QString>

namespace rtuframe {

// A frame ends when the line falls silent for 3.5 character times. Ptys and USB adapters hand
// bytes over in bursts a few milliseconds apart, so the silence is never taken shorter than this.
constexpr int SilenceFloorMs = 20;
// No reply of this module comes near this; a line that keeps talking is noise.
constexpr int MaxReplyBytes = 512;
// Modbus: an exception reply sets this bit in the function code.
constexpr quint8 ExceptionBit = 0x80;

// The gap that must separate two frames on the line: 3.5 characters (10 bits each), fixed at
// 1.75 ms above 19200 baud, in microseconds.
int frameGapUs(int baud);

// Line time of 3.5 characters (10 bits each: start, 8 data, stop) at the rate, in milliseconds,
// raised to SilenceFloorMs.
int silenceMs(int baud);

// The Modbus RTU gap between two frames, in microseconds: 3.5 characters of 10 bits, fixed at
// 1750 us above 19200 baud as the standard fixes it.
int interFrameUs(int baud);

// Microseconds the bytes take on the line at the rate (10 bits each).
qint64 lineTimeUs(int bytes, int baud);

// What a request waits for.
struct Expect
{
    quint8 address = 0;
    bool anyAddress = false; // the fixed-address requests: any module answers with its own
    quint8 function = 0;
    int length = 0; // bytes of the normal reply, CRC included
};

// The expectation of a request frame whose normal reply is `length` bytes long.
Expect expectFor(const QByteArray &request, int length);

enum class Verdict {
    Incomplete,    // nothing decided yet: keep reading
    Reply,         // the normal reply, CRC right
    Exception,     // an exception reply, CRC right
    NoReply,       // the line stayed silent
    Short,         // fewer bytes than the reply needs
    BadCrc,        // the right length, the wrong CRC
    WrongFunction, // a frame of another function
    WrongAddress,  // a frame from another module
};

struct Scan
{
    Verdict verdict = Verdict::Incomplete;
    QByteArray frame; // Reply and Exception: the frame itself
    int offset = 0;   // where it began in the block: bytes before it were noise
    quint8 exceptionCode = 0;
    QString reason; // the failures: one line in English
};

// Looks for the reply in the bytes read so far. A whole reply with a right CRC, anywhere in the
// block, ends the reception at once; until the line has fallen silent (`silent`) anything else
// is Incomplete; after that the block is a failure, the first of its bytes saying which.
Scan scan(const QByteArray &block, const Expect &e, bool silent);

// Bytes the reply that begins the block still needs before it can be whole: the normal reply
// unless its function byte says exception. Waiting that long costs an exception reply at most
// the normal reply's line time, never its verdict.
int bytesStillDue(const QByteArray &block, const Expect &e);

// Whole replies (or exception replies) to `e` in the block, one after the other; *consumed is
// where the last of them ended.
int countReplies(const QByteArray &block, const Expect &e, int *consumed);

// "01 03 02" for diagnostics, at most `max` bytes and "..." after them.
QString hexBytes(const QByteArray &b, int max = 32);

} // namespace rtuframe
