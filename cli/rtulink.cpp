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
    m_openFault = rtuframe::Fault::None;
    m_master = exchange::Master(exchange::Settings{s.baud, s.timeoutMs, s.retries});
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
    switch (failure.kind) {
    case PortFailure::Missing:
        m_openFault = rtuframe::Fault::Missing;
        break;
    case PortFailure::NotADevice:
        m_openFault = rtuframe::Fault::NotSerial;
        break;
    case PortFailure::PermissionDenied:
        m_openFault = rtuframe::Fault::Permission;
        break;
    case PortFailure::Busy:
    case PortFailure::LockFailed:
        m_openFault = rtuframe::Fault::Busy;
        break;
    default:
        m_openFault = rtuframe::Fault::PortError;
        break;
    }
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

bool RtuLink::readSome(int waitMs)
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
        // bytes and the newer ones can be taken straight from the port after a plain poll (a
        // read never blocks). Anything but bytes or a quiet line goes to Qt's own wait, which
        // tells the failures apart.
        if (!got) {
            const int fd = int(m_port.handle());
            const qint64 left = deadline.remainingTime();
            if (left <= 0 && waitMs > 0)
                return false;
            struct pollfd p = {fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, int(qMax<qint64>(0, left)));
            if (rc == 0)
                return false;
            if (rc < 0 && errno == EINTR) {
                if (stopRequested())
                    return false; // a signal: the caller decides what is left to do
                continue;
            }
            if (rc > 0 && p.revents == POLLIN) {
                char buf[1024];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                got = n > 0;
                if (got)
                    m_block.append(buf, qsizetype(n));
            }
        }
#endif
        if (got)
            return true;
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

RtuLink::Result RtuLink::exchange(const requests::Kind &kind, const QByteArray &request)
{
    using rtuframe::Fault;
    Result r;
    r.attempts = m_s.retries + 1;
    if (!m_port.isOpen() || m_lost) {
        r.error = QStringLiteral("the port is not open");
        r.fault = m_lost ? Fault::PortLost : Fault::PortError;
        r.lost = m_lost;
        return r;
    }
    m_master.setSettings(exchange::Settings{m_s.baud, m_s.timeoutMs, m_s.retries});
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
                    m_master.sendFailed(
                        Fault::PortError,
                        QStringLiteral("cannot write to the port: %1").arg(m_port.errorString()));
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
    m_master.setSettings(exchange::Settings{m_s.baud, m_s.timeoutMs, m_s.retries});
    return m_port.setBaudRate(baud);
}

RtuLink::Heard RtuLink::listen(const rtuframe::Expect &e, int windowMs, bool stopAtReply)
{
    Heard h;
    if (!m_port.isOpen() || m_lost)
        return h;
    exchange::Ledger &ledger = m_master.ledger();
    // What came since the last probe: late answers pay their probes, the rest is dropped.
    m_block.clear();
    if (readSome(0)) {
        qsizetype end = 0;
        ledger.pay(m_block, nowUs(), &end);
        qCDebug(lcRtu) << "drop" << rtuframe::hexBytes(m_block, rtuframe::MaxReplyBytes);
        m_port.clear(QSerialPort::Input);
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
