#pragma once
// The line's database of records: PostgreSQL through libpq, two tables in the connection's
// default schema, created when missing.

#include "cli/recordsdata.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

struct pg_conn;
struct pg_result;

namespace pgstore {

// What a session may cost the server: each statement's limit, and how long it may wait for a lock
// (0: as long as the statement may). Both in ms; 0 statementMs is no limit.
struct Limits
{
    int statementMs = 30000;
    int lockMs = 0;
};

// From here on SIGINT and SIGTERM cancel the statement an open store is running on the server
// before they end the process as they would have: a client killed while its statement waits
// for a lock would leave it waiting there, and committing when the lock is released.
void cancelOnSignals();

// Every error a store gives is one line (the server's primary message, then ": detail"), with
// the password of its connection string, of any URI and of any password=VALUE as ***.
class Store
{
public:
    Store() = default;
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // conninfo: a libpq connection string or postgresql:// URI, connect_timeout 10 s unless it
    // (or PGCONNECT_TIMEOUT) says otherwise. false with libpq's message, or with the loader's
    // when libpq itself cannot be loaded. The other calls need an open store.
    bool open(const QString &conninfo, const Limits &limits, QString *error);
    // The tables, indexes and view, under an advisory lock so that stations starting at once do
    // not collide on CREATE. Tables of an earlier version are brought up to date when mayUpgrade
    // and the role owns them; otherwise they are used as they are and upgradeNeeded() says what
    // to run.
    bool ensureSchema(QString *error, bool mayUpgrade = true);
    QString upgradeNeeded() const { return m_upgradeNeeded; }
    // One transaction: the runs not stored yet and their positions; *added = how many were new.
    // *refused: the server refused the data itself (a value it cannot hold: SQLSTATE class 22,
    // 23 or 54), so the runs one by one would show which. Any other failure is the role's, the
    // database's or the connection's, and the same for every run.
    bool store(const QList<records::Run> &runs, int *added, QString *error, bool *refused = nullptr);
    // The runs of a unit or with a position holding a serial (16 hex digits), newest first.
    bool find(const QString &unit, const QString &serial, QList<records::Run> *runs, QString *error);
    // What a summary needs of every run since a time (all without one).
    bool runsSince(const std::optional<QDateTime> &since, QList<records::Run> *runs, QString *error);
    // The summary of the runs since a time, every figure computed by the server: no run's row
    // comes to the client. Reads the tables of earlier versions as well.
    bool summary(const std::optional<QDateTime> &since, records::Summary *summary, QString *error);
    // Every run since a time (all without one), whole, by time then id, through a cursor: a few
    // hundred at a time in memory, whatever the table holds. fn false stops.
    bool eachRun(const std::optional<QDateTime> &since, const std::function<bool(records::Run &)> &fn,
                 QString *error);

private:
    // One statement and its result (null when the server fell silent or the connection broke).
    pg_result *execute(const char *sql, int nParams = 0, const char *const *values = nullptr);
    bool exec(const char *sql, QString *error);
    bool runsOf(pg_result *res, QList<records::Run> *runs, QString *error, bool keepRecord) const;
    QString failure(const pg_result *res) const;
    pg_conn *m_conn = nullptr;
    QString m_conninfo;
    int m_silenceMs = 0;    // 0: wait for the server as long as it takes
    QString m_silent;       // why the last statement was given up, when it was
    bool m_current = false; // the tables have this version's columns
    QString m_upgradeNeeded;
};

} // namespace pgstore
