#pragma once
// A synchronous Modbus RTU master on one serial port: each exchange sends a request of the
// table of requests and waits for a reply that answers it, with a time-out and retries. No
// event loop needed.
//
// RTU has no transaction number, and a module answers one request after another: every frame
// sent is owed one reply, and a reply that arrives goes to the oldest frame still owed. Before
// a different request goes out, the replies still owed are waited for (or given up), so that a
// late one is never taken for the answer to the next question.

#include "cli/rtuframe.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QSerialPort>
#include <QString>
#include <QStringList>
#include <chrono>
#include <csignal>
#include <deque>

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

    // Opens the port 8N1 without flow control; false with the reason in *error.
    bool open(const Settings &s, QString *error);
    // Closes and opens the same path again (after a replug).
    bool reopen(QString *error);
    const Settings &settings() const { return m_s; }
    bool isLost() const { return m_lost || !m_port.isOpen(); }

    // Once *flag is set no further try is made: the exchange on the line ends at its time-out.
    void setStopFlag(const volatile std::sig_atomic_t *flag) { m_stop = flag; }

    // The request's frame (CRC included; the kind's trailing bytes are sent after it), and a
    // reply that answers it: the table's length, echo and byte count, the confirmations.
    Result exchange(const requests::Kind &kind, const QByteArray &request);

    // The line's rate, on the open port.
    bool setBaud(int baud);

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
    struct Owed
    {
        QByteArray request;
        rtuframe::Expect expect; // listen() only: what tells its answer from another probe's
        Clock::time_point sentAt;
        int waitMs = 0; // its try's time-out: owed until twice that
        int baud = 0;
    };

    // Reads a block into m_block until the line falls silent, a whole reply to `e` is in, or
    // the cap; the first byte waited for until `until`. Empty: nothing came.
    rtuframe::Scan readBlock(const rtuframe::Expect &e, const QDeadlineTimer &until);
    // Reads and throws away whatever arrives for ms milliseconds (0: what is already there).
    void drain(int ms);
    // The owed replies that came are counted to their frames: `replies` of them, heard at `at`.
    // Returns the oldest frame answered.
    Owed credit(int replies, Clock::time_point at);
    // Frames whose reply can no longer come are given up.
    void expire(Clock::time_point now);
    Clock::time_point owedUntil(const Owed &o) const;
    // Before a different request: waits for the replies still owed, each until its time.
    void settle(const QByteArray &request);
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
    Clock::time_point m_blockAt{}; // when its first byte was read
    bool m_lost = false;
    const volatile std::sig_atomic_t *m_stop = nullptr;

    std::deque<Owed> m_owed;
    Clock::time_point m_lastReplyAt{};
    Clock::time_point m_lastProbeAt{}; // listen(): when the last probe went out
    // When the line has been quiet for 3.5 characters after the last byte sent or seen.
    Clock::time_point m_quietAt{};
};
