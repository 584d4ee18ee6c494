#include "cli/pgstore.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "cli/libpq.h"
#include "line/sockets.h"

#include <QLibrary>

#include <atomic>
#include <cmath>
#include <csignal>
#include <type_traits>

namespace pgstore {

namespace {

using namespace libpq;

// libpq is loaded on first use rather than linked: through it come TLS, Kerberos and LDAP,
// which cost every start of the companion several ms in the dynamic loader, and only the
// records commands need any of it. Its functions are declared in the project (cli/libpq.h),
// so that building needs neither its header nor the library.
#ifdef Q_OS_WIN
constexpr const char *LibraryName = "libpq.dll";
constexpr const char *LibraryHint = "from PostgreSQL's Windows installer, its bin folder on PATH";
#else
constexpr const char *LibraryName = "libpq.so.5";
constexpr const char *LibraryHint = "package libpq5";
#endif

struct Pq
{
    PQconnectdbParams_t connectdbParams = nullptr;
    PQstatus_t status = nullptr;
    PQerrorMessage_t errorMessage = nullptr;
    PQfinish_t finish = nullptr;
    PQsetNoticeProcessor_t setNoticeProcessor = nullptr;
    PQexec_t exec = nullptr;
    PQexecParams_t execParams = nullptr;
    PQresultStatus_t resultStatus = nullptr;
    PQresultErrorField_t resultErrorField = nullptr;
    PQclear_t clear = nullptr;
    PQntuples_t ntuples = nullptr;
    PQgetvalue_t getvalue = nullptr;
    PQgetlength_t getlength = nullptr;
    PQgetCancel_t getCancel = nullptr;
    PQcancel_t cancel = nullptr;
    PQfreeCancel_t freeCancel = nullptr;
    PQsetnonblocking_t setnonblocking = nullptr;
    PQsendQuery_t sendQuery = nullptr;
    PQsendQueryParams_t sendQueryParams = nullptr;
    PQflush_t flush = nullptr;
    PQsocket_t socket = nullptr;
    PQconsumeInput_t consumeInput = nullptr;
    PQisBusy_t isBusy = nullptr;
    PQgetResult_t getResult = nullptr;
};

struct Loaded
{
    Pq fn;
    QString error; // empty once every function is resolved
};

Loaded load()
{
    Loaded l;
    // Kept for the life of the program: connections are finished from destructors.
    static QLibrary lib;
    lib.setFileName(QLatin1String(LibraryName));
    if (!lib.load()) {
        l.error = QStringLiteral("cannot load %1 (PostgreSQL's client library, %2): %3")
                      .arg(QLatin1String(LibraryName), QLatin1String(LibraryHint), lib.errorString());
        return l;
    }
    const auto resolve = [&](auto &f, const char *name) {
        if (!l.error.isEmpty())
            return;
        const QFunctionPointer p = lib.resolve(name);
        if (!p) {
            // QLibrary says little here: the loader's word for it is an undefined symbol.
            l.error = QStringLiteral("%1 has no %2: undefined symbol")
                          .arg(QLatin1String(LibraryName), QLatin1String(name));
            return;
        }
        f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(p);
    };
    resolve(l.fn.connectdbParams, "PQconnectdbParams");
    resolve(l.fn.status, "PQstatus");
    resolve(l.fn.errorMessage, "PQerrorMessage");
    resolve(l.fn.finish, "PQfinish");
    resolve(l.fn.setNoticeProcessor, "PQsetNoticeProcessor");
    resolve(l.fn.exec, "PQexec");
    resolve(l.fn.execParams, "PQexecParams");
    resolve(l.fn.resultStatus, "PQresultStatus");
    resolve(l.fn.resultErrorField, "PQresultErrorField");
    resolve(l.fn.clear, "PQclear");
    resolve(l.fn.ntuples, "PQntuples");
    resolve(l.fn.getvalue, "PQgetvalue");
    resolve(l.fn.getlength, "PQgetlength");
    resolve(l.fn.getCancel, "PQgetCancel");
    resolve(l.fn.cancel, "PQcancel");
    resolve(l.fn.freeCancel, "PQfreeCancel");
    resolve(l.fn.setnonblocking, "PQsetnonblocking");
    resolve(l.fn.sendQuery, "PQsendQuery");
    resolve(l.fn.sendQueryParams, "PQsendQueryParams");
    resolve(l.fn.flush, "PQflush");
    resolve(l.fn.socket, "PQsocket");
    resolve(l.fn.consumeInput, "PQconsumeInput");
    resolve(l.fn.isBusy, "PQisBusy");
    resolve(l.fn.getResult, "PQgetResult");
    if (!l.error.isEmpty()) {
        l.fn = Pq();
        lib.unload();
    }
    return l;
}

// Loaded once; a failure is kept and said again by each later open.
const Loaded &loaded()
{
    static const Loaded l = load();
    return l;
}

// Only after open() succeeded in loading.
const Pq &pq()
{
    return loaded().fn;
}

// How long past its statement_timeout a server that says nothing is waited for.
constexpr int SilenceGraceMs = 2000;

// pg_advisory_xact_lock key for creating the tables: "kv5826" in ASCII.
constexpr const char *SchemaLock = "118155443188278";

// One line: the server's primary message and its detail when a result carries them, else
// libpq's message (a connection's comes in several lines, a hint tabbed in).
QString failureOf(const PGconn *conn, const PGresult *res, const QString &conninfo)
{
    QString text;
    const char *primary = res ? pq().resultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary) {
        text = QString::fromUtf8(primary);
        if (const char *detail = pq().resultErrorField(res, PG_DIAG_MESSAGE_DETAIL))
            text += QStringLiteral(": ") + QString::fromUtf8(detail);
    } else {
        text = QString::fromUtf8(conn ? pq().errorMessage(conn) : "out of memory");
    }
    text = text.simplified();
    if (text.isEmpty())
        text = QStringLiteral("the server gave no reason");
    return records::redactMessage(text, conninfo);
}

// Not the data but the session: SQLSTATE classes of a value the server cannot hold (22 data
// exception, 23 integrity constraint, 54 program limit, a jsonb too large) are the one record's.
bool aboutTheData(const QString &state)
{
    return state.startsWith(QLatin1String("22")) || state.startsWith(QLatin1String("23")) ||
           state.startsWith(QLatin1String("54"));
}

// The open store's, for the signal handler; PQcancel is safe there with a buffer on its stack.
std::atomic<PGcancel *> g_cancel{nullptr};
std::atomic<PQcancel_t> g_cancelFn{nullptr};

extern "C" void cancelAndEnd(int sig)
{
    if (PGcancel *c = g_cancel.load()) {
        char why[256];
        g_cancelFn.load()(c, why, int(sizeof why));
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The signal handler never sees a cancel object being freed.
void setCancel(PGcancel *c)
{
#ifdef Q_OS_WIN
    // Windows runs a console's Ctrl+C handler on a thread of its own: nothing to block here.
    if (PGcancel *was = g_cancel.exchange(c))
        pq().freeCancel(was);
#else
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    if (PGcancel *was = g_cancel.exchange(c))
        pq().freeCancel(was);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

// A result, cleared whatever way the scope is left.
struct Result
{
    explicit Result(PGresult *r) : res(r) {}
    ~Result() { pq().clear(res); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    bool ok() const
    {
        const ExecStatusType s = pq().resultStatus(res);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    QString sqlState() const
    {
        const char *s = pq().resultErrorField(res, PG_DIAG_SQLSTATE);
        return s ? QString::fromLatin1(s) : QString();
    }
    PGresult *res;
};

void ignoreNotice(void *, const char *) {}

} // namespace

void cancelOnSignals()
{
    std::signal(SIGINT, cancelAndEnd);
    std::signal(SIGTERM, cancelAndEnd);
}

Store::~Store()
{
    if (m_conn) {
        setCancel(nullptr);
        pq().finish(m_conn);
    }
}

QString Store::failure(const PGresult *res) const
{
    if (!res && !m_silent.isEmpty())
        return m_silent;
    return failureOf(m_conn, res, m_conninfo);
}

// The server ends a statement at statement_timeout; this is for a server that cannot say so
// (frozen, or the network gone quiet): sending and waiting are given up after that long a
// silence and a little more.
PGresult *Store::execute(const char *sql, int nParams, const char *const *values)
{
    m_silent.clear();
    const bool sent = nParams
                          ? pq().sendQueryParams(m_conn, sql, nParams, nullptr, values, nullptr, nullptr, 0)
                          : pq().sendQuery(m_conn, sql);
    if (!sent)
        return nullptr;
    QDeadlineTimer quiet(m_silenceMs ? qint64(m_silenceMs) : -1);
    // Until the server has the whole statement and has said everything about it; false when
    // it fell silent or the connection broke.
    const auto wait = [&](bool writing) {
        sockets::PollFd p =
            sockets::pollFd(sockets::Handle(pq().socket(m_conn)), short(POLLIN | (writing ? POLLOUT : 0)));
        for (;;) {
            const qint64 left = quiet.remainingTime();
            if (left == 0) {
                m_silent = QStringLiteral("the server gave no answer for %1 ms").arg(m_silenceMs);
                return false;
            }
            const int n = sockets::poll(&p, 1, left < 0 ? -1 : int(qMin<qint64>(left, 60000)));
            if (n > 0)
                break;
            if (n < 0 && sockets::lastError() != EINTR)
                return false;
        }
        if ((p.revents & (POLLIN | POLLERR | POLLHUP)) && !pq().consumeInput(m_conn))
            return false;
        if (m_silenceMs)
            quiet.setRemainingTime(m_silenceMs);
        return true;
    };
    for (int f; (f = pq().flush(m_conn)) != 0;) {
        if (f < 0 || !wait(true))
            return nullptr;
    }
    // As PQexec: the error among several results, else the last.
    PGresult *kept = nullptr;
    for (;;) {
        while (pq().isBusy(m_conn)) {
            if (!wait(false)) {
                pq().clear(kept);
                return nullptr;
            }
        }
        PGresult *r = pq().getResult(m_conn);
        if (!r)
            return kept;
        if (kept && pq().resultStatus(kept) == PGRES_FATAL_ERROR) {
            pq().clear(r);
        } else {
            pq().clear(kept);
            kept = r;
        }
    }
}

bool Store::open(const QString &conninfo, const Limits &limits, QString *error)
{
    if (!loaded().error.isEmpty()) {
        *error = loaded().error;
        return false;
    }
    m_conninfo = conninfo;
    g_cancelFn = pq().cancel;
    const QByteArray info = conninfo.toUtf8();
    // Given first, so that the URL's own connect_timeout overrides it; libpq alone waits for a
    // server that takes the connection and never answers without end.
    QList<const char *> keys, values;
    if (!qEnvironmentVariableIsSet("PGCONNECT_TIMEOUT")) {
        keys << "connect_timeout";
        values << "10";
    }
    keys << "dbname"
         << "fallback_application_name"
         << "client_encoding" << nullptr;
    values << info.constData() << "kv5826r-cli"
           << "UTF8" << nullptr;
    m_conn = pq().connectdbParams(keys.constData(), values.constData(), 1);
    if (!m_conn) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    if (pq().status(m_conn) != CONNECTION_OK) {
        *error = failure(nullptr);
        return false;
    }
    // CREATE ... IF NOT EXISTS says "already exists, skipping" as a notice each time.
    pq().setNoticeProcessor(m_conn, ignoreNotice, nullptr);
    setCancel(pq().getCancel(m_conn));
    if (pq().setnonblocking(m_conn, 1) != 0) {
        *error = failure(nullptr);
        return false;
    }
    m_silenceMs = limits.statementMs ? limits.statementMs + SilenceGraceMs : 0;
    const QByteArray set = QByteArrayLiteral("SET statement_timeout = ") +
                           QByteArray::number(limits.statementMs) +
                           QByteArrayLiteral("; SET lock_timeout = ") + QByteArray::number(limits.lockMs);
    if (!exec(set.constData(), error))
        return false;
    // A server from 14 on also ends a statement whose client is gone; older ones do not know it.
    QString ignored;
    exec("SET client_connection_check_interval = 1000", &ignored);
    return true;
}

bool Store::exec(const char *sql, QString *error)
{
    Result r(execute(sql));
    if (r.ok())
        return true;
    *error = failure(r.res);
    return false;
}

namespace {

// The failed step as records::parseRecord finds it, for rows stored before the column was.
#define KV_FAILED_STEP_SQL                                                                                   \
    "CASE WHEN exit <> 0 THEN COALESCE("                                                                     \
    " CASE WHEN jsonb_typeof(record->'failed_step') = 'string' THEN NULLIF(record->>'failed_step', '') END," \
    " (SELECT s->>'step' FROM jsonb_array_elements(CASE WHEN jsonb_typeof(record->'steps') = 'array'"        \
    "   THEN record->'steps' ELSE '[]' END) WITH ORDINALITY AS z(s, i)"                                      \
    "  WHERE jsonb_typeof(s) = 'object' AND s->'ok' = 'false' AND jsonb_typeof(s->'step') = 'string'"        \
    "   AND s->>'step' <> '' ORDER BY i LIMIT 1),"                                                           \
    " command, '(no command)') END"

// What this version adds to the first version's tables; each part may run again.
constexpr const char *Upgrade =
    "ALTER TABLE kv5826r_runs ADD COLUMN IF NOT EXISTS station text,"
    " ADD COLUMN IF NOT EXISTS failed_step text, ADD COLUMN IF NOT EXISTS fault text;"
    "UPDATE kv5826r_runs SET"
    " station = COALESCE(CASE WHEN jsonb_typeof(record->'station') = 'string'"
    "  THEN NULLIF(record->>'station', '') END, host),"
    " failed_step = " KV_FAILED_STEP_SQL ","
    " fault = CASE WHEN jsonb_typeof(record->'fault') = 'string' THEN record->>'fault' END"
    " WHERE station IS NULL AND failed_step IS NULL AND fault IS NULL;"
    "ALTER TABLE kv5826r_positions ADD COLUMN IF NOT EXISTS serial_text text;"
    "UPDATE kv5826r_positions SET serial_text = rtrim(regexp_replace(serial, '(..)', '\\1 ', 'g'))"
    " WHERE serial_text IS NULL;"
    // The first version could hold a run's position twice: one row of each is kept.
    "DELETE FROM kv5826r_positions a USING kv5826r_positions b"
    " WHERE a.id = b.id AND a.position = b.position AND a.ctid > b.ctid;"
    "CREATE UNIQUE INDEX IF NOT EXISTS kv5826r_positions_id_position ON kv5826r_positions (id, position);"
    "CREATE INDEX IF NOT EXISTS kv5826r_positions_unit ON kv5826r_positions (unit);"
    "CREATE OR REPLACE VIEW kv5826r_readings AS"
    " SELECT r.id, r.unit, r.station, r.time, v.sample::integer AS sample, (v.reading->>'mv')::float8 AS mv"
    " FROM kv5826r_runs r, jsonb_array_elements(CASE WHEN jsonb_typeof(r.record->'readings') = 'array'"
    "  THEN r.record->'readings' ELSE '[]' END) WITH ORDINALITY AS v(reading, sample)"
    " WHERE r.command = 'provision' AND jsonb_typeof(v.reading) = 'object'"
    "  AND jsonb_typeof(v.reading->'mv') = 'number' AND abs((v.reading->'mv')::numeric) < 1e300;";

} // namespace

bool Store::ensureSchema(QString *error, bool mayUpgrade)
{
    if (!m_conn) {
        *error = QStringLiteral("not connected");
        return false;
    }
    m_current = false;
    m_upgradeNeeded.clear();
    // The create runs only when a table is missing or of an earlier version, so stations that
    // find them current never queue behind the lock.
    bool exist = false, owned = false;
    {
        Result r(execute(
            "SELECT to_regclass('kv5826r_runs') IS NOT NULL"
            "  AND to_regclass('kv5826r_positions') IS NOT NULL,"
            " to_regclass('kv5826r_readings') IS NOT NULL"
            "  AND to_regclass('kv5826r_positions_id_position') IS NOT NULL"
            "  AND to_regclass('kv5826r_positions_unit') IS NOT NULL"
            "  AND EXISTS (SELECT FROM pg_attribute WHERE attrelid = to_regclass('kv5826r_runs')"
            "   AND attname = 'fault' AND NOT attisdropped)"
            "  AND EXISTS (SELECT FROM pg_attribute WHERE attrelid = to_regclass('kv5826r_positions')"
            "   AND attname = 'serial_text' AND NOT attisdropped),"
            " COALESCE((SELECT bool_and(pg_has_role(relowner, 'USAGE')) FROM pg_class"
            "  WHERE oid IN (to_regclass('kv5826r_runs'), to_regclass('kv5826r_positions'))), false)"));
        if (!r.ok() || pq().ntuples(r.res) != 1) {
            *error = failure(r.res);
            return false;
        }
        exist = QByteArray(pq().getvalue(r.res, 0, 0)) == "t";
        const bool current = QByteArray(pq().getvalue(r.res, 0, 1)) == "t";
        owned = QByteArray(pq().getvalue(r.res, 0, 2)) == "t";
        if (exist && current) {
            m_current = true;
            return true;
        }
    }
    if (exist && (!mayUpgrade || !owned)) {
        // Stored as the earlier version stores them until the owner brings the tables up to date.
        m_upgradeNeeded = QStringLiteral(
            "the tables are of an earlier version, stored into as they are; their owner brings them up to "
            "date by running 'kv5826r-cli records push URL FILE' once (any record file, an empty one too)");
        return true;
    }
    const QByteArray sql =
        QByteArrayLiteral("BEGIN;"
                          "SELECT pg_advisory_xact_lock(") +
        SchemaLock +
        QByteArrayLiteral(");"
                          "CREATE TABLE IF NOT EXISTS kv5826r_runs ("
                          " id text PRIMARY KEY,"
                          " time timestamptz,"
                          " host text,"
                          " unit text,"
                          " command text,"
                          " exit integer,"
                          " record jsonb NOT NULL);"
                          "CREATE INDEX IF NOT EXISTS kv5826r_runs_unit ON kv5826r_runs (unit);"
                          "CREATE INDEX IF NOT EXISTS kv5826r_runs_time ON kv5826r_runs (time);"
                          "CREATE TABLE IF NOT EXISTS kv5826r_positions ("
                          " id text NOT NULL,"
                          " unit text,"
                          " time timestamptz,"
                          " host text,"
                          " position integer,"
                          " serial text,"
                          " verified boolean);"
                          "CREATE INDEX IF NOT EXISTS kv5826r_positions_serial"
                          " ON kv5826r_positions (serial);"
                          "CREATE INDEX IF NOT EXISTS kv5826r_positions_id"
                          " ON kv5826r_positions (id);") +
        QByteArray(Upgrade) + QByteArrayLiteral("COMMIT;");
    if (exec(sql.constData(), error)) {
        m_current = true;
        return true;
    }
    QString ignored;
    exec("ROLLBACK", &ignored);
    return false;
}

bool Store::store(const QList<records::Run> &runs, int *added, QString *error, bool *refused)
{
    *added = 0;
    if (refused)
        *refused = false;
    if (runs.isEmpty())
        return true;
    if (!m_conn) {
        *error = QStringLiteral("not connected");
        return false;
    }
    QJsonArray rows;
    for (const records::Run &r : runs) {
        QJsonArray positions;
        for (const records::Position &p : r.positions)
            positions.append(QJsonObject{{QStringLiteral("position"), p.position},
                                         {QStringLiteral("serial"), p.serial},
                                         {QStringLiteral("verified"), p.verified}});
        rows.append(QJsonObject{
            {QStringLiteral("id"), r.id},
            {QStringLiteral("time"), r.time.toString(Qt::ISODateWithMs)},
            {QStringLiteral("host"), r.host},
            {QStringLiteral("unit"), r.unit.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.unit)},
            {QStringLiteral("command"),
             r.command.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.command)},
            {QStringLiteral("exit"), r.exit},
            {QStringLiteral("record"), r.record},
            {QStringLiteral("station"),
             r.station.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.station)},
            {QStringLiteral("failed_step"),
             r.failedStep.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.failedStep)},
            {QStringLiteral("fault"), r.record.value(QLatin1String("fault")).isString()
                                          ? r.record.value(QLatin1String("fault"))
                                          : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("positions"), positions}});
    }
    const QByteArray param = QJsonDocument(rows).toJson(QJsonDocument::Compact);
    // In id order, so that two stations pushing the same lines at once take the rows' locks in
    // the same order and never deadlock. Positions only for the runs that are new.
    // Tables of the earlier version take the earlier columns.
    static const char *earlier =
        "WITH input AS ("
        " SELECT * FROM jsonb_to_recordset($1::jsonb) AS x(id text, time timestamptz, host text, unit text,"
        "  command text, exit integer, record jsonb, positions jsonb)),"
        "added AS ("
        " INSERT INTO kv5826r_runs (id, time, host, unit, command, exit, record)"
        " SELECT id, time, host, unit, command, exit, record FROM input ORDER BY id"
        " ON CONFLICT (id) DO NOTHING RETURNING id),"
        "pos AS ("
        " INSERT INTO kv5826r_positions (id, unit, time, host, position, serial, verified)"
        " SELECT i.id, i.unit, i.time, i.host, p.position, p.serial, p.verified"
        " FROM input i JOIN added a ON a.id = i.id,"
        "  jsonb_to_recordset(i.positions) AS p(position integer, serial text, verified boolean)"
        " RETURNING 1)"
        "SELECT (SELECT count(*) FROM added), (SELECT count(*) FROM pos)";
    // A record that names a position twice keeps its first.
    static const char *current =
        "WITH input AS ("
        " SELECT * FROM jsonb_to_recordset($1::jsonb) AS x(id text, time timestamptz, host text, unit text,"
        "  command text, exit integer, record jsonb, station text, failed_step text, fault text,"
        "  positions jsonb)),"
        "added AS ("
        " INSERT INTO kv5826r_runs (id, time, host, unit, command, exit, record, station, failed_step, fault)"
        " SELECT id, time, host, unit, command, exit, record, station, failed_step, fault FROM input ORDER "
        "BY id"
        " ON CONFLICT (id) DO NOTHING RETURNING id),"
        "pos AS ("
        " INSERT INTO kv5826r_positions (id, unit, time, host, position, serial, verified, serial_text)"
        " SELECT i.id, i.unit, i.time, i.host, p.position, p.serial, p.verified,"
        "  rtrim(regexp_replace(p.serial, '(..)', '\\1 ', 'g'))"
        " FROM input i JOIN added a ON a.id = i.id,"
        "  jsonb_to_recordset(i.positions) AS p(position integer, serial text, verified boolean)"
        " ON CONFLICT (id, position) DO NOTHING"
        " RETURNING 1)"
        "SELECT (SELECT count(*) FROM added), (SELECT count(*) FROM pos)";
    const char *sql = m_current ? current : earlier;
    const char *values[] = {param.constData()};
    // A deadlock or a serialization failure is the server's to resolve by a retry.
    for (int attempt = 0;; ++attempt) {
        Result r(execute(sql, 1, values));
        if (r.ok() && pq().ntuples(r.res) == 1) {
            *added = QByteArray(pq().getvalue(r.res, 0, 0)).toInt();
            return true;
        }
        const QString state = r.sqlState();
        if (attempt < 3 && (state == QLatin1String("40P01") || state == QLatin1String("40001")))
            continue;
        if (refused)
            *refused = pq().status(m_conn) == CONNECTION_OK && aboutTheData(state);
        *error = failure(r.res);
        return false;
    }
}

bool Store::runsOf(PGresult *res, QList<records::Run> *runs, QString *error, bool keepRecord) const
{
    Result r(res);
    if (!r.ok()) {
        *error = failure(r.res);
        return false;
    }
    for (int i = 0; i < pq().ntuples(r.res); ++i) {
        const QString id = QString::fromUtf8(pq().getvalue(r.res, i, 0));
        const QJsonObject record =
            QJsonDocument::fromJson(
                QByteArray::fromRawData(pq().getvalue(r.res, i, 1), pq().getlength(r.res, i, 1)))
                .object();
        QString why;
        if (auto run = records::parseRecord(record, id, &why)) {
            if (!keepRecord)
                run->record = QJsonObject();
            runs->append(std::move(*run));
        }
    }
    return true;
}

bool Store::find(const QString &unit, const QString &serial, QList<records::Run> *runs, QString *error)
{
    if (!m_conn) {
        *error = QStringLiteral("not connected");
        return false;
    }
    const QByteArray u = unit.toUtf8();
    const QByteArray s = serial.toUtf8();
    const char *values[] = {u.constData(), serial.isEmpty() ? nullptr : s.constData()};
    // A union, so that each side takes its index; an OR would read every run. By id too: a run
    // refused before it knew its unit has only that.
    static const char *sql = "SELECT id, record::text FROM kv5826r_runs WHERE id IN ("
                             " SELECT id FROM kv5826r_runs WHERE unit = $1"
                             " UNION SELECT $1"
                             " UNION SELECT id FROM kv5826r_positions WHERE serial = $2)"
                             " ORDER BY time DESC, id";
    return runsOf(execute(sql, 2, values), runs, error, true);
}

bool Store::runsSince(const std::optional<QDateTime> &since, QList<records::Run> *runs, QString *error)
{
    if (!m_conn) {
        *error = QStringLiteral("not connected");
        return false;
    }
    const QByteArray t = since ? since->toString(Qt::ISODateWithMs).toUtf8() : QByteArray();
    const char *values[] = {since ? t.constData() : nullptr};
    // Only the fields a summary reads travel.
    static const char *sql =
        "SELECT id, jsonb_build_object('time', record->'time', 'host', host, 'unit', unit,"
        " 'command', command, 'exit', exit, 'failed_step', record->'failed_step', 'steps', record->'steps',"
        " 'readings', CASE WHEN command = 'provision' THEN record->'readings' END)::text"
        " FROM kv5826r_runs WHERE $1::timestamptz IS NULL OR time >= $1::timestamptz";
    return runsOf(execute(sql, 1, values), runs, error, false);
}

namespace {

// The number a jsonb value holds, NaN for anything else.
double number(const QJsonValue &v)
{
    return v.isDouble() ? v.toDouble() : std::nan("");
}

std::optional<double> optionalNumber(const QJsonValue &v)
{
    if (!v.isDouble())
        return std::nullopt;
    return v.toDouble();
}

// One group of the server's answer (a station's, or all's with station null).
void fillGroup(const QJsonObject &g, records::YieldGroup *y)
{
    y->provisions = g.value(QLatin1String("provisions")).toInt();
    y->passed = g.value(QLatin1String("passed")).toInt();
    y->refused = g.value(QLatin1String("refused")).toInt();
    y->unlabelled = g.value(QLatin1String("unlabelled")).toInt();
    y->unlabelledPassed = g.value(QLatin1String("unlabelled_passed")).toInt();
    y->units = g.value(QLatin1String("units")).toInt();
    y->firstPassed = g.value(QLatin1String("first_passed")).toInt();
    y->finalPassed = g.value(QLatin1String("final_passed")).toInt();
    for (const QJsonValue &u : g.value(QLatin1String("failing")).toArray())
        y->failing << u.toString();
    y->failing.sort();
    const QJsonObject steps = g.value(QLatin1String("steps")).toObject();
    for (auto it = steps.constBegin(); it != steps.constEnd(); ++it)
        y->failuresByStep.insert(it.key(), it.value().toInt());
    records::Capability &c = y->capability;
    c.readings.n = g.value(QLatin1String("n")).toInt();
    if (c.readings.n > 0) {
        c.readings.mean = number(g.value(QLatin1String("mean")));
        c.readings.min = number(g.value(QLatin1String("min")));
        c.readings.max = number(g.value(QLatin1String("max")));
        c.readings.stddev = c.readings.n > 1 ? number(g.value(QLatin1String("sd"))) : 0;
    }
    c.limitsDiffer = g.value(QLatin1String("limit_sets")).toInt() > 1;
    c.low = optionalNumber(g.value(QLatin1String("low")));
    c.high = optionalNumber(g.value(QLatin1String("high")));
    c.cp = optionalNumber(g.value(QLatin1String("cp")));
    c.cpk = optionalNumber(g.value(QLatin1String("cpk")));
}

} // namespace

bool Store::summary(const std::optional<QDateTime> &since, records::Summary *summary, QString *error)
{
    if (!m_conn) {
        *error = QStringLiteral("not connected");
        return false;
    }
    const QByteArray t = since ? since->toString(Qt::ISODateWithMs).toUtf8() : QByteArray();
    const char *values[] = {since ? t.constData() : nullptr};
    // The same rules as the companion's own summary of files: the station is the record's,
    // else its host; limits are --expect and --tolerance as the companion takes them; units are
    // ordered by time, then id; a refused provision (exit 2) is counted apart. Only the columns
    // and the record of the first version's tables are read, so older tables serve as they are.
    // Each group is a station, or all of them (station null, by GROUPING SETS).
    static const char *sql = R"SQL(WITH r AS MATERIALIZED (
  SELECT id, time, station, unit, command, exit,
         CASE WHEN tested AND o->>'expect' ~ '^-?[0-9]{1,6}(\.[0-9]{1,3})?$'
               AND o->>'tolerance' ~ '^-?[0-9]{1,6}(\.[0-9]{1,3})?$'
              THEN (o->>'expect')::float8 END AS e,
         CASE WHEN tested AND o->>'expect' ~ '^-?[0-9]{1,6}(\.[0-9]{1,3})?$'
               AND o->>'tolerance' ~ '^-?[0-9]{1,6}(\.[0-9]{1,3})?$'
              THEN (o->>'tolerance')::float8 END AS t,
         CASE WHEN tested AND jsonb_typeof(record->'readings') = 'array' THEN record->'readings' END AS readings,
         CASE WHEN tested AND exit <> 0 THEN COALESCE(
           CASE WHEN jsonb_typeof(record->'failed_step') = 'string'
                THEN NULLIF(record->>'failed_step', '') END,
           (SELECT s->>'step'
            FROM jsonb_array_elements(CASE WHEN jsonb_typeof(record->'steps') = 'array'
                                           THEN record->'steps' ELSE '[]' END) WITH ORDINALITY AS z(s, i)
            WHERE jsonb_typeof(s) = 'object' AND s->'ok' = 'false' AND jsonb_typeof(s->'step') = 'string'
              AND s->>'step' <> ''
            ORDER BY i LIMIT 1),
           'provision') END AS step
  FROM (SELECT id, time, COALESCE(CASE WHEN jsonb_typeof(record->'station') = 'string'
                                       THEN NULLIF(record->>'station', '') END, host, '') AS station,
               NULLIF(unit, '') AS unit, command, exit, record,
               command = 'provision' AND exit <> 2 AS tested,
               CASE WHEN jsonb_typeof(record->'options') = 'object' THEN record->'options' END AS o
        FROM kv5826r_runs WHERE $1::timestamptz IS NULL OR time >= $1::timestamptz) x),
p AS (SELECT * FROM r WHERE command = 'provision' AND exit <> 2),
counts AS (
  SELECT CASE WHEN GROUPING(station) = 0 THEN station END AS g,
         count(*) FILTER (WHERE exit <> 2) AS provisions,
         count(*) FILTER (WHERE exit = 0) AS passed,
         count(*) FILTER (WHERE exit = 2) AS refused,
         count(*) FILTER (WHERE unit IS NULL AND exit <> 2) AS unlabelled,
         count(*) FILTER (WHERE unit IS NULL AND exit = 0) AS unlabelled_passed
  FROM r WHERE command = 'provision' GROUP BY GROUPING SETS ((station), ())),
units AS (
  SELECT CASE WHEN GROUPING(station) = 0 THEN station END AS g, unit,
         (array_agg(exit = 0 ORDER BY time, id))[1] AS first_ok,
         (array_agg(exit = 0 ORDER BY time DESC, id DESC))[1] AS last_ok
  FROM p WHERE unit IS NOT NULL GROUP BY GROUPING SETS ((station, unit), (unit))),
yields AS (
  SELECT g, count(*) AS units, count(*) FILTER (WHERE first_ok) AS first_passed,
         count(*) FILTER (WHERE last_ok) AS final_passed,
         COALESCE(jsonb_agg(unit) FILTER (WHERE NOT last_ok), '[]') AS failing
  FROM units GROUP BY g),
failed AS (SELECT station, step FROM p WHERE exit <> 0),
steps AS (
  SELECT g, jsonb_object_agg(step, n) AS steps
  FROM (SELECT CASE WHEN GROUPING(station) = 0 THEN station END AS g, step, count(*) AS n
        FROM failed GROUP BY GROUPING SETS ((station, step), (step))) y
  GROUP BY g),
rd AS (
  SELECT p.station, (v->>'mv')::float8 AS mv, p.e, p.t
  FROM p, jsonb_array_elements(p.readings) AS v
  WHERE jsonb_typeof(v) = 'object' AND jsonb_typeof(v->'mv') = 'number'
    AND abs((v->'mv')::numeric) < 1e300),
-- One set of limits when e and t are the same on every reading's run, or null on all; by
-- minimum and maximum rather than DISTINCT, which would sort every reading.
stats AS (
  SELECT CASE WHEN GROUPING(station) = 0 THEN station END AS g, count(*) AS n, avg(mv) AS mean,
         stddev_samp(mv) AS sd, min(mv) AS min, max(mv) AS max,
         CASE WHEN min(e) IS DISTINCT FROM max(e) OR min(t) IS DISTINCT FROM max(t)
                OR (count(e) > 0 AND count(e) < count(*)) THEN 2 ELSE 1 END AS limit_sets,
         min(e) - min(t) AS low, min(e) + min(t) AS high
  FROM rd GROUP BY GROUPING SETS ((station), ())),
capability AS (
  SELECT g, n, mean, sd, min, max, limit_sets,
         CASE WHEN limit_sets = 1 THEN low END AS low,
         CASE WHEN limit_sets = 1 THEN high END AS high,
         CASE WHEN limit_sets = 1 AND n > 1 AND sd > 0 THEN (high - low) / (6 * sd) END AS cp,
         CASE WHEN limit_sets = 1 AND n > 1 AND sd > 0 THEN least(high - mean, mean - low) / (3 * sd) END AS cpk
  FROM stats),
groups AS (
  SELECT c.g, c.provisions, c.passed, c.refused, c.unlabelled, c.unlabelled_passed,
         COALESCE(y.units, 0) AS units, COALESCE(y.first_passed, 0) AS first_passed,
         COALESCE(y.final_passed, 0) AS final_passed, COALESCE(y.failing, '[]') AS failing,
         COALESCE(s.steps, '{}') AS steps, COALESCE(k.n, 0) AS n, k.mean, k.sd, k.min, k.max,
         COALESCE(k.limit_sets, 0) AS limit_sets, k.low, k.high, k.cp, k.cpk
  FROM counts c
  LEFT JOIN yields y ON y.g IS NOT DISTINCT FROM c.g
  LEFT JOIN steps s ON s.g IS NOT DISTINCT FROM c.g
  LEFT JOIN capability k ON k.g IS NOT DISTINCT FROM c.g),
other AS (
  SELECT COALESCE(command, '') AS command, count(*) AS runs, count(*) FILTER (WHERE exit <> 0) AS failed
  FROM r WHERE command IS DISTINCT FROM 'provision' GROUP BY 1)
SELECT jsonb_build_object(
  'groups', (SELECT COALESCE(jsonb_agg(to_jsonb(groups)), '[]') FROM groups),
  'other', (SELECT COALESCE(jsonb_agg(to_jsonb(other)), '[]') FROM other))::text
)SQL";
    Result r(execute(sql, 1, values));
    if (!r.ok() || pq().ntuples(r.res) != 1) {
        *error = r.ok() ? QStringLiteral("the server gave no summary") : failure(r.res);
        return false;
    }
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromRawData(pq().getvalue(r.res, 0, 0),
                                                                          pq().getlength(r.res, 0, 0)))
                              .object();
    *summary = records::Summary();
    for (const QJsonValue &v : o.value(QLatin1String("groups")).toArray()) {
        const QJsonObject g = v.toObject();
        records::YieldGroup y;
        fillGroup(g, &y);
        if (g.value(QLatin1String("g")).isNull())
            summary->all = y;
        else
            summary->byStation.insert(g.value(QLatin1String("g")).toString(), y);
    }
    for (const QJsonValue &v : o.value(QLatin1String("other")).toArray()) {
        const QJsonObject c = v.toObject();
        records::CommandCount &n = summary->otherCommands[c.value(QLatin1String("command")).toString()];
        n.runs = c.value(QLatin1String("runs")).toInt();
        n.failed = c.value(QLatin1String("failed")).toInt();
    }
    return true;
}

bool Store::eachRun(const std::optional<QDateTime> &since, const std::function<bool(records::Run &)> &fn,
                    QString *error)
{
    if (!m_conn) {
        *error = QStringLiteral("not connected");
        return false;
    }
    // The time is ours, formatted here, never text from outside. Ordered by time, the index on it
    // gives the rows in order (an incremental sort for equal times), so the first fetch does not
    // wait for a sort of the whole table.
    const QByteArray where = since ? QByteArrayLiteral(" WHERE time >= '") +
                                         since->toUTC().toString(Qt::ISODateWithMs).toLatin1() +
                                         QByteArrayLiteral("'::timestamptz")
                                   : QByteArray();
    const QByteArray declare = QByteArrayLiteral("BEGIN READ ONLY; DECLARE kv5826r_each NO SCROLL CURSOR FOR"
                                                 " SELECT id, record::text FROM kv5826r_runs") +
                               where + QByteArrayLiteral(" ORDER BY time, id");
    if (!exec(declare.constData(), error)) {
        QString ignored;
        exec("ROLLBACK", &ignored);
        return false;
    }
    bool ok = true;
    for (bool more = true; more && ok;) {
        Result r(execute("FETCH 500 FROM kv5826r_each"));
        if (!r.ok()) {
            *error = failure(r.res);
            ok = false;
            break;
        }
        const int n = pq().ntuples(r.res);
        more = n > 0;
        for (int i = 0; i < n && more; ++i) {
            const QJsonObject record =
                QJsonDocument::fromJson(
                    QByteArray::fromRawData(pq().getvalue(r.res, i, 1), pq().getlength(r.res, i, 1)))
                    .object();
            QString why;
            if (auto run = records::parseRecord(record, QString::fromUtf8(pq().getvalue(r.res, i, 0)), &why))
                more = fn(*run);
        }
    }
    if (ok)
        return exec("COMMIT", error);
    QString ignored;
    exec("ROLLBACK", &ignored);
    return false;
}

} // namespace pgstore
