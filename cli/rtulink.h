#pragma once
// A synchronous Modbus RTU master on one serial port: each exchange sends a request and waits
// for that request's own reply, with a time-out and retries. No event loop needed.

#include "cli/rtuframe.h"

#include <QByteArray>
#include <QSerialPort>
#include <QString>

class RtuLink
{
public:
    struct Settings
    {
        QString port; // the device path as opened
        int baud = 9600;
        int timeoutMs = 500;
        int retries = 2;
    };

    struct Result
    {
        bool ok = false;
        QByteArray reply; // the normal reply frame
        QString error;    // one line in English when !ok
        bool exception = false;
    };

    RtuLink() = default;
    RtuLink(const RtuLink &) = delete;
    RtuLink &operator=(const RtuLink &) = delete;

    // Opens the port 8N1 without flow control; false with the reason in *error.
    bool open(const Settings &s, QString *error);
    const Settings &settings() const { return m_s; }

    // The request (CRC included) and the length of its normal reply.
    Result exchange(const QByteArray &request, int replyLength);

    // The line's rate, on the open port.
    bool setBaud(int baud);

    // One probe: sends the request and listens for up to `firstByteMs` for the first byte,
    // then until the line falls silent, or (`stopAt`) until a whole reply to it is in. No
    // retries. Empty when nothing came; lost() tells a port that went away.
    QByteArray listen(const QByteArray &request, int firstByteMs, const rtuframe::Expect *stopAt);
    bool lost() const { return m_lost; }

private:
    rtuframe::Scan receive(const rtuframe::Expect &e);
    // Reads and throws away whatever arrives for ms milliseconds (0: what is already there).
    void drain(int ms);
    bool readSome(int waitMs);
    bool deviceGone() const;

    Settings m_s;
    QSerialPort m_port;
    QByteArray m_block;
    bool m_lost = false;
};
