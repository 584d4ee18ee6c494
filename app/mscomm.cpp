#include "app/mscomm.h"

#include "app/portinfo.h"
#include "app/portpaths.h"
#include "line/line.h"

#include <QLoggingCategory>
#include <QSerialPort>
#include <QSignalBlocker>
#include <QSocketNotifier>

#include <limits>
#include <optional>
#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <poll.h>
#endif

// Port opening, closing and errors, for bug reports: QT_LOGGING_RULES="kv5826r.comm.debug=true".
// The frames themselves go to kv5826r.traffic, once each, from the window's send and receive.
Q_LOGGING_CATEGORY(lcComm, "kv5826r.comm", QtWarningMsg)

namespace {

struct LineSettings
{
    qint32 baud = 9600;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
};

bool allDigits(const QString &s)
{
    if (s.isEmpty())
        return false;
    for (QChar c : s) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// "<rate>,<parity>,<data bits>,<stop bits>", e.g. "9600,N,8,1".
std::optional<LineSettings> parseSettings(const QString &text)
{
    const QStringList f = text.split(QLatin1Char(','));
    if (f.size() != 4 || !allDigits(f[0]))
        return std::nullopt;
    LineSettings ls;
    bool ok = false;
    ls.baud = f[0].toInt(&ok);
    if (!ok || ls.baud <= 0)
        return std::nullopt;

    const QString parity = f[1].toUpper();
    if (parity == QLatin1String("N"))
        ls.parity = QSerialPort::NoParity;
    else if (parity == QLatin1String("E"))
        ls.parity = QSerialPort::EvenParity;
    else if (parity == QLatin1String("O"))
        ls.parity = QSerialPort::OddParity;
    else if (parity == QLatin1String("M"))
        ls.parity = QSerialPort::MarkParity;
    else if (parity == QLatin1String("S"))
        ls.parity = QSerialPort::SpaceParity;
    else
        return std::nullopt;

    if (f[2] == QLatin1String("5"))
        ls.dataBits = QSerialPort::Data5;
    else if (f[2] == QLatin1String("6"))
        ls.dataBits = QSerialPort::Data6;
    else if (f[2] == QLatin1String("7"))
        ls.dataBits = QSerialPort::Data7;
    else if (f[2] == QLatin1String("8"))
        ls.dataBits = QSerialPort::Data8;
    else
        return std::nullopt;

    if (f[3] == QLatin1String("1"))
        ls.stopBits = QSerialPort::OneStop;
    else if (f[3] == QLatin1String("1.5"))
        ls.stopBits = QSerialPort::OneAndHalfStop;
    else if (f[3] == QLatin1String("2"))
        ls.stopBits = QSerialPort::TwoStop;
    else
        return std::nullopt;
    return ls;
}

// On a closed port these only store the values for open(); on an open one they reconfigure it.
bool applySettings(QSerialPort *port, const LineSettings &ls)
{
    return port->setBaudRate(ls.baud) && port->setDataBits(ls.dataBits) && port->setParity(ls.parity) &&
           port->setStopBits(ls.stopBits) && port->setFlowControl(QSerialPort::NoFlowControl);
}

int clampToInt(qint64 n)
{
    return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(n);
}

// Connecting to a device server, name lookup included, and handing it a frame: on a LAN both
// take milliseconds, and the window waits for them (at each retry too), so the bound is short.
constexpr int kConnectMs = 1000;
constexpr int kWriteMs = 1000;

PortFailure portFailureOf(line::Failure f)
{
    switch (f) {
    case line::Failure::ConnectRefused:
        return PortFailure::ConnectRefused;
    case line::Failure::ConnectTimeout:
        return PortFailure::ConnectTimeout;
    case line::Failure::HostUnknown:
        return PortFailure::HostUnknown;
    case line::Failure::PeerClosed:
    case line::Failure::Lost:
        return PortFailure::PeerClosed;
    case line::Failure::Rfc2217Refused:
        return PortFailure::Rfc2217Refused;
    case line::Failure::None:
    case line::Failure::Missing:
    case line::Failure::NotADevice:
    case line::Failure::Permission:
    case line::Failure::Busy:
    case line::Failure::Other:
        break;
    }
    return PortFailure::Other;
}

// A socket the notifier called readable that holds nothing after the read is at its end (or
// failed): without this a closed connection would wake the notifier in a tight loop.
bool connectionEnded(qintptr handle)
{
#ifdef Q_OS_UNIX
    if (handle < 0)
        return true;
    pollfd p{int(handle), POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return true;
    return (p.revents & POLLIN) != 0 && pendingInputBytes(handle) == 0;
#else
    Q_UNUSED(handle);
    return false;
#endif
}

} // namespace

MSComm::MSComm(const QString &programDir, QObject *parent) : QObject(parent), m_programDir(programDir) {}

MSComm::~MSComm()
{
    closeLine(); // the port, a child, closes itself
}

int MSComm::CommPort() const
{
    return m_commPort;
}

void MSComm::setCommPort(int n)
{
    if (n < 1 || n > 255)
        return;
    if (PortOpen() && n != m_commPort) {
        m_lastError = QStringLiteral("COM%1: port already open").arg(m_commPort);
        return;
    }
    m_commPort = n;
}

QString MSComm::Settings() const
{
    return m_settings;
}

void MSComm::setSettings(const QString &s)
{
    const std::optional<LineSettings> ls = parseSettings(s);
    if (!ls)
        return;
    // Over raw TCP the device server's own rate holds: only stored.
    if (m_line && m_line->canSetBaud() && ls->baud != m_baud) {
        line::Status why;
        if (!m_line->setBaud(ls->baud, kConnectMs, &why)) {
            m_lastError = QStringLiteral("%1: settings %2 refused (%3)").arg(m_path, s, why.text);
            return;
        }
    }
    if (m_port) {
        // Reconfiguring emits errorOccurred for a setting the driver refuses; that is no
        // line failure, so the port must not be closed for it.
        const QSignalBlocker quiet(m_port);
        if (!applySettings(m_port, *ls)) {
            m_lastError = QStringLiteral("%1: settings %2 refused (%3)")
                              .arg(m_port->portName(), s, m_port->errorString());
            m_port->clearError();
            if (const std::optional<LineSettings> old = parseSettings(m_settings))
                applySettings(m_port, *old);
            m_port->clearError();
            return;
        }
    }
    m_settings = s;
    m_baud = ls->baud;
}

bool MSComm::PortOpen() const
{
    return m_port != nullptr || m_line != nullptr;
}

void MSComm::setPortOpen(bool open)
{
    if (!open)
        m_failed = false; // closed on purpose: nothing to try again
    if (open == PortOpen())
        return;
    if (!open) {
        delete std::exchange(m_port, nullptr);
        closeLine();
        m_in.clear();
        return;
    }

    m_retryPath.clear();
    openPath(devicePath(m_commPort));
}

void MSComm::noteOpenFailure(const PortFailureInfo &f, const QString &systemText)
{
    m_failure = f;
    m_lastError = QStringLiteral("%1: %2 (%3)").arg(f.path, portFailureText(f.kind), systemText);
    m_failed = true;
    // Seen on the terminal by default, once: the retries at each request are not news.
    if (m_quiet)
        qCDebug(lcComm).noquote() << "retry:" << m_lastError;
    else
        qCWarning(lcComm).noquote() << openFailureReport(m_failure, m_programDir);
}

void MSComm::openPath(const QString &path)
{
    if (line::looksLikeNetAddress(path)) {
        openLine(path);
        return;
    }
    auto *port = new QSerialPort(this);
    port->setPortName(path);
    if (const std::optional<LineSettings> ls = parseSettings(m_settings))
        applySettings(port, *ls);
    if (!port->open(QIODevice::ReadWrite)) {
        const QSerialPort::SerialPortError err = port->error();
        noteOpenFailure(describeOpenFailure(path, m_commPort, err == QSerialPort::PermissionError,
                                            err == QSerialPort::DeviceNotFoundError, port->errorString()),
                        port->errorString());
        delete port;
        return;
    }
    m_port = port;
    m_path = path;
    m_in.clear();
    m_lastError.clear();
    m_failure = PortFailureInfo();
    m_failed = false;
    connect(port, &QSerialPort::readyRead, this, &MSComm::onReadyRead);
    connect(port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) { onError(e); });
    qCDebug(lcComm) << "opened" << path << m_settings;
}

void MSComm::openLine(const QString &address)
{
    std::unique_ptr<line::Line> l = line::lineFor(address);
    if (!l) {
        QString why;
        line::parseNetAddress(address, &why);
        noteOpenFailure(portFailureDetails(PortFailure::BadAddress, portAddressFile(m_programDir, m_commPort),
                                           m_commPort, why),
                        why);
        return;
    }
    line::Status st;
    if (!l->open(m_baud, kConnectMs, &st) || l->handle() < 0) {
        noteOpenFailure(portFailureDetails(portFailureOf(st.failure), address, m_commPort, st.text), st.text);
        return;
    }
    m_line = std::move(l);
    m_path = address;
    m_in.clear();
    m_lastError.clear();
    m_failure = PortFailureInfo();
    m_failed = false;
    m_lineNotifier = new QSocketNotifier(m_line->handle(), QSocketNotifier::Read, this);
    connect(m_lineNotifier, &QSocketNotifier::activated, this, &MSComm::onLineReadable);
    qCDebug(lcComm) << "opened" << address << m_settings;
}

void MSComm::closeLine()
{
    // The notifier goes before the descriptor it watches; it may be inside its own signal.
    if (QSocketNotifier *n = std::exchange(m_lineNotifier, nullptr)) {
        n->setEnabled(false);
        n->deleteLater();
    }
    if (std::unique_ptr<line::Line> l = std::move(m_line))
        l->close();
}

void MSComm::onLineReadable()
{
    if (!m_line)
        return;
    QByteArray got;
    if (m_line->read(&got, 0)) {
        take(got);
        scheduleReceive();
        return;
    }
    // Nothing for us (Telnet's own bytes over RFC 2217), or the connection is over.
    if (m_line->gone() || m_line->status().failure != line::Failure::None ||
        connectionEnded(m_line->handle()))
        closeOnError(m_line->status().text.isEmpty() ? QStringLiteral("connection closed")
                                                     : m_line->status().text);
}

int MSComm::InputMode() const
{
    return m_inputMode;
}

void MSComm::setInputMode(int m)
{
    if (m == comInputModeText || m == comInputModeBinary)
        m_inputMode = m;
}

int MSComm::InputLen() const
{
    return m_inputLen;
}

void MSComm::setInputLen(int n)
{
    if (n >= 0)
        m_inputLen = n;
}

int MSComm::InBufferCount() const
{
    qint64 n = m_in.size();
    if (m_port)
        n += m_port->bytesAvailable() + pendingInputBytes(nativeHandle(m_port->handle()));
    else if (m_line)
        n += pendingInputBytes(m_line->handle());
    return clampToInt(n);
}

void MSComm::setInBufferCount(int n)
{
    if (n != 0)
        return;
    m_in.clear();
    if (m_port)
        m_port->clear(QSerialPort::Input); // Qt's buffer and the driver's
    else if (m_line)
        m_line->clearInput();
}

int MSComm::OutBufferCount() const
{
    return m_port ? clampToInt(m_port->bytesToWrite()) : 0;
}

void MSComm::setOutBufferCount(int n)
{
    if (n == 0 && m_port)
        m_port->clear(QSerialPort::Output);
}

int MSComm::SThreshold() const
{
    return m_sThreshold;
}

void MSComm::setSThreshold(int n)
{
    if (n >= 0)
        m_sThreshold = n;
}

int MSComm::RThreshold() const
{
    return m_rThreshold;
}

void MSComm::setRThreshold(int n)
{
    if (n < 0)
        return;
    m_rThreshold = n;
    scheduleReceive();
}

int MSComm::CommEvent() const
{
    return m_commEvent;
}

void MSComm::Output(const QByteArray &bytes)
{
    if (!PortOpen() || bytes.isEmpty())
        return;
    ++m_framesOut;
    if (m_line) {
        if (!m_line->write(bytes, kWriteMs))
            closeOnError(m_line->status().text);
        return;
    }
    m_port->write(bytes); // may close the port through onError; m_port is then null
    // To the driver now, not at the event loop's next turn behind the repaint.
    if (m_port)
        m_port->flush();
}

QByteArray MSComm::Input()
{
    drain();
    const qsizetype n = m_inputLen > 0 ? qMin(qsizetype(m_inputLen), m_in.size()) : m_in.size();
    QByteArray taken = m_in.left(n);
    m_in.remove(0, n);
    return taken;
}

QString MSComm::lastError() const
{
    return m_lastError;
}

std::optional<PortFailure> MSComm::closedBecause() const
{
    if (PortOpen() || !m_failed)
        return std::nullopt;
    return m_failure.kind;
}

bool MSComm::reopenAfterFailure()
{
    if (PortOpen() || !m_failed)
        return PortOpen();
    m_quiet = true;
    // A lost port: the path it was open on, resolved again now, so that a device back on the
    // same link is found and a link that is gone fails as missing instead of reaching COMn's
    // fallback device. A port that never opened is resolved as COMn again.
    openPath(m_retryPath.isEmpty() ? devicePath(m_commPort) : m_retryPath);
    m_quiet = false;
    if (PortOpen())
        qCDebug(lcComm) << "reopened" << m_path << "after a failure";
    return PortOpen();
}

QString MSComm::devicePath(int n) const
{
    if (const std::optional<QString> address = portNetAddress(m_programDir, n))
        return *address;
    return portDevicePath(m_programDir, n);
}

qint32 MSComm::openBaudRate() const
{
    if (m_line)
        return m_baud;
    return m_port ? m_port->baudRate() : 0;
}

void MSComm::pollReceive()
{
    scheduleReceive();
}

void MSComm::raiseEvent(int commEvent)
{
    m_commEvent = commEvent;
    emit OnComm();
}

void MSComm::feedInput(const QByteArray &bytes)
{
    take(bytes);
    scheduleReceive();
}

void MSComm::onReadyRead()
{
    if (!m_port)
        return;
    take(m_port->readAll());
    scheduleReceive();
}

void MSComm::take(const QByteArray &chunk)
{
    const qsizetype room = qMax(qsizetype(0), qsizetype(InputLimit) - m_in.size());
    if (chunk.size() > room)
        qCDebug(lcComm) << "input full:" << chunk.size() - room << "bytes dropped";
    m_in += chunk.left(room);
}

// Pulls what the driver holds into m_in, so that Input() takes everything that arrived.
void MSComm::drain()
{
    if (m_line) {
        QByteArray got;
        if (m_line->read(&got, 0))
            take(got);
        return;
    }
    if (!m_port)
        return;
    if (pendingInputBytes(nativeHandle(m_port->handle())) > 0)
        m_port->waitForReadyRead(0); // emits readyRead (onReadyRead) or an error (onError)
    if (m_port)
        take(m_port->readAll());
}

void MSComm::onError(int error)
{
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError || !m_port)
        return;
    // A read notifier that was already due when the input was emptied finds nothing and Qt
    // calls that a read or resource error; on a busy line that happens all the time. Only a
    // device that is really gone closes the port.
    if ((error == QSerialPort::ReadError || error == QSerialPort::ResourceError) &&
        !portDeviceGone(m_path, nativeHandle(m_port->handle()))) {
        qCDebug(lcComm) << "ignored" << m_port->errorString() << "(device still there)";
        m_port->clearError();
        // Qt stops its read notifier at a resource error; setting the buffer size restarts it.
        const qint64 size = m_port->readBufferSize();
        m_port->setReadBufferSize(size + 1);
        m_port->setReadBufferSize(size);
        return;
    }
    // The system's text can come from a stale errno ("Resource temporarily unavailable" for a
    // pulled adapter), so the kind of failure goes first.
    QString what;
    switch (error) {
    case QSerialPort::ResourceError:
        what = QStringLiteral("device gone");
        break;
    case QSerialPort::ReadError:
        what = QStringLiteral("read failed");
        break;
    case QSerialPort::WriteError:
        what = QStringLiteral("write failed");
        break;
    default:
        what = QStringLiteral("error %1").arg(error);
        break;
    }
    closeOnError(QStringLiteral("%1: %2").arg(what, m_port->errorString()));
}

bool MSComm::receiveDue() const
{
    if (m_rThreshold <= 0 || m_in.isEmpty())
        return false;
    return m_in.size() >= m_rThreshold || (m_earlyBlock && m_earlyBlock(m_in));
}

void MSComm::scheduleReceive()
{
    if (m_receivePosted || !receiveDue())
        return;
    m_receivePosted = true;
    QMetaObject::invokeMethod(this, &MSComm::deliverReceive, Qt::QueuedConnection);
}

void MSComm::deliverReceive()
{
    m_receivePosted = false;
    // The buffer may have been emptied or the threshold raised since this was posted.
    if (!receiveDue())
        return;
    m_commEvent = comEvReceive;
    emit OnComm();
}

void MSComm::closeOnError(const QString &why)
{
    if (m_line) {
        const PortFailure kind = m_line->status().failure == line::Failure::None
                                     ? PortFailure::PeerClosed
                                     : portFailureOf(m_line->status().failure);
        closeLine();
        m_lastError = QStringLiteral("%1: %2 (%3)").arg(m_path, portFailureText(kind), why);
        m_failure = portFailureDetails(kind, m_path, m_commPort, why);
        m_retryPath = m_path;
        m_failed = true;
        qCDebug(lcComm) << m_lastError;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_commEvent = comEventDeviceLost;
                emit OnComm();
            },
            Qt::QueuedConnection);
        return;
    }
    QSerialPort *port = std::exchange(m_port, nullptr);
    if (!port)
        return;
    // A vanished device keeps signalling errors in a tight loop: stop listening at the first
    // one. The port itself is closed from the event loop, outside its own signal.
    disconnect(port, nullptr, this, nullptr);
    m_lastError =
        QStringLiteral("%1: %2 (%3)").arg(port->portName(), portFailureText(PortFailure::Lost), why);
    m_failure = portFailureDetails(PortFailure::Lost, m_path, m_commPort, why);
    m_retryPath = m_path;
    m_failed = true;
    qCDebug(lcComm) << m_lastError;
    QMetaObject::invokeMethod(
        this, [port] { delete port; }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_commEvent = comEventDeviceLost;
            emit OnComm();
        },
        Qt::QueuedConnection);
}
