// records push, find and summary, and --push, against a PostgreSQL server the test starts in a
// scratch folder, and against record files.

#include "tests/cli/pgserver.h"
#include "tests/support/childrun.h"
#include "tests/support/simfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

using namespace childrun;

namespace {

QJsonObject record(const QString &id, const QString &time, const QString &host, const QString &unit,
                   const QString &command, int exit)
{
    QJsonObject o{
        {"time", time}, {"host", host}, {"command", command}, {"exit", exit}, {"args", QJsonArray()}};
    if (!id.isEmpty())
        o.insert("id", id);
    if (!unit.isEmpty())
        o.insert("unit", unit);
    return o;
}

QJsonObject position(int p, const QString &serial, const QString &state)
{
    return {{"position", p}, {"serial", serial}, {"state", state}};
}

// A position as records wrote it before the state field.
QJsonObject oldPosition(int p, const QString &serial, bool written, bool verified)
{
    return {{"position", p}, {"serial", serial}, {"written", written}, {"verified", verified}};
}

QJsonArray readings(const QList<double> &mv)
{
    QJsonArray a;
    int k = 0;
    for (double v : mv)
        a.append(QJsonObject{{"sample", ++k}, {"mv", v}, {"raw", int(std::lround(v * 1000))}});
    return a;
}

QByteArray line(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray lines(const QList<QJsonObject> &records)
{
    QByteArray b;
    for (const QJsonObject &o : records)
        b += line(o) + '\n';
    return b;
}

// Five runs of two stations: units 0042 and 0043, one sensor moved from one to the other, one
// record of the old form without id or unit.
QList<QJsonObject> lineRuns()
{
    QJsonObject r1 = record("r1", "2026-12-01T08:00:00.000Z", "st-1", "0042", "provision", 0);
    r1.insert("positions", QJsonArray{position(1, "28 FF 64 1E 02 00 00 5A", "verified"),
                                      position(2, "28 AA BB CC DD EE 00 11", "written")});
    r1.insert("readings", readings({8.001, 7.999, 8.0}));
    r1.insert("steps", QJsonArray{QJsonObject{{"step", "serials"}, {"ok", true}},
                                  QJsonObject{{"step", "expect"}, {"ok", true}}});
    QJsonObject r2 = record("r2", "2026-12-02T09:30:00.000Z", "st-2", "0043", "provision", 1);
    r2.insert("positions", QJsonArray{position(1, "28 FF 64 1E 02 00 00 5A", "verified")});
    r2.insert("readings", readings({8.2, 8.3}));
    r2.insert("steps", QJsonArray{QJsonObject{{"step", "serials"}, {"ok", true}},
                                  QJsonObject{{"step", "expect"}, {"ok", false}}});
    r2.insert("failed_step", "expect");
    QJsonObject r3 = record("", "2026-11-30T10:00:00.000Z", "st-1", "", "write-serials", 1);
    r3.insert("positions", QJsonArray{oldPosition(3, "28 01 02 03 04 05 06 07", true, false)});
    QJsonObject r4 = record("r4", "2026-12-03T07:00:00.000Z", "st-1", "0042", "provision", 1);
    r4.insert("steps", QJsonArray{QJsonObject{{"step", "serials"}, {"ok", false}}});
    QJsonObject r5 = record("r5", "2026-12-03T12:00:00.000Z", "st-2", "0043", "provision", 0);
    r5.insert("readings", readings({8.1}));
    return {r1, r2, r3, r4, r5};
}

// A provision as the companion records it, with its --expect and --tolerance as typed.
QJsonObject provision(const QString &id, const QString &time, const QString &station, const QString &unit,
                      int exit, const QList<double> &mv, const QString &expect = QStringLiteral("8"),
                      const QString &tolerance = QStringLiteral("0.5"), const QString &failedStep = QString())
{
    QJsonObject o = record(id, time, "host-of-" + id, unit, "provision", exit);
    // A record without a station field is counted under its host.
    if (station.startsWith("host:"))
        o.insert("host", station.mid(5));
    else
        o.insert("station", station);
    if (!mv.isEmpty())
        o.insert("readings", readings(mv));
    if (!expect.isEmpty())
        o.insert("options", QJsonObject{{"expect", expect}, {"tolerance", tolerance}});
    if (!failedStep.isEmpty())
        o.insert("failed_step", failedStep);
    return o;
}

// Three stations' provisions and some other runs. Unit A fails then passes at st-1; B passes at
// st-2 (no station field: its host) and is interrupted at st-1; D's two runs share a time, so
// the id orders them; C's provision was refused; two provisions carry no unit. E, at st-3 before
// 2026-12-01, was tested against other limits.
QList<QJsonObject> yieldRuns()
{
    QJsonObject b2 = provision("b2", "2026-12-02T09:00:00.000Z", "st-1", "B", 130, {});
    b2.insert("steps", QJsonArray{QJsonObject{{"step", "serials"}, {"ok", false}}});
    return {
        provision("e1", "2026-11-20T08:00:00.000Z", "st-3", "E", 0, {5.1, 4.9, 5.0}, "5", "1"),
        provision("e2", "2026-11-21T08:00:00.000Z", "st-3", "E", 0, {8.0, 8.1}),
        provision("a1", "2026-12-01T08:00:00.000Z", "st-1", "A", 1, {8.6, 8.7}, "8", "0.5", "expect"),
        provision("b1", "2026-12-01T09:00:00.000Z", "host:st-2", "B", 0, {8.1, 7.9, 8.0}),
        // The same limits written otherwise.
        provision("a2", "2026-12-02T08:00:00.000Z", "st-1", "A", 0, {8.2, 8.3}, "8.0", "0.50"),
        b2,
        provision("c1", "2026-12-02T10:00:00.000Z", "host:st-2", "C", 2, {}, QString()),
        provision("d2", "2026-12-03T08:00:00.000Z", "host:st-2", "D", 1, {9.0}, "8", "0.5", "expect"),
        provision("d1", "2026-12-03T08:00:00.000Z", "host:st-2", "D", 0, {7.8}),
        provision("u1", "2026-12-03T09:00:00.000Z", "host:st-2", "", 0, {8.05}),
        provision("u2", "2026-12-03T10:00:00.000Z", "host:st-2", "", 1, {}, "8", "0.5", "find"),
        record("o1", "2026-12-03T11:00:00.000Z", "st-1", "A", "read", 0),
        record("o2", "2026-12-03T11:30:00.000Z", "st-2", "D", "poll", 1),
        QJsonObject{{"id", "o3"},
                    {"time", "2026-12-03T12:00:00.000Z"},
                    {"host", "st-2"},
                    {"command", QJsonValue()},
                    {"exit", 2}},
    };
}

struct Figures
{
    int n = 0;
    double mean = 0, min = 0, max = 0, stddev = 0;
};

// The sample standard deviation, as the companion's provision reports it.
Figures figuresOf(const QList<double> &v)
{
    Figures f;
    f.n = int(v.size());
    if (v.isEmpty())
        return f;
    f.min = f.max = v.first();
    for (double x : v) {
        f.mean += x / v.size();
        f.min = qMin(f.min, x);
        f.max = qMax(f.max, x);
    }
    for (double x : v)
        f.stddev += (x - f.mean) * (x - f.mean);
    f.stddev = v.size() > 1 ? std::sqrt(f.stddev / (v.size() - 1)) : 0;
    return f;
}

void compareFigures(const QJsonObject &got, const Figures &want, const char *what)
{
    QVERIFY2(got.value("n").toInt() == want.n, what);
    if (want.n == 0)
        return;
    for (const auto &[key, value] : {std::pair{"mean", want.mean}, std::pair{"min", want.min},
                                     std::pair{"max", want.max}, std::pair{"stddev", want.stddev}})
        QVERIFY2(std::fabs(got.value(key).toDouble() - value) < 1e-6,
                 qPrintable(QStringLiteral("%1 %2: %3, expected %4")
                                .arg(what, key)
                                .arg(got.value(key).toDouble())
                                .arg(value)));
}

// A TCP port on the loopback that the kernel accepts connections on, and nobody answers.
struct ListeningSocket
{
    ListeningSocket()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~ListeningSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    int port = 0;
};

QStringList outLines(const Run &r)
{
    return r.out.split('\n', Qt::SkipEmptyParts);
}

QStringList errLines(const Run &r)
{
    return r.err.split('\n', Qt::SkipEmptyParts);
}

// Records of provision runs, n of them, ids e00001...
QByteArray manyRecords(int n, const QString &prefix = QStringLiteral("e"))
{
    QByteArray b;
    for (int i = 1; i <= n; ++i)
        b += line(record(QStringLiteral("%1%2").arg(prefix).arg(i, 5, 10, QChar('0')),
                         "2026-12-07T10:00:00.000Z", "st-4", QStringLiteral("u%1").arg(i), "provision", 0)) +
             '\n';
    return b;
}

// A connection of the test's own that holds a lock while the pushes run.
struct LockHolder
{
    LockHolder(const QString &conninfo, const QString &statement)
    {
        conn = PQconnectdb(conninfo.toUtf8().constData());
        if (PQstatus(conn) != CONNECTION_OK)
            return;
        PGresult *r = PQexec(conn, ("BEGIN; " + statement).toUtf8().constData());
        held = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
    }
    ~LockHolder() { PQfinish(conn); }
    void release()
    {
        PQclear(PQexec(conn, "COMMIT"));
        held = false;
    }
    PGconn *conn = nullptr;
    bool held = false;
};

} // namespace

class TestRecords : public QObject
{
    Q_OBJECT

private:
    PgServer m_pg;
    QTemporaryDir m_dir;
    int m_databases = 0;

    QString freshDatabase()
    {
        const QString name = QStringLiteral("t%1").arg(++m_databases);
        if (!m_pg.createDatabase(name))
            qFatal("%s", qPrintable(m_pg.error()));
        return name;
    }
    QString file(const QString &name, const QByteArray &data)
    {
        const QString path = m_dir.filePath(name);
        if (!writeFile(path, data))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }
    // The rows of a table; -1 when there is no such table.
    int count(const QString &db, const QString &table)
    {
        if (m_pg.sql(db, QStringLiteral("SELECT to_regclass('%1') IS NULL").arg(table)) != QStringList{"f"})
            return -1;
        const QStringList r = m_pg.sql(db, QStringLiteral("SELECT count(*) FROM %1").arg(table));
        return r.isEmpty() ? -2 : r.first().toInt();
    }
    // The database and the two files of lineRuns(): r1, r3 and r4 in one, r2, r5 and r1 again in
    // the other (a file copied from a station that also holds it).
    QString m_lineDb;
    QStringList m_lineFiles;
    // yieldRuns() in a database and in a file, in that order but d2 before d1.
    QString m_yieldDb;
    QString m_yieldFile;

private slots:
    void initTestCase();
    void push_data();
    void push();
    void pushConcurrent();
    void pushStoppedServer();
    void pushFromStandardInput();
    void pushInterrupted();
    void pushOption_data();
    void pushOption();
    void pushHeldLock();
    void pushCancelledBySignal();
    void silentServer();
    void statementTimeout();
    void frozenServer();
    void sessionErrors_data();
    void sessionErrors();
    void secretsNotShown_data();
    void secretsNotShown();
    void childCommandLine();
    void everyKindOfRun();
    void find_data();
    void find();
    void summary_data();
    void summary();
    void stationOption_data();
    void stationOption();
    void upgrade_data();
    void upgrade();
    void usage_data();
    void usage();
    void libpqNotLoadable_data();
    void libpqNotLoadable();
};

void TestRecords::initTestCase()
{
    if (!PgServer::available())
        QSKIP("the PostgreSQL server's programs (initdb, pg_ctl) are not installed");
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_pg.start(), qPrintable(m_pg.error()));
    QString e;
    m_pg.sql("postgres", "CREATE ROLE station LOGIN PASSWORD 'right'", &e);
    QVERIFY2(e.isEmpty(), qPrintable(e));
    m_pg.sql("postgres", "CREATE ROLE reader LOGIN PASSWORD 'r'", &e);
    QVERIFY2(e.isEmpty(), qPrintable(e));

    m_lineDb = freshDatabase();
    const QList<QJsonObject> runs = lineRuns();
    m_lineFiles = QStringList{file("line-a.jsonl", lines({runs[0], runs[2], runs[3]})),
                              file("line-b.jsonl", lines({runs[1], runs[4], runs[0]}))};
    const Run r = runCli(QStringList{"records", "push", m_pg.url(m_lineDb)} + m_lineFiles);
    QVERIFY2(r.code == 0, qPrintable(describe(r)));

    m_yieldDb = freshDatabase();
    m_yieldFile = file("yield.jsonl", lines(yieldRuns()));
    const Run y = runCli({"records", "push", m_pg.url(m_yieldDb), m_yieldFile});
    QVERIFY2(y.code == 0, qPrintable(describe(y)));
}

void TestRecords::push_data()
{
    QTest::addColumn<QList<QByteArray>>("files");
    QTest::addColumn<int>("times");
    QTest::addColumn<QString>("user"); // "station:PASSWORD" logs in as the role with a password
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("runs");
    QTest::addColumn<int>("positions");
    QTest::addColumn<QString>("stderrHas");

    const QList<QJsonObject> r = lineRuns();
    const QByteArray all = lines(r);
    QTest::newRow("new records") << QList<QByteArray>{all} << 1 << QString() << 0 << 5 << 4 << QString();
    QTest::newRow("pushed twice: one row per id")
        << QList<QByteArray>{all} << 2 << QString() << 0 << 5 << 4 << QString();
    QTest::newRow("the same lines in two files")
        << QList<QByteArray>{all, lines({r[4], r[2], r[0]})} << 1 << QString() << 0 << 5 << 4 << QString();
    QTest::newRow("old records without id, pushed twice")
        << QList<QByteArray>{lines({r[2]})} << 2 << QString() << 0 << 1 << 1 << QString();
    QTest::newRow("a bad line among good ones")
        << QList<QByteArray>{line(r[0]) + "\n{\"time\": \"2026-12-01T08:00:00Z\", \"command\n" + line(r[1]) +
                             "\n{\"note\": \"no record\"}\n" + line(r[4]) + "\n"}
        << 1 << QString() << 1 << 3 << 3 << QStringLiteral("f0.jsonl:2: not a record");
    QTest::newRow("an id that is not text")
        << QList<QByteArray>{R"({"id": 7, "time": "2026-12-01T08:00:00Z", "command": "read", "exit": 0})"
                             "\n" +
                             line(r[4]) + "\n"}
        << 1 << QString() << 1 << 1 << 0 << QStringLiteral("f0.jsonl:1:");
    // Qt reads a lone surrogate that jsonb refuses: that line must not keep its batch out.
    QTest::newRow("a record the server cannot hold")
        << QList<
               QByteArray>{line(r[0]) + "\n" +
                           R"({"id":"u","time":"2026-12-01T08:00:00Z","command":"read","exit":0,"host":"\ud800"})"
                           "\n" +
                           line(r[4]) + "\n"}
        << 1 << QString() << 1 << 2 << 2 << QStringLiteral("f0.jsonl:2: not stored");
    QTest::newRow("the password from PGPASSWORD")
        << QList<QByteArray>{all} << 1 << QStringLiteral("station:right") << 0 << 5 << 4 << QString();
    QTest::newRow("a refused login changes nothing")
        << QList<QByteArray>{all} << 1 << QStringLiteral("station:wrong") << 1 << -1 << -1
        << QStringLiteral("password authentication failed for user \"station\"");
}

void TestRecords::push()
{
    QFETCH(QList<QByteArray>, files);
    QFETCH(int, times);
    QFETCH(QString, user);
    QFETCH(int, exitCode);
    QFETCH(int, runs);
    QFETCH(int, positions);
    QFETCH(QString, stderrHas);

    const QString db = freshDatabase();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString url = m_pg.url(db);
    if (!user.isEmpty()) {
        m_pg.sql(db, "GRANT ALL ON SCHEMA public TO station");
        url = m_pg.url(db, user.section(':', 0, 0));
        env.insert("PGPASSWORD", user.section(':', 1));
    }
    QStringList paths;
    for (int i = 0; i < files.size(); ++i)
        paths << file(QStringLiteral("f%1.jsonl").arg(i), files.at(i));
    for (int k = 0; k < times; ++k) {
        const Run r = runCli(QStringList{"--json", "records", "push", url} + paths, env);
        QVERIFY2(r.code == exitCode, qPrintable(describe(r)));
        // The last object says how the push ended.
        const QJsonObject last = QJsonDocument::fromJson(outLines(r).value(0).toUtf8()).object();
        QCOMPARE(last.value("exit").toInt(0), exitCode);
        QCOMPARE(last.contains("error"), exitCode != 0);
        if (!stderrHas.isEmpty())
            QVERIFY2(r.err.contains(stderrHas), qPrintable(describe(r)));
        if (exitCode == 0)
            QVERIFY2(r.err.isEmpty(), qPrintable(describe(r)));
    }
    QCOMPARE(count(db, "kv5826r_runs"), runs);
    QCOMPARE(count(db, "kv5826r_positions"), positions);
    if (runs > 0) {
        // Every row as the record says: the serial as 16 hex digits, verified by either form.
        const QStringList dup =
            m_pg.sql(db, "SELECT id FROM kv5826r_positions GROUP BY id, position HAVING count(*) > 1");
        QVERIFY2(dup.isEmpty(), qPrintable(dup.join(' ')));
        const QStringList bad =
            m_pg.sql(db, "SELECT serial FROM kv5826r_positions WHERE serial !~ '^[0-9A-F]{16}$'");
        QVERIFY2(bad.isEmpty(), qPrintable(bad.join(' ')));
    }
    if (runs == 5) {
        QCOMPARE(m_pg.sql(db, "SELECT position, serial, verified FROM kv5826r_positions WHERE id = 'r1' "
                              "ORDER BY position"),
                 QStringList({"1|28FF641E0200005A|t", "2|28AABBCCDDEE0011|f"}));
        QCOMPARE(m_pg.sql(db,
                          "SELECT p.position, p.verified, r.unit IS NULL, r.command FROM kv5826r_positions p"
                          " JOIN kv5826r_runs r USING (id) WHERE p.serial = '2801020304050607'"),
                 QStringList{"3|f|t|write-serials"});
        QCOMPARE(
            m_pg.sql(db,
                     "SELECT to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS'), host, unit, exit,"
                     " record->>'failed_step' FROM kv5826r_runs WHERE id = 'r2'"),
            QStringList{"2026-12-02 09:30:00.000|st-2|0043|1|expect"});
    }
}

void TestRecords::pushConcurrent()
{
    // Ten stations start at once on an empty database, each file also holding half of the
    // next one's records, in opposite orders: the tables are created once, no push fails on
    // another's locks, and every record is stored once.
    const QString db = freshDatabase();
    const int stations = 10, own = 200;
    QList<QJsonObject> all;
    for (int i = 0; i < stations * own; ++i) {
        QJsonObject o =
            record(QStringLiteral("c%1").arg(i, 5, 10, QChar('0')), "2026-12-06T10:00:00.000Z",
                   QStringLiteral("st-%1").arg(i / own), QStringLiteral("u%1").arg(i), "provision", 0);
        o.insert("positions", QJsonArray{position(1,
                                                  QStringLiteral("28 00 00 00 00 00 %1 %2")
                                                      .arg(i / 256, 2, 16, QChar('0'))
                                                      .arg(i % 256, 2, 16, QChar('0')),
                                                  "verified")});
        all << o;
    }
    QList<QProcess *> pushes;
    for (int k = 0; k < stations; ++k) {
        QList<QJsonObject> mine = all.mid(k * own, own) + all.mid(((k + 1) % stations) * own, own / 2);
        if (k % 2)
            std::reverse(mine.begin(), mine.end());
        auto *p = new QProcess(this);
        p->setProcessChannelMode(QProcess::MergedChannels);
        pushes << p;
        p->start(cliProgram(), {"records", "push", m_pg.url(db),
                                file(QStringLiteral("station-%1.jsonl").arg(k), lines(mine))});
    }
    for (QProcess *p : pushes) {
        QVERIFY(p->waitForFinished(120000));
        QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, p->readAll().constData());
    }
    qDeleteAll(pushes);
    QCOMPARE(count(db, "kv5826r_runs"), stations * own);
    QCOMPARE(count(db, "kv5826r_positions"), stations * own);
}

void TestRecords::pushStoppedServer()
{
    // A push of 2 500 records whose third thousand stalls on a trigger until the server is
    // stopped under it: the batches before stay, the next push completes the rest.
    const QString db = freshDatabase();
    const QList<QJsonObject> r = lineRuns();
    const QString first = file("stop-first.jsonl", lines({r[0]}));
    Run run = runCli({"records", "push", m_pg.url(db), first});
    QVERIFY2(run.code == 0, qPrintable(describe(run)));
    QString e;
    m_pg.sql(db,
             "CREATE FUNCTION stall() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.id = 'stall' THEN "
             "PERFORM pg_sleep(120); END IF; RETURN NEW; END $$;"
             "CREATE TRIGGER stall BEFORE INSERT ON kv5826r_runs FOR EACH ROW EXECUTE FUNCTION stall()",
             &e);
    QVERIFY2(e.isEmpty(), qPrintable(e));

    QByteArray data;
    for (int i = 0; i < 2500; ++i) {
        QJsonObject o =
            record(i == 2100 ? QStringLiteral("stall") : QStringLiteral("s%1").arg(i, 5, 10, QChar('0')),
                   "2026-12-05T10:00:00.000Z", "st-3", QStringLiteral("u%1").arg(i), "provision", 0);
        o.insert("positions", QJsonArray{position(1,
                                                  QStringLiteral("28 00 00 00 00 00 %1 %2")
                                                      .arg(i / 256, 2, 16, QChar('0'))
                                                      .arg(i % 256, 2, 16, QChar('0')),
                                                  "verified")});
        data += line(o) + '\n';
    }
    const QString path = file("stop.jsonl", data);
    QProcess p;
    p.start(cliProgram(), {"records", "push", m_pg.url(db), path});
    const bool stalled = SimFixture::waitFor(
        [&] {
            return !m_pg.sql("postgres", "SELECT 1 FROM pg_stat_activity WHERE wait_event = 'PgSleep'")
                        .isEmpty();
        },
        60000);
    QVERIFY2(stalled, "the push never reached the stalling record");
    QVERIFY2(m_pg.stopServer(), qPrintable(m_pg.error()));
    run = finish(p);
    QVERIFY2(m_pg.startServer(), qPrintable(m_pg.error()));
    QCOMPARE(run.code, 1);
    QVERIFY2(run.err.contains("records push:"), qPrintable(describe(run)));

    const int committed = count(db, "kv5826r_runs") - 1;
    QVERIFY2(committed > 0 && committed < 2500, qPrintable(QString::number(committed)));
    QCOMPARE(count(db, "kv5826r_positions") - 2, committed); // r1 has two
    QVERIFY(m_pg.sql(db, "SELECT 1 FROM kv5826r_runs WHERE id = 'stall'").isEmpty());

    m_pg.sql(db, "DROP TRIGGER stall ON kv5826r_runs", &e);
    QVERIFY2(e.isEmpty(), qPrintable(e));
    run = runCli({"records", "push", m_pg.url(db), path});
    QVERIFY2(run.code == 0, qPrintable(describe(run)));
    QVERIFY2(run.out.contains(QStringLiteral("%1 new").arg(2500 - committed)), qPrintable(run.out));
    QCOMPARE(count(db, "kv5826r_runs"), 2501);
    QCOMPARE(count(db, "kv5826r_positions"), 2502);
}

void TestRecords::pushFromStandardInput()
{
    // --push hands its line over a pipe: lines that come late, and a last line without its end,
    // are read all the same.
    const QString db = freshDatabase();
    const QList<QJsonObject> r = lineRuns();
    QProcess p;
    p.start(cliProgram(), {"records", "push", "--db", m_pg.url(db), "-"});
    QVERIFY(p.waitForStarted());
    QTest::qWait(300);
    p.write(line(r[0]) + '\n');
    QTest::qWait(300);
    p.write(line(r[1]));
    p.closeWriteChannel();
    const Run run = finish(p);
    QVERIFY2(run.code == 0, qPrintable(describe(run)));
    QCOMPARE(count(db, "kv5826r_runs"), 2);
}

void TestRecords::pushInterrupted()
{
    // libpq waits for a silent server without end; Ctrl-C must still end the push.
    ListeningSocket silent;
    QVERIFY(silent.port > 0);
    const QString path = file("interrupted.jsonl", lines(lineRuns()));
    QProcess p;
    p.start(cliProgram(), {"records", "push",
                           QStringLiteral("postgresql://postgres@127.0.0.1:%1/x").arg(silent.port), path});
    QVERIFY(p.waitForStarted());
    QTest::qWait(500);
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY2(p.waitForFinished(10000), "records push went on after SIGINT");
    QCOMPARE(p.exitStatus(), QProcess::CrashExit);
}

void TestRecords::pushOption_data()
{
    QTest::addColumn<bool>("module");    // a module on the port, else a port that is not there
    QTest::addColumn<QString>("server"); // "up", "down" (no server at the socket), "silent"
    QTest::addColumn<int>("exitCode");

    QTest::newRow("a module, the server up") << true << "up" << 0;
    QTest::newRow("a module, the server down") << true << "down" << 0;
    QTest::newRow("a module, a server that never answers") << true << "silent" << 0;
    QTest::newRow("no module, the server up") << false << "up" << 1;
    QTest::newRow("no module, the server down") << false << "down" << 1;
}

void TestRecords::pushOption()
{
    QFETCH(bool, module);
    QFETCH(QString, server);
    QFETCH(int, exitCode);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SimFixture sim;
    if (module)
        QVERIFY(sim.start(dir.path(), 3));
    const QString port = module ? sim.link() : dir.filePath("no-such-port");
    const QString db = freshDatabase();
    ListeningSocket silent; // takes the connection and never says a word
    QString url = m_pg.url(db) + " password=secret-1";
    if (server == "down")
        url = QStringLiteral("host=%1 port=1 user=postgres password=secret-1").arg(dir.path());
    if (server == "silent") {
        QVERIFY(silent.port > 0);
        url = QStringLiteral("postgresql://postgres:secret-1@127.0.0.1:%1/%2").arg(silent.port).arg(db);
    }
    const QString log = dir.filePath("units.jsonl");
    const Run r = runCli({"--port", port, "--log", log, "--push", url, "read"});
    QVERIFY2(r.code == exitCode, qPrintable(describe(r)));

    const QList<QByteArray> logged = readFile(log).split('\n');
    QCOMPARE(logged.size(), 2); // one line and its end
    const QJsonObject rec = QJsonDocument::fromJson(logged.first()).object();
    QCOMPARE(rec.value("exit").toInt(), exitCode);
    QVERIFY2(!logged.first().contains("secret-1"), logged.first().constData());
    QVERIFY2(rec.value("options").toObject().value("push").toString().contains("***"),
             logged.first().constData());

    if (server == "up") {
        QVERIFY2(!r.err.contains("--push"), qPrintable(describe(r)));
        QCOMPARE(count(db, "kv5826r_runs"), 1);
        QCOMPARE(m_pg.sql(db, "SELECT exit FROM kv5826r_runs"), QStringList{QString::number(exitCode)});
    } else {
        QVERIFY2(r.err.contains("--push:") && r.err.contains("the next 'records push' sends it"),
                 qPrintable(describe(r)));
        // What the push did not store, the next push of the log does.
        const Run again = runCli({"records", "push", m_pg.url(db), log});
        QVERIFY2(again.code == 0, qPrintable(describe(again)));
        QCOMPARE(count(db, "kv5826r_runs"), 1);
    }
}

void TestRecords::pushHeldLock()
{
    // Five stations push behind the lock a VACUUM FULL or an ALTER TABLE holds: each push gives
    // up within its 2 s, no server process is left waiting for one, nothing of them is committed
    // once the lock goes, and the logs bring every record in afterwards.
    const QString db = freshDatabase();
    Run r = runCli({"records", "push", m_pg.url(db), file("held-first.jsonl", lines({lineRuns()[0]}))});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    LockHolder lock(m_pg.url(db), "LOCK TABLE kv5826r_runs IN ACCESS EXCLUSIVE MODE");
    QVERIFY(lock.held);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int stations = 5;
    QStringList logs;
    QList<QProcess *> runs;
    for (int k = 0; k < stations; ++k) {
        logs << dir.filePath(QStringLiteral("st-%1.jsonl").arg(k));
        auto *p = new QProcess(this);
        runs << p;
        p->start(cliProgram(), {"--port", dir.filePath("no-such-port"), "--log", logs.last(), "--push",
                                m_pg.url(db), "read"});
    }
    for (QProcess *p : std::as_const(runs)) {
        const Run done = finish(*p);
        QVERIFY2(done.code == 1 && done.err.contains("--push:"), qPrintable(describe(done)));
    }
    qDeleteAll(runs);
    const auto waiting = [&] {
        return m_pg.sql("postgres",
                        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kv5826r-cli'");
    };
    QVERIFY2(SimFixture::waitFor([&] { return waiting() == QStringList{"0"}; }, 10000),
             qPrintable(waiting().join(' ')));
    lock.release();
    QCOMPARE(count(db, "kv5826r_runs"), 1);

    r = runCli(QStringList{"records", "push", m_pg.url(db)} + logs);
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    QCOMPARE(count(db, "kv5826r_runs"), 1 + stations);
}

void TestRecords::pushCancelledBySignal()
{
    // A push told to stop while its statement waits for a lock has the statement cancelled: its
    // server process ends, and the lock's release commits nothing of it.
    const QString db = freshDatabase();
    Run r = runCli({"records", "push", m_pg.url(db), file("cancel-first.jsonl", lines({lineRuns()[0]}))});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    LockHolder lock(m_pg.url(db), "LOCK TABLE kv5826r_runs IN ACCESS EXCLUSIVE MODE");
    QVERIFY(lock.held);
    QProcess p;
    p.start(cliProgram(), {"records", "push", m_pg.url(db), file("cancel.jsonl", manyRecords(10, "k"))});
    const auto ours = [&](const char *where) {
        return m_pg.sql("postgres",
                        QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                       "'kv5826r-cli'%1")
                            .arg(QLatin1String(where)));
    };
    QVERIFY2(
        SimFixture::waitFor([&] { return ours(" AND wait_event_type = 'Lock'") == QStringList{"1"}; }, 30000),
        "the push never waited for the lock");
    ::kill(pid_t(p.processId()), SIGTERM);
    r = finish(p);
    QCOMPARE(r.code, -1);
    QVERIFY2(SimFixture::waitFor([&] { return ours("") == QStringList{"0"}; }, 10000),
             "its statement goes on");
    lock.release();
    QCOMPARE(count(db, "kv5826r_runs"), 1);
}

void TestRecords::silentServer()
{
    // A server that takes the connection and never says a word: every records command gives up
    // after connect_timeout, 10 s when the URL names none, with one line.
    ListeningSocket silent;
    QVERIFY(silent.port > 0);
    const QString url = QStringLiteral("postgresql://postgres:S3cret@127.0.0.1:%1/x").arg(silent.port);
    const QString path = file("silent.jsonl", lines(lineRuns()));
    const QList<QStringList> commands{{"records", "push", url, path},
                                      {"records", "find", "0042", "--db", url},
                                      {"records", "summary", "--db", url},
                                      {"--json", "records", "summary", "--db", url}};
    QList<QProcess *> runs;
    for (const QStringList &args : commands) {
        runs << new QProcess(this);
        runs.last()->start(cliProgram(), args);
    }
    for (int i = 0; i < runs.size(); ++i) {
        const Run r = finish(*runs.at(i));
        const QString what = commands.at(i).join(' ') + '\n' + describe(r);
        QVERIFY2(r.code == 1, qPrintable(what));
        QVERIFY2(errLines(r).size() == 1 && r.err.contains("timeout"), qPrintable(what));
        QVERIFY2(!r.err.contains("S3cret") && !r.out.contains("S3cret"), qPrintable(what));
    }
    qDeleteAll(runs);
}

void TestRecords::statementTimeout()
{
    // A statement that runs past --statement-timeout-ms is ended by the server, said once.
    const QString db = freshDatabase();
    Run r = runCli({"records", "push", m_pg.url(db), file("slow-first.jsonl", lines({lineRuns()[0]}))});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    QString e;
    m_pg.sql(db,
             "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(60);"
             " RETURN NEW; END $$;"
             "CREATE TRIGGER slow BEFORE INSERT ON kv5826r_runs FOR EACH ROW EXECUTE FUNCTION slow()",
             &e);
    QVERIFY2(e.isEmpty(), qPrintable(e));
    r = runCli({"records", "push", "--statement-timeout-ms", "300", m_pg.url(db),
                file("slow.jsonl", manyRecords(3))});
    QVERIFY2(r.code == 1 && errLines(r).size() == 1 && r.err.contains("statement timeout"),
             qPrintable(describe(r)));
    QVERIFY2(r.err.contains("0 new records stored"), qPrintable(describe(r)));
    QCOMPARE(count(db, "kv5826r_runs"), 1);
}

void TestRecords::frozenServer()
{
    // A server process that stops in the middle of a statement (stopped here while it waits for
    // a lock) can end nothing itself: the push gives up a while after its statement timeout.
    const QString db = freshDatabase();
    Run r = runCli({"records", "push", m_pg.url(db), file("frozen-first.jsonl", lines({lineRuns()[0]}))});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    LockHolder lock(m_pg.url(db), "LOCK TABLE kv5826r_runs IN ACCESS EXCLUSIVE MODE");
    QVERIFY(lock.held);
    QProcess p;
    p.start(cliProgram(), {"records", "push", "--statement-timeout-ms", "500", m_pg.url(db),
                           file("frozen.jsonl", manyRecords(5, "z"))});
    QStringList pid;
    QVERIFY2(SimFixture::waitFor(
                 [&] {
                     pid = m_pg.sql("postgres", "SELECT pid FROM pg_stat_activity WHERE application_name = "
                                                "'kv5826r-cli' AND wait_event_type = 'Lock'");
                     return pid.size() == 1;
                 },
                 30000),
             "the push never waited for the lock");
    QCOMPARE(::kill(pid_t(pid.first().toInt()), SIGSTOP), 0);
    r = finish(p);
    ::kill(pid_t(pid.first().toInt()), SIGCONT);
    QVERIFY2(r.code == 1 && errLines(r).size() == 1 && r.err.contains("no answer for 2500 ms"),
             qPrintable(describe(r)));
    // Woken, the server process meets its own statement timeout before the lock goes.
    QVERIFY2(SimFixture::waitFor(
                 [&] {
                     return m_pg.sql("postgres",
                                     "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                     "'kv5826r-cli'") == QStringList{"0"};
                 },
                 10000),
             "the stopped statement goes on");
    lock.release();
    QCOMPARE(count(db, "kv5826r_runs"), 1);
}

void TestRecords::sessionErrors_data()
{
    QTest::addColumn<QString>("setup"); // "reader", "read-only", or the SQLSTATE record e01500 raises
    QTest::addColumn<QString>("stderrHas");
    QTest::addColumn<int>("stored"); // of the push's 3 000 records

    QTest::newRow("a SELECT-only role") << "reader"
                                        << "permission denied for table kv5826r_runs" << 0;
    QTest::newRow("a read-only database") << "read-only"
                                          << "read-only transaction" << 0;
    // Raised by a trigger at the 1 500th record, in the second batch of 1 000.
    QTest::newRow("privilege refused part way") << "42501"
                                                << "refused here" << 1000;
    QTest::newRow("a disk full part way") << "53100"
                                          << "refused here" << 1000;
    QTest::newRow("a read-only transaction part way") << "25006"
                                                      << "refused here" << 1000;
    QTest::newRow("a value the server cannot hold") << "22023"
                                                    << "sess.jsonl:1500: not stored: refused here" << 2999;
    QTest::newRow("a check constraint") << "23514"
                                        << "sess.jsonl:1500: not stored: refused here" << 2999;
}

void TestRecords::sessionErrors()
{
    QFETCH(QString, setup);
    QFETCH(QString, stderrHas);
    QFETCH(int, stored);

    // The role, the database or the connection fail every record alike: said once, the push
    // ends; only a record's own value is retried line by line and named.
    const QString db = freshDatabase();
    Run r = runCli({"records", "push", m_pg.url(db), file("sess-first.jsonl", lines({lineRuns()[0]}))});
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    QString url = m_pg.url(db);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString e;
    if (setup == "reader") {
        m_pg.sql(db, "GRANT SELECT ON kv5826r_runs, kv5826r_positions TO reader", &e);
        url = m_pg.url(db, "reader");
        env.insert("PGPASSWORD", "r");
    } else if (setup == "read-only") {
        m_pg.sql("postgres",
                 QStringLiteral("ALTER DATABASE %1 SET default_transaction_read_only = on").arg(db), &e);
    } else {
        m_pg.sql(
            db,
            QStringLiteral("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                           " IF NEW.id = 'e01500' THEN RAISE EXCEPTION 'refused here' USING ERRCODE = '%1';"
                           " END IF; RETURN NEW; END $$;"
                           "CREATE TRIGGER refuse BEFORE INSERT ON kv5826r_runs FOR EACH ROW"
                           " EXECUTE FUNCTION refuse()")
                .arg(setup),
            &e);
    }
    QVERIFY2(e.isEmpty(), qPrintable(e));

    r = runCli({"--json", "records", "push", url, file("sess.jsonl", manyRecords(3000))}, env);
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    QVERIFY2(errLines(r).size() == 1 && r.err.contains(stderrHas), qPrintable(describe(r)));
    // What the push says it stored is what the server holds of it.
    const QJsonObject last = QJsonDocument::fromJson(outLines(r).value(0).toUtf8()).object();
    QCOMPARE(last.value("exit").toInt(), 1);
    QCOMPARE(last.value("new").toInt(), stored);
    QCOMPARE(count(db, "kv5826r_runs"), 1 + stored);
}

void TestRecords::secretsNotShown_data()
{
    QTest::addColumn<QStringList>("args"); // URL put in
    QTest::addColumn<QString>("url");

    // libpq quotes a URI it cannot parse whole in its message.
    const QStringList uris{"postgresql://station:S3cret@[::1/postgres",
                           "postgresql://[::1/x?password=S3cret"};
    for (const QString &u : uris) {
        QTest::addRow("push %s", qPrintable(u)) << QStringList{"records", "push", "URL", "FILE"} << u;
        QTest::addRow("find --json %s", qPrintable(u))
            << QStringList{"--json", "records", "find", "0042", "--db", "URL"} << u;
        QTest::addRow("summary %s", qPrintable(u)) << QStringList{"records", "summary", "--db", "URL"} << u;
    }
    QTest::newRow("push --json, a keyword string")
        << QStringList{"--json", "records", "push", "URL", "FILE"} << "host=[::1 password=S3cret port=x";
}

void TestRecords::secretsNotShown()
{
    QFETCH(QStringList, args);
    QFETCH(QString, url);
    for (QString &a : args) {
        if (a == "URL")
            a = url;
        else if (a == "FILE")
            a = m_lineFiles.first();
    }
    const Run r = runCli(args);
    QVERIFY2(r.code == 1, qPrintable(describe(r)));
    QVERIFY2(errLines(r).size() == 1, qPrintable(describe(r)));
    QVERIFY2(!r.err.contains("S3cret") && !r.out.contains("S3cret"), qPrintable(describe(r)));
    if (args.contains("--json"))
        QVERIFY2(QJsonDocument::fromJson(r.out.toUtf8()).object().value("exit").toInt() == 1,
                 qPrintable(r.out));
}

// The parent pid of a process, from /proc; 0 when it is gone.
static qint64 parentOf(const QString &pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    return close < 0 ? 0 : stat.mid(close + 2).split(' ').value(1).toLongLong();
}

void TestRecords::childCommandLine()
{
    // The --push child, which every user of the machine can list, holds no URL on its command
    // line: it waits here on a server that never answers.
    ListeningSocket silent;
    QVERIFY(silent.port > 0);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString url = QStringLiteral("postgresql://postgres:S3cret@127.0.0.1:%1/x").arg(silent.port);
    QProcess p;
    p.start(cliProgram(), {"--port", dir.filePath("no-such-port"), "--log", dir.filePath("u.jsonl"), "--push",
                           url, "read"});
    QVERIFY(p.waitForStarted());
    QByteArray cmdline;
    SimFixture::waitFor(
        [&] {
            for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
                if (pid.toLongLong() > 0 && parentOf(pid) == p.processId())
                    cmdline = readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
            }
            return !cmdline.isEmpty();
        },
        10000);
    const Run r = finish(p);
    QCOMPARE(cmdline.split('\0').mid(1, 3), QList<QByteArray>({"records", "push", "-"}));
    QVERIFY2(!cmdline.contains("S3cret") && !cmdline.contains("127.0.0.1"), cmdline.constData());
    QVERIFY2(r.err.contains("--push:") && !r.err.contains("S3cret"), qPrintable(describe(r)));
}

void TestRecords::everyKindOfRun()
{
    // The record of every kind of run the companion has, pushed and found each: every command,
    // a label holding the text \u0000, a run refused before its command was known, a failed
    // and an interrupted run, and the largest provision --samples allows.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SimFixture sim;
    QVERIFY(sim.start(dir.path(), 3));
    const QString log = dir.filePath("units.jsonl");
    const QString serialsFile = dir.filePath("serials.txt");
    QVERIFY(writeFile(serialsFile, "1\r\n\"28 FF 64 1E 02 00 00 5A\"\r\n"));
    const QList<QStringList> commands{{"read"},
                                      {"poll", "--samples", "2", "--interval", "0"},
                                      {"find", "--rates", "19200"},
                                      {"address"},
                                      {"count"},
                                      {"identify", "1"},
                                      {"serials"},
                                      {"write-serials", serialsFile},
                                      {"provision", "--expect", "0", "--tolerance", "100", "--samples", "3"},
                                      {"ports"},
                                      {"help", "read"},
                                      {"assign", "COM17", "/dev/null"},
                                      {"set-address", "5"}};
    int runs = 0;
    for (const QStringList &c : commands) {
        const QString unit = c.first() == "read" ? QStringLiteral("lab\\u0000el") : "U-" + c.first();
        const Run r = runCli(QStringList{"--port", sim.link(), "--log", log, "--unit", unit} + c);
        QVERIFY2(r.code >= 0, qPrintable(describe(r)));
        ++runs;
    }
    runCli({"--log", log, "frobnicate"});
    runCli({"--port", dir.filePath("no-such-port"), "--log", log, "--unit", "U-failed", "read"});
    QProcess poll;
    poll.start(cliProgram(), {"--port", sim.link(), "--log", log, "--unit", "U-interrupted", "poll",
                              "--interval", "20", "--samples", "1000"});
    Run interrupted;
    QVERIFY(signalWhen(
        poll, [](const QByteArray &out) { return out.contains('\n'); }, SIGINT, &interrupted));
    runs += 3;
    const QList<QByteArray> logged = readFile(log).split('\n').mid(0, runs);
    QCOMPARE(readFile(log).count('\n'), runs);

    // The largest provision record: 100 000 samples like the one just run.
    QJsonObject big;
    for (const QByteArray &l : logged) {
        const QJsonObject o = QJsonDocument::fromJson(l).object();
        if (o.value("command") == "provision")
            big = o;
    }
    QVERIFY(!big.value("readings").toArray().isEmpty());
    const QJsonObject sample = big.value("readings").toArray().first().toObject();
    QJsonArray samples;
    for (int k = 1; k <= 100000; ++k) {
        QJsonObject s = sample;
        s.insert("sample", k);
        samples.append(s);
    }
    big.insert("readings", samples);
    big.insert("id", "big-1");
    big.insert("unit", "U-big");
    const QString bigFile = file("big.jsonl", line(big) + '\n');
    QVERIFY(QFileInfo(bigFile).size() > (1 << 20));

    const QString db = freshDatabase();
    const Run pushed = runCli({"--json", "records", "push", m_pg.url(db), log, bigFile});
    QVERIFY2(pushed.code == 0 && pushed.err.isEmpty(), qPrintable(describe(pushed)));
    QCOMPARE(QJsonDocument::fromJson(pushed.out.toUtf8()).object().value("new").toInt(), runs + 1);

    for (const QByteArray &l : logged + QList<QByteArray>{line(big)}) {
        const QJsonObject o = QJsonDocument::fromJson(l).object();
        const QString id = o.value("id").toString();
        const QString text = o.value("unit").isString() ? o.value("unit").toString() : id;
        for (const QStringList &from : {QStringList{"--db", m_pg.url(db)}, QStringList{log, bigFile}}) {
            const Run r = runCli(QStringList{"--json", "records", "find", text} + from);
            QVERIFY2(r.code == 0, qPrintable(text + '\n' + describe(r)));
            const QJsonObject found = QJsonDocument::fromJson(outLines(r).value(0).toUtf8()).object();
            QCOMPARE(found.value("id").toString(), id);
            QCOMPARE(found.value("readings").toArray().size(), o.value("readings").toArray().size());
        }
    }
    QCOMPARE(m_pg.sql(db, "SELECT count(*) FROM kv5826r_runs WHERE command IS NULL"), QStringList{"1"});
}

void TestRecords::find_data()
{
    QTest::addColumn<bool>("fromDb");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QStringList>("expected"); // stdout lines, or the times of the records under --json

    const QStringList unit42{"2026-12-03T07:00:00.000Z\tst-1\t0042\tprovision\texit 1",
                             "2026-12-01T08:00:00.000Z\tst-1\t0042\tprovision\texit 0"};
    const QStringList moved{"2026-12-02T09:30:00.000Z\tst-2\t0043\tprovision\texit 1\tposition 1 28 FF 64 1E "
                            "02 00 00 5A verified",
                            "2026-12-01T08:00:00.000Z\tst-1\t0042\tprovision\texit 0\tposition 1 28 FF 64 1E "
                            "02 00 00 5A verified"};
    const QStringList old{
        "2026-11-30T10:00:00.000Z\tst-1\t-\twrite-serials\texit 1\tposition 3 28 01 02 03 04 "
        "05 06 07 not verified"};
    for (const bool db : {false, true}) {
        const char *where = db ? "database" : "files";
        QTest::addRow("%s: unit", where) << db << "0042" << false << unit42;
        QTest::addRow("%s: serial with spaces", where) << db << "28 FF 64 1E 02 00 00 5A" << false << moved;
        QTest::addRow("%s: serial without spaces, lower case", where)
            << db << "28ff641e0200005a" << false << moved;
        QTest::addRow("%s: serial of an old record", where) << db << " 2801020304050607 " << false << old;
        QTest::addRow("%s: json", where)
            << db << "28FF641E0200005A" << true
            << QStringList{"2026-12-02T09:30:00.000Z", "2026-12-01T08:00:00.000Z"};
        QTest::addRow("%s: nothing", where) << db << "0099" << false << QStringList();
        QTest::addRow("%s: nothing, json", where) << db << "0099" << true << QStringList();
    }
}

void TestRecords::find()
{
    QFETCH(bool, fromDb);
    QFETCH(QString, text);
    QFETCH(bool, json);
    QFETCH(QStringList, expected);

    QStringList args{"records", "find", text};
    args += fromDb ? QStringList{"--db", m_pg.url(m_lineDb)} : m_lineFiles;
    if (json)
        args.prepend("--json");
    const Run r = runCli(args);
    QVERIFY2(r.code == (expected.isEmpty() ? 1 : 0), qPrintable(describe(r)));
    if (!json) {
        QCOMPARE(outLines(r), expected);
        return;
    }
    if (expected.isEmpty()) {
        // Nothing found ends as any failure does.
        QCOMPARE(outLines(r),
                 QStringList{QStringLiteral(
                     R"({"error":"records find: no run of unit or serial number '0099'","exit":1})")});
        return;
    }
    QStringList times;
    for (const QString &l : outLines(r)) {
        const QJsonObject o = QJsonDocument::fromJson(l.toUtf8()).object();
        QVERIFY2(o.contains("positions") && o.contains("command"), qPrintable(l));
        times << o.value("time").toString();
    }
    QCOMPARE(times, expected);
}

void TestRecords::summary_data()
{
    QTest::addColumn<bool>("fromDb");
    QTest::addColumn<QString>("since");
    // Per group ("all" or a station): provisions passed refused units first-passed final-passed
    // unlabelled unlabelled-passed failing-units limits ("same" or "differ").
    QTest::addColumn<QStringList>("groups");
    QTest::addColumn<QString>("steps"); // failures by step of all stations

    for (const bool db : {false, true}) {
        const char *where = db ? "database" : "files";
        QTest::addRow("%s: all", where)
            << db << QString()
            << QStringList{"all 10 6 1 4 3 2 2 1 B,D differ", "st-1 3 1 0 2 0 1 0 0 B same",
                           "st-2 5 3 1 2 2 1 2 1 D same", "st-3 2 2 0 1 1 1 0 0 - differ"}
            << "expect 2, find 1, serials 1";
        QTest::addRow("%s: since a date", where)
            << db << "2026-12-01"
            << QStringList{"all 8 4 1 3 2 1 2 1 B,D same", "st-1 3 1 0 2 0 1 0 0 B same",
                           "st-2 5 3 1 2 2 1 2 1 D same"}
            << "expect 2, find 1, serials 1";
        QTest::addRow("%s: since a time with an offset", where)
            << db << "2026-12-03T09:00:00+01:00"
            << QStringList{"all 4 2 0 1 1 0 2 1 D same", "st-2 4 2 0 1 1 0 2 1 D same"} << "expect 1, find 1";
    }
}

void TestRecords::summary()
{
    QFETCH(bool, fromDb);
    QFETCH(QString, since);
    QFETCH(QStringList, groups);
    QFETCH(QString, steps);

    QDateTime from;
    if (!since.isEmpty())
        from = since.size() == 10 ? QDateTime(QDate::fromString(since, Qt::ISODate), QTime(0, 0), Qt::UTC)
                                  : QDateTime::fromString(since, Qt::ISODate);
    // The readings of each group, worked out here from the runs.
    QMap<QString, QList<double>> mv;
    for (const QJsonObject &o : yieldRuns()) {
        if ((from.isValid() && QDateTime::fromString(o.value("time").toString(), Qt::ISODateWithMs) < from) ||
            o.value("command") != QJsonValue("provision") || o.value("exit").toInt() == 2)
            continue;
        const QString station =
            o.contains("station") ? o.value("station").toString() : o.value("host").toString();
        for (const QJsonValue &v : o.value("readings").toArray()) {
            mv["all"] << v.toObject().value("mv").toDouble();
            mv[station] << v.toObject().value("mv").toDouble();
        }
    }

    QStringList args{"--json", "records", "summary"};
    args += fromDb ? QStringList{"--db", m_pg.url(m_yieldDb)} : QStringList{m_yieldFile};
    if (!since.isEmpty())
        args += QStringList{"--since", since};
    const Run r = runCli(args);
    QVERIFY2(r.code == 0, qPrintable(describe(r)));
    QCOMPARE(outLines(r).size(), 1);
    const QJsonObject s = QJsonDocument::fromJson(r.out.toUtf8()).object();
    QStringList gotStations = s.value("stations").toObject().keys();
    QStringList wantStations;
    for (const QString &g : groups) {
        const QStringList f = g.split(' ');
        const QString name = f.at(0);
        if (name != "all")
            wantStations << name;
        const QJsonObject got = name == "all" ? s.value("provision").toObject()
                                              : s.value("stations").toObject().value(name).toObject();
        const auto want = [&](int i) { return f.at(i).toInt(); };
        const QString what = QStringLiteral("%1: %2").arg(name, QString::fromUtf8(line(got)));
        QVERIFY2(got.value("provisions").toInt() == want(1), qPrintable(what));
        QVERIFY2(got.value("passed").toInt() == want(2), qPrintable(what));
        QVERIFY2(got.value("refused").toInt() == want(3), qPrintable(what));
        QVERIFY2(got.value("units").toInt() == want(4), qPrintable(what));
        QVERIFY2(got.value("first_passed").toInt() == want(5), qPrintable(what));
        QVERIFY2(got.value("final_passed").toInt() == want(6), qPrintable(what));
        QVERIFY2(std::fabs(got.value("first_pass_yield").toDouble() - double(want(5)) / want(4)) < 1e-12,
                 qPrintable(what));
        QVERIFY2(std::fabs(got.value("final_yield").toDouble() - double(want(6)) / want(4)) < 1e-12,
                 qPrintable(what));
        QVERIFY2(got.value("unlabelled").toInt() == want(7), qPrintable(what));
        QVERIFY2(got.value("unlabelled_passed").toInt() == want(8), qPrintable(what));
        QCOMPARE(got.value("failing").toVariant().toStringList().join(','),
                 f.at(9) == "-" ? QString() : f.at(9));

        // Pp and Ppk against 8 +- 0.5 mV with the sample sd of all the group's readings.
        const QJsonObject rd = got.value("readings").toObject();
        compareFigures(rd, figuresOf(mv.value(name)), qPrintable(name));
        QCOMPARE(rd.value("limits_differ").toBool(), f.at(10) == "differ");
        if (f.at(10) == "differ") {
            QVERIFY2(rd.value("cp").isNull() && rd.value("cpk").isNull(), qPrintable(what));
            continue;
        }
        const Figures fig = figuresOf(mv.value(name));
        const double cp = 1.0 / (6 * fig.stddev);
        const double cpk = qMin(8.5 - fig.mean, fig.mean - 7.5) / (3 * fig.stddev);
        QVERIFY2(std::fabs(rd.value("low").toDouble() - 7.5) < 1e-9 &&
                     std::fabs(rd.value("high").toDouble() - 8.5) < 1e-9,
                 qPrintable(what));
        QVERIFY2(std::fabs(rd.value("cp").toDouble() - cp) < 1e-9, qPrintable(what));
        QVERIFY2(std::fabs(rd.value("cpk").toDouble() - cpk) < 1e-9, qPrintable(what));
    }
    QCOMPARE(gotStations, wantStations);
    QStringList gotSteps;
    const QJsonObject stepsJson = s.value("provision").toObject().value("failures_by_step").toObject();
    for (auto it = stepsJson.constBegin(); it != stepsJson.constEnd(); ++it)
        gotSteps << QStringLiteral("%1 %2").arg(it.key()).arg(it.value().toInt());
    QCOMPARE(gotSteps.join(", "), steps);
    // Other commands by command, a refused run's null command as "".
    const QJsonObject other = s.value("other_commands").toObject();
    if (since.size() == 10 || since.isEmpty()) {
        QCOMPARE(other.keys(), (QStringList{"", "poll", "read"}));
        QCOMPARE(other.value("poll").toObject().value("failed").toInt(), 1);
        QCOMPARE(other.value("read").toObject().value("runs").toInt(), 1);
    }

    // The text form lists the units still failing one a line.
    args.removeFirst();
    const Run text = runCli(args);
    QVERIFY2(text.code == 0, qPrintable(describe(text)));
    const QStringList all = outLines(text);
    const QString failing = groups.first().split(' ').at(9);
    const int at =
        int(all.indexOf(QStringLiteral("  units still failing: %1").arg(failing.split(',').size())));
    QVERIFY2(at > 0, qPrintable(text.out));
    for (const QString &u : failing.split(','))
        QVERIFY2(all.mid(at + 1).contains("    " + u), qPrintable(text.out));
}

void TestRecords::stationOption_data()
{
    QTest::addColumn<QStringList>("station"); // the options given
    QTest::addColumn<QJsonValue>("recorded");
    QTest::addColumn<QString>("stderrHas");

    QTest::newRow("given") << QStringList{"--station", "st-9"} << QJsonValue("st-9") << "--port is required";
    QTest::newRow("not given: null") << QStringList() << QJsonValue(QJsonValue::Null) << "--port is required";
    // Checked as --unit is, and the run's record says why it was refused.
    QTest::newRow("empty") << QStringList{"--station", ""} << QJsonValue(QJsonValue::Null)
                           << "--station '': expected a label";
    QTest::newRow("a control character")
        << QStringList{"--station=a\tb"} << QJsonValue(QJsonValue::Null) << "--station 'a\\x09b'";
    QTest::newRow("an option as its value")
        << QStringList{"--station", "--json"} << QJsonValue(QJsonValue::Null) << "--station '--json'";
}

void TestRecords::stationOption()
{
    QFETCH(QStringList, station);
    QFETCH(QJsonValue, recorded);
    QFETCH(QString, stderrHas);

    const QString log = m_dir.filePath(QStringLiteral("station-%1.jsonl").arg(QTest::currentDataTag()));
    const Run r = runCli(QStringList{"--log", log, "--unit", "U1"} + station + QStringList{"read"});
    QVERIFY2(r.code == 2 && r.err.contains(stderrHas), qPrintable(describe(r)));
    const QList<QByteArray> written = readFile(log).trimmed().split('\n');
    QCOMPARE(written.size(), 1);
    const QJsonObject o = QJsonDocument::fromJson(written.first()).object();
    QVERIFY2(o.contains("station"), written.first().constData());
    QCOMPARE(o.value("station"), recorded);
}

// The tables as the previous version created them, and rows it stored: the position of r-old-1
// twice, which it did not prevent.
static const char *PreviousTables =
    "CREATE TABLE kv5826r_runs (id text PRIMARY KEY, time timestamptz, host text, unit text, command text,"
    " exit integer, record jsonb NOT NULL);"
    "CREATE INDEX kv5826r_runs_unit ON kv5826r_runs (unit);"
    "CREATE INDEX kv5826r_runs_time ON kv5826r_runs (time);"
    "CREATE TABLE kv5826r_positions (id text NOT NULL, unit text, time timestamptz, host text,"
    " position integer, serial text, verified boolean);"
    "CREATE INDEX kv5826r_positions_serial ON kv5826r_positions (serial);"
    "CREATE INDEX kv5826r_positions_id ON kv5826r_positions (id);"
    "INSERT INTO kv5826r_runs VALUES"
    " ('r-old-1', '2026-11-01T08:00:00Z', 'st-1', 'U1', 'provision', 1,"
    "  '{\"id\":\"r-old-1\",\"time\":\"2026-11-01T08:00:00Z\",\"host\":\"st-1\",\"unit\":\"U1\","
    "\"command\":\"provision\",\"exit\":1,\"fault\":\"timeout\",\"readings\":[{\"sample\":1,\"mv\":8.2},"
    "{\"sample\":2,\"mv\":8.3}],\"steps\":[{\"step\":\"serials\",\"ok\":true},{\"step\":\"expect\",\"ok\":"
    "false}]}'),"
    " ('r-old-2', '2026-11-01T09:00:00Z', 'st-2', 'U2', 'read', 0,"
    "  '{\"id\":\"r-old-2\",\"time\":\"2026-11-01T09:00:00Z\",\"host\":\"st-2\",\"unit\":\"U2\","
    "\"command\":\"read\",\"exit\":0}');"
    "INSERT INTO kv5826r_positions VALUES"
    " ('r-old-1', 'U1', '2026-11-01T08:00:00Z', 'st-1', 1, '28FF641E0200005A', true),"
    " ('r-old-1', 'U1', '2026-11-01T08:00:00Z', 'st-1', 1, '28FF641E0200005A', true),"
    " ('r-old-1', 'U1', '2026-11-01T08:00:00Z', 'st-1', 2, '28AABBCCDDEE0011', false);"
    "GRANT USAGE ON SCHEMA public TO station;"
    "GRANT SELECT, INSERT ON kv5826r_runs, kv5826r_positions TO station;";

void TestRecords::upgrade_data()
{
    QTest::addColumn<QString>("how"); // push as the owner, as a role with INSERT only, or by --push
    QTest::addColumn<bool>("upgraded");

    QTest::newRow("records push by the tables' owner") << "owner" << true;
    QTest::newRow("records push by a role that may only insert") << "station" << false;
    QTest::newRow("the --push child") << "child" << false;
}

void TestRecords::upgrade()
{
    QFETCH(QString, how);
    QFETCH(bool, upgraded);

    const QString db = freshDatabase();
    QString e;
    m_pg.sql(db, PreviousTables, &e);
    QVERIFY2(e.isEmpty(), qPrintable(e));

    QJsonObject fresh = provision("r-new", "2026-12-01T08:00:00.000Z", "st-7", "U9", 0, {8.0, 8.1});
    fresh.insert("positions", QJsonArray{position(3, "28 01 02 03 04 05 06 07", "verified")});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    Run r;
    if (how == "owner") {
        r = runCli({"records", "push", m_pg.url(db), file("upgrade-owner.jsonl", lines({fresh}))});
    } else if (how == "station") {
        env.insert("PGPASSWORD", "right");
        r = runCli(
            {"records", "push", m_pg.url(db, "station"), file("upgrade-station.jsonl", lines({fresh}))}, env);
        // Said once, with what to run.
        QCOMPARE(r.err.count("earlier version"), 1);
        QVERIFY2(r.err.contains("records push"), qPrintable(describe(r)));
    } else {
        r = runCli({"--log", m_dir.filePath("upgrade-child.jsonl"), "--push", m_pg.url(db), "--unit", "U9",
                    "--station", "st-7", "read"});
        QVERIFY2(!r.err.contains("earlier version"), qPrintable(describe(r)));
    }
    QVERIFY2(r.code == (how == "child" ? 2 : 0), qPrintable(describe(r)));
    QVERIFY2(!r.err.contains("not stored"), qPrintable(describe(r)));
    // Nothing lost, the new run stored.
    QCOMPARE(count(db, "kv5826r_runs"), 3);
    const int newPositions = how == "child" ? 0 : 1;
    QCOMPARE(count(db, "kv5826r_positions"), (upgraded ? 2 : 3) + newPositions);
    const QStringList hasColumn =
        m_pg.sql(db, "SELECT count(*) FROM information_schema.columns WHERE column_name IN"
                     " ('station', 'failed_step', 'fault', 'serial_text')"
                     " AND table_name IN ('kv5826r_runs', 'kv5826r_positions')");
    QCOMPARE(hasColumn, QStringList{upgraded ? "4" : "0"});
    QCOMPARE(count(db, "kv5826r_readings"), upgraded ? 4 : -1);
    if (upgraded) {
        QCOMPARE(m_pg.sql(db, "SELECT id, station, failed_step, fault FROM kv5826r_runs ORDER BY id"),
                 (QStringList{"r-new|st-7||", "r-old-1|st-1|expect|timeout", "r-old-2|st-2||"}));
        QCOMPARE(
            m_pg.sql(db, "SELECT position, serial, serial_text FROM kv5826r_positions ORDER BY id, position"),
            (QStringList{"3|2801020304050607|28 01 02 03 04 05 06 07",
                         "1|28FF641E0200005A|28 FF 64 1E 02 00 00 5A",
                         "2|28AABBCCDDEE0011|28 AA BB CC DD EE 00 11"}));
        QCOMPARE(
            m_pg.sql(db, "SELECT id, unit, station, sample, mv FROM kv5826r_readings ORDER BY id, sample"),
            (QStringList{"r-new|U9|st-7|1|8", "r-new|U9|st-7|2|8.1", "r-old-1|U1|st-1|1|8.2",
                         "r-old-1|U1|st-1|2|8.3"}));
        QCOMPARE(m_pg.sql(db, "SELECT count(*) FROM pg_indexes WHERE indexname IN"
                              " ('kv5826r_positions_unit', 'kv5826r_positions_id_position')"),
                 QStringList{"2"});
        // The README's queries.
        QCOMPARE(m_pg.sql(db, "SELECT (time AT TIME ZONE 'UTC')::date AS day, station, count(*) AS failures"
                              " FROM kv5826r_runs WHERE command = 'provision' AND exit NOT IN (0, 2)"
                              " GROUP BY 1, 2 ORDER BY 1, 2"),
                 QStringList{"2026-11-01|st-1|1"});
        QCOMPARE(
            m_pg.sql(db,
                     "SELECT station, count(*) AS units, round(avg((exit = 0)::int), 3) AS first_pass_yield"
                     " FROM (SELECT DISTINCT ON (station, unit) station, unit, exit FROM kv5826r_runs"
                     "  WHERE command = 'provision' AND exit <> 2 AND unit IS NOT NULL"
                     "  ORDER BY station, unit, time, id) AS first GROUP BY station ORDER BY station"),
            (QStringList{"st-1|1|0.000", "st-7|1|1.000"}));
        QCOMPARE(m_pg.sql(db, "SELECT p.unit, p.position, p.time AT TIME ZONE 'UTC', r.station"
                              " FROM kv5826r_positions p JOIN kv5826r_runs r USING (id)"
                              " WHERE p.serial_text = '28 FF 64 1E 02 00 00 5A' AND p.verified"
                              " ORDER BY p.time DESC, p.id DESC LIMIT 1"),
                 QStringList{"U1|1|2026-11-01 08:00:00|st-1"});
        // One row per (id, position) from now on.
        m_pg.sql(db, "INSERT INTO kv5826r_positions (id, position) VALUES ('r-new', 3)", &e);
        QVERIFY2(e.contains("duplicate key"), qPrintable(e));
    }

    // find and summary read the tables as they are.
    const Run found = runCli({"records", "find", "28 FF 64 1E 02 00 00 5A", "--db", m_pg.url(db)});
    QVERIFY2(found.code == 0 && outLines(found).size() == 1 && found.out.contains("\tU1\t"),
             qPrintable(describe(found)));
    const Run summary = runCli({"--json", "records", "summary", "--db", m_pg.url(db)});
    QVERIFY2(summary.code == 0, qPrintable(describe(summary)));
    const QJsonObject all =
        QJsonDocument::fromJson(summary.out.toUtf8()).object().value("provision").toObject();
    QCOMPARE(all.value("provisions").toInt(), how == "child" ? 1 : 2);
    QCOMPARE(all.value("failing").toVariant().toStringList(), QStringList{"U1"});
}

void TestRecords::usage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("stderrHas");

    QTest::newRow("no action") << QStringList{"records"} << "push, find, summary, export or report";
    QTest::newRow("unknown action") << QStringList{"records", "pull", "x"} << "unknown action 'pull'";
    QTest::newRow("push without a file") << QStringList{"records", "push", "dbname=x"} << "at least one FILE";
    QTest::newRow("push of a folder")
        << QStringList{"records", "push", "dbname=x", "/"} << "not a regular file";
    QTest::newRow("find without text") << QStringList{"records", "find"} << "needs TEXT";
    QTest::newRow("find from nowhere") << QStringList{"records", "find", "0042"} << "one of them";
    QTest::newRow("find from files and a database")
        << QStringList{"records", "find", "0042", "a.jsonl", "--db", "dbname=x"} << "one of them";
    QTest::newRow("summary with a bad time")
        << QStringList{"records", "summary", "a.jsonl", "--since", "yesterday"} << "--since 'yesterday'";
    QTest::newRow("summary since a local time")
        << QStringList{"records", "summary", "a.jsonl", "--since", "2026-12-01T08:00:00"} << "--since";
    QTest::newRow("records with a port")
        << QStringList{"--port", "/dev/null", "records", "find", "x", "a.jsonl"}
        << "records does not take --port";
    QTest::newRow("records with a log")
        << QStringList{"--log", "units.jsonl", "records", "summary", "a.jsonl"}
        << "records does not take --log";
    QTest::newRow("a statement timeout that is no number")
        << QStringList{"records", "find", "0042", "--db", "dbname=x", "--statement-timeout-ms", "1s"}
        << "--statement-timeout-ms '1s'";
    QTest::newRow("a negative statement timeout")
        << QStringList{"records", "push", "dbname=x", "a.jsonl", "--statement-timeout-ms=-1"}
        << "--statement-timeout-ms '-1'";
    QTest::newRow("push, the URL after the file")
        << QStringList{"records", "push", "a.jsonl", "postgresql://st:S3cret@db/x"}
        << "postgresql://st:***@db/x";
    QTest::newRow("find, --db forgotten")
        << QStringList{"records", "find", "0042", "host=db password=S3cret"} << "host=db password=***";
    QTest::newRow("--push without --log")
        << QStringList{"--port", "/dev/null", "--push", "dbname=x", "read"} << "--push needs --log";
}

void TestRecords::usage()
{
    QFETCH(QStringList, args);
    QFETCH(QString, stderrHas);
    const Run r = runCli(args);
    QVERIFY2(r.code == 2, qPrintable(describe(r)));
    QVERIFY2(r.err.contains(stderrHas), qPrintable(describe(r)));
    QVERIFY2(!r.err.contains("S3cret"), qPrintable(describe(r)));
}

void TestRecords::libpqNotLoadable_data()
{
    // The arguments with URL, FILE, PORT and LOG put in.
    QTest::addColumn<QStringList>("args");
    // "text": a file of that name that is no library; "other": a real library without libpq's
    // functions.
    QTest::addColumn<QString>("library");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");

    QTest::newRow("push") << QStringList{"records", "push", "URL", "FILE"} << "text" << 1 << "records push: ";
    QTest::newRow("push --json") << QStringList{"--json", "records", "push", "URL", "FILE"} << "other" << 1
                                 << "has no PQ";
    QTest::newRow("find") << QStringList{"records", "find", "0042", "--db", "URL"} << "text" << 1
                          << "records find: ";
    QTest::newRow("summary") << QStringList{"records", "summary", "--db", "URL"} << "other" << 1
                             << "has no PQ";
    // The poll itself is the module's and succeeds; only the push is said to fail.
    QTest::newRow("--push") << QStringList{"--port", "PORT", "--log", "LOG", "--push", "URL", "read"}
                            << "text" << 0 << "--push: not stored";
}

void TestRecords::libpqNotLoadable()
{
    QFETCH(QStringList, args);
    QFETCH(QString, library);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);

    // The loader looks in LD_LIBRARY_PATH first, so this libpq.so.5 is the one found.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fake = dir.filePath("libpq.so.5");
    if (library == "text") {
        QVERIFY(writeFile(fake, "not a library\n"));
    } else {
        QString libm;
        for (const char *d : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
                              "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib", "/usr/lib"})
            if (QFileInfo::exists(QStringLiteral("%1/libm.so.6").arg(d))) {
                libm = QStringLiteral("%1/libm.so.6").arg(d);
                break;
            }
        if (libm.isEmpty())
            QSKIP("no libm.so.6 in the usual folders");
        QVERIFY(QFile::link(libm, fake));
    }
    SimFixture sim;
    const bool poll = args.contains("PORT");
    if (poll)
        QVERIFY(sim.start(dir.path(), 3));
    const QString db = freshDatabase();
    const QString log = dir.filePath("units.jsonl");
    for (QString &a : args) {
        if (a == "URL")
            a = m_pg.url(db);
        else if (a == "FILE")
            a = m_lineFiles.first();
        else if (a == "PORT")
            a = sim.link();
        else if (a == "LOG")
            a = log;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString path = env.value("LD_LIBRARY_PATH");
    env.insert("LD_LIBRARY_PATH", path.isEmpty() ? dir.path() : dir.path() + ':' + path);

    const Run r = runCli(args, env);
    QVERIFY2(r.code == exitCode, qPrintable(describe(r)));
    QVERIFY2(r.err.contains(stderrHas), qPrintable(describe(r)));
    // Which library and what the loader said of it.
    QVERIFY2(r.err.contains("libpq.so.5"), qPrintable(describe(r)));
    QVERIFY2(r.err.contains(library == "text" ? fake : QStringLiteral("undefined symbol")),
             qPrintable(describe(r)));
    if (args.contains("--json")) {
        const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
        QCOMPARE(o.value("exit").toInt(), 1);
        QVERIFY2(o.value("error").toString().contains("libpq.so.5"), qPrintable(r.out));
    }
    // Nothing reached the server, which was there all along.
    QCOMPARE(count(db, "kv5826r_runs"), -1);
    if (poll)
        QCOMPARE(readFile(log).count('\n'), 1);
}

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
