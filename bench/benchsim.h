#pragma once
// The simulator as the benchmark's child, and the clock both sides time by.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

class QProcess;

// CLOCK_MONOTONIC in microseconds: the simulator's log ("mono_us") uses the same clock.
qint64 monoUs();

struct LogEntry
{
    qint64 monoUs = 0;
    QString dir; // "rx", "tx", "drop", "hangup"
    QString hex;
};

class SimProcess
{
public:
    SimProcess();
    ~SimProcess(); // stop()
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Serves <dir>/COM<com>, logging to <dir>/sim-<com>.log; waits for its "ready" line.
    bool start(const QString &program, const QString &dir, int com, const QStringList &args);
    void stop();
    QString link() const { return m_link; }
    // Every line logged so far. Reads the whole file: keep it out of timed sections.
    QList<LogEntry> entries() const;
    int count(const QString &dir) const;

private:
    std::unique_ptr<QProcess> m_proc;
    QString m_link;
    QString m_log;
};

// p in 0..100 of the values (sorted inside); 0 for none.
double percentile(QList<double> values, double p);
