#pragma once
// The bookkeeping of a Modbus RTU master, without I/O: fed with what went out, what came in and
// the time, it says what to do next and how an exchange ended. The serial transport only moves
// bytes and reads the clock; the tests drive it with a simulated one.
//
// RTU has no transaction number, and a module answers one request after another: every frame
// sent is owed one reply, and a reply pays the oldest owed frame it fits. Only a whole frame
// with a right CRC from the frame's address and with its function (or its exception) pays;
// stray bytes, fragments and broken frames pay nothing, so that a late reply is never filed
// under the next question.

#include "cli/rtuframe.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <deque>

namespace exchange {

using Us = qint64; // microseconds on the master's clock

// A frame on the line that a reply is owed for.
struct Owed
{
    rtuframe::Expect expect; // its request, and what its reply looks like
    Us sentAt = 0;
    int waitMs = 0; // its try's time-out: owed until twice that
    int baud = 0;
};

// A whole frame of a block that paid an owed frame.
struct Paid
{
    Owed owed;
    QByteArray frame;
    rtuframe::Scan judged; // Reply, Exception, or why its content does not confirm the request
    qsizetype offset = 0;
};

// The frames owed a reply, oldest first.
class Ledger
{
public:
    void owe(const Owed &o) { m_owed.push_back(o); }
    // The end of o's window: twice its time-out after the later of its sending and the reply
    // before it (a module busy with the reply before takes the frame only after it).
    Us until(const Owed &o) const;
    // Frames whose window has ended are given up; returns them.
    QList<Owed> expire(Us now);
    // The whole frames in `block` that fit owed frames, in order; each pays the oldest frame it
    // fits, and frames older than that one are given up (their replies were lost). *end: where
    // the last frame taken ends, 0 when none.
    QList<Paid> pay(const QByteArray &block, Us heardAt, qsizetype *end, QList<Owed> *givenUp = nullptr);
    // A frame fitting `o` that starts at `off` in `block`: its length, 0 when none.
    static int fitAt(const QByteArray &block, qsizetype off, const rtuframe::Expect &e);
    void keepBaud(int baud);
    void clear() { m_owed.clear(); }
    bool empty() const { return m_owed.empty(); }
    const std::deque<Owed> &frames() const { return m_owed; }
    Us lastReplyAt() const { return m_lastReplyAt; }

private:
    std::deque<Owed> m_owed;
    Us m_lastReplyAt = 0;
};

struct Settings
{
    int baud = 9600;
    int timeoutMs = 500;
    int retries = 2;
    // A serial line: a frame ends when the line falls silent. Over a network, TCP splits and
    // merges as it likes: a frame ends when it is whole, and what is left at a try's end is
    // noise.
    bool bySilence = true;
};

// How an exchange ended.
struct Outcome
{
    bool ok = false;
    bool exception = false;
    bool stopped = false; // a stop ended it before an answer
    QByteArray reply;     // the normal reply frame (the exception's when `exception`)
    QString error;        // one line in English when !ok
    rtuframe::Fault fault = rtuframe::Fault::None;
    int attempt = 0; // the try that was answered (1 = the first), or the last one made
    int attempts = 0;
    int sent = 0; // frames that reached the line
    QStringList earlier;
    QList<rtuframe::Fault> earlierFaults;
};

// One request at a time, with its tries; the owed frames carry over from one to the next.
class Master
{
public:
    enum class Do {
        Send, // put `bytes` on the line, then call sent()
        Wait, // read until `until`; call received() with what comes, or next() at `until`
        Done, // the exchange has ended: outcome()
    };
    struct Next
    {
        Do what = Do::Done;
        QByteArray bytes;
        Us until = 0;
        // A reply under way cannot be whole before this: a reader may sleep until then.
        Us dueAt = 0;
    };

    explicit Master(const Settings &s = {}) : m_s(s) {}
    void setSettings(const Settings &s) { m_s = s; }
    const Settings &settings() const { return m_s; }
    Ledger &ledger() { return m_ledger; }

    // Begins the exchange of `request` (its frame, CRC included; the kind's trailing bytes are
    // sent after it).
    void begin(const requests::Kind &kind, const QByteArray &request, Us now);
    Next next(Us now);
    // The frame of the last Send is on the line.
    void sent(Us now);
    // The Send could not be made: the exchange ends with this.
    void sendFailed(rtuframe::Fault fault, const QString &error);
    void received(const QByteArray &bytes, Us now);
    // No frame goes out any more; the try under way is listened to until its end.
    void stop() { m_stopped = true; }
    bool stopped() const { return m_stopped; }
    const Outcome &outcome() const { return m_out; }
    bool done() const { return m_state == State::Finished; }
    // What happened that a debug trace should say: noise, replies given up.
    QStringList takeNotes();

private:
    enum class State { Idle, Settling, Ready, Waiting, Finished };

    Us silenceUs() const;
    Us gapUs() const;
    // The block that has fallen silent (or run too long) is closed.
    void closeBlockIfDue(Us now);
    void closeBlock();
    // Pays owed frames from the block; `closing`: what is left is noise.
    void settleBlock(bool closing);
    void take(const Paid &p);
    void expire(Us now);
    bool otherRequestsOwed() const;
    void tryFailed();
    void finish();
    void note(const QString &s) { m_notes << s; }

    Settings m_s;
    Ledger m_ledger;
    State m_state = State::Idle;
    bool m_stopped = false;
    Outcome m_out;
    const requests::Kind *m_kind = nullptr;
    rtuframe::Expect m_expect;
    QByteArray m_wire;
    Us m_trySentAt = 0;
    Us m_tryEnd = 0;
    Us m_quietAt = 0; // when the next frame may start: 3.5 characters after the last byte
    bool m_tryHeard = false;
    rtuframe::Scan m_tryNoise; // the last noise the try heard

    QByteArray m_block;
    Us m_blockAt = 0;  // its first byte
    Us m_lastByte = 0; // its last
    QStringList m_notes;
};

} // namespace exchange
