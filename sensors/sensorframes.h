#pragma once

#include "link/frame.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// Identification, search and serial-number read-back as plain functions: box texts to
// frames, reply blocks to the texts of the listing. Frames come back complete, CRC included.
namespace sensorframes {

// Messages of the sensor operations, exactly as the operator sees them.
extern const QString kBadPosition;     // identification position box, no number
extern const QString kPositionRange;   // a position outside 1 to 24
extern const QString kOneSensorOnly;   // identification with target position 0
extern const QString kBadReadPosition; // read-back position box, and positions off a byte
extern const QString kBadSeriesStart;  // "read all" and the save, a position box that is no number
extern const QString kReadDone;        // end of a read-back series
extern const QString kReadDoneTitle;

struct BoxNumber
{
    QString error;    // the message when the box is refused; empty when it holds what is asked
    double value = 0; // the box's number as typed
    bool ok() const { return error.isEmpty(); }
};

// The read-back position box (txtSensorid2) as "read all" and the save take it: a number
// (kBadSeriesStart) whose whole part is 1 to 24 (kPositionRange).
BoxNumber seriesPosition(const QString &text);

// End of a read-all series in which these positions gave no reply (same title).
QString seriesIncomplete(const QList<int> &positions);

// The one sensor family this tool accepts (1-Wire DS18B20 family code).
constexpr quint8 kFamilyCode = 0x28;

// [address] 22 01 [position] 00 04 and the CRC.
QByteArray identifyFrame(quint8 address, quint8 position);

// Reply length the identification waits for: 2 x byte 5 + 5 (13); 0 without a byte 5.
int identifyReplyLength(const QByteArray &frame);

// From the texts of txtStationID and txtSensorReadID, checked in that order: the address
// must be a number whose whole part fits a byte, the position a number with whole part 1-24.
FrameResult buildIdentify(const QString &addressText, const QString &positionText);

// What the position box shows after an identification request: one on, 1 after sensorMax.
QString nextIdentifyPosition(const QString &positionText, int sensorMax);

// The line appended to TXTSN for an identification reply, or nothing when the reply has no
// byte 3 or names another family. The position comes from byte 3 of the request that was
// sent; bytes missing from either block leave their part out.
std::optional<QString> identifyLine(const QByteArray &request, const QByteArray &reply);

// FA 25 05 01 00 02 89 4B: fixed address 250, sub-function 5 (count the sensors).
QByteArray searchFrame();

// TXTSN's new text for a search reply (bytes 1 and 2 must be 25 01, byte 3 is the count),
// or nothing for a reply that is too short or says something else.
std::optional<QString> searchText(const QByteArray &reply);

// [address] 23 01 [position] 00 08 and the CRC.
QByteArray readFrame(quint8 address, quint8 position);

// The read-back request for a position. The address is the number txtStationID begins
// with (no test of its own); either field outside a byte refuses the request.
FrameResult buildRead(const QString &addressText, double position);

struct ReadBack
{
    QString line;        // appended to TXTSN, CR LF included
    QString serial;      // the serial-number text, "28 01 02 03 04 05 06 07"
    int tableIndex = -1; // SnTable entry to set (1 to 64), -1 for none
};

// A read-back reply, filed under the position box's whole part less one (the box has
// already moved on past the position that was read).
ReadBack decodeReadBack(const QString &positionBoxText, const QByteArray &reply);

} // namespace sensorframes
