#pragma once

#include "link/crc.h"

#include <QByteArray>
#include <QString>

// What the operator sees for a device address box (txtStationID) that holds no address: the
// register query and the sensor requests read the same box.
extern const QString kBadStationAddress;

// What every request builder returns: the frame as it goes on the line, CRC included, or the
// operator's message that says why it cannot be built.
struct FrameResult
{
    QString error;    // empty when the frame was built
    QByteArray frame; // the whole frame, CRC included; empty on error
    bool ok() const { return error.isEmpty(); }

    // The covered bytes followed by their CRC-16.
    static FrameResult of(const QByteArray &covered) { return {QString(), withCrc(covered)}; }
    // A frame a typed builder has made, CRC included.
    static FrameResult built(const QByteArray &frame) { return {QString(), frame}; }
    static FrameResult refused(const QString &why) { return {why, QByteArray()}; }
};
