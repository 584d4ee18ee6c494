// kv5826r-sim: the module's stand-in on a pseudo-terminal, a real serial line or a TCP socket.

#include "app/portpaths.h"
#include "line/sockets.h"
#include "link/crc.h"
#include "link/rtutiming.h"
#include "sim/deviceline.h"
#include "sim/moduleengine.h"
#include "sim/ptyline.h"
#include "sim/simoptions.h"
#include "sim/tcpline.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

// Silence on the line for this long ends whatever frame was under way.
constexpr qint64 IdleGapUs = 30000;
// --split without --pace: a gap the reader sees as separate arrivals.
constexpr qint64 SplitGapUs = 5000;
// A TCP connection being closed is read away for this long at most, then closed anyway.
constexpr qint64 CloseLingerUs = 2000000;
constexpr size_t MaxClosing = 16;
// What a device server tells a client it turns away, before it closes.
constexpr char PortInUse[] = "Port already in use\r\n";

// What a signal wakes the loop through: a pipe; on Windows, where WSAPoll waits on sockets
// only, a socket pair.
sockets::Handle g_signalPipe[2] = {sockets::Invalid, sockets::Invalid};

#ifdef Q_OS_WIN
BOOL WINAPI onConsoleEvent(DWORD event)
{
    const char c = 1;
    sockets::send(g_signalPipe[1], &c, 1);
    // A closed console, a logoff or a shutdown ends the process as soon as this returns: the
    // loop gets the few seconds the system allows to clean up and exit on its own.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(5000);
    return TRUE;
}
#else
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(int(g_signalPipe[1]), &c, 1);
}
#endif

// The system's monotonic clock, so another process can time against it.
qint64 monotonicUs()
{
#ifdef Q_OS_WIN
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    const qint64 f = frequency.QuadPart, c = count.QuadPart;
    return c / f * 1000000 + c % f * 1000000 / f;
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
#endif
}

// The line: a descriptor (the pty's master, the device or a TCP client) on Linux, a socket (a
// TCP client or the COM port's bridge) on Windows.
qint64 readLine(sockets::Handle fd, char *buf, size_t size)
{
#ifdef Q_OS_WIN
    return sockets::recv(fd, buf, size);
#else
    return ::read(int(fd), buf, size);
#endif
}

qint64 writeLine(sockets::Handle fd, const char *data, size_t size)
{
#ifdef Q_OS_WIN
    return sockets::send(fd, data, size);
#else
    return ::write(int(fd), data, size);
#endif
}

// errno's value for the line's last failed call, or the poll's.
int lineError()
{
#ifdef Q_OS_WIN
    return sockets::lastError();
#else
    return errno;
#endif
}

class JsonLog
{
public:
    explicit JsonLog(const QElapsedTimer &clock) : m_clock(clock) {}
    bool open(const QString &path)
    {
        m_file.setFileName(path);
        return m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
    }
    QString errorString() const { return m_file.errorString(); }
    void line(const char *dir, const QByteArray &bytes, int crcOk /* -1: not applicable */,
              const QString &peer = QString())
    {
        if (!m_file.isOpen())
            return;
        const qint64 monoUs = monotonicUs();
        QByteArray l = "{\"t_ms\":" + QByteArray::number(m_clock.elapsed()) +
                       ",\"mono_us\":" + QByteArray::number(monoUs) + ",\"dir\":\"" + dir + "\"";
        if (!bytes.isNull())
            l += ",\"hex\":\"" + bytes.toHex(' ').toUpper() + "\"";
        if (crcOk >= 0)
            l += crcOk ? ",\"crc_ok\":true" : ",\"crc_ok\":false";
        if (!peer.isEmpty())
            l += ",\"peer\":\"" + peer.toLatin1() + "\"";
        l += "}\n";
        m_file.write(l);
        m_file.flush();
    }

private:
    const QElapsedTimer &m_clock;
    QFile m_file;
};

struct OutReply
{
    QByteArray bytes;
    qint64 startUs; // not before this
    int sent = 0;
    qint64 nextUs = 0;   // the next piece of a paced or split reply
    qint64 firstUs = -1; // when its first byte went out
    bool logged = false;
    bool noise = false; // no reply: not logged
};

int usageError(const QString &msg)
{
    std::fprintf(stderr, "kv5826r-sim: %s\nTry 'kv5826r-sim --help'.\n", qPrintable(msg));
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    SimOptions opts;
    QString error;
    if (!parseSimOptions(args, &opts, &error))
        return usageError(error);
    if (opts.help) {
        std::fputs(qPrintable(simUsage()), stdout);
        return 0;
    }
    if (opts.version) {
        std::printf("kv5826r-sim %s\n", KV5826R_VERSION);
        return 0;
    }
#ifdef Q_OS_WIN
    // A pseudo-terminal, and the rate its other side sets, are Linux's.
    if (!opts.ptyLink.isEmpty())
        return usageError(QStringLiteral("--pty makes a pseudo-terminal: not on Windows"));
    if (opts.strictBaud)
        return usageError(
            QStringLiteral("--strict-baud reads the rate set on a pseudo-terminal: not on Windows"));
#endif
    // COMn alone is the tool's port n: made where the window and the companion look for it.
    static const QRegularExpression comName(QStringLiteral("^COM[1-9][0-9]{0,2}$"),
                                            QRegularExpression::CaseInsensitiveOption);
    if (comName.match(opts.ptyLink).hasMatch()) {
        const QString folder = programFolder(executableFolder(), &error);
        if (!error.isEmpty()) {
            std::fprintf(stderr, "kv5826r-sim: %s\n", qPrintable(error));
            return 1;
        }
        opts.ptyLink = QDir(folder).filePath(opts.ptyLink.toUpper());
    } else if (!opts.ptyLink.isEmpty() && !QFileInfo(opts.ptyLink).absoluteDir().exists()) {
        // ~/.config/kv5826r/COM3 before the window has ever run: the program folder is made
        // as the programs make it; any other missing folder stays an error.
        QString ignored;
        programFolder(executableFolder(), &ignored);
    }

    QElapsedTimer clock;
    clock.start();
    const auto nowUs = [&clock] { return clock.nsecsElapsed() / 1000; };

    JsonLog log(clock);
    if (!opts.logFile.isEmpty() && !log.open(opts.logFile)) {
        std::fprintf(stderr, "kv5826r-sim: cannot write %s: %s\n", qPrintable(opts.logFile),
                     qPrintable(log.errorString()));
        return 1;
    }

    ModuleEngine engine;
    applySimOptions(opts, &engine);

    PtyLine pty;
    TcpLine tcp;
    DeviceLine device;
    // The line: the pty's master, the device, or the TCP client being served (Invalid when none).
    sockets::Handle fd = sockets::Invalid;
    QString peer;
    // Connections on their way out: read away until the client closes too, or until the time.
    std::vector<std::pair<sockets::Handle, qint64>> closing;
    if (!opts.ptyLink.isEmpty()) {
#ifndef Q_OS_WIN
        QString note;
        if (!openPtyLine(&pty, &error) || !linkPty(&pty, opts.ptyLink, opts.replace, &note, &error)) {
            std::fprintf(stderr, "kv5826r-sim: %s\n", qPrintable(error));
            closePtyLine(&pty);
            return 1;
        }
        if (!note.isEmpty())
            std::fprintf(stderr, "kv5826r-sim: %s\n", qPrintable(note));
        fd = pty.master;
#endif
    } else if (opts.tcp) {
        if (!openTcpLine(&tcp, opts.tcpHost, opts.tcpPort, &error)) {
            std::fprintf(stderr, "kv5826r-sim: %s\n", qPrintable(error));
            return 1;
        }
    } else {
        if (!openDeviceLine(&device, opts.device, opts.baud, &error)) {
            std::fprintf(stderr, "kv5826r-sim: %s\n", qPrintable(error));
            return 1;
        }
        fd = device.fd;
    }
    const auto shutdown = [&] {
        if (pty.master >= 0) {
#ifndef Q_OS_WIN
            unlinkPty(pty, opts.ptyLink);
            closePtyLine(&pty);
#endif
        } else if (device.fd != sockets::Invalid) {
            closeDeviceLine(&device);
        } else if (fd != sockets::Invalid) {
            sockets::close(fd);
        }
        fd = sockets::Invalid;
        for (const auto &c : closing)
            sockets::close(c.first);
        closing.clear();
        closeTcpLine(&tcp);
    };

#ifdef Q_OS_WIN
    if (!sockets::loopbackPair(&g_signalPipe[0], &g_signalPipe[1])) {
        std::fprintf(stderr, "kv5826r-sim: socket pair: %s\n",
                     qPrintable(sockets::errorText(sockets::lastError())));
        shutdown();
        return 1;
    }
    // Ctrl+C, Ctrl+Break and the console closed end it as SIGINT and SIGTERM do.
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    int pipeFds[2];
    if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        std::perror("kv5826r-sim: pipe");
        shutdown();
        return 1;
    }
    g_signalPipe[0] = pipeFds[0];
    g_signalPipe[1] = pipeFds[1];
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
#endif

    if (pty.master >= 0)
        std::printf("ready %s -> %s\n", qPrintable(opts.ptyLink), qPrintable(pty.slaveName));
    else if (opts.tcp)
        std::printf("ready %s\n", qPrintable(tcp.address));
    else
        std::printf("ready %s\n", qPrintable(opts.device));
    std::fflush(stdout);

    // Line time of one byte at 10 bits (start, 8 data, stop).
    const qint64 byteUs = rtutiming::lineTimeUs(1, opts.baud);
    // The silence that ends a frame: 3.5 characters, fixed at 1.75 ms above 19200 baud.
    const qint64 frameGapUs = rtutiming::frameGapUs(opts.baud);
    // --pace: when the bytes read so far have passed the line. A pty or a socket hands a request
    // over at once; on a line it takes its own time (behind a device server too, on its serial
    // side), and the module answers only after the silence.
    qint64 inLineUs = 0;
    // Byte n of a reply is due at its first byte's time plus n pieces (split: at least the gap).
    const qint64 pieceUs =
        opts.split ? std::max(SplitGapUs, opts.pace ? byteUs : 0) : (opts.pace ? byteUs : 0);

    std::deque<OutReply> out;
    // Noise of a busy line, mixed into what goes out. Seeded: runs repeat.
    quint32 noiseSeed = 2463534242u;
    const auto noiseBytes = [&noiseSeed](int n) {
        QByteArray b(n, Qt::Uninitialized);
        for (char &c : b) {
            noiseSeed ^= noiseSeed << 13;
            noiseSeed ^= noiseSeed >> 17;
            noiseSeed ^= noiseSeed << 5;
            c = char(noiseSeed);
        }
        return b;
    };
    // Over TCP the burst greets each client instead: what a device server had buffered.
    if (opts.burst > 0 && !opts.tcp)
        out.push_back(OutReply{noiseBytes(opts.burst), nowUs(), 0, 0, -1, true, true});
    const qint64 noiseUntilUs = opts.noiseMs > 0 ? nowUs() + qint64(opts.noiseMs) * 1000 : 0;
    int noiseRuns = 0;
    qint64 lastRxUs = 0;
    qint64 nextDriftUs = 1000000;
    qint64 nextClaimCheckUs = 500000;
    int repliesSent = 0; // on this connection, over TCP
    int repliesDue = 0;  // replies the module had to give, the skipped ones included
    // As a module's firmware: one request at a time. A request that arrives while the module
    // waits out --delay-ms or sends a reply is taken once that reply is out.
    qint64 freeAtUs = 0;

    const auto logEvents = [&] {
        for (const ModuleEngine::Event &e : engine.takeEvents()) {
            if (e.kind == ModuleEngine::Event::Received)
                log.line("rx", e.bytes, e.crcOk ? 1 : 0);
            else
                log.line("drop", e.bytes, -1);
        }
    };
    const auto queueReplies = [&](const QList<QByteArray> &replies) {
        if (opts.silent)
            return;
        const qint64 readyUs = opts.pace ? std::max(nowUs(), inLineUs + frameGapUs) : nowUs();
        for (const QByteArray &r : replies) {
            const qint64 startUs = std::max(readyUs, freeAtUs) + qint64(opts.delayMs) * 1000;
            const QByteArray shaped = shapeReply(r, opts);
            // Busy until the reply has passed the line; a reply lost on the way took as long.
            freeAtUs = startUs + rtutiming::lineTimeUs(int(shaped.size()), opts.baud);
            if (opts.skipReplies.contains(++repliesDue))
                continue; // the request still took effect
            if (!shaped.isEmpty())
                out.push_back(OutReply{shaped, startUs});
        }
    };
    // --strict-baud: the rate the other side has set on the pty, which it otherwise ignores.
    const auto heardAtOtherRate = [&] {
#ifdef Q_OS_WIN
        return false;
#else
        if (!opts.strictBaud || pty.slave < 0)
            return false;
        struct termios t;
        if (tcgetattr(pty.slave, &t) != 0)
            return false;
        static const std::pair<speed_t, int> rates[] = {{B1200, 1200},   {B2400, 2400},    {B4800, 4800},
                                                        {B9600, 9600},   {B19200, 19200},  {B38400, 38400},
                                                        {B57600, 57600}, {B115200, 115200}};
        for (const auto &r : rates) {
            if (cfgetospeed(&t) == r.first)
                return r.second != opts.baud;
        }
        return true;
#endif
    };

    // The client goes: `how` is logged. A graceful close sends what was written before the FIN.
    const auto dropClient = [&](const char *how, bool graceful) {
        if (fd == sockets::Invalid)
            return;
        log.line(how, QByteArray(), -1, peer);
        if (graceful && closing.size() < MaxClosing) {
            beginTcpClose(fd);
            closing.push_back({fd, nowUs() + CloseLingerUs});
        } else {
            sockets::close(fd);
        }
        fd = sockets::Invalid;
        peer.clear();
        out.clear(); // what the module still sends goes to nobody, as at a device server
    };
    const auto acceptClients = [&] {
        // A few at a time: a flood of connections must not hold the line's service.
        for (int i = 0; i < 16; ++i) {
            QString who;
            const sockets::Handle c = acceptTcpClient(tcp, &who);
            if (c == sockets::Invalid)
                return;
            if (fd == sockets::Invalid) {
                fd = c;
                peer = who;
                repliesSent = 0;
                log.line("connect", QByteArray(), -1, peer);
                if (opts.burst > 0)
                    out.push_back(OutReply{noiseBytes(opts.burst), nowUs(), 0, 0, -1, true, true});
                continue;
            }
            // Served one at a time, never queued: a second master would garble the first.
            log.line("refuse", QByteArray(), -1, who);
            sockets::send(c, PortInUse, sizeof PortInUse - 1);
            if (closing.size() < MaxClosing) {
                beginTcpClose(c);
                closing.push_back({c, nowUs() + CloseLingerUs});
            } else {
                sockets::close(c);
            }
        }
    };

    for (;;) {
        const qint64 now = nowUs();
        qint64 wakeUs = std::min(nextDriftUs, pty.master >= 0 ? nextClaimCheckUs : nextDriftUs);
        if (now < noiseUntilUs) {
            if (out.size() < 2) {
                const int n = ++noiseRuns % 16 == 0 ? 64 * 1024 : 1 + int(noiseSeed % 63);
                out.push_back(OutReply{noiseBytes(n), now, 0, 0, -1, true, true});
            }
            wakeUs = std::min(wakeUs, now + 2000);
        }
        if (engine.hasPending())
            wakeUs = std::min(wakeUs, lastRxUs + IdleGapUs);
        bool wantWrite = false;
        if (!out.empty()) {
            const OutReply &head = out.front();
            const qint64 due = std::max(head.startUs, head.nextUs);
            if (due <= now)
                wantWrite = true;
            else
                wakeUs = std::min(wakeUs, due);
        }
        // An Invalid socket (no client) is left out by poll.
        std::vector<sockets::PollFd> pfd = {sockets::pollFd(fd, short(POLLIN | (wantWrite ? POLLOUT : 0))),
                                            sockets::pollFd(g_signalPipe[0], POLLIN),
                                            sockets::pollFd(tcp.listener, POLLIN)};
        for (const auto &c : closing) {
            pfd.push_back(sockets::pollFd(c.first, POLLIN));
            wakeUs = std::min(wakeUs, c.second);
        }
        // A due reply waits on POLLOUT, so a reader that has fallen behind costs no spinning.
        const qint64 waitUs = std::max<qint64>(0, wakeUs - now);
        const int timeoutMs = int((waitUs + 999) / 1000);
        if (sockets::poll(pfd.data(), pfd.size(), timeoutMs) < 0) {
            const int err = lineError();
            if (err != EINTR) {
                std::fprintf(stderr, "kv5826r-sim: poll: %s\n", qPrintable(sockets::errorText(err)));
                shutdown();
                return 1;
            }
        }
        if (pfd[1].revents & POLLIN)
            break;

        if (pfd[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            char buf[512];
            const qint64 n = readLine(fd, buf, sizeof buf);
            const int err = n < 0 ? lineError() : 0;
            if (n > 0 && heardAtOtherRate()) {
                log.line("drop", QByteArray(buf, int(n)), -1);
            } else if (n > 0) {
                lastRxUs = nowUs();
                inLineUs = opts.device.isEmpty() ? std::max(inLineUs, lastRxUs) + n * byteUs : lastRxUs;
                queueReplies(engine.feed(QByteArray(buf, int(n))));
                logEvents();
            } else if (opts.tcp && (n == 0 || (!sockets::wouldBlock(err) && err != EINTR))) {
                dropClient("disconnect", false); // the client left; the next one is served
            } else if (n == 0 || (!sockets::wouldBlock(err) && err != EINTR)) {
                // Only a real device gets here: the pty's slave is held open by us.
                std::fprintf(stderr, "kv5826r-sim: the line went away (%s)\n",
                             n == 0 ? "end of file" : qPrintable(sockets::errorText(err)));
                log.line("hangup", QByteArray(), -1);
                shutdown();
                return 1;
            }
        }

        // Before new clients: one that just left frees the port for the next.
        if (opts.tcp && (pfd[2].revents & POLLIN))
            acceptClients();
        for (size_t i = 3; i < pfd.size(); ++i) {
            auto &c = closing[i - 3];
            if (((pfd[i].revents & (POLLIN | POLLERR | POLLHUP)) && drainTcpClosing(c.first)) ||
                nowUs() >= c.second) {
                sockets::close(c.first);
                c.first = sockets::Invalid;
            }
        }
        closing.erase(std::remove_if(closing.begin(), closing.end(),
                                     [](const auto &c) { return c.first == sockets::Invalid; }),
                      closing.end());

        if (engine.hasPending() && nowUs() - lastRxUs >= IdleGapUs) {
            queueReplies(engine.flush());
            logEvents();
        }
        if (nowUs() >= nextDriftUs) {
            engine.advanceSecond();
            nextDriftUs += 1000000;
        }
#ifndef Q_OS_WIN
        if (pty.master >= 0 && nowUs() >= nextClaimCheckUs) {
            releaseOrphanedClaim(&pty);
            nextClaimCheckUs = nowUs() + 500000;
        }
#endif

        if (fd == sockets::Invalid)
            out.clear(); // no client: a device server drops what the line sends
        while (!out.empty()) {
            OutReply &head = out.front();
            const qint64 t = nowUs();
            if (std::max(head.startUs, head.nextUs) > t)
                break;
            if (head.firstUs < 0)
                head.firstUs = t;
            const int size = int(head.bytes.size());
            int want = size - head.sent;
            if (opts.split) {
                want = 1;
            } else if (pieceUs > 0) {
                // Paced: everything whose line time has come, so poll's millisecond steps
                // do not slow the rate down.
                const qint64 due = (t - head.firstUs) / pieceUs + 1;
                want = int(std::min<qint64>(size, due)) - head.sent;
            }
            // The reply is logged before its last bytes go out, so that whoever has read the
            // whole reply finds it in the log.
            if (!head.logged && head.sent + want >= size) {
                log.line("tx", head.bytes, crcMatches(head.bytes) ? 1 : 0);
                head.logged = true;
            }
            const qint64 n = writeLine(fd, head.bytes.constData() + head.sent, size_t(want));
            if (n < 0) {
                const int err = lineError();
                if (sockets::wouldBlock(err) || err == EINTR)
                    break; // the reader is behind; POLLOUT brings us back
                if (opts.tcp) {
                    dropClient("disconnect", false);
                    break;
                }
                std::fprintf(stderr, "kv5826r-sim: write: %s\n", qPrintable(sockets::errorText(err)));
                shutdown();
                return 1;
            }
            head.sent += int(n);
            head.nextUs = head.firstUs + head.sent * pieceUs;
            if (head.sent < head.bytes.size()) {
                if (pieceUs)
                    break;
                continue;
            }
            const bool wasNoise = head.noise;
            out.pop_front();
            if (wasNoise)
                continue;
            ++repliesSent;
            if (opts.hangupAfter > 0 && repliesSent >= opts.hangupAfter && opts.tcp) {
                // As a device server that drops the connection: the reply gets through first.
                dropClient("hangup", true);
                break;
            }
            if (opts.hangupAfter > 0 && repliesSent >= opts.hangupAfter) {
                // As an unplugged adapter: the reply gets through, then the device is gone.
                if (pty.master >= 0) {
#ifndef Q_OS_WIN
                    waitPtyDrained(pty, 3000);
#endif
                } else {
                    drainDeviceLine(&device, 3000);
                }
                log.line("hangup", QByteArray(), -1);
                shutdown();
                return 0;
            }
        }
    }

    shutdown();
    return 0;
}
