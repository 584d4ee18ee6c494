#pragma once

#include "link/crc.h"

#include <QByteArray>
#include <QString>

// What every request builder returns: the frame as it goes on the line, CRC included, or the
// operator's message that says why it cannot be built.
struct FrameResult
{
    QString error;    // empty when the frame was built
    QByteArray frame; // the whole frame, CRC included; empty on error
    bool ok() const { return error.isEmpty(); }

    // The covered bytes followed by their CRC-16.
    static FrameResult of(const QByteArray &covered) { return {QString(), withCrc(covered)}; }
    static FrameResult refused(const QString &why) { return {why, QByteArray()}; }
};
