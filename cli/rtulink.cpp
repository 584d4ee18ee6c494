#include "cli/rtulink.h"

#include "app/adapters.h"
#include "app/portpaths.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#endif

// Raw traffic for bug reports: QT_LOGGING_RULES="kv5826r.rtu.debug=true".
Q_LOGGING_CATEGORY(lcRtu, "kv5826r.rtu", QtInfoMsg)

bool RtuLink::open(const Settings &s, QString *error)
{
    m_s = s;
    m_lost = false;
    m_owed.clear();
    m_block.clear();
    m_port.setPortName(s.port);
    m_port.setBaudRate(s.baud);
    m_port.setDataBits(QSerialPort::Data8);
    m_port.setParity(QSerialPort::NoParity);
    m_port.setStopBits(QSerialPort::OneStop);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    if (m_port.open(QIODevice::ReadWrite)) {
        if (QString why; s.lowLatency && !setLowLatency(m_port.handle(), &why))
            std::fprintf(stderr, "kv5826r-cli: --low-latency ignored: %s\n", qPrintable(why));
        return true;
    }
    const QSerialPort::SerialPortError qtError = m_port.error();
    PortFailureInfo failure =
        describeOpenFailure(s.port, 0, qtError == QSerialPort::PermissionError,
                            qtError == QSerialPort::DeviceNotFoundError, m_port.errorString());
    failure.where = s.name;
    *error = QStringLiteral("cannot open ") + portFailureLine(failure, TextLanguage::English, s.programDir);
    return false;
}

bool RtuLink::reopen(QString *error)
{
    if (m_port.isOpen())
        m_port.close();
    return open(m_s, error);
}

bool RtuLink::deviceGone() const
{
    return portDeviceGone(m_s.port, m_port.handle());
}

bool RtuLink::readSome(int waitMs, bool bytesDue)
{
    const QDeadlineTimer deadline(waitMs);
    for (;;) {
        bool got = false;
        if (m_port.bytesAvailable() > 0) {
            m_block += m_port.readAll();
            got = true;
        }
#ifdef Q_OS_UNIX
        // With no event loop Qt reads only inside waitForReadyRead, so its buffer holds the older
        // bytes and the newer ones can be taken straight from the port (a read never blocks):
        // without a poll first when they are due by now, else after a plain poll. Anything but
        // bytes or a quiet line goes to Qt's own wait, which tells the failures apart.
        if (!got) {
            const int fd = int(m_port.handle());
            bool ready = bytesDue;
            if (!ready) {
                const qint64 left = deadline.remainingTime();
                if (left <= 0 && waitMs > 0)
                    return false;
                struct pollfd p = {fd, POLLIN, 0};
                const int rc = ::poll(&p, 1, int(qMax<qint64>(0, left)));
                if (rc == 0)
                    return false;
                if (rc < 0 && errno == EINTR)
                    continue; // Ctrl-C: the exchange is still finished
                ready = rc > 0 && p.revents == POLLIN;
            }
            if (ready) {
                char buf[1024];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                got = n > 0;
                if (got)
                    m_block.append(buf, qsizetype(n));
                else if (bytesDue) {
                    bytesDue = false;
                    continue; // not in yet: wait for them
                }
            }
            bytesDue = false;
        }
#endif
        if (got) {
            m_quietAt = Clock::now() + std::chrono::microseconds(rtuframe::frameGapUs(m_s.baud));
            return true;
        }
        const qint64 left = deadline.remainingTime();
        if (left <= 0 && waitMs > 0)
            return false;
        if (m_port.waitForReadyRead(int(left))) {
            continue; // the bytes are taken at the top
        }
        const QSerialPort::SerialPortError err = m_port.error();
        m_port.clearError();
        if (err == QSerialPort::TimeoutError || err == QSerialPort::NoError)
            return false;
        // A read that found nothing is reported as an error too; only a device that is really
        // gone ends the exchange.
        if (deviceGone()) {
            m_lost = true;
            return false;
        }
        if (waitMs == 0)
            return false;
        QThread::msleep(1);
    }
}

bool RtuLink::writeFrame(const QByteArray &frame, int waitMs)
{
    qsizetype sent = 0;
#ifdef Q_OS_UNIX
    if (m_port.bytesToWrite() == 0) {
        const ssize_t n = ::write(int(m_port.handle()), frame.constData(), size_t(frame.size()));
        if (n == frame.size())
            return true;
        sent = n > 0 ? qsizetype(n) : 0; // a failure is said by Qt's own try below
    }
#endif
    const QByteArray rest = frame.mid(sent);
    return m_port.write(rest) == rest.size() &&
           (m_port.waitForBytesWritten(waitMs) || m_port.bytesToWrite() == 0);
}

namespace {

qint64 msUntil(RtuLink::Clock::time_point t)
{
    const auto d = t - RtuLink::Clock::now();
    return d.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 1;
}

} // namespace

void RtuLink::drain(int ms)
{
    m_block.clear();
    bool heard = readSome(0);
    const Clock::time_point at = Clock::now();
    if (ms > 0) {
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired() && !m_lost)
            heard |= readSome(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    // Nothing pending: the flush has nothing to drop.
    if (heard)
        m_port.clear(QSerialPort::Input);
    if (!m_block.isEmpty()) {
        qCDebug(lcRtu) << "drop" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
        credit(rtuframe::repliesIn(m_block, rtuframe::Expect{}), at);
    }
    m_block.clear();
}

RtuLink::Clock::time_point RtuLink::owedUntil(const Owed &o) const
{
    // A module busy with the reply before takes this frame only after it.
    const Clock::time_point from = std::max(o.sentAt, m_lastReplyAt);
    return from + std::chrono::milliseconds(2 * o.waitMs + rtuframe::SilenceFloorMs);
}

void RtuLink::expire(Clock::time_point now)
{
    while (!m_owed.empty() && owedUntil(m_owed.front()) < now) {
        qCDebug(lcRtu) << "given up: the reply to" << rtuframe::hexBytes(m_owed.front().request);
        m_owed.pop_front();
    }
}

RtuLink::Owed RtuLink::credit(int replies, Clock::time_point at)
{
    expire(at);
    Owed first;
    for (int i = 0; i < replies && !m_owed.empty(); ++i) {
        if (i == 0)
            first = m_owed.front();
        m_owed.pop_front();
    }
    m_lastReplyAt = at;
    return first;
}

void RtuLink::settle(const QByteArray &request)
{
    // The same question again (a poll): a late answer to it is as good as its own.
    if (m_owed.empty() || m_owed.front().request == request)
        return;
    while (!m_owed.empty() && !m_lost) {
        const qint64 ms = msUntil(owedUntil(m_owed.front()));
        if (ms <= 0) {
            expire(Clock::now());
            continue;
        }
        m_block.clear();
        if (!readSome(int(ms)))
            continue;
        const Clock::time_point at = Clock::now();
        const int silence = rtuframe::silenceMs(m_s.baud);
        while (m_block.size() <= rtuframe::MaxReplyBytes && readSome(silence)) {
        }
        qCDebug(lcRtu) << "late reply" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
        credit(rtuframe::repliesIn(m_block, rtuframe::Expect{}), at);
    }
    m_block.clear();
}

rtuframe::Scan RtuLink::readBlock(const rtuframe::Expect &e, const QDeadlineTimer &until)
{
    m_block.clear();
    if (!readSome(int(qMax<qint64>(0, until.remainingTime()))))
        return rtuframe::scan(m_block, e, true);
    m_blockAt = Clock::now();
    // A line that never falls silent still ends: noise is not allowed to hold the exchange.
    const QDeadlineTimer cap(2 * m_s.timeoutMs + 2 * rtuframe::silenceMs(m_s.baud));
    const int silence = rtuframe::silenceMs(m_s.baud);
    for (;;) {
        const rtuframe::Scan s = rtuframe::scan(m_block, e, false);
        if (s.verdict != rtuframe::Verdict::Incomplete)
            return s;
        // The rest of the reply cannot be here before its line time: sleep it rather than wake for
        // every burst the adapter hands over.
        const int due = rtuframe::bytesStillDue(m_block, e);
        if (due > 0 && !cap.hasExpired())
            QThread::usleep(
                quint32(qMin<qint64>(rtuframe::lineTimeUs(due, m_s.baud), cap.remainingTimeNSecs() / 1000)));
        if (m_block.size() > rtuframe::MaxReplyBytes || cap.hasExpired() || !readSome(silence, due > 0))
            return rtuframe::scan(m_block, e, true);
    }
}

void RtuLink::keepInterFrameGap()
{
    const auto now = Clock::now();
    if (now < m_quietAt)
        QThread::usleep(
            (unsigned long)std::chrono::duration_cast<std::chrono::microseconds>(m_quietAt - now).count() +
            1);
}

RtuLink::Result RtuLink::exchange(const requests::Kind &kind, const QByteArray &request)
{
    using rtuframe::Fault;
    using rtuframe::Verdict;
    Result r;
    r.attempts = m_s.retries + 1;
    if (!m_port.isOpen() || m_lost) {
        r.error = QStringLiteral("the port is not open");
        r.fault = m_lost ? Fault::PortLost : Fault::PortError;
        r.lost = m_lost;
        return r;
    }
    // A poll of a silent module asks the same again and again: what can no longer come goes.
    expire(Clock::now());
    settle(request);
    const rtuframe::Expect e = rtuframe::expectFor(kind, request);
    const QByteArray wire = kind.trailing > 0 ? request + QByteArray(kind.trailing, '\0') : request;
    QString last;
    Fault lastFault = Fault::NoReply;
    const auto lostResult = [&r, this]() {
        r.error = QStringLiteral("the port went away");
        r.fault = Fault::PortLost;
        r.lost = true;
        m_lost = true;
        return r;
    };
    // A reply that answers the request, found in the block just read.
    const auto answered = [&](const rtuframe::Scan &s) {
        credit(s.rejected + 1, m_blockAt);
        if (s.verdict == Verdict::Exception) {
            // The module has answered; asking again gives the same answer.
            r.error = s.reason;
            r.fault = Fault::Exception;
            r.exception = true;
            r.reply = s.frame;
            return r;
        }
        r.ok = true;
        r.reply = s.frame;
        return r;
    };
    for (int attempt = 1; attempt <= r.attempts; ++attempt) {
        if (attempt > 1 && m_stop && *m_stop)
            break;
        if (attempt == 1) {
            drain(0);
        } else {
            // A reply that came just after the last try's time-out is still its answer.
            const rtuframe::Scan s = readBlock(e, QDeadlineTimer(0));
            if (!m_block.isEmpty()) {
                qCDebug(lcRtu) << "rx" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
                if (s.verdict == Verdict::Reply || s.verdict == Verdict::Exception)
                    return answered(s);
                credit(qMax(1, s.rejected), m_blockAt);
            }
        }
        if (m_lost)
            return lostResult();
        r.attempt = attempt;
        keepInterFrameGap();
        qCDebug(lcRtu) << "tx" << rtuframe::hexBytes(wire);
        if (!writeFrame(wire, m_s.timeoutMs)) {
            if (deviceGone())
                return lostResult();
            r.error = QStringLiteral("cannot write to the port: %1").arg(m_port.errorString());
            r.fault = Fault::PortError;
            return r;
        }
        ++r.sent;
        const Clock::time_point sentAt = Clock::now();
        m_owed.push_back(Owed{request, {}, sentAt, m_s.timeoutMs, m_s.baud});
        m_quietAt = sentAt + std::chrono::microseconds(rtuframe::lineTimeUs(int(wire.size()), m_s.baud) +
                                                       rtuframe::frameGapUs(m_s.baud));
        // Blocks that answer something else are no answer: the wait goes on to the try's end.
        const QDeadlineTimer tryEnd(m_s.timeoutMs);
        bool heard = false;
        rtuframe::Scan seen;
        for (;;) {
            const rtuframe::Scan s = readBlock(e, tryEnd);
            if (m_lost)
                return lostResult();
            if (m_block.isEmpty())
                break;
            qCDebug(lcRtu) << "rx" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
            if (s.verdict == Verdict::Reply || s.verdict == Verdict::Exception)
                return answered(s);
            credit(qMax(1, s.rejected), m_blockAt);
            qCDebug(lcRtu) << "rejected:" << s.reason;
            heard = true;
            seen = s;
            if (tryEnd.hasExpired())
                break;
        }
        if (heard) {
            last = seen.reason;
            lastFault = rtuframe::faultOf(seen.verdict);
        } else {
            last = QStringLiteral("no reply within %1 ms").arg(m_s.timeoutMs);
            lastFault = Fault::NoReply;
        }
        r.earlier << last;
        r.earlierFaults << lastFault;
        qCDebug(lcRtu) << "attempt" << attempt << "failed:" << last;
    }
    r.earlier.removeLast();
    r.earlierFaults.removeLast();
    r.fault = lastFault;
    r.error = r.attempt == 1 ? last : QStringLiteral("%1 (%2 attempts)").arg(last).arg(r.attempt);
    return r;
}

bool RtuLink::setBaud(int baud)
{
    m_s.baud = baud;
    return m_port.setBaudRate(baud);
}

RtuLink::Heard RtuLink::listen(const rtuframe::Expect &e, int windowMs, bool stopAtReply)
{
    Heard h;
    if (!m_port.isOpen() || m_lost)
        return h;
    drain(0);
    if (m_lost)
        return h;
    expire(Clock::now());
    for (auto it = m_owed.begin(); it != m_owed.end();)
        it = it->baud == m_s.baud ? it + 1 : m_owed.erase(it);
    qCDebug(lcRtu) << "tx" << rtuframe::hexBytes(e.request);
    if (!writeFrame(e.request, windowMs)) {
        m_lost = deviceGone();
        return h;
    }
    const Clock::time_point sentAt = Clock::now();
    const Clock::time_point previous = m_lastProbeAt;
    m_lastProbeAt = sentAt;
    m_owed.push_back(Owed{e.request, e, sentAt, windowMs, m_s.baud});
    m_block.clear();
    if (readSome(windowMs)) {
        const Clock::time_point at = Clock::now();
        const int silence = rtuframe::silenceMs(m_s.baud);
        const QDeadlineTimer cap(windowMs + 4 * silence);
        while (!m_lost && m_block.size() <= rtuframe::MaxReplyBytes && !cap.hasExpired()) {
            if (stopAtReply && rtuframe::scan(m_block, e, false).verdict != rtuframe::Verdict::Incomplete)
                break;
            if (!readSome(silence))
                break;
        }
        qCDebug(lcRtu) << "rx" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
        expire(at);
        // The module answers in order: the probe answered is the oldest whose request the block
        // answers; those before it will get no answer any more.
        size_t answered = 0;
        for (size_t i = 0; i < m_owed.size(); ++i) {
            const rtuframe::Verdict v = rtuframe::scan(m_block, m_owed[i].expect, true).verdict;
            if (v == rtuframe::Verdict::Reply || v == rtuframe::Verdict::Exception) {
                answered = i;
                break;
            }
        }
        Owed o;
        if (answered < m_owed.size()) {
            o = m_owed[answered];
            m_owed.erase(m_owed.begin(), m_owed.begin() + std::ptrdiff_t(answered) + 1);
        }
        m_lastReplyAt = at;
        if (!o.request.isEmpty() && o.sentAt != sentAt) {
            h.late = true;
            h.lateBaud = o.baud;
            h.answered = o.request;
        }
        h.sinceUs = std::chrono::duration_cast<std::chrono::microseconds>(
                        at - (o.request.isEmpty() ? sentAt : o.sentAt))
                        .count();
        if (previous != Clock::time_point{})
            h.sincePreviousUs = std::chrono::duration_cast<std::chrono::microseconds>(at - previous).count();
        // The next frame may start only after 3.5 characters of silence.
        QThread::usleep(quint32(rtuframe::frameGapUs(m_s.baud)));
    }
    h.bytes = m_block;
    m_block.clear();
    return h;
}
