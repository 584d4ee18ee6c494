#pragma once
// The figures of records report, from parsed runs alone, and the page that shows them. Its own
// yield and capability, by the definitions the summary follows: provision runs only, units by
// label, runs ordered by time then id; a refused provision (exit 2) tested nothing and is left
// out, an interrupted one failed; a unit's first pass at a station is its first provision
// there; Cp and Cpk against the runs' own --expect +- --tolerance, with the sample sd.

#include "cli/recordsexport.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QVarLengthArray>

#include <optional>

namespace records {

struct StationDay
{
    QDate day; // UTC
    QString station;
    int units = 0;       // units whose first provision at the station was that day
    int firstPassed = 0; // of them, those whose first provision there passed
};

struct ReportCapability
{
    std::optional<SpecLimits> limits; // none: readings of runs whose limits are not known
    QList<double> values;
    int n = 0;
    double mean = 0;
    double sd = 0; // sample standard deviation
    std::optional<double> cp;
    std::optional<double> cpk;
};

struct StillFailing
{
    QString unit;
    QString station;
    QDateTime time; // of its latest provision
    QString step;
    QString reason;
    int provisions = 0;
};

struct Report
{
    int provisions = 0; // counted: not refused
    int refused = 0;
    int unlabelled = 0; // provisions without --unit
    int units = 0;
    int firstPassed = 0;
    int finalPassed = 0;
    QMap<QString, StationDay> byStation;       // over all days (day left invalid)
    QList<StationDay> days;                    // by day, then station
    QList<ReportCapability> capability;        // by limits
    QList<QPair<QString, int>> failuresByStep; // most first
    QList<StillFailing> stillFailing;          // by unit
    QDateTime first, last;
};

// Runs in any order; add() each, then finish().
class ReportFigures
{
public:
    void add(const Run &run);
    Report finish() const;

private:
    // What a unit's provision leaves: its order, whether it passed, and where, at which step and
    // why, as one index into m_where (stations, steps and reasons repeat from run to run).
    struct Mark
    {
        QDateTime time;
        QString id;
        int where = 0;
        bool passed = false;
        bool before(const Mark &o) const { return time < o.time || (time == o.time && id < o.id); }
    };
    struct Where
    {
        QString station, step, reason;
        bool operator==(const Where &o) const
        {
            return station == o.station && step == o.step && reason == o.reason;
        }
    };
    friend size_t qHash(const Where &w, size_t seed) { return qHashMulti(seed, w.station, w.step, w.reason); }
    struct Unit
    {
        Mark latest;
        int provisions = 0;
        QVarLengthArray<Mark, 1> firstAt; // one per station; the unit's first is the earliest
    };
    // A unit's figures, some 200 bytes, whatever number of runs it had.
    QHash<QString, Unit> m_units;
    QList<Where> m_where;
    QHash<Where, int> m_whereIndex;
    QMap<QString, int> m_steps;
    Report m_r;
};

Report reportOf(const QList<Run> &runs);

// One HTML page, no script, nothing from outside; every text from the records escaped.
QByteArray reportHtml(const Report &r);

} // namespace records
