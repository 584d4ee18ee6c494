#pragma once
// records export and records report: the runs as rows for a spreadsheet (CSV), as test suites
// for a CI dashboard (JUnit XML), and as one HTML page of charts. The rows and the page are
// made by pure functions; the command reads the runs from files or streams them from the
// database.

#include "cli/pgstore.h"
#include "cli/recordsdata.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace records {

// The CSV header, then one row per measurement of a run: the run's exit, each step, each
// position, each reading. RFC 4180 (CRLF, quotes doubled), '.' for decimals, UTF-8.
QByteArray csvHeader();
QByteArray csvRows(const Run &run);

// JUnit XML: one <testsuite> per run, one <testcase> per step.
QByteArray junitBegin();
QByteArray junitSuite(const Run &run);
QByteArray junitEnd();

// The station a run came from: its record's, else its host.
QString stationOf(const Run &run);
// A reading's limits: the run's own --expect +- --tolerance, as numbers.
struct SpecLimits
{
    double low = 0;
    double high = 0;
    bool operator==(const SpecLimits &o) const { return low == o.low && high == o.high; }
};
std::optional<SpecLimits> readingLimits(const Run &run);

// Text for XML and HTML: characters neither may hold (controls, lone surrogates) as \uXXXX.
QString markupSafe(const QString &text);

struct OutputRequest
{
    QString action; // export or report
    QStringList files;
    QString db;
    bool hasDb = false;
    std::optional<QDateTime> since;
    pgstore::Limits limits;
    QString format; // export: csv (default) or junit
    QString output; // report: the HTML file
    bool hasOutput = false;
    bool json = false;
    // Each run of the files, each id once; false (exit 2, said) when a file cannot be read.
    std::function<bool(const QStringList &, const std::function<void(Run &)> &)> readFiles;
};
int exportOrReport(const OutputRequest &r);

} // namespace records
