// kv5826r-bench: the window against bare Qt peers, over a pty to kv5826r-sim, in one run.
// Times come from CLOCK_MONOTONIC here and in the simulator's log, CPU from getrusage.
// It prints figures and asserts none of them.

#include "app/frmMain.h"
#include "app/mscomm.h"
#include "bench/bare.h"
#include "bench/benchsim.h"
#ifdef KV5826R_BENCH_XKEYS
#include "bench/xkeys.h"
#endif

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMetaEnum>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The single query as start-up leaves the boxes, and its reply's length.
const QByteArray kRequest = QByteArray::fromHex("0103000000 01840A");
constexpr int kReplyLen = 7;
constexpr int kCom = 3;

struct Options
{
    int samples = 300;   // latency samples per case
    int seconds = 60;    // each cyclic run
    int starts = 5;      // start-up runs per window
    int rounds = 5;      // cyclic rounds per interval, the window and its peer in turn
    int soakMinutes = 0; // the RSS run at 50 ms; 0: off
    QString sim;         // the simulator's executable
    QStringList cases{QStringLiteral("startup"), QStringLiteral("latency"), QStringLiteral("cyclic")};
    bool census = false;   // --paint-census: which widgets repaint, per poll
    bool eventCpu = false; // --event-cpu: where a cyclic run's CPU goes, event by event
    QString screens;       // --screens DIR: the window as painted, in a few states, as PNG files
    QString childKind;     // --first-paint window|bare|texts (the child's side of the start-up case)
    QString childDir;
    QString typingDir; // --typing-child DIR: the window on the X server, for the typing case
};

void usage()
{
    std::printf("usage: kv5826r-bench [OPTION]...\n"
                "  --samples N   latency samples per case (300)\n"
                "  --seconds S   length of each cyclic run (60)\n"
                "  --starts N    start-up runs per window (5)\n"
                "  --rounds N    cyclic rounds per interval, window and bare poller + counter in turn (5)\n"
                "  --soak [M]    also an M-minute cyclic run at 50 ms, RSS sampled (10 when M is left out)\n"
                "  --sim PATH    the simulator (default: $KV5826R_SIM, else the one built beside)\n"
                "  --cases LIST  only these of startup,latency,cyclic (all), or typing: keystrokes into\n"
                "                a box during the cyclic query, on an X server of its own (Xvfb, XTest)\n"
                "  --paint-census  instead: the paint events per widget over 100 polls at 100 ms\n"
                "  --event-cpu     after each cyclic run, its CPU per poll by receiver and event type\n"
                "  --screens DIR   instead: the window as painted in a few states, PNG files in DIR\n");
}

bool parseOptions(const QStringList &args, Options *o)
{
    o->sim = qEnvironmentVariable("KV5826R_SIM", QStringLiteral(KV5826R_SIM_PATH));
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        const auto number = [&](int *out) {
            bool ok = false;
            const int v = i + 1 < args.size() ? args.at(i + 1).toInt(&ok) : 0;
            if (!ok || v <= 0)
                return false;
            *out = v;
            ++i;
            return true;
        };
        if (a == QLatin1String("--samples")) {
            if (!number(&o->samples))
                return false;
        } else if (a == QLatin1String("--seconds")) {
            if (!number(&o->seconds))
                return false;
        } else if (a == QLatin1String("--starts")) {
            if (!number(&o->starts))
                return false;
        } else if (a == QLatin1String("--rounds")) {
            if (!number(&o->rounds))
                return false;
        } else if (a == QLatin1String("--soak")) {
            if (!number(&o->soakMinutes))
                o->soakMinutes = 10;
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            return false;
        } else if (a == QLatin1String("--cases") && i + 1 < args.size()) {
            o->cases = args.at(++i).split(QLatin1Char(','));
        } else if (a == QLatin1String("--paint-census")) {
            o->census = true;
        } else if (a == QLatin1String("--event-cpu")) {
            o->eventCpu = true;
        } else if (a == QLatin1String("--screens") && i + 1 < args.size()) {
            o->screens = args.at(++i);
        } else if (a == QLatin1String("--sim") && i + 1 < args.size()) {
            o->sim = args.at(++i);
        } else if (a == QLatin1String("--typing-child") && i + 1 < args.size()) {
            o->typingDir = args.at(++i);
        } else if (a == QLatin1String("--first-paint") && i + 2 < args.size()) {
            o->childKind = args.at(++i);
            o->childDir = args.at(++i);
        } else {
            return false;
        }
    }
    return true;
}

// Runs the event loop until pred() holds or timeoutMs pass; no polling timer of its own.
bool waitUntil(const std::function<bool()> &pred, int timeoutMs)
{
    bool expired = false;
    QTimer guard;
    guard.setSingleShot(true);
    guard.setTimerType(Qt::PreciseTimer); // a coarse one may end a 60 s run 3 s early
    QObject::connect(&guard, &QTimer::timeout, &guard, [&] { expired = true; });
    guard.start(timeoutMs);
    while (!pred() && !expired)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return pred();
}

void runFor(int ms)
{
    waitUntil([] { return false; }, ms);
}

qint64 cpuUs()
{
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    return (qint64(r.ru_utime.tv_sec) + r.ru_stime.tv_sec) * 1000000 + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
}

double maxRssMiB()
{
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_maxrss) / 1024.0; // kB on Linux
}

double rssMiB()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? double(fields.at(1).toLongLong()) * double(sysconf(_SC_PAGESIZE)) / 1048576.0
                             : 0;
}

// Watches the window's replies: a receive event the window handled (ErrCount grew), when
// its handler had finished (the box text set), and the value box's next paint after it.
class WindowProbe : public QObject
{
public:
    explicit WindowProbe(frmMain *w) : m_w(w)
    {
        m_err = w->state().ErrCount;
        connect(w->MSComm1, &MSComm::OnComm, this, [this] {
            // Connected after the window's own slot, so this runs once its handler is done.
            if (m_w->state().ErrCount == m_err)
                return;
            m_err = m_w->state().ErrCount;
            if (m_w->MSComm1->CommEvent() != MSComm::comEvReceive)
                return;
            ++replies;
            textUs = monoUs();
            awaitingPaint = true;
        });
        w->txtValue[0]->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint && awaitingPaint) {
            paintUs = monoUs();
            awaitingPaint = false;
        }
        return false;
    }
    void resync() { m_err = m_w->state().ErrCount; }

    int replies = 0;
    qint64 textUs = 0;
    qint64 paintUs = 0;
    bool awaitingPaint = false;

private:
    frmMain *m_w;
    qint32 m_err;
};

std::unique_ptr<frmMain> openWindow(const QString &dir)
{
    auto w = std::make_unique<frmMain>(dir);
    w->show();
    waitUntil([] { return false; }, 200); // first paint, fonts
    return w;
}

struct Latency
{
    QList<double> clickWire; // ms
    QList<double> replyText;
    QList<double> replyPaint;
};

// ms between two lists of microsecond stamps, pairwise, where both exist.
QList<double> spans(const QList<qint64> &from, const QList<qint64> &to)
{
    QList<double> out;
    for (qsizetype i = 0; i < from.size() && i < to.size(); ++i) {
        if (from[i] > 0 && to[i] > 0)
            out << double(to[i] - from[i]) / 1000.0;
    }
    return out;
}

QList<qint64> stamps(const QList<LogEntry> &log, const QString &dir, qsizetype skip)
{
    QList<qint64> out;
    for (const LogEntry &e : log) {
        if (e.dir == dir && skip-- <= 0)
            out << e.monoUs;
    }
    return out;
}

Latency windowLatency(frmMain *w, const SimProcess &sim, int samples)
{
    WindowProbe probe(w);
    const int rx0 = sim.count(QStringLiteral("rx"));
    const int tx0 = sim.count(QStringLiteral("tx"));
    QList<qint64> clicks, texts, paints;
    for (int i = 0; i < samples; ++i) {
        const int before = probe.replies;
        probe.awaitingPaint = false;
        // The same reply each time: without a box to fill, the window has nothing to repaint.
        w->txtValue[0]->setText(QString());
        clicks << monoUs();
        w->comDoOnce->click();
        const bool ok = waitUntil([&] { return probe.replies > before && !probe.awaitingPaint; }, 1000);
        texts << (ok ? probe.textUs : 0);
        paints << (ok ? probe.paintUs : 0);
        runFor(3); // let the window settle before the next click
    }
    const QList<LogEntry> log = sim.entries();
    const QList<qint64> rx = stamps(log, QStringLiteral("rx"), rx0);
    const QList<qint64> tx = stamps(log, QStringLiteral("tx"), tx0);
    return {spans(clicks, rx), spans(tx, texts), spans(tx, paints)};
}

Latency bareLatency(const SimProcess &sim, int samples)
{
    BareClient client;
    Latency l;
    if (!client.open(sim.link())) {
        std::fprintf(stderr, "kv5826r-bench: the bare client cannot open %s\n", qPrintable(sim.link()));
        return l;
    }
    const int rx0 = sim.count(QStringLiteral("rx"));
    const int tx0 = sim.count(QStringLiteral("tx"));
    QList<qint64> sends, replies;
    for (int i = 0; i < samples; ++i) {
        const int before = client.replies();
        sends << monoUs();
        client.send(kRequest, kReplyLen);
        const bool ok = waitUntil([&] { return client.replies() > before; }, 1000);
        replies << (ok ? client.lastReplyUs() : 0);
        runFor(3);
    }
    client.close();
    const QList<LogEntry> log = sim.entries();
    l.clickWire = spans(sends, stamps(log, QStringLiteral("rx"), rx0));
    l.replyText = spans(stamps(log, QStringLiteral("tx"), tx0), replies);
    return l;
}

// The thread's CPU time in each event the loop delivers (nested ones count in theirs), by
// receiver and event type, while on: which part of a poll costs what.
class EventClock : public QApplication
{
public:
    using QApplication::QApplication;
    bool notify(QObject *o, QEvent *e) override
    {
        if (!on || m_depth > 0)
            return QApplication::notify(o, e);
        ++m_depth;
        const qint64 t0 = threadCpuNs();
        const bool done = QApplication::notify(o, e);
        const qint64 ns = threadCpuNs() - t0;
        --m_depth;
        const QString name = o->objectName();
        const char *type = QMetaEnum::fromType<QEvent::Type>().valueToKey(e->type());
        Row &r = m_rows[QStringLiteral("%1 %2: %3")
                            .arg(QLatin1String(o->metaObject()->className()),
                                 name.isEmpty() ? QStringLiteral("-") : name,
                                 type ? QLatin1String(type) : QLatin1String("?"))];
        r.ns += ns;
        ++r.count;
        return done;
    }
    void print(const char *who, int polls)
    {
        QList<std::pair<qint64, QString>> rows;
        qint64 total = 0;
        for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it) {
            rows << std::pair{
                it->ns,
                QStringLiteral("%1 (%2 per poll)").arg(it.key()).arg(double(it->count) / polls, 0, 'f', 2)};
            total += it->ns;
        }
        std::sort(rows.begin(), rows.end(), std::greater<>());
        std::printf("    CPU in events, %s: %.3f ms per poll\n", who, double(total) / 1e6 / polls);
        for (int i = 0; i < rows.size() && i < 6; ++i)
            std::printf("      %7.3f  %s\n", double(rows[i].first) / 1e6 / polls, qPrintable(rows[i].second));
        m_rows.clear();
    }
    bool on = false;

private:
    static qint64 threadCpuNs()
    {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    struct Row
    {
        qint64 ns = 0;
        int count = 0;
    };
    int m_depth = 0;
    QMap<QString, Row> m_rows;
};

EventClock *g_events = nullptr; // with --event-cpu: on for the timed part of each cyclic run

void clockEvents(bool on)
{
    if (g_events)
        g_events->on = on;
}

struct Cyclic
{
    int due = 0;
    int ticks = 0; // ticks that ran the query (-1: not counted)
    int sent = 0;  // frames the simulator received
    int decoded = 0;
    double cpuMsPerPoll = 0;
};

Cyclic finishCyclic(const SimProcess &sim, int rx0, qint64 cpu, int intervalMs, qint64 elapsedUs)
{
    Cyclic c;
    c.due = int(elapsedUs / 1000 / intervalMs);
    c.sent = sim.count(QStringLiteral("rx")) - rx0;
    c.cpuMsPerPoll = c.sent > 0 ? double(cpu) / 1000.0 / c.sent : 0;
    return c;
}

Cyclic windowCyclic(frmMain *w, const SimProcess &sim, int intervalMs, int seconds,
                    const std::function<void()> &everyTenSeconds = {})
{
    WindowProbe probe(w);
    w->txtTimerSet->setText(QString::number(intervalMs));
    const int rx0 = sim.count(QStringLiteral("rx"));
    QTimer sampler;
    if (everyTenSeconds) {
        QObject::connect(&sampler, &QTimer::timeout, &sampler, everyTenSeconds);
        sampler.start(10000);
    }
    clockEvents(true);
    const qint64 cpu0 = cpuUs();
    const qint64 t0 = monoUs();
    w->cmdOneM->click();
    probe.resync();                          // the cyclic start sets ErrCount to 1
    runFor(seconds * 1000 + intervalMs / 2); // the last due tick included
    w->cmdStopOnce->click();
    const qint64 cpu = cpuUs() - cpu0;
    clockEvents(false);
    const qint64 elapsed = monoUs() - t0;
    sampler.stop();
    runFor(300); // the last reply
    Cyclic c = finishCyclic(sim, rx0, cpu, intervalMs, elapsed);
    c.ticks = w->lblCounter->text().toInt() - 1; // the start shows 1
    c.decoded = probe.replies;
    return c;
}

// Not inlined, so that a profiler can collect it alone (callgrind --toggle-collect).
[[gnu::noinline]] Cyclic bareCyclic(const SimProcess &sim, int intervalMs, int seconds, bool counter = false)
{
    BarePoller poller(kRequest, kReplyLen, counter);
    if (!poller.open(sim.link())) {
        std::fprintf(stderr, "kv5826r-bench: the bare poller cannot open %s\n", qPrintable(sim.link()));
        return {};
    }
    poller.show();
    runFor(200);
    const int rx0 = sim.count(QStringLiteral("rx"));
    clockEvents(true);
    const qint64 cpu0 = cpuUs();
    const qint64 t0 = monoUs();
    poller.start(intervalMs);
    runFor(seconds * 1000 + intervalMs / 2); // the last due tick included
    poller.stop();
    const qint64 cpu = cpuUs() - cpu0;
    clockEvents(false);
    const qint64 elapsed = monoUs() - t0;
    runFor(300);
    Cyclic c = finishCyclic(sim, rx0, cpu, intervalMs, elapsed);
    c.ticks = poller.sent();
    c.decoded = poller.decoded();
    return c;
}

// Paint events per widget (objectName, else class) while the query runs: where the
// window's painting goes.
class PaintCensus : public QObject
{
public:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Paint) {
            const QString name = o->objectName();
            ++counts[name.isEmpty() ? QString::fromLatin1(o->metaObject()->className()) : name];
        }
        return false;
    }
    void print(const char *who, int polls) const
    {
        std::printf("paint events per poll, %s (%d polls):\n", who, polls);
        QList<std::pair<int, QString>> rows;
        for (auto it = counts.begin(); it != counts.end(); ++it)
            rows << std::pair{it.value(), it.key()};
        std::sort(rows.begin(), rows.end(), std::greater<>());
        for (const auto &[n, name] : rows)
            std::printf("  %6.2f  %s\n", double(n) / polls, qPrintable(name));
    }
    QMap<QString, int> counts;
};

int paintCensus(const SimProcess &sim, const QString &dir)
{
    constexpr int polls = 100, interval = 100;
    {
        auto w = openWindow(dir);
        PaintCensus census;
        qApp->installEventFilter(&census);
        w->txtTimerSet->setText(QString::number(interval));
        w->cmdOneM->click();
        runFor(polls * interval + interval / 2);
        w->cmdStopOnce->click();
        qApp->removeEventFilter(&census);
        census.print("window", polls);
    }
    BarePoller poller(kRequest, kReplyLen);
    if (!poller.open(sim.link()))
        return 1;
    poller.show();
    runFor(200);
    PaintCensus census;
    qApp->installEventFilter(&census);
    poller.start(interval);
    runFor(polls * interval + interval / 2);
    poller.stop();
    qApp->removeEventFilter(&census);
    census.print("bare poller", polls);
    return 0;
}

// The window as painted (the offscreen backing store, not a fresh render) in states that
// cover every control a poll changes; two builds whose files are equal draw the same screen.
int saveScreens(SimProcess &sim, const Options &o, const QString &dir)
{
    if (!QDir().mkpath(o.screens))
        return 1;
    QApplication::setCursorFlashTime(0); // a steady cursor: no blink phase in the pixels
    int n = 0;
    bool ok = true;
    const auto shot = [&](frmMain *w, const char *what) {
        runFor(100); // past the hold of a repaint
        const QString path = QDir(o.screens).filePath(
            QStringLiteral("%1-%2.png").arg(++n, 2, 10, QLatin1Char('0')).arg(QLatin1String(what)));
        ok = w->screen()->grabWindow(w->winId()).toImage().save(path) && ok;
    };
    {
        auto w = openWindow(dir);
        shot(w.get(), "start");
        w->comDoOnce->click();
        shot(w.get(), "reply");
        w->comDoOnce->click();
        shot(w.get(), "same-reply");
        w->txtTimerSet->setText(QStringLiteral("50"));
        w->cmdOneM->click();
        runFor(520);
        w->cmdStopOnce->click();
        shot(w.get(), "cyclic");
        const QString station = w->txtStationID->text();
        w->txtStationID->setText(QStringLiteral("7")); // nobody answers there
        w->comDoOnce->click();
        runFor(600);
        shot(w.get(), "silent");
        w->txtStationID->setText(station);
        w->comDoOnce->click();
        shot(w.get(), "answered-again");
        w->txtStationID->setFocus();
        shot(w.get(), "focus");
    }
    sim.stop();
    {
        auto w = openWindow(dir);
        shot(w.get(), "no-device");
    }
    std::printf("%d screens in %s\n", n, qPrintable(o.screens));
    return ok ? 0 : 1;
}

// The child's side of the start-up case: build the window, show it, report when its first
// paint is done and the peak RSS once it has settled.
int firstPaintChild(const Options &o)
{
    class FirstPaint : public QObject
    {
    public:
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint && !seen) {
                seen = true;
                // Queued: runs once the whole window has been painted in this pass.
                QTimer::singleShot(0, this, [this] { doneUs = monoUs(); });
            }
            return false;
        }
        bool seen = false;
        qint64 doneUs = 0;
    } watch;
    std::unique_ptr<QWidget> w;
    if (o.childKind == QLatin1String("window"))
        w = std::make_unique<frmMain>(o.childDir);
    else if (o.childKind == QLatin1String("texts"))
        w.reset(makeTextsWindow());
    else
        w.reset(makeBareWindow());
    w->installEventFilter(&watch);
    w->show();
    if (!waitUntil([&] { return watch.doneUs > 0; }, 20000))
        return 1;
    runFor(300);
    std::printf("painted %lld\nmaxrss %.3f\n", static_cast<long long>(watch.doneUs), maxRssMiB());
    return 0;
}

// The child's side of the typing case, on the X server: the window with the focus in
// txtSetID(0) (a box the query leaves alone), its place on stdout, then commands on stdin:
// "cycle" starts "循环" at 50 ms, "stop" ends it and reports its ticks and replies, "quit".
int typingChild(const Options &o)
{
    QApplication::setCursorFlashTime(0); // a steady cursor: only the keys change the pixels
    auto w = openWindow(o.typingDir);
    w->move(0, 0);
    w->activateWindow();
    QLineEdit *box = w->txtSetID[0];
    box->setFocus();
    box->setCursorPosition(box->text().size());
    runFor(300);
    const QPoint at = box->mapTo(w.get(), QPoint(0, 0));
    std::printf("box %llu %d %d %d %d\n", static_cast<unsigned long long>(w->winId()), at.x(), at.y(),
                box->width(), box->height());
    std::fflush(stdout);
    bool quit = false;
    QSocketNotifier in(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&in, &QSocketNotifier::activated, &in, [&] {
        char buf[256];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            quit = true;
            return;
        }
        pending.append(buf, n);
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray cmd = pending.left(nl).trimmed();
            pending.remove(0, nl + 1);
            if (cmd == "cycle") {
                w->txtTimerSet->setText(QStringLiteral("50"));
                w->cmdOneM->click();
                std::printf("cycling\n");
            } else if (cmd == "stop") {
                w->cmdStopOnce->click();
                std::printf("stopped %s ticks %s events\n", qPrintable(w->lblCounter->text()),
                            qPrintable(w->lblErrCounter->text()));
            } else if (cmd == "quit") {
                quit = true;
            }
            std::fflush(stdout);
        }
    });
    waitUntil([&] { return quit; }, 3600 * 1000);
    return 0;
}

struct Typing
{
    QList<double> idle, cycling; // ms from key press to changed pixels
    QString cycleReport;         // the child's ticks and events over the cycling keys
    QString error;
};

#ifdef KV5826R_BENCH_XKEYS
QByteArray readLine(QProcess &p, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!p.canReadLine() && !deadline.hasExpired() && p.state() != QProcess::NotRunning)
        p.waitForReadyRead(50);
    return p.canReadLine() ? p.readLine().trimmed() : QByteArray();
}

// Keys into txtSetID(0) of a window on a fresh Xvfb, with no cycle and during "循环" at 50 ms,
// the module answering in 15 ms; each key's echo is taken as seen on the X server.
Typing typingCase(const Options &o, const QString &dir, int keys)
{
    Typing t;
    SimProcess sim;
    if (!sim.start(o.sim, dir, kCom, {QStringLiteral("--delay-ms"), QStringLiteral("15")})) {
        t.error = QStringLiteral("the simulator did not start");
        return t;
    }
    int n = 90;
    while (n < 200 && (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
                       QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))))
        ++n;
    const QString display = QStringLiteral(":%1").arg(n);
    QProcess xvfb;
    xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb.start(QStringLiteral("Xvfb"),
               {display, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("800x600x24"),
                QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    const bool up =
        xvfb.waitForStarted(5000) &&
        waitUntil([&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)); }, 10000);
    XKeys x;
    QProcess child;
    const auto finish = [&] {
        x.close();
        if (child.state() == QProcess::Running) {
            child.write("quit\n");
            if (!child.waitForFinished(5000))
                child.kill();
        }
        xvfb.terminate();
        if (!xvfb.waitForFinished(5000))
            xvfb.kill();
    };
    if (!up) {
        t.error = QStringLiteral("Xvfb did not start (Debian package xvfb)");
        finish();
        return t;
    }
    if (!x.open(display.toStdString())) {
        t.error = QString::fromStdString(x.why());
        finish();
        return t;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), display);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--typing-child"), dir});
    const QList<QByteArray> place = readLine(child, 20000).split(' ');
    if (place.size() != 6 || place.at(0) != "box") {
        t.error = QStringLiteral("the window did not come up on the X server");
        finish();
        return t;
    }
    const unsigned long win = place.at(1).toULong();
    const int bx = place.at(2).toInt(), by = place.at(3).toInt(), bw = place.at(4).toInt(),
              bh = place.at(5).toInt();
    x.focus(win, bx + bw / 2, by + bh / 2);
    usleep(200 * 1000);
    std::mt19937 gaps(18); // the same pauses on every run, spread over the poll's phases
    std::uniform_int_distribution<int> gapMs(20, 70);
    const auto type = [&](QList<double> *out) {
        for (int i = 0; i < keys; ++i) {
            // A digit and its deletion, so that the box goes back and forth.
            const double ms = x.keyToPaintMs(win, bx, by, bw, bh, i % 2 ? "BackSpace" : "5", 500);
            if (ms >= 0)
                *out << ms;
            usleep(useconds_t(gapMs(gaps)) * 1000);
        }
    };
    type(&t.idle);
    child.write("cycle\n");
    readLine(child, 5000);
    usleep(500 * 1000);
    type(&t.cycling);
    child.write("stop\n");
    t.cycleReport = QString::fromUtf8(readLine(child, 5000));
    finish();
    return t;
}
#else
Typing typingCase(const Options &, const QString &, int)
{
    Typing t;
    t.error = QStringLiteral("built without the X headers (Debian packages libx11-dev, libxtst-dev)");
    return t;
}
#endif

struct StartUp
{
    double paintMs = 0; // median
    double rssMiB = 0;  // median
};

StartUp startUp(const QString &kind, const QString &dir, int runs)
{
    QList<double> paints, rss;
    for (int i = 0; i < runs; ++i) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const qint64 t0 = monoUs();
        p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--first-paint"), kind, dir});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            std::fprintf(stderr, "kv5826r-bench: the %s start-up run failed\n", qPrintable(kind));
            continue;
        }
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            if (line.startsWith("painted "))
                paints << double(line.mid(8).toLongLong() - t0) / 1000.0;
            else if (line.startsWith("maxrss "))
                rss << line.mid(7).toDouble();
        }
    }
    return {percentile(paints, 50), percentile(rss, 50)};
}

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

void printLatencyRow(const char *what, const QList<double> &v)
{
    std::printf("  %-44s %8.3f %8.3f   (%lld)\n", what, percentile(v, 50), percentile(v, 99),
                static_cast<long long>(v.size()));
}

void printCyclicRow(int interval, const char *who, const Cyclic &c)
{
    std::printf("  %4d ms  %-12s %6d %6d %6d %8d %10.3f\n", interval, who, c.due, c.ticks, c.sent, c.decoded,
                c.cpuMsPerPoll);
}

} // namespace

int main(int argc, char *argv[])
{
    // Headless unless told otherwise: the figures should not depend on a display server.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt warns once per process without it; the start-up case runs ten processes.
    QTemporaryDir runtime; // mode 0700, as Qt wants it
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtime.isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    EventClock app(argc, argv);
    Options o;
    if (!parseOptions(app.arguments(), &o)) {
        usage();
        const QStringList a = app.arguments();
        return a.contains(QLatin1String("--help")) || a.contains(QLatin1String("-h")) ? 0 : 2;
    }
    if (!o.childKind.isEmpty())
        return firstPaintChild(o);
    if (!o.typingDir.isEmpty())
        return typingChild(o);
    if (o.eventCpu)
        g_events = &app;

    QTemporaryDir dir;
    {
        QFile set(QDir(dir.path()).absoluteFilePath(QStringLiteral("comm.set")));
        if (!set.open(QIODevice::WriteOnly) || set.write("3,19200\r\n") < 0)
            return 1;
    }
    SimProcess sim;
    if (!sim.start(o.sim, dir.path(), kCom, {}))
        return 1;

    if (o.census)
        return paintCensus(sim, dir.path());
    if (!o.screens.isEmpty())
        return saveScreens(sim, o, dir.path());

    std::printf("kv5826r-bench: Qt %s, platform %s, one run; whatever else loads the machine shows in "
                "every figure, so compare the columns of one run, not runs\n",
                qVersion(), qPrintable(QGuiApplication::platformName()));

    // 4 first: it needs the port free for the child windows.
    StartUp winStart, bareStart;
    if (o.cases.contains(QLatin1String("startup"))) {
        std::printf("\nstart to first paint (median of %d starts, ms) and peak RSS (MiB)\n", o.starts);
        winStart = startUp(QStringLiteral("window"), dir.path(), o.starts);
        bareStart = startUp(QStringLiteral("bare"), dir.path(), o.starts);
        // What no window showing these texts can go below: their glyphs in three sizes.
        const StartUp textsStart = startUp(QStringLiteral("texts"), dir.path(), o.starts);
        std::printf("  %-44s %8.1f %8.1f\n", "window", winStart.paintMs, winStart.rssMiB);
        std::printf("  %-44s %8.1f %8.1f\n", "bare window, one Chinese label, same font", bareStart.paintMs,
                    bareStart.rssMiB);
        std::printf("  %-44s %8.1f %8.1f   (%.2fx, %.2fx the bare one)\n",
                    "floor: the window's texts as labels", textsStart.paintMs, textsStart.rssMiB,
                    ratio(textsStart.paintMs, bareStart.paintMs), ratio(textsStart.rssMiB, bareStart.rssMiB));
        std::fflush(stdout);
    }

    Latency win, bare, winPaced, barePaced;
    if (o.cases.contains(QLatin1String("latency"))) {
        std::printf("\nlatency (ms)                                      p50      p99  (samples)\n");
        {
            auto w = openWindow(dir.path());
            win = windowLatency(w.get(), sim, o.samples);
        }
        bare = bareLatency(sim, o.samples);
        printLatencyRow("click -> last request byte at sim: window", win.clickWire);
        printLatencyRow("write -> last request byte at sim: bare client", bare.clickWire);
        printLatencyRow("last reply byte -> value box text: window", win.replyText);
        printLatencyRow("last reply byte -> value box paint: window", win.replyPaint);
        printLatencyRow("last reply byte -> read: bare client", bare.replyText);
        std::fflush(stdout);

        if (!sim.start(o.sim, dir.path(), kCom,
                       {QStringLiteral("--pace"), QStringLiteral("--baud"), QStringLiteral("19200")}))
            return 1;
        {
            auto w = openWindow(dir.path());
            winPaced = windowLatency(w.get(), sim, o.samples);
        }
        barePaced = bareLatency(sim, o.samples);
        printLatencyRow("paced 19200: last reply byte -> box text", winPaced.replyText);
        printLatencyRow("paced 19200: last reply byte -> box paint", winPaced.replyPaint);
        printLatencyRow("paced 19200: last reply byte -> read: bare", barePaced.replyText);
        std::fflush(stdout);
        if (!sim.start(o.sim, dir.path(), kCom, {}))
            return 1;
    }

    // The window and the bare poller with a counter in turn, so that whatever else loads the
    // machine falls on both alike; the ratio is taken round by round.
    struct Pair
    {
        int interval;
        QList<Cyclic> win, counted;
        Cyclic bare;
        QList<double> ratios; // window / bare + counter, CPU per poll, one per round
        const Cyclic &firstWin() const
        {
            static const Cyclic none;
            return win.isEmpty() ? none : win.first();
        }
        double medianWinCpu() const
        {
            QList<double> v;
            for (const Cyclic &c : win)
                v << c.cpuMsPerPoll;
            return percentile(v, 50);
        }
    };
    QList<Pair> cyclic{{50, {}, {}, {}, {}}, {100, {}, {}, {}, {}}};
    if (o.cases.contains(QLatin1String("cyclic"))) {
        std::printf("\ncyclic query, %d s each          due  ticks   sent decoded  cpu/poll ms\n", o.seconds);
        // With --event-cpu, each row is followed by where its CPU went.
        const auto row = [&](int interval, const char *who, const Cyclic &c) {
            printCyclicRow(interval, who, c);
            if (o.eventCpu)
                app.print(who, c.sent);
            std::fflush(stdout);
        };
        for (Pair &p : cyclic) {
            for (int r = 0; r < o.rounds; ++r) {
                {
                    auto w = openWindow(dir.path());
                    p.win << windowCyclic(w.get(), sim, p.interval, o.seconds);
                }
                row(p.interval, "window", p.win.last());
                p.counted << bareCyclic(sim, p.interval, o.seconds, true);
                row(p.interval, "  + counter", p.counted.last());
                p.ratios << ratio(p.win.last().cpuMsPerPoll, p.counted.last().cpuMsPerPoll);
            }
            p.bare = bareCyclic(sim, p.interval, o.seconds);
            row(p.interval, "bare poller", p.bare);
        }
        for (const Pair &p : cyclic)
            std::printf("  %4d ms  window / bare poller + counter, CPU per poll: median %.2fx of %lld rounds "
                        "(lowest %.2fx, highest %.2fx)\n",
                        p.interval, percentile(p.ratios, 50), static_cast<long long>(p.ratios.size()),
                        percentile(p.ratios, 0), percentile(p.ratios, 100));
    }

    struct
    {
        bool measured = false;
        double idleP90 = 0, cyclingP90 = 0;
    } typed;
    if (o.cases.contains(QLatin1String("typing"))) {
        // Its own simulator on the same link: the shared one steps aside.
        sim.stop();
        const Typing t = typingCase(o, dir.path(), o.samples);
        std::printf("\nkeystroke -> paint on the X server (ms)       p50      p90      max  (keys)\n");
        if (!t.error.isEmpty()) {
            std::printf("  not measured: %s\n", qPrintable(t.error));
        } else {
            const auto keyRow = [](const char *what, const QList<double> &v) {
                std::printf("  %-44s %8.3f %8.3f %8.3f   (%lld)\n", what, percentile(v, 50),
                            percentile(v, 90), percentile(v, 100), static_cast<long long>(v.size()));
            };
            typed = {true, percentile(t.idle, 90), percentile(t.cycling, 90)};
            keyRow("no cycle", t.idle);
            keyRow("\"循环\" at 50 ms, module answering in 15 ms", t.cycling);
            std::printf("  (the cycle: %s)\n", qPrintable(t.cycleReport));
        }
        std::fflush(stdout);
        if (!sim.start(o.sim, dir.path(), kCom, {}))
            return 1;
    }

    double soakGrowth = -1;
    if (o.soakMinutes > 0) {
        std::printf("\nRSS over %d min of the cyclic query at 50 ms (MiB, every 10 s after the first)\n",
                    o.soakMinutes);
        QList<double> samples;
        Cyclic soak;
        {
            auto w = openWindow(dir.path());
            soak = windowCyclic(w.get(), sim, 50, o.soakMinutes * 60, [&] { samples << rssMiB(); });
        }
        if (samples.size() > 1) {
            soakGrowth = samples.last() - samples.first();
            std::printf("  first %.2f  max %.2f  last %.2f  growth %.2f\n", samples.first(),
                        *std::max_element(samples.begin(), samples.end()), samples.last(), soakGrowth);
        }
        printCyclicRow(50, "window", soak);
    }

    // The summary holds the figures of the cases that ran, nothing for the others.
    const Pair &c50 = cyclic.at(0);
    const Pair &c100 = cyclic.at(1);
    QStringList parts;
    if (o.cases.contains(QLatin1String("latency")))
        parts << QString::asprintf("click->wire p99 window-bare %+.3f ms",
                                   percentile(win.clickWire, 99) - percentile(bare.clickWire, 99));
    if (o.cases.contains(QLatin1String("cyclic")))
        parts << QString::asprintf(
            "cpu/poll window/bare %.2fx at 50 ms, %.2fx at 100 ms (window/bare+counter "
            "median %.2fx [%.2f-%.2f], %.2fx [%.2f-%.2f])",
            ratio(c50.medianWinCpu(), c50.bare.cpuMsPerPoll),
            ratio(c100.medianWinCpu(), c100.bare.cpuMsPerPoll), percentile(c50.ratios, 50),
            percentile(c50.ratios, 0), percentile(c50.ratios, 100), percentile(c100.ratios, 50),
            percentile(c100.ratios, 0), percentile(c100.ratios, 100));
    if (o.cases.contains(QLatin1String("startup")))
        parts << QString::asprintf("first paint %.2fx | peak RSS %.2fx",
                                   ratio(winStart.paintMs, bareStart.paintMs),
                                   ratio(winStart.rssMiB, bareStart.rssMiB));
    if (o.cases.contains(QLatin1String("cyclic")))
        parts << QString::asprintf("50 ms sent/due %d/%d decoded/sent %d/%d", c50.firstWin().sent,
                                   c50.firstWin().due, c50.firstWin().decoded, c50.firstWin().sent);
    if (typed.measured)
        parts << QString::asprintf("keystroke->paint p90 %.3f ms idle, %.3f ms cycling", typed.idleP90,
                                   typed.cyclingP90);
    if (soakGrowth >= 0)
        parts << QString::asprintf("soak RSS growth %.2f MiB", soakGrowth);
    if (!parts.isEmpty())
        std::printf("\nratios: %s\n", qPrintable(parts.join(QLatin1String(" | "))));
    return 0;
}
