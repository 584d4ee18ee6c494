#pragma once
// The one way the tests and the benchmark start the module simulator: as a child process serving
// a pty linked at `link` (or a TCP socket), its traffic logged as JSON lines to `log`, ready once
// it says so.

#include <QString>
#include <QStringList>
#include <memory>

class QProcess;

namespace simlauncher {

// Starts `program` --pty link --log log args... and waits for its "ready" line. The simulator dies
// with the process that started it, so a test that aborts leaves no orphan holding the pty.
// Nothing, with the reason in *error, when it did not start or said something else first.
std::unique_ptr<QProcess> start(const QString &program, const QString &link, const QString &log,
                                const QStringList &args, QString *error);
// The same on any line: `program` line... --log log args...; *ready gets what follows "ready "
// ("LINK -> /dev/pts/N", "tcp://127.0.0.1:PORT").
std::unique_ptr<QProcess> startOn(const QString &program, const QStringList &line, const QString &log,
                                  const QStringList &args, QString *ready, QString *error);

// SIGTERM, and SIGKILL when it does not end within a few seconds.
void stop(QProcess &sim);

} // namespace simlauncher
