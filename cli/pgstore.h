#pragma once
// The line's database of records: PostgreSQL through libpq, two tables in the connection's
// default schema, created when missing.

#include "cli/recordsdata.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

struct pg_conn;

namespace pgstore {

class Store
{
public:
    Store() = default;
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // conninfo: a libpq connection string or postgresql:// URI. false with libpq's message, or
    // with the loader's when libpq itself cannot be loaded. The other calls need an open store.
    bool open(const QString &conninfo, QString *error);
    // The tables and indexes, under an advisory lock so that stations starting at once do not
    // collide on CREATE.
    bool ensureSchema(QString *error);
    // One transaction: the runs not stored yet and their positions; *added = how many were new.
    // *refused: the server took the connection's part and refused the data itself (a record it
    // cannot hold), so the runs one by one would show which.
    bool store(const QList<records::Run> &runs, int *added, QString *error, bool *refused = nullptr);
    // The runs of a unit or with a position holding a serial (16 hex digits), newest first.
    bool find(const QString &unit, const QString &serial, QList<records::Run> *runs, QString *error);
    // What a summary needs of every run since a time (all without one).
    bool runsSince(const std::optional<QDateTime> &since, QList<records::Run> *runs, QString *error);

private:
    bool exec(const char *sql, QString *error);
    pg_conn *m_conn = nullptr;
};

} // namespace pgstore
