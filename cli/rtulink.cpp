#include "cli/rtulink.h"

#include "app/portpaths.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <time.h>
#endif

// Raw traffic for bug reports: QT_LOGGING_RULES="kv5826r.rtu.debug=true".
Q_LOGGING_CATEGORY(lcRtu, "kv5826r.rtu", QtInfoMsg)

namespace {

rtuframe::Fault faultOf(line::Failure f)
{
    switch (f) {
    case line::Failure::None:
        return rtuframe::Fault::None;
    case line::Failure::Missing:
        return rtuframe::Fault::Missing;
    case line::Failure::NotADevice:
        return rtuframe::Fault::NotSerial;
    case line::Failure::Permission:
        return rtuframe::Fault::Permission;
    case line::Failure::Busy:
        return rtuframe::Fault::Busy;
    case line::Failure::Lost:
        return rtuframe::Fault::PortLost;
    case line::Failure::ConnectRefused:
        return rtuframe::Fault::ConnectRefused;
    case line::Failure::ConnectTimeout:
        return rtuframe::Fault::ConnectTimeout;
    case line::Failure::HostUnknown:
        return rtuframe::Fault::HostUnknown;
    case line::Failure::PeerClosed:
        return rtuframe::Fault::PeerClosed;
    case line::Failure::Rfc2217Refused:
        return rtuframe::Fault::Rfc2217Refused;
    case line::Failure::Other:
        break;
    }
    return rtuframe::Fault::PortError;
}

} // namespace

bool RtuLink::open(const Settings &s, QString *error)
{
    m_s = s;
    m_lost = false;
    m_openFault = rtuframe::Fault::None;
    m_block.clear();
    m_line = line::lineFor(s.port, s.lowLatency);
    if (!m_line) {
        QString why;
        line::parseNetAddress(s.port, &why);
        m_openFault = rtuframe::Fault::PortError;
        *error = QStringLiteral("cannot open ") + why;
        return false;
    }
    m_line->setStopFlag(m_stop);
    m_master = exchange::Master(masterSettings());
    line::Status st;
    if (m_line->open(s.baud, s.timeoutMs, &st))
        return true;
    m_openFault = faultOf(st.failure);
    if (!m_line->endsBySilence()) {
        // The line's text names the address already.
        *error = QStringLiteral("cannot connect to ") + st.text;
        return false;
    }
    // QSerialPort says a held lock as a permission error; the path's state tells them apart.
    const bool qtPermission = st.failure == line::Failure::Permission || st.failure == line::Failure::Busy;
    PortFailureInfo failure =
        describeOpenFailure(s.port, 0, qtPermission, st.failure == line::Failure::Missing, st.text);
    failure.where = s.name;
    *error = QStringLiteral("cannot open ") + portFailureLine(failure, TextLanguage::English, s.programDir);
    return false;
}

exchange::Settings RtuLink::masterSettings() const
{
    return exchange::Settings{m_s.baud, m_s.timeoutMs, m_s.retries, !m_line || m_line->endsBySilence()};
}

bool RtuLink::reopen(QString *error)
{
    if (m_line)
        m_line->close();
    return open(m_s, error);
}

bool RtuLink::isLost() const
{
    return m_lost || !m_line || !m_line->isOpen();
}

bool RtuLink::deviceGone() const
{
    return m_line && m_line->gone();
}

bool RtuLink::readSome(int waitMs)
{
    if (m_line->read(&m_block, waitMs))
        return true;
    if (m_line->gone())
        m_lost = true;
    return false;
}

bool RtuLink::writeFrame(const QByteArray &frame, int waitMs)
{
    return m_line->write(frame, waitMs);
}

exchange::Us RtuLink::nowUs() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

void RtuLink::trace()
{
    for (const QString &n : m_master.takeNotes())
        qCDebug(lcRtu).noquote() << n;
}

namespace {

// Sleeps, but a signal ends the sleep: a stop is never held up by it.
void sleepUs(exchange::Us us)
{
    if (us <= 0)
        return;
#ifdef Q_OS_UNIX
    struct timespec ts = {time_t(us / 1000000), long(us % 1000000) * 1000};
    ::nanosleep(&ts, nullptr);
#else
    QThread::usleep(quint32(us));
#endif
}

int msFor(exchange::Us us)
{
    return us <= 0 ? 0 : int(qMin<exchange::Us>((us + 999) / 1000, 1 << 30));
}

} // namespace

void RtuLink::takePending()
{
    m_block.clear();
    if (readSome(0)) {
        qCDebug(lcRtu) << "rx" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
        m_master.received(m_block, nowUs());
    }
    m_block.clear();
}

RtuLink::Result RtuLink::exchange(const requests::Kind &kind, const QByteArray &request, int retries)
{
    using rtuframe::Fault;
    Result r;
    exchange::Settings settings = masterSettings();
    if (retries >= 0)
        settings.retries = retries;
    r.attempts = settings.retries + 1;
    if (isLost()) {
        r.error = QStringLiteral("the port is not open");
        r.fault = m_lost ? Fault::PortLost : Fault::PortError;
        r.lost = m_lost;
        return r;
    }
    m_master.setSettings(settings);
    m_master.begin(kind, request, nowUs());
    takePending();
    for (;;) {
        if (stopRequested())
            m_master.stop();
        const exchange::Master::Next n = m_master.next(nowUs());
        trace();
        if (n.what == exchange::Master::Do::Done)
            break;
        if (n.what == exchange::Master::Do::Send) {
            qCDebug(lcRtu) << "tx" << rtuframe::hexBytes(n.bytes);
            if (!writeFrame(n.bytes, m_s.timeoutMs)) {
                if (deviceGone()) {
                    m_lost = true;
                    m_master.sendFailed(Fault::PortLost, QStringLiteral("the port went away"));
                } else {
                    const line::Status st = m_line->status();
                    m_master.sendFailed(
                        st.failure == line::Failure::None ? Fault::PortError : faultOf(st.failure), st.text);
                }
                continue;
            }
            m_master.sent(nowUs());
            continue;
        }
        // The rest of a reply cannot be here before its line time: sleep it rather than wake for
        // every burst the adapter hands over.
        if (n.dueAt > 0)
            sleepUs(qMin(n.dueAt, n.until) - nowUs());
        // A wait of a few characters (the gap before the next frame) is slept to the
        // microsecond: a poll would round it up to whole milliseconds on every request.
        const exchange::Us left = n.until - nowUs();
        if (left > 0 && left < 3000)
            sleepUs(left);
        m_block.clear();
        if (readSome(msFor(n.until - nowUs()))) {
            qCDebug(lcRtu) << "rx" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
            m_master.received(m_block, nowUs());
        }
        m_block.clear();
        if (m_lost) {
            m_master.sendFailed(Fault::PortLost, QStringLiteral("the port went away"));
            trace();
            break;
        }
    }
    const exchange::Outcome &o = m_master.outcome();
    r.ok = o.ok;
    r.exception = o.exception;
    r.reply = o.reply;
    r.error = o.error;
    r.fault = o.fault;
    r.attempt = o.attempt;
    r.sent = o.sent;
    r.earlier = o.earlier;
    r.earlierFaults = o.earlierFaults;
    r.lost = m_lost;
    if (!r.ok && !r.exception)
        qCDebug(lcRtu).noquote() << "failed:" << r.error;
    return r;
}

bool RtuLink::setBaud(int baud)
{
    m_s.baud = baud;
    m_master.setSettings(masterSettings());
    return m_line && m_line->setBaud(baud, m_s.timeoutMs, nullptr);
}

RtuLink::Heard RtuLink::listen(const rtuframe::Expect &e, int windowMs, bool stopAtReply)
{
    Heard h;
    if (isLost())
        return h;
    exchange::Ledger &ledger = m_master.ledger();
    // What came since the last probe: late answers pay their probes, the rest is dropped.
    m_block.clear();
    if (readSome(0)) {
        qsizetype end = 0;
        ledger.pay(m_block, nowUs(), &end);
        qCDebug(lcRtu) << "drop" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
        // Over RFC 2217 a clear is a purge on the server: never while a reply is still owed.
        if (ledger.empty())
            m_line->clearInput();
    }
    m_block.clear();
    if (m_lost)
        return h;
    ledger.expire(nowUs());
    // On a line, an answer at another rate does not come through as a frame.
    ledger.keepBaud(m_s.baud);
    qCDebug(lcRtu) << "tx" << rtuframe::hexBytes(e.request);
    if (!writeFrame(e.request, windowMs)) {
        m_lost = deviceGone();
        return h;
    }
    const exchange::Us sentAt = nowUs();
    const exchange::Us previous = m_lastProbeAt;
    m_lastProbeAt = sentAt;
    ledger.owe(exchange::Owed{e, sentAt, windowMs, m_s.baud});
    if (readSome(windowMs)) {
        const exchange::Us at = nowUs();
        const int silence = rtuframe::silenceMs(m_s.baud);
        const QDeadlineTimer cap(windowMs + 4 * silence);
        while (!m_lost && m_block.size() <= rtuframe::MaxReplyBytes && !cap.hasExpired()) {
            if (stopAtReply && rtuframe::scan(m_block, e, false).verdict != rtuframe::Verdict::Incomplete)
                break;
            if (!readSome(silence))
                break;
        }
        qCDebug(lcRtu) << "rx" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
        for (const exchange::Owed &o : ledger.expire(at))
            qCDebug(lcRtu) << "given up: the reply to" << rtuframe::hexBytes(o.expect.request);
        // The module answers in order: the probe answered is the oldest whose request the block
        // answers; those before it will get no answer any more.
        qsizetype end = 0;
        const QList<exchange::Paid> paid = ledger.pay(m_block, at, &end);
        const exchange::Owed *o = paid.isEmpty() ? nullptr : &paid.first().owed;
        if (o && o->sentAt != sentAt) {
            h.late = true;
            h.lateBaud = o->baud;
            h.answered = o->expect.request;
        }
        h.sinceUs = at - (o ? o->sentAt : sentAt);
        if (previous != 0)
            h.sincePreviousUs = at - previous;
        // The next frame may start only after 3.5 characters of silence.
        sleepUs(rtuframe::frameGapUs(m_s.baud));
    }
    h.bytes = m_block;
    m_block.clear();
    return h;
}
