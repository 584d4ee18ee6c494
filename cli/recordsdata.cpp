/*
 * Turns a JSON line into a Run, and lists of Runs into find lines and into yield and capability
 * figures, as text or JSON. parseLine checks the JSON and its id, then hands the object to
 * parseRecord, which fills the Run or writes the reason it cannot. summarize feeds provision runs
 * to Group accumulators, one for all and one per station, closes each with a single finish, and
 * the resulting Summary goes to summaryText or summaryJson. Separately, the redaction functions
 * replace passwords in connection strings and in messages that quote them. The functions share no
 * state beyond constant regular expressions.
 */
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

// Hashes the raw bytes, not the parsed object, so a different key order or inner spacing gives
// another id. Trimming first keeps a trailing newline or carriage return from changing it.
QString derivedId(const QByteArray &line)
{
    return QStringLiteral("sha256-") +
           QString::fromLatin1(QCryptographicHash::hash(line.trimmed(), QCryptographicHash::Sha256).toHex());
}

// Blanks are dropped before the check, so "28 ff 64 1e 02 00 00 5a" becomes "28FF641E0200005A".
// Other separators, such as colons or hyphens, stay in and make the result empty.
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
    // The form check comes first because the line that sets character 10 relies on a string of at
    // least that length.
    if (!form.match(text).hasMatch())
        return std::nullopt;
    QString t = text;
    // RFC 3339 allows a blank or a small t here, and a small z at the end; both are brought to the
    // one spelling Qt is given.
    t[10] = QLatin1Char('T');
    t = t.toUpper();
    // Qt takes at most milliseconds.
    static const QRegularExpression longFraction(QStringLiteral("(\\.\\d{3})\\d+"));
    // Digits past the third are cut, not rounded: ".123987Z" becomes ".123Z". A fraction of one to
    // three digits is left as it is.
    t.replace(longFraction, QStringLiteral("\\1"));
    // The pattern checks digits, not the calendar, so a month 13 passes it and is refused here as
    // an invalid date.
    const QDateTime d = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!d.isValid())
        return std::nullopt;
    // Times from stations with different offsets become comparable and print alike: 12:00:00+02:00
    // is kept as 10:00:00Z.
    return d.toUTC();
}

std::optional<QDateTime> parseSince(const QString &text)
{
    static const QRegularExpression date(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    // A bare date has to be tried first, since parseTime refuses text without a time and an
    // offset.
    if (date.match(text).hasMatch()) {
        const QDate d = QDate::fromString(text, Qt::ISODate);
        if (!d.isValid())
            return std::nullopt;
        return QDateTime(d, QTime(0, 0), Qt::UTC);
    }
    return parseTime(text);
}

// True for a JSON number without a fraction whose size fits an int, so a toInt after this check
// cannot fall back to its default. 3.0 passes; 3.5, the text "3" and 2147483648 do not. The bound
// is symmetric, so -2147483648 is refused as well.
static bool isInteger(const QJsonValue &v)
{
    return v.isDouble() && std::isfinite(v.toDouble()) && v.toDouble() == std::floor(v.toDouble()) &&
           std::fabs(v.toDouble()) <= 2147483647.0;
}

// A non-empty id overrides the record's own; with an empty one the object must hold its own.
// Missing id, time, command or exit refuses the whole record, while flaws in positions, readings
// or options just leave those parts out. why is written on refusal and must not be null.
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
    // A time that is missing or not text arrives as an empty string, which parseTime refuses.
    const auto time = parseTime(o.value(QLatin1String("time")).toString());
    if (!time) {
        *why = QStringLiteral("no time in RFC 3339");
        return std::nullopt;
    }
    r.time = *time;
    // A run refused before its command was known says command null: a record all the same.
    const QJsonValue command = o.value(QLatin1String("command"));
    r.command = command.toString();
    // Null passes with an empty command. A missing key is undefined rather than null, so it is
    // refused, as are an empty string and a number.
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
    r.station = o.value(QLatin1String("station")).toString();
    // Summaries group by station, so a record without one is counted under its host. When both are
    // missing the station stays empty.
    if (r.station.isEmpty())
        r.station = r.host;

    for (const QJsonValue &pv : o.value(QLatin1String("positions")).toArray()) {
        const QJsonObject p = pv.toObject();
        const QString serial = normalSerial(p.value(QLatin1String("serial")).toString());
        // A position without a whole number or a valid serial is skipped, and the record is kept
        // with the others.
        if (!isInteger(p.value(QLatin1String("position"))) || serial.isEmpty())
            continue;
        Position pos;
        pos.position = p.value(QLatin1String("position")).toInt();
        pos.serial = serial;
        // Newer records say a state; older ones said verified true.
        const QJsonValue state = p.value(QLatin1String("state"));
        // When state is text it decides alone: state "written" beside verified true counts as not
        // verified.
        pos.verified = state.isString() ? state.toString() == QLatin1String("verified")
                                        : p.value(QLatin1String("verified")).toBool(false);
        r.positions.append(pos);
    }

    // Finds a name for the failure in order of preference: failed_step, the first step marked ok
    // false that has a name, the command, then "(no command)". A failed run therefore leaves here
    // with a non-empty failedStep, which Group uses as its key for counting failures.
    if (r.exit != 0) {
        r.failedStep = o.value(QLatin1String("failed_step")).toString();
        for (const QJsonValue &s : o.value(QLatin1String("steps")).toArray()) {
            if (!r.failedStep.isEmpty())
                break;
            const QJsonObject step = s.toObject();
            // Compares with a real JSON false, so a step that lacks ok, or has null there, is not
            // taken for the failed one.
            if (step.value(QLatin1String("ok")) == QJsonValue(false))
                r.failedStep = step.value(QLatin1String("step")).toString();
        }
        if (r.failedStep.isEmpty())
            r.failedStep = r.command.isEmpty() ? QStringLiteral("(no command)") : r.command;
    }
    if (r.command == QLatin1String("provision")) {
        const QJsonObject options = o.value(QLatin1String("options")).toObject();
        const auto expect = clilogic::parseMillivolts(options.value(QLatin1String("expect")).toString());
        const auto tolerance =
            clilogic::parseMillivolts(options.value(QLatin1String("tolerance")).toString());
        // Both limits are set or neither is. Group::add relies on this: it tests expectMv and then
        // reads toleranceMv unchecked.
        if (expect && tolerance) {
            r.expectMv = expect;
            r.toleranceMv = tolerance;
        }
        for (const QJsonValue &v : o.value(QLatin1String("readings")).toArray()) {
            const QJsonValue mv = v.toObject().value(QLatin1String("mv"));
            if (mv.isDouble() && std::isfinite(mv.toDouble()))
                r.readings.append(mv.toDouble());
        }
    }
    // The complete object is kept as well, including keys that have no member in Run.
    r.record = o;
    return r;
}

// jsonb has no NUL character; the text "\\u0000" (a label may hold it) is six characters.
static bool holdsNul(const QJsonValue &v)
{
    // Walks the value recursively, so a NUL at any depth is found; numbers, booleans and null fall
    // through to false.
    if (v.isString())
        return v.toString().contains(QChar(0));
    if (v.isArray()) {
        const QJsonArray a = v.toArray();
        return std::any_of(a.begin(), a.end(), [](const QJsonValue &e) { return holdsNul(e); });
    }
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            // Object keys are text too and are checked like the values.
            if (it.key().contains(QChar(0)) || holdsNul(it.value()))
                return true;
        }
    }
    return false;
}

// Refuses, in this order, text that is not JSON, JSON that is not an object, a NUL character and a
// bad id; parseRecord then checks the rest.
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
    // Only a missing id is replaced by a derived one. An id that is present but null, a number or
    // empty refuses the line.
    if (!id.isUndefined() && (!id.isString() || id.toString().isEmpty())) {
        *why = QStringLiteral("an id that is not text");
        return std::nullopt;
    }
    // An empty second argument tells parseRecord to take the id from the object.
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
    // The last '@' is taken, so a password that holds one unescaped is covered whole: "u:a@b@h"
    // becomes "u:***@h".
    const int at = uri.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    int queryFrom = 0;
    if (at >= schemeEnd) {
        const int colon = uri.indexOf(QLatin1Char(':'), schemeEnd);
        // A colon after the '@' belongs to a port, as in "u@h:5432", and is left alone.
        if (colon >= 0 && colon < at)
            out = uri.left(colon + 1) + QStringLiteral("***") + uri.mid(at);
        // Searched again in out because the replacement may have moved the '@'. Starting the query
        // search here keeps a '?' inside the credentials from being taken for the start of the
        // parameters.
        queryFrom = int(out.indexOf(QLatin1Char('@'), schemeEnd));
    }
    const int q = out.indexOf(QLatin1Char('?'), queryFrom);
    if (q < 0)
        return out;
    QStringList params = out.mid(q + 1).split(QLatin1Char('&'));
    for (QString &p : params) {
        const int eq = p.indexOf(QLatin1Char('='));
        // The key is decoded before it is compared, so "pass%77ord" is recognised as password. A
        // parameter without '=' is taken as a key in full.
        const QString key = QUrl::fromPercentEncoding(p.left(eq < 0 ? p.size() : eq).toUtf8());
        // A dbname that is itself a connection string is decoded, redacted by recursion and
        // encoded again. The encoding covers the asterisks too, so a password inside it shows as
        // %2A%2A%2A.
        if (isSecretKey(key))
            p = p.left(eq < 0 ? p.size() : eq) + QStringLiteral("=***");
        else if (const QString v = QUrl::fromPercentEncoding(p.mid(eq + 1).toUtf8());
                 key == QLatin1String("dbname") && eq >= 0 && isConnectionString(v))
            p = p.left(eq + 1) + QString::fromUtf8(QUrl::toPercentEncoding(redactConnectionString(v)));
    }
    return out.left(q + 1) + params.join(QLatin1Char('&'));
}

// Handles both forms libpq takes: a URI goes to redactUri, anything else is read as keyword =
// value pairs. Text that cannot be split into pairs comes back as just "***", because the bounds
// of a password in it are unknown.
QString redactConnectionString(const QString &conninfo)
{
    for (const QLatin1String scheme : {QLatin1String("postgresql://"), QLatin1String("postgres://")}) {
        if (conninfo.startsWith(scheme))
            return redactUri(conninfo, int(scheme.size()));
    }
    // keyword = value pairs, values bare or in single quotes, backslash escapes in either.
    struct Span
    {
        // A half-open range of conninfo, from up to but not including to, and the text that takes
        // its place.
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
        // Blanks are allowed on both sides of '=', and the value starts at the first character
        // after them.
        skipSpace();
        const int valueFrom = i;
        QString value;
        if (i < n && conninfo.at(i) == QLatin1Char('\'')) {
            ++i;
            bool closed = false;
            while (i < n) {
                const QChar c = conninfo.at(i++);
                // The character after a backslash is taken literally, so \' does not end the
                // quoted value.
                if (c == QLatin1Char('\\') && i < n) {
                    value += conninfo.at(i++);
                } else if (c == QLatin1Char('\'')) {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            // Without a closing quote the end of the value is unknown, so the whole string is
            // given up.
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
            // The span starts at the opening quote and ends after the closing one. In "host=h
            // password='a b'" it is 16 to 21, which gives "host=h password=***".
            spans.append({valueFrom, i, QStringLiteral("***")});
        } else if (key == QLatin1String("dbname") && isConnectionString(value)) {
            // A dbname with nothing to redact keeps its original spelling. Otherwise it is quoted
            // anew, backslashes escaped before quotes; the other way round would double the
            // backslashes just added for the quotes.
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
    // Spans are replaced from the last to the first, because each replacement may change the
    // length and would shift the offsets of those behind it.
    for (auto it = spans.crbegin(); it != spans.crend(); ++it)
        out.replace(it->from, it->to - it->from, it->with);
    return out;
}

// Works in three passes: conninfo quoted word for word, then each URI, then password = value pairs
// anywhere in the text.
QString redactMessage(const QString &message, const QString &conninfo)
{
    QString out = message;
    // Replacing an empty string would insert text between the characters, so an empty conninfo is
    // passed over.
    if (!conninfo.isEmpty())
        out.replace(conninfo, redactConnectionString(conninfo));
    // libpq quotes a URI it refused in double quotes; one cut short by a blank is redacted as far
    // as it goes.
    static const QRegularExpression uri(QStringLiteral("postgres(?:ql)?://[^\\s\"]*"));
    // The lookahead skips values that are already ***. Without it the bare-value branch would run
    // on and swallow the rest of a URI, turning "password=***&sslmode=require" into
    // "password=***". The closing quote is optional, so a quoted value cut short in the message is
    // still covered.
    static const QRegularExpression keyword(QStringLiteral(
        "\\b((?:ssl)?password\\s*=\\s*)(?!\\*\\*\\*(?:[&\\s\"]|$))('(?:[^'\\\\]|\\\\.)*'?|[^\\s\"]+)"));
    QString done;
    qsizetype from = 0;
    // The matches hold offsets into out, so out stays unchanged and the result is collected in
    // done.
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
    // normalSerial gives an empty string for text that is no serial, and that must match no
    // position.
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
    // The check for an empty unit keeps an empty search text from matching the runs that name no
    // unit.
    return (!run.unit.isEmpty() && run.unit == unit) || run.id == unit ||
           matchingPosition(run, serial).has_value();
}

// Runs equal in both time and id keep the order they came in.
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
    // An empty field prints as "-", so the columns after it keep their place and the tab-separated
    // line stays splittable.
    if (text.isEmpty())
        return QStringLiteral("-");
    QString f = text;
    for (QChar &c : f) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return f;
}

// The line has five columns, or six when a position is given. A null command comes out as "-"
// through field.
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

void capabilityOf(Capability *c)
{
    // Cleared first, so figures from an earlier call do not outlive limits or readings that no
    // longer allow them. The caller sets readings, low and high beforehand.
    c->cp.reset();
    c->cpk.reset();
    const clilogic::Stats &st = c->readings;
    // Written as not greater than zero so that a NaN deviation is turned away along with zero.
    if (!c->low || !c->high || st.n < 2 || !(st.stddev > 0))
        return;
    c->cp = (*c->high - *c->low) / (6 * st.stddev);
    // The nearer limit decides. With limits 90 to 110, mean 102 and sd 2, Cp is 20 / 12 = 1.67 and
    // Cpk is 8 / 6 = 1.33.
    c->cpk = qMin(*c->high - st.mean, st.mean - *c->low) / (3 * st.stddev);
}

namespace {

// Ordered by time, then id.
bool earlier(const Run *a, const Run *b)
{
    return a->time < b->time || (a->time == b->time && a->id < b->id);
}

// Collects the provisions of one station or of all: add once per run, then finish exactly once,
// since finish counts on top of what y already holds. It keeps pointers to the runs, so their list
// must stay alive and unchanged until finish returns.
struct Group
{
    YieldGroup y;
    QHash<QString, QPair<const Run *, const Run *>> units; // first and latest
    QList<double> readings;
    // Distinct pairs of expected value and tolerance, compared as exact doubles; runs without
    // readings add nothing here.
    QSet<QPair<double, double>> limits;
    bool noLimits = false;

    void add(const Run &r)
    {
        // Returns before anything else is counted, so a refused run affects neither its unit's
        // first and latest result nor the readings.
        if (r.exit == 2) {
            ++y.refused;
            return;
        }
        ++y.provisions;
        // The comparison adds 1 or 0.
        y.passed += r.exit == 0;
        if (r.exit != 0)
            ++y.failuresByStep[r.failedStep];
        // Runs without a label cannot be told apart by unit, so they are counted separately and
        // stay out of both yields.
        if (r.unit.isEmpty()) {
            ++y.unlabelled;
            y.unlabelledPassed += r.exit == 0;
        } else {
            auto it = units.find(r.unit);
            if (it == units.end()) {
                units.insert(r.unit, {&r, &r});
            } else {
                // The two tests are independent and strict, so runs may be added in any order, and
                // one with the same time and id replaces neither.
                if (earlier(&r, it->first))
                    it->first = &r;
                if (earlier(it->second, &r))
                    it->second = &r;
            }
        }
        if (!r.readings.isEmpty()) {
            readings += r.readings;
            if (r.expectMv)
                limits.insert({*r.expectMv, *r.toleranceMv});
            else
                noLimits = true;
        }
    }

    // Derives the unit counts and the capability from what add collected. A unit that failed at
    // 10:00 and passed at 11:00 counts in finalPassed but not in firstPassed.
    YieldGroup finish()
    {
        for (auto it = units.constBegin(); it != units.constEnd(); ++it) {
            ++y.units;
            y.firstPassed += it->first->exit == 0;
            if (it->second->exit == 0)
                ++y.finalPassed;
            else
                y.failing << it.key();
        }
        // The units come out of a hash in no fixed order; sorting makes the output repeatable.
        y.failing.sort();
        Capability &c = y.capability;
        c.readings = clilogic::statsOf(readings);
        // Having no limits counts as a set of its own: runs with 100 and 5 mixed with runs that
        // have none make 1 + 1, so the limits differ.
        c.limitsDiffer = limits.size() + (noLimits ? 1 : 0) > 1;
        if (limits.size() == 1 && !noLimits) {
            const QPair<double, double> l = *limits.constBegin();
            // An expected 100 with a tolerance of 5 gives 95 to 105. When limits differ or are
            // absent, low and high stay unset, and capabilityOf then gives no Cp or Cpk.
            c.low = l.first - l.second;
            c.high = l.first + l.second;
        }
        capabilityOf(&c);
        return y;
    }
};

} // namespace

// Each provision goes into two groups, the overall one and its station's. Duplicates are not
// dropped here: a provision listed twice counts twice.
Summary summarize(const QList<Run> &runs)
{
    Summary s;
    Group all;
    QMap<QString, Group> stations;
    // This has to stay a reference into runs, because Group::add stores the address of the run it
    // is given.
    for (const Run &r : runs) {
        if (r.command != QLatin1String("provision")) {
            CommandCount &c = s.otherCommands[r.command];
            ++c.runs;
            // For other commands each non-zero exit counts as failed, 2 included, unlike for
            // provisions.
            c.failed += r.exit != 0;
            continue;
        }
        all.add(r);
        stations[r.station].add(r);
    }
    s.all = all.finish();
    for (auto it = stations.begin(); it != stations.end(); ++it)
        s.byStation.insert(it.key(), it.value().finish());
    return s;
}

namespace {

QString percent(int part, int whole)
{
    // Nothing to divide by prints as "-" rather than 0%. 2 of 3 gives 66.7%.
    return whole ? QStringLiteral("%1%").arg(100.0 * part / whole, 0, 'f', 1) : QStringLiteral("-");
}

QString mv(double v)
{
    return QString::number(v, 'f', 3);
}

QString capabilityText(const Capability &c)
{
    const clilogic::Stats &st = c.readings;
    if (st.n == 0)
        return QStringLiteral("readings n 0");
    QString t = QStringLiteral("readings n %1, mean %2, sd %3 mV")
                    .arg(st.n)
                    .arg(mv(st.mean), QString::number(st.stddev, 'f', 4));
    // Differing limits are tested first: they too leave low unset and would otherwise be reported
    // as no limits.
    if (c.limitsDiffer)
        t += QStringLiteral("; limits differ between runs, no Cp/Cpk");
    else if (!c.low)
        t += QStringLiteral("; no limits");
    else if (!c.cp)
        t += QStringLiteral("; limits %1 to %2 mV, too few readings or no spread for Cp/Cpk")
                 .arg(mv(*c.low), mv(*c.high));
    else
        t += QStringLiteral("; limits %1 to %2 mV, Cp %3, Cpk %4")
                 .arg(mv(*c.low), mv(*c.high), QString::number(*c.cp, 'f', 2),
                      QString::number(*c.cpk, 'f', 2));
    return t;
}

// Failed is not stored but computed as provisions less passed; refused runs are in neither number.
QStringList groupText(const YieldGroup &y, const QString &indent)
{
    QStringList lines;
    lines << indent + QStringLiteral("provisions %1, passed %2, failed %3, refused %4 (not counted)")
                          .arg(y.provisions)
                          .arg(y.passed)
                          .arg(y.provisions - y.passed)
                          .arg(y.refused);
    lines << indent + QStringLiteral("units %1, first-pass yield %2 (%3), final yield %4 (%5)")
                          .arg(y.units)
                          .arg(percent(y.firstPassed, y.units))
                          .arg(y.firstPassed)
                          .arg(percent(y.finalPassed, y.units))
                          .arg(y.finalPassed);
    if (y.unlabelled)
        lines << indent + QStringLiteral("unlabelled provisions %1, passed %2")
                              .arg(y.unlabelled)
                              .arg(y.unlabelledPassed);
    QStringList steps;
    for (auto it = y.failuresByStep.constBegin(); it != y.failuresByStep.constEnd(); ++it)
        steps << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    if (!steps.isEmpty())
        lines << indent + QStringLiteral("failures by step: %1").arg(steps.join(QStringLiteral(", ")));
    lines << indent + capabilityText(y.capability);
    lines << indent + QStringLiteral("units still failing: %1").arg(y.failing.size());
    for (const QString &u : y.failing)
        lines << indent + QStringLiteral("  ") + u;
    return lines;
}

// An absent figure is written as null, so the key is present in the output either way.
QJsonValue orNull(const std::optional<double> &v)
{
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QJsonObject groupJson(const YieldGroup &y)
{
    QJsonObject steps;
    for (auto it = y.failuresByStep.constBegin(); it != y.failuresByStep.constEnd(); ++it)
        steps.insert(it.key(), it.value());
    // Yields are fractions here, not percentages: 1 of 4 is 0.25, and null when the group has no
    // labelled units.
    const auto ratio = [](int part, int whole) {
        return whole ? QJsonValue(double(part) / whole) : QJsonValue(QJsonValue::Null);
    };
    const Capability &c = y.capability;
    // Starts from the object statsJson makes of the figures and adds the limits and capability to
    // it.
    QJsonObject readings = clilogic::statsJson(c.readings);
    readings.insert(QStringLiteral("low"), orNull(c.low));
    readings.insert(QStringLiteral("high"), orNull(c.high));
    readings.insert(QStringLiteral("limits_differ"), c.limitsDiffer);
    readings.insert(QStringLiteral("cp"), orNull(c.cp));
    readings.insert(QStringLiteral("cpk"), orNull(c.cpk));
    return {{QStringLiteral("provisions"), y.provisions},
            {QStringLiteral("passed"), y.passed},
            {QStringLiteral("failed"), y.provisions - y.passed},
            {QStringLiteral("refused"), y.refused},
            {QStringLiteral("units"), y.units},
            {QStringLiteral("first_passed"), y.firstPassed},
            {QStringLiteral("final_passed"), y.finalPassed},
            {QStringLiteral("first_pass_yield"), ratio(y.firstPassed, y.units)},
            {QStringLiteral("final_yield"), ratio(y.finalPassed, y.units)},
            {QStringLiteral("failing"), QJsonArray::fromStringList(y.failing)},
            {QStringLiteral("unlabelled"), y.unlabelled},
            {QStringLiteral("unlabelled_passed"), y.unlabelledPassed},
            {QStringLiteral("failures_by_step"), steps},
            {QStringLiteral("readings"), readings}};
}

} // namespace

QString summaryText(const Summary &s)
{
    QStringList lines{QStringLiteral("provision, all stations:")};
    lines += groupText(s.all, QStringLiteral("  "));
    for (auto it = s.byStation.constBegin(); it != s.byStation.constEnd(); ++it) {
        // The key is empty when a record named neither station nor host.
        lines << QStringLiteral("provision, station %1:")
                     .arg(it.key().isEmpty() ? QStringLiteral("(no station)") : it.key());
        lines += groupText(it.value(), QStringLiteral("  "));
    }
    QStringList other;
    for (auto it = s.otherCommands.constBegin(); it != s.otherCommands.constEnd(); ++it)
        other << QStringLiteral("%1 %2 (failed %3)")
                     .arg(it.key().isEmpty() ? QStringLiteral("(refused, no command)") : it.key())
                     .arg(it->runs)
                     .arg(it->failed);
    lines << QStringLiteral("other commands: %1")
                 .arg(other.isEmpty() ? QStringLiteral("none") : other.join(QStringLiteral(", ")));
    return lines.join(QLatin1Char('\n'));
}

// Unlike the text form, empty station and command names stay as empty keys here, and the caller
// has to expect them.
QJsonObject summaryJson(const Summary &s)
{
    QJsonObject stations;
    for (auto it = s.byStation.constBegin(); it != s.byStation.constEnd(); ++it)
        stations.insert(it.key(), groupJson(it.value()));
    QJsonObject other;
    for (auto it = s.otherCommands.constBegin(); it != s.otherCommands.constEnd(); ++it)
        other.insert(it.key(),
                     QJsonObject{{QStringLiteral("runs"), it->runs}, {QStringLiteral("failed"), it->failed}});
    return {{QStringLiteral("provision"), groupJson(s.all)},
            {QStringLiteral("stations"), stations},
            {QStringLiteral("other_commands"), other}};
}

} // namespace records
