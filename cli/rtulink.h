#pragma once
// A synchronous Modbus RTU master on one serial port: each exchange sends a request and waits
// for that request's own reply, with a time-out and retries. No event loop needed.
//
// RTU has no transaction number: a late reply can be told from the answer to a later request
// only by time. An unanswered try may still be answered up to twice the time-out after it was
// sent, so before the next request such replies are waited out (or counted in) first.

#include "cli/rtuframe.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QSerialPort>
#include <QString>
#include <QStringList>
#include <chrono>
#include <csignal>

class RtuLink
{
public:
    struct Settings
    {
        QString port;       // the device path as opened
        QString name;       // how errors name it ("COM3 (/path/COM3)"); the path when empty
        QString programDir; // where COMn links live, for the remedy of a failed open
        int baud = 9600;
        int timeoutMs = 500;
        int retries = 2;
        bool lowLatency = false; // --low-latency: ask the driver for it once open
    };

    struct Result
    {
        bool ok = false;
        QByteArray reply; // the normal reply frame
        QString error;    // one line in English when !ok
        bool exception = false;
        bool lost = false;   // the port went away
        int attempt = 0;     // the try that was answered (1 = the first), or the last one made
        int attempts = 0;    // tries allowed
        QStringList earlier; // why each try before the answered one failed
    };

    RtuLink() = default;
    RtuLink(const RtuLink &) = delete;
    RtuLink &operator=(const RtuLink &) = delete;

    // Opens the port 8N1 without flow control; false with the reason in *error.
    bool open(const Settings &s, QString *error);
    // Closes and opens the same path again (after a replug).
    bool reopen(QString *error);
    const Settings &settings() const { return m_s; }
    bool isLost() const { return m_lost || !m_port.isOpen(); }

    // Once *flag is set no further try is made: the exchange on the line ends at its time-out.
    void setStopFlag(const volatile std::sig_atomic_t *flag) { m_stop = flag; }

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
    // Waits out the replies still due to unanswered tries, or until that many have come.
    void settle();
    void keepInterFrameGap();
    // Takes what has come, waiting up to waitMs for the first of it. bytesDue: the line time of
    // more bytes has passed, so they are read before any poll.
    bool readSome(int waitMs, bool bytesDue = false);
    // The frame written straight to the line; through Qt's buffer only when the line takes
    // less than all of it.
    bool writeFrame(const QByteArray &frame, int waitMs);
    bool deviceGone() const;

    Settings m_s;
    QSerialPort m_port;
    QByteArray m_block;
    bool m_lost = false;
    const volatile std::sig_atomic_t *m_stop = nullptr;

    // Replies that may still come for tries that got none, and until when.
    int m_due = 0;
    rtuframe::Expect m_dueExpect;
    QDeadlineTimer m_dueUntil;
    // When the line has been quiet for 3.5 characters after the last byte sent or seen.
    std::chrono::steady_clock::time_point m_quietAt{};
};
