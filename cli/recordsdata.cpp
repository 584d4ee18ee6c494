#include "cli/recordsdata.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace records {

QString derivedId(const QByteArray &line)
{
    return QStringLiteral("sha256-") +
           QString::fromLatin1(QCryptographicHash::hash(line.trimmed(), QCryptographicHash::Sha256).toHex());
}

QString normalSerial(const QString &text)
{
    QString s;
    s.reserve(16);
    for (const QChar c : text) {
        if (!c.isSpace())
            s += c.toUpper();
    }
    static const QRegularExpression hex(QStringLiteral("^[0-9A-F]{16}$"));
    return hex.match(s).hasMatch() ? s : QString();
}

QString spacedSerial(const QString &serial)
{
    QString s;
    for (int i = 0; i < serial.size(); i += 2) {
        if (i)
            s += QLatin1Char(' ');
        s += serial.mid(i, 2);
    }
    return s;
}

static std::optional<QDateTime> parseTime(const QString &text)
{
    // RFC 3339 wants the date, the T (or a blank) and an offset; Qt alone would also take a
    // bare date or a local time.
    static const QRegularExpression form(QStringLiteral(
        "^\\d{4}-\\d{2}-\\d{2}[Tt ]\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?([Zz]|[+-]\\d{2}:\\d{2})$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    QString t = text;
    t[10] = QLatin1Char('T');
    t = t.toUpper();
    // Qt takes at most milliseconds.
    static const QRegularExpression longFraction(QStringLiteral("(\\.\\d{3})\\d+"));
    t.replace(longFraction, QStringLiteral("\\1"));
    const QDateTime d = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!d.isValid())
        return std::nullopt;
    return d.toUTC();
}

std::optional<QDateTime> parseSince(const QString &text)
{
    static const QRegularExpression date(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (date.match(text).hasMatch()) {
        const QDate d = QDate::fromString(text, Qt::ISODate);
        if (!d.isValid())
            return std::nullopt;
        return QDateTime(d, QTime(0, 0), Qt::UTC);
    }
    return parseTime(text);
}

static bool isInteger(const QJsonValue &v)
{
    return v.isDouble() && std::isfinite(v.toDouble()) && v.toDouble() == std::floor(v.toDouble()) &&
           std::fabs(v.toDouble()) <= 2147483647.0;
}

std::optional<Run> parseRecord(const QJsonObject &o, const QString &id, QString *why)
{
    Run r;
    r.id = id;
    if (r.id.isEmpty()) {
        const QJsonValue v = o.value(QLatin1String("id"));
        if (!v.isString() || v.toString().isEmpty()) {
            *why = QStringLiteral("no id");
            return std::nullopt;
        }
        r.id = v.toString();
    }
    const auto time = parseTime(o.value(QLatin1String("time")).toString());
    if (!time) {
        *why = QStringLiteral("no time in RFC 3339");
        return std::nullopt;
    }
    r.time = *time;
    // A run refused before its command was known says command null: a record all the same.
    const QJsonValue command = o.value(QLatin1String("command"));
    r.command = command.toString();
    if (r.command.isEmpty() && !command.isNull()) {
        *why = QStringLiteral("no command");
        return std::nullopt;
    }
    const QJsonValue exit = o.value(QLatin1String("exit"));
    if (!isInteger(exit)) {
        *why = QStringLiteral("no exit code");
        return std::nullopt;
    }
    r.exit = exit.toInt();
    r.host = o.value(QLatin1String("host")).toString();
    r.unit = o.value(QLatin1String("unit")).toString();

    for (const QJsonValue &pv : o.value(QLatin1String("positions")).toArray()) {
        const QJsonObject p = pv.toObject();
        const QString serial = normalSerial(p.value(QLatin1String("serial")).toString());
        if (!isInteger(p.value(QLatin1String("position"))) || serial.isEmpty())
            continue;
        Position pos;
        pos.position = p.value(QLatin1String("position")).toInt();
        pos.serial = serial;
        // Newer records say a state; older ones said verified true.
        const QJsonValue state = p.value(QLatin1String("state"));
        pos.verified = state.isString() ? state.toString() == QLatin1String("verified")
                                        : p.value(QLatin1String("verified")).toBool(false);
        r.positions.append(pos);
    }

    if (r.exit != 0) {
        r.failedStep = o.value(QLatin1String("failed_step")).toString();
        for (const QJsonValue &s : o.value(QLatin1String("steps")).toArray()) {
            if (!r.failedStep.isEmpty())
                break;
            const QJsonObject step = s.toObject();
            if (step.value(QLatin1String("ok")) == QJsonValue(false))
                r.failedStep = step.value(QLatin1String("step")).toString();
        }
        if (r.failedStep.isEmpty())
            r.failedStep = r.command.isEmpty() ? QStringLiteral("(no command)") : r.command;
    }
    if (r.command == QLatin1String("provision")) {
        for (const QJsonValue &v : o.value(QLatin1String("readings")).toArray()) {
            const QJsonValue mv = v.toObject().value(QLatin1String("mv"));
            if (mv.isDouble() && std::isfinite(mv.toDouble()))
                r.readings.append(mv.toDouble());
        }
    }
    r.record = o;
    return r;
}

// jsonb has no NUL character; the text "\\u0000" (a label may hold it) is six characters.
static bool holdsNul(const QJsonValue &v)
{
    if (v.isString())
        return v.toString().contains(QChar(0));
    if (v.isArray()) {
        const QJsonArray a = v.toArray();
        return std::any_of(a.begin(), a.end(), [](const QJsonValue &e) { return holdsNul(e); });
    }
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key().contains(QChar(0)) || holdsNul(it.value()))
                return true;
        }
    }
    return false;
}

std::optional<Run> parseLine(const QByteArray &line, QString *why)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        *why = error.error != QJsonParseError::NoError
                   ? QStringLiteral("not JSON: %1").arg(error.errorString())
                   : QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    if (holdsNul(o)) {
        *why = QStringLiteral("holds a NUL character");
        return std::nullopt;
    }
    const QJsonValue id = o.value(QLatin1String("id"));
    if (!id.isUndefined() && (!id.isString() || id.toString().isEmpty())) {
        *why = QStringLiteral("an id that is not text");
        return std::nullopt;
    }
    return parseRecord(o, id.isUndefined() ? derivedId(line) : QString(), why);
}

// --- redaction ---------------------------------------------------------------------------

static bool isSecretKey(const QString &key)
{
    return key == QLatin1String("password") || key == QLatin1String("sslpassword");
}

// How libpq tells a dbname that is a connection string of its own.
static bool isConnectionString(const QString &value)
{
    return value.contains(QLatin1Char('=')) || value.startsWith(QLatin1String("postgresql://")) ||
           value.startsWith(QLatin1String("postgres://"));
}

static QString redactUri(const QString &uri, int schemeEnd)
{
    QString out = uri;
    // The credentials end at the first '/' after the scheme, as libpq reads them.
    const int slash = uri.indexOf(QLatin1Char('/'), schemeEnd);
    const int authorityEnd = slash < 0 ? int(uri.size()) : slash;
    const int at = uri.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    int queryFrom = 0;
    if (at >= schemeEnd) {
        const int colon = uri.indexOf(QLatin1Char(':'), schemeEnd);
        if (colon >= 0 && colon < at)
            out = uri.left(colon + 1) + QStringLiteral("***") + uri.mid(at);
        queryFrom = int(out.indexOf(QLatin1Char('@'), schemeEnd));
    }
    const int q = out.indexOf(QLatin1Char('?'), queryFrom);
    if (q < 0)
        return out;
    QStringList params = out.mid(q + 1).split(QLatin1Char('&'));
    for (QString &p : params) {
        const int eq = p.indexOf(QLatin1Char('='));
        const QString key = QUrl::fromPercentEncoding(p.left(eq < 0 ? p.size() : eq).toUtf8());
        if (isSecretKey(key))
            p = p.left(eq < 0 ? p.size() : eq) + QStringLiteral("=***");
        else if (const QString v = QUrl::fromPercentEncoding(p.mid(eq + 1).toUtf8());
                 key == QLatin1String("dbname") && eq >= 0 && isConnectionString(v))
            p = p.left(eq + 1) + QString::fromUtf8(QUrl::toPercentEncoding(redactConnectionString(v)));
    }
    return out.left(q + 1) + params.join(QLatin1Char('&'));
}

QString redactConnectionString(const QString &conninfo)
{
    for (const QLatin1String scheme : {QLatin1String("postgresql://"), QLatin1String("postgres://")}) {
        if (conninfo.startsWith(scheme))
            return redactUri(conninfo, int(scheme.size()));
    }
    // keyword = value pairs, values bare or in single quotes, backslash escapes in either.
    struct Span
    {
        int from, to;
        QString with;
    };
    QList<Span> spans;
    const int n = int(conninfo.size());
    int i = 0;
    const auto skipSpace = [&] {
        while (i < n && conninfo.at(i).isSpace())
            ++i;
    };
    for (;;) {
        skipSpace();
        if (i >= n)
            break;
        const int keyFrom = i;
        while (i < n && !conninfo.at(i).isSpace() && conninfo.at(i) != QLatin1Char('='))
            ++i;
        const QString key = conninfo.mid(keyFrom, i - keyFrom);
        skipSpace();
        if (i >= n || conninfo.at(i) != QLatin1Char('='))
            return QStringLiteral("***"); // libpq refuses it too; nothing of it is kept
        ++i;
        skipSpace();
        const int valueFrom = i;
        QString value;
        if (i < n && conninfo.at(i) == QLatin1Char('\'')) {
            ++i;
            bool closed = false;
            while (i < n) {
                const QChar c = conninfo.at(i++);
                if (c == QLatin1Char('\\') && i < n) {
                    value += conninfo.at(i++);
                } else if (c == QLatin1Char('\'')) {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed)
                return QStringLiteral("***");
        } else {
            while (i < n && !conninfo.at(i).isSpace()) {
                const QChar c = conninfo.at(i++);
                if (c == QLatin1Char('\\') && i < n)
                    value += conninfo.at(i++);
                else
                    value += c;
            }
        }
        if (isSecretKey(key)) {
            spans.append({valueFrom, i, QStringLiteral("***")});
        } else if (key == QLatin1String("dbname") && isConnectionString(value)) {
            QString inner = redactConnectionString(value);
            if (inner != value)
                spans.append({valueFrom, i,
                              QLatin1Char('\'') +
                                  inner.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
                                      .replace(QLatin1Char('\''), QLatin1String("\\'")) +
                                  QLatin1Char('\'')});
        }
    }
    QString out = conninfo;
    for (auto it = spans.crbegin(); it != spans.crend(); ++it)
        out.replace(it->from, it->to - it->from, it->with);
    return out;
}

QString redactMessage(const QString &message, const QString &conninfo)
{
    QString out = message;
    if (!conninfo.isEmpty())
        out.replace(conninfo, redactConnectionString(conninfo));
    // libpq quotes a URI it refused in double quotes; one cut short by a blank is redacted as far
    // as it goes.
    static const QRegularExpression uri(QStringLiteral("postgres(?:ql)?://[^\\s\"]*"));
    static const QRegularExpression keyword(QStringLiteral(
        "\\b((?:ssl)?password\\s*=\\s*)(?!\\*\\*\\*(?:[&\\s\"]|$))('(?:[^'\\\\]|\\\\.)*'?|[^\\s\"]+)"));
    QString done;
    qsizetype from = 0;
    for (auto it = uri.globalMatch(out); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        done += out.mid(from, m.capturedStart() - from) + redactConnectionString(m.captured());
        from = m.capturedEnd();
    }
    done += out.mid(from);
    done.replace(keyword, QStringLiteral("\\1***"));
    return done;
}

// --- find ----------------------------------------------------------------------------------

std::optional<Position> matchingPosition(const Run &run, const QString &serial)
{
    if (serial.isEmpty())
        return std::nullopt;
    for (const Position &p : run.positions) {
        if (p.serial == serial)
            return p;
    }
    return std::nullopt;
}

bool matches(const Run &run, const QString &unit, const QString &serial)
{
    return (!run.unit.isEmpty() && run.unit == unit) || run.id == unit ||
           matchingPosition(run, serial).has_value();
}

void sortNewestFirst(QList<Run> *runs)
{
    std::stable_sort(runs->begin(), runs->end(), [](const Run &a, const Run &b) {
        if (a.time != b.time)
            return a.time > b.time;
        return a.id < b.id;
    });
}

// A field of a find line: a label with a tab or a line break in it must not split the line.
static QString field(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("-");
    QString f = text;
    for (QChar &c : f) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return f;
}

QString findLine(const Run &run, const std::optional<Position> &position)
{
    QStringList f{run.time.toString(Qt::ISODateWithMs), field(run.host), field(run.unit), field(run.command),
                  QStringLiteral("exit %1").arg(run.exit)};
    if (position)
        f << QStringLiteral("position %1 %2 %3")
                 .arg(position->position)
                 .arg(spacedSerial(position->serial),
                      position->verified ? QStringLiteral("verified") : QStringLiteral("not verified"));
    return f.join(QLatin1Char('\t'));
}

// --- summary -------------------------------------------------------------------------------

Summary summarize(const QList<Run> &runs)
{
    Summary s;
    QHash<QString, const Run *> latest;
    QList<double> all;
    QMap<QString, QList<double>> byHost;
    for (const Run &r : runs) {
        ++s.runs;
        if (r.exit == 0) {
            ++s.passed;
        } else {
            ++s.failed;
            ++s.failuresByStep[r.failedStep];
        }
        if (!r.unit.isEmpty()) {
            const Run *&l = latest[r.unit];
            if (!l || r.time > l->time || (r.time == l->time && r.id > l->id))
                l = &r;
        }
        all += r.readings;
        if (!r.readings.isEmpty())
            byHost[r.host] += r.readings;
    }
    for (auto it = latest.constBegin(); it != latest.constEnd(); ++it)
        (it.value()->exit == 0 ? s.unitsPassed : s.unitsFailed).append(it.key());
    s.unitsPassed.sort();
    s.unitsFailed.sort();
    s.readings = clilogic::statsOf(all);
    for (auto it = byHost.constBegin(); it != byHost.constEnd(); ++it)
        s.readingsByHost.insert(it.key(), clilogic::statsOf(it.value()));
    return s;
}

static QString statsText(const clilogic::Stats &st)
{
    if (st.n == 0)
        return QStringLiteral("n 0");
    const auto mv = [](double v) { return QString::number(v, 'f', 3); };
    return QStringLiteral("n %1, mean %2, min %3, max %4, stddev %5")
        .arg(st.n)
        .arg(mv(st.mean), mv(st.min), mv(st.max), QString::number(st.stddev, 'f', 4));
}

QString summaryText(const Summary &s)
{
    QStringList lines;
    lines << QStringLiteral("runs %1, passed %2, failed %3").arg(s.runs).arg(s.passed).arg(s.failed);
    QString units = QStringLiteral("units %1, latest run passed %2, failed %3")
                        .arg(s.unitsPassed.size() + s.unitsFailed.size())
                        .arg(s.unitsPassed.size())
                        .arg(s.unitsFailed.size());
    if (!s.unitsFailed.isEmpty())
        units += QStringLiteral(": ") + s.unitsFailed.join(QStringLiteral(", "));
    lines << units;
    QStringList steps;
    for (auto it = s.failuresByStep.constBegin(); it != s.failuresByStep.constEnd(); ++it)
        steps << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    lines << QStringLiteral("failures by step: %1")
                 .arg(steps.isEmpty() ? QStringLiteral("none") : steps.join(QStringLiteral(", ")));
    lines << QStringLiteral("provision readings (mV), all hosts: %1").arg(statsText(s.readings));
    for (auto it = s.readingsByHost.constBegin(); it != s.readingsByHost.constEnd(); ++it)
        lines << QStringLiteral("  %1: %2")
                     .arg(it.key().isEmpty() ? QStringLiteral("(no host)") : it.key(), statsText(it.value()));
    return lines.join(QLatin1Char('\n'));
}

QJsonObject summaryJson(const Summary &s)
{
    QJsonObject steps;
    for (auto it = s.failuresByStep.constBegin(); it != s.failuresByStep.constEnd(); ++it)
        steps.insert(it.key(), it.value());
    QJsonObject hosts;
    for (auto it = s.readingsByHost.constBegin(); it != s.readingsByHost.constEnd(); ++it)
        hosts.insert(it.key(), clilogic::statsJson(it.value()));
    return {{QStringLiteral("runs"), s.runs},
            {QStringLiteral("passed"), s.passed},
            {QStringLiteral("failed"), s.failed},
            {QStringLiteral("units"),
             QJsonObject{{QStringLiteral("passed"), QJsonArray::fromStringList(s.unitsPassed)},
                         {QStringLiteral("failed"), QJsonArray::fromStringList(s.unitsFailed)}}},
            {QStringLiteral("failures_by_step"), steps},
            {QStringLiteral("readings"), clilogic::statsJson(s.readings)},
            {QStringLiteral("readings_by_host"), hosts}};
}

} // namespace records
