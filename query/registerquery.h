#pragma once

#include "link/requests.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The register query as plain functions: the four request boxes to a frame, the
// interval box to a timer interval, and a reply block to the texts of the value boxes.
namespace registerquery {

// What the operator sees for each box the query refuses (the address box: kBadStationAddress).
extern const QString kBadFunction;
extern const QString kBadLength;
extern const QString kBadStart;
extern const QString kLengthRange;
extern const QString kIntervalNotNumber; // says 100, though 50 is accepted
extern const QString kIntervalRange;

// The texts of txtStationID, txtFunID, txtStartID and txtDataLength.
struct QueryBoxes
{
    QString address;
    QString function;
    QString start;
    QString length;
};

// [address] [function] 00 [start] 00 [count] and the CRC: a read of `count` registers from
// `start`, as the companion and the tests ask for it.
QByteArray queryFrame(quint8 address, quint8 function, quint8 start, quint8 count);

// The frame, CRC included, or the message of the first box that fails. Checked in the order
// address, function code, data length, start address, then the 1-24 bound of the data
// length. An address, function code or start address that does not fit its byte fails with
// that box's format message.
FrameResult buildQuery(const QueryBoxes &boxes);

// Bytes of a normal reply to a read of `length` registers.
inline int replyLength(int length)
{
    return requests::registerReplyLength(length);
}

struct IntervalCheck
{
    QString error; // empty when accepted
    int ms = 0;    // the interval to run Timer2 at
    bool ok() const { return error.isEmpty(); }
};

// The cyclic start's test of txtTimerSet: whole part 50 to 60000, interval rounded to even.
IntervalCheck checkInterval(const QString &text);

struct BoxText
{
    int box; // index into txtValue, 0 to 23
    QString text;
};

struct RegisterValues
{
    QList<BoxText> boxes; // in the order the values come
    int markers = 0;      // values 0xFFFF, each counted in ErrCount
};

// First value box for the start-address text as it reads when the reply arrives.
int firstBox(const QString &startText);

// One raw register value as shown: 0xFFFF as "0", else thousandths with three decimals,
// values above 20000 being negative (v - 65536).
QString valueText(quint16 raw);

// Values at offsets 3, 5, ... up to replyLen - 3, each only when the block holds both of
// its bytes; values that fall outside boxes 0 to 23 are dropped but still counted.
RegisterValues decodeRegisters(const QByteArray &block, int replyLen, const QString &startText);

} // namespace registerquery
