#include "cli/session.h"

#include <cstdio>

namespace cli {

const char *const UsageLine = "Usage: kv5826r-cli [options] COMMAND [args]";

volatile std::sig_atomic_t g_stop = 0;

void onInterrupt(int)
{
    g_stop = 1;
}

void outLine(const QString &s)
{
    const QByteArray b = s.toUtf8() + '\n';
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
    std::fflush(stdout);
}

void errLine(const QString &s)
{
    std::fprintf(stderr, "kv5826r-cli: %s\n", s.toUtf8().constData());
}

int usageError(const QString &why)
{
    errLine(why);
    std::fprintf(stderr, "%s\nTry 'kv5826r-cli --help'.\n", UsageLine);
    return BadUsage;
}

int Session::fail(const QString &what)
{
    endProgress();
    errLine(QStringLiteral("%1: %2").arg(port, what));
    return ModuleFailed;
}

void Session::showProgress(const QString &what, int k, int n)
{
    if (!progress)
        return;
    std::fprintf(stderr, "\r%s %d/%d", qPrintable(what), k, n);
    std::fflush(stderr);
    progressShown = true;
    if (k == n)
        endProgress();
}

void Session::endProgress()
{
    if (progressShown)
        std::fputc('\n', stderr);
    progressShown = false;
}

} // namespace cli
