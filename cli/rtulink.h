#pragma once
// A synchronous Modbus RTU master on one serial port: each exchange sends a request of the
// table of requests and waits for a reply that answers it, with a time-out and retries. No
// event loop needed.
//
// The bookkeeping of owed replies, windows, tries and stops is exchange::Master's; the link only
// moves the bytes and reads the clock.

#include "cli/exchange.h"
#include "cli/rtuframe.h"
#include "line/line.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <csignal>
#include <memory>

class RtuLink
{
public:
    using Clock = std::chrono::steady_clock;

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
        QByteArray reply; // the normal reply frame (the exception's when `exception`)
        QString error;    // one line in English when !ok
        rtuframe::Fault fault = rtuframe::Fault::None;
        bool exception = false;
        bool lost = false;   // the port went away
        int attempt = 0;     // the try that was answered (1 = the first), or the last one made
        int attempts = 0;    // tries allowed
        int sent = 0;        // frames that reached the line
        QStringList earlier; // why each try before the answered one failed
        QList<rtuframe::Fault> earlierFaults;
    };

    RtuLink() = default;
    RtuLink(const RtuLink &) = delete;
    RtuLink &operator=(const RtuLink &) = delete;

    // Opens the port 8N1 without flow control; false with the reason in *error and its kind in
    // openFault().
    bool open(const Settings &s, QString *error);
    rtuframe::Fault openFault() const { return m_openFault; }
    // Closes and opens the same path again (after a replug).
    bool reopen(QString *error);
    const Settings &settings() const { return m_s; }
    bool isLost() const;

    // Once *flag is set no frame goes out any more: the try under way is listened to until its
    // time-out, and nothing waits for replies still owed.
    void setStopFlag(const volatile std::sig_atomic_t *flag)
    {
        m_stop = flag;
        if (m_line)
            m_line->setStopFlag(flag);
    }

    // The request's frame (CRC included; the kind's trailing bytes are sent after it), and a
    // reply that answers it: the table's length, echo and byte count, the confirmations.
    // `retries` >= 0 asks that many retries instead of the settings' (0: one try).
    Result exchange(const requests::Kind &kind, const QByteArray &request, int retries = -1);

    // The line's rate, on the open port.
    bool setBaud(int baud);
    // Whether setBaud() reaches the line: not over raw TCP, where the device server's rate holds.
    bool canSetBaud() const { return !m_line || m_line->canSetBaud(); }

    // What one probe heard.
    struct Heard
    {
        QByteArray bytes; // empty when nothing came within the window
        // The block answers an earlier probe still owed its reply, not this one: a late answer.
        bool late = false;
        int lateBaud = 0;    // that probe's rate
        qint64 sinceUs = 0;  // from the sending of the probe it answers to its first byte
        QByteArray answered; // that probe's frame
        // From the sending of the probe before this one (at any rate) to the first byte; -1 when
        // there was none: what a late answer to that one would have taken.
        qint64 sincePreviousUs = -1;
    };
    // One probe: sends the request of `e` and listens for up to `windowMs` for the first byte,
    // then until the line falls silent, or (`stopAtReply`) until a whole reply to it is in. No
    // retries, and no wait beyond the window for replies still owed: a block goes to the oldest
    // probe still owed at this rate whose request it answers (on a line, an answer at another
    // rate does not come through as a frame).
    Heard listen(const rtuframe::Expect &e, int windowMs, bool stopAtReply);
    bool lost() const { return m_lost; }

private:
    exchange::Us nowUs() const;
    exchange::Settings masterSettings() const;
    // Takes what has come, waiting up to waitMs for the first of it; false when nothing came,
    // the port was lost or a signal came.
    bool readSome(int waitMs);
    // What is already waiting in the port: heard before the next frame goes out.
    void takePending();
    // The frame written straight to the line; through Qt's buffer only when the line takes
    // less than all of it.
    bool writeFrame(const QByteArray &frame, int waitMs);
    bool deviceGone() const;
    bool stopRequested() const { return m_stop && *m_stop; }
    void trace();

    Settings m_s;
    std::unique_ptr<line::Line> m_line;
    QByteArray m_block;
    bool m_lost = false;
    rtuframe::Fault m_openFault = rtuframe::Fault::None;
    const volatile std::sig_atomic_t *m_stop = nullptr;

    exchange::Master m_master;      // the owed frames, windows, tries and stops
    exchange::Us m_lastProbeAt = 0; // listen(): when the last probe went out
};
