/*
 * Drives one request at a time, normally from Settling through Ready and Waiting to Finished.
 * After begin() the caller loops on next(), reports a frame put on the line with sent() and hands
 * incoming bytes to received(). Those bytes gather in m_block; settleBlock() lets the ledger match
 * them to owed frames, and take() decides whether a match ends the exchange, ends a try or is only
 * noted. The ledger and a partly received block outlive begin(), so a late reply to an earlier
 * request is still recognised.
 */
#include "cli/exchange.h"

#include "link/crc.h"

#include <algorithm>

namespace exchange {
namespace {

constexpr quint8 MaxModuleAddress = 249;

quint8 at(const QByteArray &b, qsizetype i)
{
    return (i >= 0 && i < b.size()) ? quint8(b.at(i)) : 0;
}

QString hex(const QByteArray &b)
{
    return rtuframe::hexBytes(b, rtuframe::MaxReplyBytes);
}

} // namespace

Us Ledger::until(const Owed &o) const
{
    const Us from = std::max(o.sentAt, m_lastReplyAt);
    return from + (2 * Us(o.waitMs) + rtuframe::SilenceFloorMs) * 1000;
}

QList<Owed> Ledger::expire(Us now)
{
    QList<Owed> gone;
    // Only the front is tested, so a frame behind one whose window is still open stays owed even
    // if its own has ended. The comparison is strict: at exactly until() the frame is still owed.
    while (!m_owed.empty() && until(m_owed.front()) < now) {
        gone << m_owed.front();
        m_owed.pop_front();
    }
    return gone;
}

// The length is worked out before the CRC is checked over it. A register reply is its byte count
// plus 5, for address, function, count and two CRC bytes, so a count of 4 gives 9. A frame not yet
// wholly in the block gives 0 and can fit once more bytes have come.
int Ledger::fitAt(const QByteArray &block, qsizetype off, const rtuframe::Expect &e)
{
    if (off < 0 || off + 1 >= block.size() || !e.kind)
        return 0;
    const quint8 a = at(block, off);
    if (e.anyAddress ? (a < 1 || a > MaxModuleAddress) : a != e.address)
        return 0;
    const quint8 fn = at(block, off + 1);
    int len = 0;
    if (fn == e.function) {
        // A register reply is as long as its byte count says; a count other than the one asked
        // is judged on the frame's content.
        if (e.registers >= 0)
            len = off + 2 < block.size() ? at(block, off + 2) + 5 : 0;
        else
            len = e.length;
    } else if (fn == quint8(e.function | rtuframe::ExceptionBit) && !(e.function & rtuframe::ExceptionBit)) {
        len = requests::ExceptionLength;
    }
    if (len <= 0 || off + len > block.size() || !crcMatches(block.mid(off, len)))
        return 0;
    return len;
}

QList<Paid> Ledger::pay(const QByteArray &block, Us heardAt, qsizetype *end, QList<Owed> *givenUp)
{
    QList<Paid> out;
    *end = 0;
    // Where no owed frame fits, the scan moves on one byte; after a match it jumps past the whole
    // frame. Three stray bytes before a 9-byte reply give offset 3 and *end 12.
    for (qsizetype off = 0; off + 1 < block.size();) {
        bool took = false;
        for (size_t i = 0; i < m_owed.size(); ++i) {
            const int len = fitAt(block, off, m_owed[i].expect);
            if (len == 0)
                continue;
            Paid p;
            p.owed = m_owed[i];
            p.frame = block.mid(off, len);
            p.offset = off;
            // The frame pays even when scan() rejects its content, since the module has answered;
            // take() deals with the verdict.
            p.judged = rtuframe::scan(p.frame, p.owed.expect, true);
            // The module answers in order: the frames before the one answered get no reply.
            for (size_t j = 0; j < i; ++j) {
                if (givenUp)
                    *givenUp << m_owed[j];
            }
            // With three frames owed and the second answered, the first two leave and the third
            // becomes the front. The new m_lastReplyAt can then move the third's window later.
            m_owed.erase(m_owed.begin(), m_owed.begin() + std::ptrdiff_t(i) + 1);
            m_lastReplyAt = heardAt;
            out << p;
            off += len;
            *end = off;
            took = true;
            break;
        }
        if (!took)
            ++off;
    }
    return out;
}

void Ledger::keepBaud(int baud)
{
    m_owed.erase(
        std::remove_if(m_owed.begin(), m_owed.end(), [baud](const Owed &o) { return o.baud != baud; }),
        m_owed.end());
}

Us Master::silenceUs() const
{
    return Us(rtuframe::silenceMs(m_s.baud)) * 1000;
}

Us Master::gapUs() const
{
    return rtuframe::frameGapUs(m_s.baud);
}

void Master::begin(const requests::Kind &kind, const QByteArray &request, Us now)
{
    m_kind = &kind;
    m_expect = rtuframe::expectFor(kind, request);
    m_wire = kind.trailing > 0 ? m_expect.request + QByteArray(kind.trailing, '\0') : m_expect.request;
    m_out = Outcome{};
    m_out.attempts = m_s.retries + 1;
    m_tryHeard = false;
    m_tryNoise = rtuframe::Scan{};
    m_state = State::Settling;
    // This comes last because closing a leftover block can call take(), which needs the new
    // m_expect and state. If an identical request is still owed, that block may end this exchange
    // before anything is sent.
    closeBlockIfDue(now);
}

bool Master::otherRequestsOwed() const
{
    // The same question again (a poll): a late answer to it is as good as its own.
    for (const Owed &o : m_ledger.frames()) {
        if (o.expect.request != m_expect.request)
            return true;
    }
    return false;
}

void Master::expire(Us now)
{
    for (const Owed &o : m_ledger.expire(now))
        note(QStringLiteral("given up: the reply to %1").arg(hex(o.expect.request)));
}

void Master::closeBlockIfDue(Us now)
{
    if (m_block.isEmpty())
        return;
    // A line that never falls silent still ends: noise is not allowed to hold the exchange.
    const Us cap = m_blockAt + 2 * (Us(m_s.timeoutMs) * 1000 + silenceUs());
    // Over a network no silence ends a block: what is left when the try ends is noise.
    const bool ended =
        m_s.bySilence ? now >= m_lastByte + silenceUs()
                      : (m_state == State::Waiting && now >= std::max(m_tryEnd, m_lastByte + silenceUs())) ||
                            m_state == State::Ready;
    // With a 500 ms time-out and 4 ms of silence, the cap falls 1008 ms after the block's first
    // byte, however recently a byte came.
    if (ended || now >= cap || m_block.size() > rtuframe::MaxReplyBytes)
        settleBlock(true);
}

void Master::settleBlock(bool closing)
{
    qsizetype end = 0;
    QList<Owed> gone;
    const QList<Paid> paid = m_ledger.pay(m_block, m_blockAt, &end, &gone);
    for (const Owed &o : gone)
        note(QStringLiteral("given up: the reply to %1").arg(hex(o.expect.request)));
    if (!paid.isEmpty()) {
        if (paid.first().offset > 0)
            note(QStringLiteral("noise before a reply: %1").arg(hex(m_block.left(paid.first().offset))));
        m_block = m_block.mid(end);
        // The true start of what is left is unknown, so the last byte's time stands in for it and
        // the cap counts from there.
        m_blockAt = m_lastByte;
        for (const Paid &p : paid)
            take(p);
    }
    if (closing && !m_block.isEmpty()) {
        const rtuframe::Scan s = rtuframe::scan(m_block, m_expect, true);
        note(QStringLiteral("noise, no reply: %1 (%2)").arg(hex(m_block), s.reason));
        // Only noise heard while Waiting becomes the try's failure reason; take() may just have
        // finished the exchange, and then the rest is only noted.
        if (m_state == State::Waiting) {
            m_tryHeard = true;
            m_tryNoise = s;
        }
        m_block.clear();
    }
}

void Master::take(const Paid &p)
{
    const bool active = m_state == State::Settling || m_state == State::Ready || m_state == State::Waiting;
    if (!active || p.owed.expect.request != m_expect.request) {
        note(QStringLiteral("late reply %1 to %2").arg(hex(p.frame), hex(p.owed.expect.request)));
        return;
    }
    using rtuframe::Verdict;
    if (p.judged.verdict == Verdict::Reply) {
        m_out.ok = true;
        m_out.reply = p.frame;
        finish();
        return;
    }
    if (p.judged.verdict == Verdict::Exception) {
        // The module has answered; asking again gives the same answer.
        m_out.exception = true;
        m_out.reply = p.frame;
        m_out.error = p.judged.reason;
        m_out.fault = rtuframe::Fault::Exception;
        finish();
        return;
    }
    // A reply of the right kind that confirms something else: that frame's failed answer.
    note(QStringLiteral("rejected: %1").arg(p.judged.reason));
    if (m_state == State::Waiting) {
        m_tryHeard = true;
        m_tryNoise = p.judged;
        m_tryNoise.reason += QStringLiteral(" (got %1)").arg(hex(p.frame));
        // Only an answer to the frame sent last cuts the try short. A rejected answer to an
        // earlier try leaves the wait running, as the current frame may still be answered.
        if (p.owed.sentAt == m_trySentAt)
            m_tryEnd = m_lastByte; // this try is answered: on to the next
    }
}

void Master::finish()
{
    m_state = State::Finished;
}

void Master::tryFailed()
{
    QString last;
    rtuframe::Fault f = rtuframe::Fault::NoReply;
    if (m_tryHeard) {
        last = m_tryNoise.reason;
        f = rtuframe::faultOf(m_tryNoise.verdict);
    } else {
        last = QStringLiteral("no reply within %1 ms").arg(m_s.timeoutMs);
    }
    m_tryHeard = false;
    m_tryNoise = rtuframe::Scan{};
    // With 2 retries there are 3 attempts: the first two failures go into earlier and lead back to
    // Ready, and the third sets the error, ending in "(3 attempts)".
    if (m_out.attempt < m_out.attempts && !m_stopped) {
        m_out.earlier << last;
        m_out.earlierFaults << f;
        m_state = State::Ready;
        return;
    }
    m_out.fault = f;
    m_out.error = m_out.attempt == 1 ? last : QStringLiteral("%1 (%2 attempts)").arg(last).arg(m_out.attempt);
    if (m_stopped && m_out.attempt < m_out.attempts) {
        m_out.stopped = true;
        m_out.fault = rtuframe::Fault::Interrupted;
    }
    finish();
}

Master::Next Master::next(Us now)
{
    if (m_state == State::Idle || m_state == State::Finished)
        return Next{};
    // Closing a block may pay a frame and finish the exchange, hence the second test of the state.
    closeBlockIfDue(now);
    if (m_state == State::Finished)
        return Next{};
    expire(now);

    Next w;
    w.what = Do::Wait;
    Us blockEnd = 0;
    if (!m_block.isEmpty())
        blockEnd = m_s.bySilence
                       ? m_lastByte + silenceUs()
                       : (m_state == State::Waiting ? std::max(m_tryEnd, m_lastByte + silenceUs()) : 0);
    const auto stoppedBeforeSending = [this]() {
        m_out.stopped = true;
        m_out.fault = rtuframe::Fault::Interrupted;
        if (m_out.attempt == 0) {
            m_out.error = QStringLiteral("interrupted before it was sent");
        } else {
            // The tries made failed; the one the stop cut off is not made.
            m_out.error = m_out.earlier.takeLast();
            m_out.earlierFaults.removeLast();
            if (m_out.attempt > 1)
                m_out.error += QStringLiteral(" (%1 attempts)").arg(m_out.attempt);
        }
        finish();
        return Next{};
    };

    if (m_state == State::Settling) {
        if (m_stopped)
            return stoppedBeforeSending();
        if (otherRequestsOwed()) {
            Us until = 0;
            for (const Owed &o : m_ledger.frames())
                until = until == 0 ? m_ledger.until(o) : std::min(until, m_ledger.until(o));
            // One microsecond past the earliest window, because Ledger::expire() still keeps a
            // frame at exactly until().
            w.until = blockEnd ? std::min(until + 1, blockEnd) : until + 1;
            return w;
        }
        m_state = State::Ready;
    }
    if (m_state == State::Ready) {
        if (m_stopped)
            return stoppedBeforeSending();
        if (now < m_quietAt) {
            w.until = m_quietAt;
            return w;
        }
        // The state stays Ready until sent() or sendFailed() is called, so asking again offers the
        // frame anew and counts no try.
        Next s;
        s.what = Do::Send;
        s.bytes = m_wire;
        return s;
    }
    // Waiting for the try's answer.
    if (now >= m_tryEnd && m_block.isEmpty()) {
        tryFailed();
        // This goes only one level deep, since tryFailed() leaves the state Ready or Finished.
        return next(now);
    }
    // A block under way is waited for to its own end, even past m_tryEnd, so a reply that started
    // in time can still become whole.
    w.until = blockEnd ? blockEnd : m_tryEnd;
    if (!m_block.isEmpty()) {
        const int due = rtuframe::bytesStillDue(m_block, m_expect);
        if (due > 0)
            w.dueAt = m_lastByte + rtuframe::lineTimeUs(due, m_s.baud);
    }
    return w;
}

void Master::sent(Us now)
{
    ++m_out.sent;
    ++m_out.attempt;
    m_state = State::Waiting;
    m_trySentAt = now;
    m_tryEnd = now + Us(m_s.timeoutMs) * 1000;
    m_tryHeard = false;
    m_ledger.owe(Owed{m_expect, now, m_s.timeoutMs, m_s.baud});
    m_quietAt = now + rtuframe::lineTimeUs(int(m_wire.size()), m_s.baud) + gapUs();
}

void Master::sendFailed(rtuframe::Fault fault, const QString &error)
{
    m_out.fault = fault;
    m_out.error = error;
    finish();
}

void Master::received(const QByteArray &bytes, Us now)
{
    if (bytes.isEmpty())
        return;
    // Done before the new bytes are added, so that bytes after a silence start a block of their
    // own instead of extending the old one.
    closeBlockIfDue(now);
    if (m_block.isEmpty())
        m_blockAt = now;
    m_block += bytes;
    m_lastByte = now;
    m_quietAt = std::max(m_quietAt, now + gapUs());
    // Matching on each arrival takes a whole frame at once, without waiting for the line to fall
    // silent.
    settleBlock(m_block.size() > rtuframe::MaxReplyBytes);
}

QStringList Master::takeNotes()
{
    QStringList n;
    n.swap(m_notes);
    return n;
}

} // namespace exchange
