#pragma once
// A program of ours as a child process, the way a script runs it: exit code, stdout, stderr.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <csignal>
#include <functional>

namespace childrun {

struct Run
{
    int code = -1; // -1: killed by a signal, or it did not finish
    QString out;
    QString err;
};

// The built program: the path in the environment variable, else beside the build's top folder.
inline QString builtProgram(const char *name, const char *env)
{
    const QString fromEnv = qEnvironmentVariable(env);
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../../") + name);
}

inline QString cliProgram()
{
    return builtProgram("kv5826r-cli", "KV5826R_CLI");
}

// Waits for a started process to end and collects what it said.
inline Run finish(QProcess &p)
{
    Run r;
    // Generous: sanitizer builds on a loaded machine are slow; nothing here is timed by it.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("did not finish");
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Once what the started process printed on stdout is `ready`, sends it `signal` and collects the
// rest, the output before the signal included. False when it ended or never got ready.
inline bool signalWhen(QProcess &p, const std::function<bool(const QByteArray &)> &ready, int signal, Run *r,
                       int timeoutMs = 60000)
{
    QByteArray out;
    const QDeadlineTimer until(timeoutMs);
    bool got = false;
    for (;;) {
        out += p.readAllStandardOutput();
        got = ready(out);
        if (got || until.hasExpired() || p.state() == QProcess::NotRunning)
            break;
        p.waitForReadyRead(int(qBound(qint64(1), until.remainingTime(), qint64(100))));
    }
    if (got)
        ::kill(pid_t(p.processId()), signal);
    *r = finish(p);
    r->out.prepend(QString::fromUtf8(out));
    return got;
}

inline Run run(const QString &program, const QStringList &args,
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    return finish(p);
}

inline Run runCli(const QStringList &args,
                  const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    return run(cliProgram(), args, env);
}

inline QString describe(const Run &r)
{
    return QStringLiteral("exit %1\nstdout: %2\nstderr: %3").arg(r.code).arg(r.out, r.err);
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The companion's record file, one object a line.
inline QList<QJsonObject> records(const QString &path)
{
    QList<QJsonObject> out;
    for (const QByteArray &line : readFile(path).split('\n')) {
        if (!line.isEmpty())
            out << QJsonDocument::fromJson(line).object();
    }
    return out;
}

} // namespace childrun
