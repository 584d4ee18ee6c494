#include "cli/records.h"

#include "cli/commandlogic.h"
#include "cli/pgstore.h"
#include "cli/recordsexport.h"
#include "cli/session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace records {

namespace {

using cli::errLine;
using cli::outLine;
using cli::usageError;

// Lines in one transaction: large enough that the round trips do not count, small enough
// that a push cut short loses little work; and no more bytes than a few of the largest records.
constexpr int BatchSize = 1000;
constexpr qint64 BatchBytes = 16 << 20;
// A record is a few kilobytes; a provision of 100 000 samples writes some 8 MiB. A longer line
// is no record of ours and is not kept in memory whole.
constexpr qint64 LineLimit = 64 << 20;
// Read so, a short line costs no allocation of the limit.
constexpr qint64 LineChunk = 64 << 10;
constexpr int PushLimitMs = 2000;
// Before its kill, the push child is told to stop and cancels its statement on the server.
constexpr int PushCancelMs = 250;
// The child's limits on the server, below its parent's patience: a statement it leaves waiting
// for a lock gives up there by itself.
constexpr int PushStatementMs = 1500;
constexpr int PushLockMs = 1000;
// The --push child finds its URL here, never on its command line, which every user can read.
constexpr const char *PushUrlVariable = "KV5826R_PUSH_URL";

struct Args
{
    QString action;
    QStringList positional;
    QString db;
    bool hasDb = false;
    QString since;
    bool hasSince = false;
    QString statementTimeout;
    bool hasStatementTimeout = false;
    QString format;
    bool hasFormat = false;
    QString output;
    bool hasOutput = false;
    bool json = false;
};

std::optional<Args> parseArgs(const QStringList &args, QString *why)
{
    Args a;
    for (int i = 0; i < args.size(); ++i) {
        const QString &s = args.at(i);
        QString *value = nullptr;
        bool *flag = nullptr;
        QString name;
        if (s == QLatin1String("--json")) {
            a.json = true;
            continue;
        }
        if (s == QLatin1String("--db") || s.startsWith(QLatin1String("--db="))) {
            value = &a.db;
            flag = &a.hasDb;
            name = QStringLiteral("--db");
        } else if (s == QLatin1String("--since") || s.startsWith(QLatin1String("--since="))) {
            value = &a.since;
            flag = &a.hasSince;
            name = QStringLiteral("--since");
        } else if (s == QLatin1String("--statement-timeout-ms") ||
                   s.startsWith(QLatin1String("--statement-timeout-ms="))) {
            value = &a.statementTimeout;
            flag = &a.hasStatementTimeout;
            name = QStringLiteral("--statement-timeout-ms");
        } else if (s == QLatin1String("--format") || s.startsWith(QLatin1String("--format="))) {
            value = &a.format;
            flag = &a.hasFormat;
            name = QStringLiteral("--format");
        } else if (s == QLatin1String("-o") || s.startsWith(QLatin1String("-o="))) {
            value = &a.output;
            flag = &a.hasOutput;
            name = QStringLiteral("-o");
        } else if (s.startsWith(QLatin1String("-")) && s != QLatin1String("-")) {
            *why = QStringLiteral("records does not take %1").arg(s);
            return std::nullopt;
        } else if (a.action.isEmpty()) {
            a.action = s;
            continue;
        } else {
            a.positional << s;
            continue;
        }
        if (*flag) {
            *why = QStringLiteral("%1 given twice").arg(name);
            return std::nullopt;
        }
        const int eq = s.indexOf(QLatin1Char('='));
        if (eq >= 0) {
            *value = s.mid(eq + 1);
        } else if (i + 1 < args.size()) {
            *value = args.at(++i);
        } else {
            *why = QStringLiteral("%1 needs a value").arg(name);
            return std::nullopt;
        }
        *flag = true;
    }
    return a;
}

// Only a regular file (or "-", standard input) is read, so a pipe's name never blocks.
bool openRecordFile(const QString &path, QFile *f, QString *error)
{
    if (path == QLatin1String("-")) {
        if (f->open(stdin, QIODevice::ReadOnly))
            return true;
        *error = f->errorString();
        return false;
    }
#ifdef Q_OS_UNIX
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("not a regular file");
        return false;
    }
    ::fcntl(fd, F_SETFL, O_RDONLY);
    if (!f->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *error = f->errorString();
        return false;
    }
    return true;
#else
    if (!QFileInfo(path).isFile()) {
        *error = QStringLiteral("not a regular file");
        return false;
    }
    f->setFileName(path);
    if (f->open(QIODevice::ReadOnly))
        return true;
    *error = f->errorString();
    return false;
#endif
}

// Each non-blank line of an open file: fn(line number, its bytes, or empty with the reason
// when the line cannot be a record). False when fn says stop. Reads until a read gives
// nothing, not by atEnd(), which a pipe (standard input) reports before its writer is done.
bool forEachLine(QFile &f, const std::function<bool(qint64, const QByteArray &, const QString &)> &fn)
{
    for (qint64 number = 1;; ++number) {
        QByteArray line = f.readLine(LineChunk);
        if (line.isEmpty())
            return true;
        while (!line.endsWith('\n') && line.size() <= LineLimit) {
            const QByteArray more = f.readLine(LineChunk);
            if (more.isEmpty())
                break;
            line += more;
        }
        if (!line.endsWith('\n') && line.size() > LineLimit) {
            for (QByteArray rest = line; !rest.isEmpty() && !rest.endsWith('\n');)
                rest = f.readLine(LineChunk);
            if (!fn(number, QByteArray(), QStringLiteral("longer than 64 MiB")))
                return false;
            continue;
        }
        if (line.trimmed().isEmpty())
            continue;
        // The writer appends whole lines; one without its end may be one still being written.
        if (!line.endsWith('\n')) {
            QString why;
            if (!parseLine(line, &why)) {
                if (!fn(number, QByteArray(), QStringLiteral("an unfinished last line: %1").arg(why)))
                    return false;
                continue;
            }
        }
        if (!fn(number, line, QString()))
            return false;
    }
}

QString displayName(const QString &file)
{
    return file == QLatin1String("-") ? QStringLiteral("stdin") : file;
}

// A URL given where a file goes (the order mistaken, --db forgotten) is said without its password.
QString unreadable(const QString &path, const QString &error)
{
    return QStringLiteral("cannot read %1: %2").arg(redactMessage(path, QString()), error);
}

void badLine(const QString &file, qint64 line, const QString &why)
{
    errLine(QStringLiteral("%1:%2: not a record (%3)").arg(displayName(file)).arg(line).arg(why));
}

// The runs of the files that keep() keeps (it may also drop what it does not need), each id
// once; bad lines named on stderr. False (exit 2) when a file cannot be read.
bool readRuns(const QStringList &files, const std::function<bool(Run &)> &keep, QList<Run> *runs)
{
    QSet<QString> seen;
    for (const QString &path : files) {
        QFile f;
        QString error;
        if (!openRecordFile(path, &f, &error)) {
            usageError(unreadable(path, error));
            return false;
        }
        forEachLine(f, [&](qint64 n, const QByteArray &line, const QString &tooLong) {
            QString why = tooLong;
            std::optional<Run> run = line.isEmpty() ? std::nullopt : parseLine(line, &why);
            if (!run) {
                badLine(path, n, why);
            } else if (!seen.contains(run->id)) {
                seen.insert(run->id);
                if (keep(*run))
                    runs->append(std::move(*run));
            }
            return true;
        });
    }
    return true;
}

// --statement-timeout-ms, 30 s unless given; false with the usage error said.
bool limitsOf(const Args &a, pgstore::Limits *limits)
{
    if (!a.hasStatementTimeout)
        return true;
    bool ok = false;
    const int ms = a.statementTimeout.toInt(&ok);
    if (!ok || ms < 0) {
        usageError(QStringLiteral("--statement-timeout-ms '%1': expected milliseconds, 0 (no limit) or more")
                       .arg(a.statementTimeout));
        return false;
    }
    limits->statementMs = ms;
    return true;
}

int push(const Args &a)
{
    QStringList files = a.positional;
    QString url = a.db;
    pgstore::Limits limits;
    if (!limitsOf(a, &limits))
        return cli::BadUsage;
    bool child = false;
    const QByteArray fromParent = qgetenv(PushUrlVariable);
    if (!a.hasDb && !fromParent.isEmpty() && files == QStringList{QStringLiteral("-")}) {
        // The --push child: its parent kills it after 2 s.
        url = QString::fromUtf8(fromParent);
        qunsetenv(PushUrlVariable);
        limits.statementMs = PushStatementMs;
        limits.lockMs = PushLockMs;
        child = true;
    } else if (!a.hasDb) {
        if (files.isEmpty())
            return usageError(QStringLiteral("records push needs URL FILE..."));
        url = files.takeFirst();
    }
    if (files.isEmpty())
        return usageError(QStringLiteral("records push needs at least one FILE"));
    if (a.hasSince)
        return usageError(QStringLiteral("records push does not take --since"));
    if (files.count(QStringLiteral("-")) > 1)
        return usageError(QStringLiteral("records push: standard input (-) given twice"));
    // Every file is opened before the database is touched.
    QList<QFile *> opened;
    const auto closeAll = [&] { qDeleteAll(opened); };
    for (const QString &path : files) {
        auto *f = new QFile;
        opened << f;
        QString error;
        if (!openRecordFile(path, f, &error)) {
            closeAll();
            return usageError(unreadable(path, error));
        }
    }

    pgstore::Store store;
    QString error;
    // The child has 2 s: an upgrade of a year of records is not for it.
    if (!store.open(url, limits, &error) || !store.ensureSchema(&error, !child)) {
        closeAll();
        errLine(QStringLiteral("records push: %1").arg(error));
        if (a.json)
            outLine(clilogic::jsonLine({{QStringLiteral("error"), error}, {QStringLiteral("exit"), 1}}));
        return cli::ModuleFailed;
    }
    if (!child && !store.upgradeNeeded().isEmpty())
        errLine(QStringLiteral("records push: %1").arg(store.upgradeNeeded()));

    int records = 0, added = 0, refusedRuns = 0, notRecords = 0;
    bool failed = false;
    QSet<QString> seen;
    QList<Run> batch;
    qint64 batchBytes = 0;
    const auto flush = [&] {
        batchBytes = 0;
        int n = 0;
        bool refused = false;
        if (!store.store(batch, &n, &error, &refused)) {
            if (!refused) {
                failed = true;
                return false;
            }
            // A record the server cannot hold must not keep the others out: each on its own.
            for (const Run &r : std::as_const(batch)) {
                if (store.store({r}, &n, &error, &refused)) {
                    added += n;
                } else if (refused) {
                    errLine(QStringLiteral("%1: not stored: %2").arg(r.where, error));
                    ++refusedRuns;
                } else {
                    failed = true;
                    return false;
                }
            }
            n = 0;
        }
        added += n;
        batch.clear();
        return true;
    };
    for (int i = 0; i < files.size() && !failed; ++i) {
        forEachLine(*opened.at(i), [&](qint64 n, const QByteArray &line, const QString &tooLong) {
            QString why = tooLong;
            std::optional<Run> run = line.isEmpty() ? std::nullopt : parseLine(line, &why);
            if (!run) {
                badLine(files.at(i), n, why);
                ++notRecords;
                return true;
            }
            ++records;
            if (seen.contains(run->id))
                return true;
            seen.insert(run->id);
            run->where = QStringLiteral("%1:%2").arg(displayName(files.at(i))).arg(n);
            batch.append(std::move(*run));
            batchBytes += line.size();
            return (batch.size() < BatchSize && batchBytes < BatchBytes) || flush();
        });
    }
    if (!failed)
        flush();
    closeAll();
    const int already = records - added - refusedRuns;
    if (failed) {
        errLine(QStringLiteral("records push: %1 (%2 new records stored before it; pushing again completes "
                               "it)")
                    .arg(error)
                    .arg(added));
        if (a.json)
            outLine(clilogic::jsonLine({{QStringLiteral("error"), error},
                                        {QStringLiteral("exit"), 1},
                                        {QStringLiteral("new"), added}}));
        return cli::ModuleFailed;
    }
    const int code = notRecords || refusedRuns ? cli::ModuleFailed : cli::Done;
    if (a.json) {
        QJsonObject o{{QStringLiteral("records"), records},
                      {QStringLiteral("new"), added},
                      {QStringLiteral("already_stored"), already},
                      {QStringLiteral("not_stored"), refusedRuns},
                      {QStringLiteral("not_records"), notRecords}};
        // The last object says how the push ended, as every failure's does.
        if (code != cli::Done) {
            QStringList why;
            if (notRecords)
                why << QStringLiteral("lines that are no record: %1").arg(notRecords);
            if (refusedRuns)
                why << QStringLiteral("records refused by the server: %1").arg(refusedRuns);
            o.insert(QStringLiteral("error"), why.join(QStringLiteral(", ")));
            o.insert(QStringLiteral("exit"), code);
        }
        outLine(clilogic::jsonLine(o));
    } else
        outLine(QStringLiteral("%1 records pushed: %2 new, %3 already stored%4")
                    .arg(records)
                    .arg(added)
                    .arg(already)
                    .arg(refusedRuns ? QStringLiteral(", %1 refused by the server").arg(refusedRuns)
                                     : QString()));
    return code;
}

int find(const Args &a)
{
    if (a.positional.isEmpty())
        return usageError(QStringLiteral("records find needs TEXT (a unit or a serial number)"));
    if (a.hasSince)
        return usageError(QStringLiteral("records find does not take --since"));
    const QString text = a.positional.first();
    const QStringList files = a.positional.mid(1);
    if (files.isEmpty() == !a.hasDb)
        return usageError(QStringLiteral("records find reads FILE... or --db URL, one of them"));
    pgstore::Limits limits;
    if (!limitsOf(a, &limits))
        return cli::BadUsage;
    const QString serial = normalSerial(text);
    QList<Run> found;
    if (a.hasDb) {
        pgstore::Store store;
        QString error;
        if (!store.open(a.db, limits, &error) || !store.find(text, serial, &found, &error))
            return cli::failure(QStringLiteral("records find: %1").arg(error), cli::ModuleFailed);
    } else {
        if (!readRuns(
                files, [&](Run &r) { return matches(r, text, serial); }, &found))
            return cli::BadUsage;
    }
    sortNewestFirst(&found);
    for (const Run &r : found)
        outLine(a.json ? clilogic::jsonLine(r.record) : findLine(r, matchingPosition(r, serial)));
    if (found.isEmpty())
        return cli::failure(QStringLiteral("records find: no run of unit or serial number '%1'").arg(text),
                            cli::ModuleFailed);
    return cli::Done;
}

int summary(const Args &a)
{
    if (a.positional.isEmpty() == !a.hasDb)
        return usageError(QStringLiteral("records summary reads FILE... or --db URL, one of them"));
    std::optional<QDateTime> since;
    if (a.hasSince) {
        since = parseSince(a.since);
        if (!since)
            return usageError(
                QStringLiteral(
                    "--since '%1': expected RFC 3339 (2026-12-31T08:00:00Z) or a date (2026-12-31)")
                    .arg(a.since));
    }
    pgstore::Limits limits;
    if (!limitsOf(a, &limits))
        return cli::BadUsage;
    QList<Run> runs;
    Summary s;
    if (a.hasDb) {
        pgstore::Store store;
        QString error;
        if (!store.open(a.db, limits, &error) || !store.summary(since, &s, &error))
            return cli::failure(QStringLiteral("records summary: %1").arg(error), cli::ModuleFailed);
    } else {
        // A summary needs the figures only: a year of a line's records fits in memory so.
        const auto keep = [&](Run &r) {
            r.record = QJsonObject();
            r.positions.clear();
            return !since || r.time >= *since;
        };
        if (!readRuns(a.positional, keep, &runs))
            return cli::BadUsage;
        s = summarize(runs);
    }
    outLine(a.json ? clilogic::jsonLine(summaryJson(s)) : summaryText(s));
    return cli::Done;
}

} // namespace

int run(const QStringList &args, bool json)
{
    // Nothing here is on the serial line: Ctrl-C ends it at once, even inside libpq's connect,
    // and cancels the statement the server runs for it.
    pgstore::cancelOnSignals();
    QString why;
    std::optional<Args> a = parseArgs(args, &why);
    if (!a)
        return usageError(why);
    a->json = a->json || json;
    const bool writes = a->action == QLatin1String("export") || a->action == QLatin1String("report");
    if (!writes && (a->hasFormat || a->hasOutput))
        return usageError(
            QStringLiteral("records %1 does not take %2")
                .arg(a->action, a->hasFormat ? QStringLiteral("--format") : QStringLiteral("-o")));
    if (a->action == QLatin1String("push"))
        return push(*a);
    if (a->action == QLatin1String("find"))
        return find(*a);
    if (a->action == QLatin1String("summary"))
        return summary(*a);
    if (writes) {
        OutputRequest r{a->action,
                        a->positional,
                        a->db,
                        a->hasDb,
                        std::nullopt,
                        {},
                        a->format,
                        a->output,
                        a->hasOutput,
                        a->json,
                        [](const QStringList &files, const std::function<void(Run &)> &fn) {
                            QList<Run> none;
                            return readRuns(
                                files,
                                [&](Run &run) {
                                    fn(run);
                                    return false;
                                },
                                &none);
                        }};
        if (a->hasSince && !(r.since = parseSince(a->since)))
            return usageError(
                QStringLiteral("--since '%1': expected RFC 3339 (2026-12-31T08:00:00Z) or a date "
                               "(2026-12-31)")
                    .arg(a->since));
        return limitsOf(*a, &r.limits) ? exportOrReport(r) : int(cli::BadUsage);
    }
    return usageError(
        a->action.isEmpty()
            ? QStringLiteral("records needs push, find, summary, export or report")
            : QStringLiteral("records: unknown action '%1' (push, find, summary, export, report)")
                  .arg(a->action));
}

void pushRecordLine(const QString &url, const QByteArray &line)
{
    // libpq cannot be abandoned in the middle of a name lookup, and its connect_timeout is 2 s
    // at least per address: the push runs in a child of our own, told to stop (it cancels its
    // statement on the server) shortly before its time is up, then killed. The line stays in
    // the log.
    QElapsedTimer clock;
    clock.start();
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(PushUrlVariable), url);
    p.setProcessEnvironment(env);
    p.start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("records"), QStringLiteral("push"), QStringLiteral("-")});
    const QString kept = QStringLiteral("the record is in the log, and the next 'records push' sends it");
    if (!p.waitForStarted(PushLimitMs)) {
        errLine(QStringLiteral("--push: cannot start the push (%1); %2").arg(p.errorString(), kept));
        return;
    }
    p.write(line + '\n');
    p.closeWriteChannel();
    const auto left = [&](int before) {
        return int(qMax<qint64>(0, PushLimitMs - before - clock.elapsed()));
    };
    if (!p.waitForFinished(left(PushCancelMs))) {
        p.terminate();
        if (!p.waitForFinished(left(0))) {
            p.kill();
            p.waitForFinished(1000);
        }
        errLine(QStringLiteral("--push: the database gave no answer within 2 s; %1").arg(kept));
        return;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        errLine(QStringLiteral("--push: not stored; %1").arg(kept));
}

} // namespace records
