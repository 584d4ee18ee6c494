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
    m_due = 0;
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
            m_quietAt = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(rtuframe::interFrameUs(m_s.baud));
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

void RtuLink::drain(int ms)
{
    m_block.clear();
    bool heard = readSome(0);
    if (ms > 0) {
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired() && !m_lost)
            heard |= readSome(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    // Nothing pending: the flush has nothing to drop.
    if (heard)
        m_port.clear(QSerialPort::Input);
    if (!m_block.isEmpty())
        qCDebug(lcRtu) << "drop" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
    m_block.clear();
}

rtuframe::Scan RtuLink::receive(const rtuframe::Expect &e)
{
    m_block.clear();
    if (!readSome(m_s.timeoutMs))
        return rtuframe::scan(m_block, e, true);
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

void RtuLink::settle()
{
    if (m_due <= 0)
        return;
    QByteArray late;
    int seen = 0;
    while (seen < m_due && !m_dueUntil.hasExpired() && !m_lost) {
        m_block.clear();
        if (!readSome(int(qMax<qint64>(1, m_dueUntil.remainingTime()))))
            continue;
        late += m_block;
        int consumed = 0;
        seen += rtuframe::countReplies(late, m_dueExpect, &consumed);
        late.remove(0, consumed);
    }
    if (seen > 0 || !late.isEmpty())
        qCDebug(lcRtu) << "late replies" << seen << "of" << m_due;
    m_due = 0;
    m_block.clear();
    drain(0);
}

void RtuLink::keepInterFrameGap()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < m_quietAt)
        QThread::usleep(
            (unsigned long)std::chrono::duration_cast<std::chrono::microseconds>(m_quietAt - now).count() +
            1);
}

RtuLink::Result RtuLink::exchange(const QByteArray &request, int replyLength)
{
    Result r;
    r.attempts = m_s.retries + 1;
    if (!m_port.isOpen() || m_lost) {
        r.error = QStringLiteral("the port is not open");
        r.lost = m_lost;
        return r;
    }
    settle();
    const rtuframe::Expect e = rtuframe::expectFor(request, replyLength);
    int unanswered = 0; // tries that got no reply: theirs may still come
    QDeadlineTimer lastSent;
    QString last;
    const auto lostResult = [&r, this]() {
        r.error = QStringLiteral("the port went away");
        r.lost = true;
        m_lost = true;
        return r;
    };
    for (int attempt = 1; attempt <= r.attempts; ++attempt) {
        if (attempt > 1 && m_stop && *m_stop)
            break;
        r.attempt = attempt;
        drain(0);
        if (m_lost)
            return lostResult();
        keepInterFrameGap();
        qCDebug(lcRtu) << "tx" << rtuframe::hexBytes(request);
        if (!writeFrame(request, m_s.timeoutMs)) {
            if (deviceGone())
                return lostResult();
            r.error = QStringLiteral("cannot write to the port: %1").arg(m_port.errorString());
            return r;
        }
        // A reply to this try may come up to twice the time-out from now.
        lastSent = QDeadlineTimer(2 * m_s.timeoutMs + rtuframe::SilenceFloorMs);
        m_quietAt = std::chrono::steady_clock::now() +
                    std::chrono::microseconds(rtuframe::lineTimeUs(int(request.size()), m_s.baud) +
                                              rtuframe::interFrameUs(m_s.baud));
        const rtuframe::Scan s = receive(e);
        if (!m_block.isEmpty())
            qCDebug(lcRtu) << "rx" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
        if (m_lost)
            return lostResult();
        switch (s.verdict) {
        case rtuframe::Verdict::Reply:
        case rtuframe::Verdict::Exception:
            if (unanswered > 0) {
                // The answer may belong to an earlier try; the others' are still on their way.
                m_due = unanswered;
                m_dueExpect = e;
                m_dueUntil = lastSent;
            }
            if (s.verdict == rtuframe::Verdict::Exception) {
                // The module has answered; asking again gives the same answer.
                r.error = s.reason;
                r.exception = true;
                return r;
            }
            r.ok = true;
            r.reply = s.frame;
            return r;
        case rtuframe::Verdict::NoReply:
            ++unanswered;
            last = QStringLiteral("no reply within %1 ms").arg(m_s.timeoutMs);
            break;
        default:
            last = s.reason;
            drain(rtuframe::silenceMs(m_s.baud));
            break;
        }
        r.earlier << last;
        qCDebug(lcRtu) << "attempt" << attempt << "failed:" << last;
    }
    if (unanswered > 0) {
        m_due = unanswered;
        m_dueExpect = e;
        m_dueUntil = lastSent;
    }
    r.earlier.removeLast();
    r.error = r.attempt == 1 ? last : QStringLiteral("%1 (%2 attempts)").arg(last).arg(r.attempt);
    return r;
}

bool RtuLink::setBaud(int baud)
{
    m_s.baud = baud;
    return m_port.setBaudRate(baud);
}

QByteArray RtuLink::listen(const QByteArray &request, int firstByteMs, const rtuframe::Expect *stopAt)
{
    if (!m_port.isOpen() || m_lost)
        return {};
    drain(0);
    if (m_lost)
        return {};
    qCDebug(lcRtu) << "tx" << rtuframe::hexBytes(request);
    if (!writeFrame(request, firstByteMs)) {
        m_lost = deviceGone();
        return {};
    }
    m_block.clear();
    if (readSome(firstByteMs)) {
        const int silence = rtuframe::silenceMs(m_s.baud);
        const QDeadlineTimer cap(firstByteMs + 4 * silence);
        while (!m_lost && m_block.size() <= rtuframe::MaxReplyBytes && !cap.hasExpired()) {
            if (stopAt && rtuframe::scan(m_block, *stopAt, false).verdict != rtuframe::Verdict::Incomplete)
                break;
            if (!readSome(silence))
                break;
        }
        qCDebug(lcRtu) << "rx" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
        // The next frame may start only after 3.5 characters of silence.
        QThread::usleep(quint32(rtuframe::frameGapUs(m_s.baud)));
    }
    const QByteArray heard = m_block;
    m_block.clear();
    return heard;
}
