/*
 * Reports what a command does and guards the state a run keeps about its unit. Failures pass
 * through failWith(), which prints each one but records only the first. Answers pass through
 * ask(), which notes the replying address and explains retries. Progress is an unfinished stderr
 * line, so reporting code closes it with endProgress() before printing. The signal handler only
 * stores numbers; stopped() reads them later in normal code.
 */
#include "cli/session.h"

#include "cli/commandlogic.h"

#include <csignal>
#include <cstdio>

namespace cli {

const char *const UsageLine = "Usage: kv5826r-cli [options] COMMAND [args]";

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_signals = 0;
bool g_json = false;

void onInterrupt(int signal)
{
    g_stop = signal;
    g_signals = g_signals + 1;
#ifdef Q_OS_WIN
    // Windows puts the default back before calling: a second Ctrl+C is heard as on Linux.
    std::signal(signal, onInterrupt);
#endif
}

// Some signals exist only on some platforms, hence the #ifdefs. A number without a case, say 10,
// gives "signal 10".
QString signalName(int signal)
{
    switch (signal) {
    case 0:
        return QString();
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
#ifdef SIGHUP
    case SIGHUP:
        return QStringLiteral("SIGHUP");
#endif
#ifdef SIGPIPE
    case SIGPIPE:
        return QStringLiteral("SIGPIPE");
#endif
#ifdef SIGBREAK
    case SIGBREAK:
        return QStringLiteral("SIGBREAK");
#endif
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

void outLine(const QString &s)
{
    // The newline joins the text before the write, so line and ending go out in one call.
    const QByteArray b = clilogic::shownText(s).toUtf8() + '\n';
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
    std::fflush(stdout);
}

void errLine(const QString &s)
{
    std::fprintf(stderr, "kv5826r-cli: %s\n", clilogic::shownText(s).toUtf8().constData());
    std::fflush(stderr);
}

int failure(const QString &why, int code, const QString &port)
{
    errLine(why);
    // Uses the global flag, so it works without a Session; failWith() reads the session's own json
    // instead.
    if (g_json) {
        QJsonObject o{{QStringLiteral("error"), why}, {QStringLiteral("exit"), code}};
        if (!port.isEmpty())
            o.insert(QStringLiteral("port"), port);
        outLine(clilogic::jsonLine(o));
    }
    return code;
}

int usageError(const QString &why)
{
    failure(why, BadUsage);
    std::fprintf(stderr, "%s\nTry 'kv5826r-cli --help'.\n", UsageLine);
    return BadUsage;
}

int Session::fail(const QString &text, rtuframe::Fault f)
{
    // A try cut short by Ctrl-C fails as any other; the reason is the signal, said once.
    const bool said = text.contains(QLatin1String("interrupted"));
    // After a signal, "no reply" becomes "interrupted; no reply"; a text already containing
    // "interrupted" stays as it is.
    return failWith(stopped() && !said ? QStringLiteral("interrupted; ") + text : text, f);
}

int Session::failInterrupted(const QString &text)
{
    return failWith(text, rtuframe::Fault::None);
}

int Session::failWith(const QString &text, rtuframe::Fault f)
{
    endProgress();
    const QString what = step.isEmpty() ? text : QStringLiteral("%1: %2").arg(step, text);
    // Later failures are still printed, but reason and fault keep describing the first.
    if (reason.isEmpty()) {
        reason = what;
        fault = f;
        if (f != rtuframe::Fault::None)
            record.insert(QStringLiteral("fault"), rtuframe::faultName(f));
    }
    errLine(QStringLiteral("%1: %2").arg(port, what));
    if (json)
        outLine(clilogic::jsonLine({{QStringLiteral("error"), what},
                                    {QStringLiteral("exit"), int(ModuleFailed)},
                                    {QStringLiteral("port"), port}}));
    return ModuleFailed;
}

void Session::keepAddress()
{
    const auto value = [](int a) { return a < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(a); };
    record.insert(QStringLiteral("address"), QJsonObject{{QStringLiteral("before"), value(m_heardBefore)},
                                                         {QStringLiteral("after"), value(m_heardAfter)}});
}

void Session::heard(int a)
{
    // Every sample of a poll is heard: the record changes only when the address does.
    if (a == m_heardAt && a == m_heardAfter)
        return;
    // Set once per run: heard(1), moved(7), heard(7) leaves before at 1 and after at 7.
    if (m_heardBefore < 0)
        m_heardBefore = a;
    m_heardAfter = a;
    m_heardAt = a;
    keepAddress();
}

void Session::moved(int a)
{
    m_heardAfter = a;
    // With -1 here, heardAt(7) stays false after moved(7) until the unit really answers from 7.
    m_heardAt = -1;
    keepAddress();
}

bool Session::reopen(QString *why)
{
    // The lock comes before the port is opened; an empty path skips it.
    if (!lockPath.isEmpty() && lock.take(lockPath, why) != PortLock::Result::Taken)
        return false;
    if (link.reopen(why))
        return true;
    // The port stayed closed, so the lock must not stay held.
    lock.release();
    return false;
}

RtuLink::Result Session::ask(const requests::Kind &kind, const QByteArray &request)
{
    const RtuLink::Result r = link.exchange(kind, request);
    if (r.lost)
        lock.release();
    // An exception also starts with the sender's address. The quint8 cast keeps addresses above
    // 127 from turning negative, which would read as not heard.
    if ((r.ok || r.exception) && !r.reply.isEmpty())
        heard(quint8(r.reply.at(0)));
    if ((r.ok || r.exception) && r.attempt > 1) {
        endProgress();
        QString why;
        for (int i = 0; i < r.earlier.size(); ++i)
            why += QStringLiteral("%1try %2: %3")
                       .arg(i ? QStringLiteral("; ") : QString())
                       .arg(i + 1)
                       .arg(r.earlier.at(i));
        const bool slow = r.earlierFaults.contains(rtuframe::Fault::NoReply);
        // The last arg() call fills %4 and %5 together, so a percent sign inside the reasons is
        // not taken for a placeholder.
        errLine(QStringLiteral("%1: answered on try %2 of %3 (%4)%5")
                    .arg(port)
                    .arg(r.attempt)
                    .arg(r.attempts)
                    .arg(why, slow ? QStringLiteral(": the module needs more than --timeout %1 ms")
                                         .arg(link.settings().timeoutMs)
                                   : QString()));
    }
    return r;
}

RtuLink::Result Session::probe(const requests::Kind &kind, const QByteArray &request)
{
    // One try: a module that answers there is as prompt as the units of its line.
    return link.exchange(kind, request, 0);
}

void Session::event(const QJsonObject &o, const QString &text)
{
    endProgress();
    outLine(json ? clilogic::jsonLine(o) : text);
}

void Session::showProgress(const QString &what, int k, int n)
{
    if (!progress)
        return;
    // The carriage return makes each count overwrite the previous one.
    std::fprintf(stderr, "\r%s %d/%d", qPrintable(what), k, n);
    std::fflush(stderr);
    progressShown = true;
    if (k == n)
        endProgress();
}

void Session::endProgress()
{
    // The flag makes repeated calls harmless: only the first prints a newline.
    if (progressShown)
        std::fputc('\n', stderr);
    progressShown = false;
}

} // namespace cli
