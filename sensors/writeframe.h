#pragma once

#include "link/frame.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <optional>

// The serial-number write request (function 0x22, sub-function 0x0C) and its confirmation.
namespace writeframe {

// What the operator sees when an entry or a box of the write does not make a request.
extern const QString kBadEntry;
extern const QString kBadEntryTitle;

// A byte box: a hexadecimal number from 0 to FF (leading zeros allowed, surrounding spaces
// ignored). Nothing for an empty text, a non-hex digit or a value above FF.
std::optional<quint8> hexByte(const QString &text);

// The eight bytes of a serial number, family code first.
using SerialBytes = std::array<quint8, 8>;

// The 14-byte request: [address] 22 0C [position] [8 serial-number bytes] [CRC lo] [CRC hi].
QByteArray serialFrame(quint8 address, quint8 position, const SerialBytes &serial);

// The same request from the boxes of the window. Address and position are the whole parts of
// the numbers in their boxes; refused with kBadEntry when one of them or a byte box does not
// fit its byte.
FrameResult writeFrame(const QString &address, const QString &position,
                       const std::array<QString, 8> &snBytes);

// The entry index a position box names (rounded to the nearest, a half to the even one);
// nothing when it is not a number or lies outside the import table.
std::optional<int> entryIndex(const QString &positionBox);

// The listing line for a confirmation, when the reply's byte 3 is 0x28 (a serial number
// starts with its family code): position from the request, bytes 3 to 10 of the reply.
std::optional<QString> confirmationLine(const QByteArray &request, const QByteArray &reply);

// A number written back into a box: plain decimal digits, a fraction kept.
QString boxText(double v);

} // namespace writeframe
