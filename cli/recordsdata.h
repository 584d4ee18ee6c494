#pragma once
// The runs of a record file as the records command reads them: one line, one run. Both forms of
// a position are read (the state field, and the written/verified booleans of older records), and
// a record from before records had an id gets one derived from its line.

#include "cli/commandlogic.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace records {

struct Position
{
    int position = 0;
    QString serial; // 16 hex digits, upper case, no spaces
    bool verified = false;
};

struct Run
{
    QString id;
    QDateTime time; // UTC
    QString host;
    QString station; // the record's station, else its host
    QString unit;    // empty when the record names none
    QString command;
    int exit = 0;
    QList<Position> positions;
    QString failedStep;     // where a failed run failed: its step, else its command
    QList<double> readings; // millivolts, provision runs only
    // A provision's --expect and --tolerance, when both were given as the companion takes them.
    std::optional<double> expectMv, toleranceMv;
    QJsonObject record;
    QString where; // FILE:LINE it was read from
};

// The run of one line; nullopt with the reason when the line is no record (not JSON, not an
// object, without time, command or exit, an id that is not text).
std::optional<Run> parseLine(const QByteArray &line, QString *why);
// The same from an object; id, when given, stands for the record's own (the database's column).
std::optional<Run> parseRecord(const QJsonObject &record, const QString &id, QString *why);

// The id of a record written without one: the same line always gives the same id.
QString derivedId(const QByteArray &line);

// A serial number as stored: blanks dropped, upper case; empty unless 16 hex digits remain.
QString normalSerial(const QString &text);
// "28 FF 64 1E 02 00 00 5A" from 16 hex digits.
QString spacedSerial(const QString &serial);

// RFC 3339 (2026-12-31T16:04:26Z, with or without milliseconds or an offset) or a date
// (2026-12-31, midnight UTC).
std::optional<QDateTime> parseSince(const QString &text);

// A libpq connection string or URI with every password and sslpassword replaced by ***.
QString redactConnectionString(const QString &conninfo);
// A message that may quote a connection string (libpq's own, of a URI it could not parse, say):
// conninfo's text, every URI and every password=VALUE in it, with the passwords as ***.
QString redactMessage(const QString &message, const QString &conninfo);

// The runs a find answers: unit or id equal to text, or a position holding the serial text.
struct Match
{
    const Run *run = nullptr;
    std::optional<Position> position; // the first position holding the serial
};
std::optional<Position> matchingPosition(const Run &run, const QString &serial);
bool matches(const Run &run, const QString &unit, const QString &serial);
// Newest first; equal times by id, so the order never depends on the input's.
void sortNewestFirst(QList<Run> *runs);
// "time<TAB>host<TAB>unit<TAB>command<TAB>exit N<TAB>position P SERIAL verified|not verified".
QString findLine(const Run &run, const std::optional<Position> &position);

// Readings' figures and their capability against the runs' own limits (expect -+ tolerance).
// Cp and Cpk use the sample sd of all the group's readings: in AIAG's terms Pp and Ppk.
struct Capability
{
    clilogic::Stats readings;
    std::optional<double> low, high; // when every run with readings has the same limits
    bool limitsDiffer = false;
    std::optional<double> cp, cpk; // with limits, n >= 2 and sd > 0
};
// Cp and Cpk of figures, when limits, n and sd allow.
void capabilityOf(Capability *c);

// Provisions of one station, or of all: units by label, runs ordered by time then id. A refused
// provision (exit 2) tested nothing and is counted apart; an interrupted one failed.
struct YieldGroup
{
    int provisions = 0; // tested: exit other than 2
    int passed = 0;
    int refused = 0;
    int units = 0;       // labelled units provisioned
    int firstPassed = 0; // units whose first provision passed
    int finalPassed = 0; // units whose latest provision passed
    QStringList failing; // units whose latest provision failed, sorted
    int unlabelled = 0;  // tested provisions without a unit
    int unlabelledPassed = 0;
    QMap<QString, int> failuresByStep;
    Capability capability;
};

struct CommandCount
{
    int runs = 0;
    int failed = 0;
};

struct Summary
{
    YieldGroup all;
    QMap<QString, YieldGroup> byStation;       // by the record's station, else its host
    QMap<QString, CommandCount> otherCommands; // every other command; "" for a refused run's null
};
// The summary of parsed runs (their records are not needed).
Summary summarize(const QList<Run> &runs);
QString summaryText(const Summary &s);
QJsonObject summaryJson(const Summary &s);

} // namespace records
