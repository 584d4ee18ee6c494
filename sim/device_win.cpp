#include "sim/deviceline.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>
#include <windows.h>

// Two threads, one a direction: the reader passes what the port hears into the pair, the
// writer what the main loop writes into the pair on to the port. Each waits in one call only,
// so that neither needs a loop of its own to look for the end.
struct DeviceLine::Bridge
{
    HANDLE port = INVALID_HANDLE_VALUE;       // overlapped: a read waiting does not hold up a write
    sockets::Handle inner = sockets::Invalid; // the bridge's end of the pair, blocking
    HANDLE stop = nullptr;                    // manual reset: the threads leave
    HANDLE written = nullptr;                 // manual reset: the writer has passed on all
    std::thread reader;
    std::thread writer;

    ~Bridge()
    {
        if (stop)
            SetEvent(stop);
        if (inner != sockets::Invalid)
            ::shutdown(SOCKET(inner), SD_BOTH);
        if (reader.joinable())
            reader.join();
        if (writer.joinable())
            writer.join();
        sockets::close(inner);
        if (port != INVALID_HANDLE_VALUE)
            CloseHandle(port);
        if (stop)
            CloseHandle(stop);
        if (written)
            CloseHandle(written);
    }
};

namespace {

using Bridge = DeviceLine::Bridge;

// The rates the Linux build takes, so that a command line means the same on both.
constexpr int Rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

QString systemText()
{
    return qt_error_string(int(GetLastError()));
}

// Waits for an overlapped call on the port to end; false if it failed, or if the bridge was
// stopped first (the call is then cancelled and waited for, as its buffer is ours).
bool finish(Bridge *b, OVERLAPPED *ov, BOOL started, DWORD *n)
{
    *n = 0;
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return false;
    const HANDLE waits[2] = {ov->hEvent, b->stop};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(b->port, ov);
        GetOverlappedResult(b->port, ov, n, TRUE);
        return false;
    }
    return GetOverlappedResult(b->port, ov, n, FALSE);
}

bool sendAll(sockets::Handle s, const char *data, int size)
{
    while (size > 0) {
        const int n = ::send(SOCKET(s), data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

void readPort(Bridge *b)
{
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buf[512];
    DWORD n = 0;
    while (ov.hEvent && finish(b, &ov, ReadFile(b->port, buf, sizeof buf, nullptr, &ov), &n)) {
        if (n > 0 && !sendAll(b->inner, buf, int(n)))
            break;
        // A read waits for its first byte, so an empty one comes from a driver that does not
        // wait: a pause keeps that from spinning.
        if (n == 0 && WaitForSingleObject(b->stop, 10) != WAIT_TIMEOUT)
            break;
    }
    // The main loop reads the end of the line.
    ::shutdown(SOCKET(b->inner), SD_BOTH);
    if (ov.hEvent)
        CloseHandle(ov.hEvent);
}

void writePort(Bridge *b)
{
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buf[4096];
    bool ok = ov.hEvent != nullptr;
    while (ok) {
        // Nothing more once the main loop has closed its end or shut it for a drain.
        const int got = ::recv(SOCKET(b->inner), buf, sizeof buf, 0);
        if (got <= 0)
            break;
        DWORD done = 0;
        for (int at = 0; ok && at < got; at += int(done))
            ok = finish(b, &ov, WriteFile(b->port, buf + at, DWORD(got - at), nullptr, &ov), &done) &&
                 done > 0;
    }
    if (!ok)
        ::shutdown(SOCKET(b->inner), SD_BOTH); // the port failed: the main loop hears the line end
    SetEvent(b->written);
    if (ov.hEvent)
        CloseHandle(ov.hEvent);
}

} // namespace

bool openDeviceLine(DeviceLine *line, const QString &path, int baud, QString *error)
{
    if (std::find(std::begin(Rates), std::end(Rates), baud) == std::end(Rates)) {
        *error = QStringLiteral("--baud %1 is not a rate a serial device takes").arg(baud);
        return false;
    }
    // COM10 and above open only by their device path; COM1 to COM9 take it too.
    const QString device = path.startsWith(QLatin1String("\\\\")) ? path : QStringLiteral("\\\\.\\") + path;
    auto b = std::make_shared<Bridge>();
    b->port = CreateFileW(reinterpret_cast<const wchar_t *>(device.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (b->port == INVALID_HANDLE_VALUE) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, systemText());
        return false;
    }
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(b->port, &dcb)) {
        *error = QStringLiteral("%1 is not a serial port").arg(path);
        return false;
    }
    // 8N1 in binary, no flow control; DTR and RTS up, as a Linux open leaves them.
    dcb.BaudRate = DWORD(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    // A read waits for the first byte, then ends at the first pause after it (a timer tick at
    // most); the stop event ends a read that waits. Wine's ports complete no read that is told
    // to end at once on any byte, this one they do. Writes take as long as the line does.
    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadIntervalTimeout = 1;
    if (!SetCommState(b->port, &dcb) || !SetCommTimeouts(b->port, &timeouts)) {
        *error = QStringLiteral("cannot set up %1: %2").arg(path, systemText());
        return false;
    }
    DWORD errors = 0;
    ClearCommError(b->port, &errors, nullptr);

    b->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    b->written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!b->stop || !b->written) {
        *error = QStringLiteral("cannot bridge %1 to a socket: %2").arg(path, systemText());
        return false;
    }
    sockets::Handle outer = sockets::Invalid;
    if (!sockets::loopbackPair(&outer, &b->inner)) {
        *error = QStringLiteral("cannot bridge %1 to a socket: %2")
                     .arg(path, sockets::errorText(sockets::lastError()));
        return false;
    }
    // The bridge's end blocks: its threads wait in it.
    u_long off = 0;
    ioctlsocket(SOCKET(b->inner), FIONBIO, &off);
    try {
        b->reader = std::thread(readPort, b.get());
        b->writer = std::thread(writePort, b.get());
    } catch (const std::system_error &e) {
        *error =
            QStringLiteral("cannot bridge %1 to a socket: %2").arg(path, QString::fromLocal8Bit(e.what()));
        sockets::close(outer);
        return false;
    }
    line->fd = outer;
    line->bridge = std::move(b);
    return true;
}

void drainDeviceLine(DeviceLine *line, int timeoutMs)
{
    if (!line->bridge)
        return;
    const QDeadlineTimer deadline(timeoutMs);
    // The writer passes on what the pair still holds, then leaves...
    sockets::shutdownWrite(line->fd);
    if (WaitForSingleObject(line->bridge->written, DWORD(timeoutMs)) != WAIT_OBJECT_0)
        return;
    // ...and the port's own buffer empties at the line's rate.
    for (;;) {
        DWORD errors = 0;
        COMSTAT status;
        std::memset(&status, 0, sizeof status);
        if (!ClearCommError(line->bridge->port, &errors, &status) || status.cbOutQue == 0 ||
            deadline.hasExpired())
            return;
        Sleep(1);
    }
}

void closeDeviceLine(DeviceLine *line)
{
    // First our end: a writer waiting in the pair hears it closed.
    sockets::close(line->fd);
    line->fd = sockets::Invalid;
    line->bridge.reset();
}
