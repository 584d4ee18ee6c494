/*
 * Starts the simulator and returns it once it has announced that it is ready. start() is the pty
 * form of startOn(), which launches the process, collects its standard output up to the first
 * newline and checks that line. On failure the child is stopped, *error holds the reason and the
 * result is null, so a caller never gets a process that is not yet serving.
 */
#include "tests/support/simlauncher.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>

#include <csignal>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace simlauncher {

std::unique_ptr<QProcess> start(const QString &program, const QString &link, const QString &log,
                                const QStringList &args, QString *error)
{
    return startOn(program, {QStringLiteral("--pty"), link}, log, args, nullptr, error);
}

std::unique_ptr<QProcess> startOn(const QString &program, const QStringList &line, const QString &log,
                                  const QStringList &args, QString *ready, QString *error)
{
    auto sim = std::make_unique<QProcess>();
    // Errors go straight to the caller's stderr, which keeps standard output free for the ready
    // line.
    sim->setProcessChannelMode(QProcess::ForwardedErrorChannel);
#ifdef Q_OS_LINUX
    // An orphan would hold the caller's output open and keep CTest waiting.
    sim->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    sim->start(program, line + QStringList{QStringLiteral("--log"), log} + args);
    if (!sim->waitForStarted(10000)) {
        *error = QStringLiteral("cannot start %1: %2").arg(program, sim->errorString());
        return nullptr;
    }
    // Sanitizer builds start slowly; the line comes once the link is in place.
    QByteArray out;
    const QDeadlineTimer deadline(15000);
    // The line may arrive in pieces, so output is gathered until a newline. The short waits below
    // let the loop notice a dead child or the deadline.
    while (!out.contains('\n')) {
        if (sim->state() != QProcess::Running || deadline.hasExpired()) {
            *error =
                QStringLiteral("%1 gave no ready line (got \"%2\")").arg(program, QString::fromUtf8(out));
            stop(*sim);
            return nullptr;
        }
        sim->waitForReadyRead(100);
        out += sim->readAllStandardOutput();
    }
    if (!out.startsWith("ready ")) {
        *error =
            QStringLiteral("%1 said \"%2\" instead of ready").arg(program, QString::fromUtf8(out.trimmed()));
        stop(*sim);
        return nullptr;
    }
    if (ready)
        *ready = QString::fromUtf8(out.left(out.indexOf('\n')).mid(6).trimmed());
    return sim;
}

// Blocks for up to about 7 seconds. The object stays with the caller, who can still read the exit
// status from it.
void stop(QProcess &sim)
{
    if (sim.state() == QProcess::NotRunning)
        return;
    sim.terminate();
    if (!sim.waitForFinished(5000)) {
        sim.kill();
        sim.waitForFinished(2000);
    }
}

} // namespace simlauncher
