#pragma once

#include "link/requests.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <array>

// The window-level variables, under their own names, for as long as the window lives.
struct FormState
{
    qint16 CommNum = 0;  // port n of the entry "COMn"
    qint32 CommRate = 0; // baud rate
    quint8 HiByte = 0;   // CRC low-order byte of the last frame (the name notwithstanding)
    quint8 LoByte = 0;   // CRC high-order byte of the last frame
    qint16 CmdLenth = 0; // reply length worked out by a request builder
    qint16 ChennelNum = 0;
    qint16 OpMode = 0; // kind of the outstanding request; opmode in link/requests.h
    qint16 ReplyLen = 0;
    bool PortReady = false;
    QString CmdHex;
    std::array<QString, 65> SnTable;
    std::array<QString, 129> SnImport;
    qint32 ErrCount = 0;
    qint16 SensorMax = 0;

    // The bytes of the last request built (as sent, or as it would have been sent);
    // decoders that name "the position the request carried" read it from here.
    QByteArray LastRequest;

    // Positions a running read-all series has asked for and not yet had an answer from.
    QList<int> SeriesUnanswered;

    // Position 24 was the last read: the 24 the series then leaves in the position box counts
    // 24 entries for the save, not 23 as a box one above the last read would. Typing in the
    // box, another read and a save clear it.
    bool ReadLastPosition = false;
};
