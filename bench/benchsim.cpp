/*
 * Runs the simulator as a child process and reads its log back as timed entries to set against
 * monoUs() stamps. The log grows over a whole run, so callers note count() before a measurement
 * and subtract or skip that many afterwards.
 */
#include "bench/benchsim.h"

#include "tests/support/simlauncher.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <time.h>

qint64 monoUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

SimProcess::SimProcess() = default;

SimProcess::~SimProcess()
{
    stop();
}

bool SimProcess::start(const QString &program, const QString &dir, int com, const QStringList &args)
{
    stop();
    const QDir d(dir);
    m_link = d.absoluteFilePath(QStringLiteral("COM%1").arg(com));
    m_log = d.absoluteFilePath(QStringLiteral("sim-%1.log").arg(com));
    // Keeps entries() from returning lines of an earlier run on the same COM number.
    QFile::remove(m_log);
    QString error;
    m_proc = simlauncher::start(program, m_link, m_log, args, &error);
    if (!m_proc) {
        std::fprintf(stderr, "kv5826r-bench: %s\n", qPrintable(error));
        return false;
    }
    return true;
}

void SimProcess::stop()
{
    if (!m_proc)
        return;
    simlauncher::stop(*m_proc);
    // m_link and m_log stay set, so the log can still be read after the stop.
    m_proc.reset();
}

QList<LogEntry> SimProcess::entries() const
{
    QList<LogEntry> list;
    QFile f(m_log);
    if (!f.open(QIODevice::ReadOnly))
        return list;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // The newline that ends the last line leaves an empty piece after the split.
        if (line.isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        list << LogEntry{qint64(o.value(QLatin1String("mono_us")).toDouble()),
                         o.value(QLatin1String("dir")).toString(), o.value(QLatin1String("hex")).toString()};
    }
    return list;
}

int SimProcess::count(const QString &dir) const
{
    const QList<LogEntry> all = entries();
    return int(std::count_if(all.begin(), all.end(), [&](const LogEntry &e) { return e.dir == dir; }));
}

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank.
    const qsizetype rank = qsizetype(std::ceil(p / 100.0 * double(values.size())));
    // With 4 values, p = 50 gives rank 2, the lower middle one, with no averaging; p = 0 gives
    // rank 0, which the clamp turns into the smallest value.
    return values.at(std::clamp<qsizetype>(rank - 1, 0, values.size() - 1));
}
