// The serial device: QSerialPort for opening and setting the line, and on Unix the descriptor
// itself for the reads and writes of an exchange, which need no event loop.
#include "line/line.h"

#include "app/adapters.h"
#include "app/portpaths.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QThread>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#endif

namespace line {
namespace {

Failure failureOf(PortFailure kind)
{
    switch (kind) {
    case PortFailure::Missing:
        return Failure::Missing;
    case PortFailure::NotADevice:
        return Failure::NotADevice;
    case PortFailure::PermissionDenied:
        return Failure::Permission;
    case PortFailure::Busy:
    case PortFailure::LockFailed:
        return Failure::Busy;
    case PortFailure::Lost:
        return Failure::Lost;
    case PortFailure::Other:
    case PortFailure::ConnectRefused: // network kinds: never an open of a device
    case PortFailure::ConnectTimeout:
    case PortFailure::HostUnknown:
    case PortFailure::PeerClosed:
    case PortFailure::Rfc2217Refused:
    case PortFailure::BadAddress:
        break;
    }
    return Failure::Other;
}

class SerialLine final : public Line
{
public:
    SerialLine(const QString &path, bool lowLatency) : m_path(path), m_lowLatency(lowLatency) {}

    bool open(int baud, int timeoutMs, Status *why) override
    {
        Q_UNUSED(timeoutMs);
        m_status = Status{};
        if (m_port.isOpen())
            m_port.close();
        m_port.setPortName(m_path);
        m_port.setBaudRate(baud);
        m_port.setDataBits(QSerialPort::Data8);
        m_port.setParity(QSerialPort::NoParity);
        m_port.setStopBits(QSerialPort::OneStop);
        m_port.setFlowControl(QSerialPort::NoFlowControl);
        if (m_port.open(QIODevice::ReadWrite)) {
            if (QString w; m_lowLatency && !setLowLatency(nativeHandle(m_port.handle()), &w))
                std::fprintf(stderr, "kv5826r-cli: --low-latency ignored: %s\n", qPrintable(w));
            m_port.clear(QSerialPort::Input);
            return true;
        }
        const QSerialPort::SerialPortError e = m_port.error();
        m_failure = describeOpenFailure(m_path, 0, e == QSerialPort::PermissionError,
                                        e == QSerialPort::DeviceNotFoundError, m_port.errorString());
        m_status = Status{failureOf(m_failure.kind), m_port.errorString()};
        if (why)
            *why = m_status;
        return false;
    }

    void close() override
    {
        if (m_port.isOpen())
            m_port.close();
    }

    bool isOpen() const override { return m_port.isOpen(); }

    bool write(const QByteArray &frame, int timeoutMs) override
    {
        qsizetype sent = 0;
#ifdef Q_OS_UNIX
        // Straight to the line; through Qt's buffer only when the line takes less than all of it.
        if (m_port.bytesToWrite() == 0) {
            const ssize_t n = ::write(int(m_port.handle()), frame.constData(), size_t(frame.size()));
            if (n == frame.size())
                return true;
            sent = n > 0 ? qsizetype(n) : 0; // a failure is said by Qt's own try below
        }
#endif
        const QByteArray rest = frame.mid(sent);
        if (m_port.write(rest) == rest.size() &&
            (m_port.waitForBytesWritten(timeoutMs) || m_port.bytesToWrite() == 0))
            return true;
        m_status = gone() ? Status{Failure::Lost, QStringLiteral("the port went away")}
                          : Status{Failure::Other,
                                   QStringLiteral("cannot write to the port: %1").arg(m_port.errorString())};
        return false;
    }

    bool read(QByteArray *into, int waitMs) override
    {
        const QDeadlineTimer deadline(waitMs);
        for (;;) {
            bool got = false;
            if (m_port.bytesAvailable() > 0) {
                *into += m_port.readAll();
                got = true;
            }
#ifdef Q_OS_UNIX
            // With no event loop Qt reads only inside waitForReadyRead, so its buffer holds the
            // older bytes and the newer ones can be taken straight from the port after a plain
            // poll (a read never blocks). Anything but bytes or a quiet line goes to Qt's own
            // wait, which tells the failures apart.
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
                        into->append(buf, qsizetype(n));
                }
            }
#endif
            if (got)
                return true;
            const qint64 left = deadline.remainingTime();
            if (left <= 0 && waitMs > 0)
                return false;
            if (m_port.waitForReadyRead(int(left)))
                continue; // the bytes are taken at the top
            const QSerialPort::SerialPortError err = m_port.error();
            m_port.clearError();
            if (err == QSerialPort::TimeoutError || err == QSerialPort::NoError)
                return false;
            // A read that found nothing is reported as an error too; only a device that is
            // really gone ends the exchange.
            if (gone()) {
                m_status = Status{Failure::Lost, QStringLiteral("the port went away")};
                return false;
            }
            if (waitMs == 0)
                return false;
            QThread::msleep(1);
        }
    }

    bool setBaud(int baud, int timeoutMs, Status *why) override
    {
        Q_UNUSED(timeoutMs);
        if (m_port.setBaudRate(baud))
            return true;
        m_status = Status{Failure::Other,
                          QStringLiteral("cannot set %1 baud: %2").arg(baud).arg(m_port.errorString())};
        if (why)
            *why = m_status;
        return false;
    }

    void clearInput() override
    {
        if (m_port.isOpen())
            m_port.clear(QSerialPort::Input);
    }

    bool gone() const override
    {
        return portDeviceGone(m_path, nativeHandle(m_port.handle()));
    }
    bool endsBySilence() const override
    {
        return true;
    }
    bool canSetBaud() const override
    {
        return true;
    }
    qintptr handle() const override
    {
        return m_port.isOpen() ? nativeHandle(m_port.handle()) : -1;
    }
    Status status() const override
    {
        return m_status;
    }
    QString where() const override
    {
        return m_path;
    }

    // The failed open's details, for the texts that name the device's group and lock folder.
    const PortFailureInfo &failure() const
    {
        return m_failure;
    }

private:
    QString m_path;
    bool m_lowLatency;
    QSerialPort m_port;
    Status m_status;
    PortFailureInfo m_failure;
};

} // namespace

std::unique_ptr<Line> serialLine(const QString &path, bool lowLatency)
{
    return std::make_unique<SerialLine>(path, lowLatency);
}

std::unique_ptr<Line> lineFor(const QString &where, bool lowLatency)
{
    if (looksLikeNetAddress(where)) {
        const std::optional<NetAddress> a = parseNetAddress(where, nullptr);
        if (!a)
            return nullptr;
        return a->scheme == NetAddress::Tcp ? tcpLine(*a) : rfc2217Line(*a);
    }
    return serialLine(where, lowLatency);
}

} // namespace line
