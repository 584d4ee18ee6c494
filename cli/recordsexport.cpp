/*
 * Turns each run into CSV rows or a JUnit suite, and carries out the command that writes them to
 * standard output or saves the HTML report. A run comes from the files or the database, passes one
 * shared date filter, then goes either into a buffered writer or into the figures that the report
 * page is made from. The row and suite builders depend only on the run they are given, so runs can
 * be streamed one at a time. The header or opening tag has to be written before the first run, and
 * the closing tag and a last flush after the final one.
 */
#include "cli/recordsexport.h"

#include "cli/commandlogic.h"
#include "cli/files.h"
#include "cli/recordsreport.h"
#include "cli/session.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QXmlStreamWriter>

#include <cmath>
#include <cstdio>

namespace records {

namespace {

QString number(double v)
{
    // The shortest text that reads back as the same double, '.' whatever the locale.
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

// Quotes a field only when it holds a comma, a quote or a line break; other text goes out bare.
// Inner quotes are doubled before the outer pair is added, or the outer ones would be doubled too:
// a"b becomes "a""b".
QByteArray csvField(const QString &text)
{
    QByteArray b = text.toUtf8();
    if (b.contains(',') || b.contains('"') || b.contains('\n') || b.contains('\r')) {
        b.replace("\"", "\"\"");
        b = '"' + b + '"';
    }
    return b;
}

// The order of the tests matters: exit 0 wins over whatever the record says, and a bad-usage exit
// counts as refused before the fault is looked at. Only the remaining exits are split into
// interrupted and failed.
QString outcomeOfExit(const Run &r)
{
    if (r.exit == 0)
        return QStringLiteral("passed");
    if (r.exit == cli::BadUsage)
        return QStringLiteral("refused");
    if (r.record.value(QLatin1String("fault")).toString() == QLatin1String("interrupted"))
        return QStringLiteral("interrupted");
    return QStringLiteral("failed");
}

// A position's state as the record says it, newer records by name, older ones by booleans.
QString positionState(const QJsonObject &p)
{
    const QJsonValue state = p.value(QLatin1String("state"));
    if (state.isString())
        return state.toString();
    // Verified is tested before written, so an older record with both flags true reports the
    // stronger state. A missing flag reads as false and ends as "not written".
    if (p.value(QLatin1String("verified")).toBool(false))
        return QStringLiteral("verified");
    return p.value(QLatin1String("written")).toBool(false) ? QStringLiteral("written")
                                                           : QStringLiteral("not written");
}

// The placeholder keeps suite and test case names from being empty when a run has no command.
QString commandName(const Run &r)
{
    return r.command.isEmpty() ? QStringLiteral("(no command)") : r.command;
}

} // namespace

QString stationOf(const Run &run)
{
    const QString s = run.record.value(QLatin1String("station")).toString();
    return s.isEmpty() ? run.host : s;
}

// Takes both figures from the stats or both from the options, never one from each: if either stat
// is missing or not a number, the pair is parsed from the option texts. No limits come back unless
// both figures exist and are finite.
std::optional<SpecLimits> readingLimits(const Run &run)
{
    // The figures the run checked against; a run that ended before its stats has its options.
    const QJsonObject stats = run.record.value(QLatin1String("stats")).toObject();
    std::optional<double> expect, tolerance;
    if (stats.value(QLatin1String("expect")).isDouble() &&
        stats.value(QLatin1String("tolerance")).isDouble()) {
        expect = stats.value(QLatin1String("expect")).toDouble();
        tolerance = stats.value(QLatin1String("tolerance")).toDouble();
    } else {
        const QJsonObject options = run.record.value(QLatin1String("options")).toObject();
        expect = clilogic::parseMillivolts(options.value(QLatin1String("expect")).toString());
        tolerance = clilogic::parseMillivolts(options.value(QLatin1String("tolerance")).toString());
    }
    if (!expect || !tolerance || !std::isfinite(*expect) || !std::isfinite(*tolerance))
        return std::nullopt;
    // An expected 1000 with a tolerance of 5 gives 995 to 1005.
    return SpecLimits{*expect - *tolerance, *expect + *tolerance};
}

// Replaces only characters that markup cannot carry; '<', '&' and quotes pass through, so the
// caller still has to escape them, as the XML writer does here and esc() does for the HTML page.
QString markupSafe(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const ushort u = c.unicode();
        bool ok = (u >= 0x20 && u != 0x7F && !(u >= 0x80 && u < 0xA0) && u != 0xFFFE && u != 0xFFFF) ||
                  u == '\t' || u == '\n' || u == '\r';
        // Half of a surrogate pair passes the range test above, so pairs are handled first: both
        // halves are copied together and the index skips the second. What reaches the next test as
        // a surrogate is therefore a lone one.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
            continue;
        }
        if (c.isSurrogate())
            ok = false;
        if (ok)
            out += c;
        else
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
    }
    return out;
}

// The fourteen columns must stay in step with csvRows: the first six are its shared head, the
// other eight are the arguments of its row helper in the same order.
QByteArray csvHeader()
{
    return "time,station,host,unit,id,command,step,item,quantity,value,unit_of_measure,low,high,outcome\r\n";
}

QByteArray csvRows(const Run &run)
{
    QByteArray out;
    // The six columns that are the same on every row of a run are quoted once here and end in a
    // comma, ready for the step column.
    const QByteArray head = csvField(run.time.toString(Qt::ISODateWithMs)) + ',' + csvField(stationOf(run)) +
                            ',' + csvField(run.host) + ',' + csvField(run.unit) + ',' + csvField(run.id) +
                            ',' + csvField(run.command) + ',';
    // Quantity and unit of measure are appended without quoting, so they must stay plain literals
    // with no comma or quote; the other arguments go through csvField.
    const auto row = [&](const QString &step, const QString &item, const char *quantity, const QString &value,
                         const char *uom, const QString &low, const QString &high, const QString &outcome) {
        out += head + csvField(step) + ',' + csvField(item) + ',' + quantity + ',' + csvField(value) + ',' +
               uom + ',' + csvField(low) + ',' + csvField(high) + ',' + csvField(outcome) + "\r\n";
    };
    // Written for every run, so one with no steps, positions or readings still leaves a row.
    row(QString(), QString(), "exit", QString::number(run.exit), "", QString(), QString(),
        outcomeOfExit(run));
    // A step without a boolean "ok" counts as failed, the same rule junitSuite uses.
    for (const QJsonValue &v : run.record.value(QLatin1String("steps")).toArray()) {
        const QJsonObject s = v.toObject();
        row(s.value(QLatin1String("step")).toString(), QString(), "step", QString(), "", QString(), QString(),
            s.value(QLatin1String("ok")).toBool(false) ? QStringLiteral("passed") : QStringLiteral("failed"));
    }
    const bool provision = run.command == QLatin1String("provision");
    for (const QJsonValue &v : run.record.value(QLatin1String("positions")).toArray()) {
        const QJsonObject p = v.toObject();
        const QString serial = normalSerial(p.value(QLatin1String("serial")).toString());
        const QJsonValue position = p.value(QLatin1String("position"));
        // A position needs both a serial that survives normalising and a numeric index; otherwise
        // it gets no row at all, unlike a reading without a value.
        if (serial.isEmpty() || !position.isDouble())
            continue;
        row(provision ? QStringLiteral("serials") : QString(), QString::number(position.toInt()), "serial",
            spacedSerial(serial), "", QString(), QString(), positionState(p));
    }
    // Only a provision's readings are judged. For other commands the low, high and outcome columns
    // of a reading with a value stay empty.
    const std::optional<SpecLimits> found = provision ? readingLimits(run) : std::nullopt;
    // Copied out once: GCC 12 at -O2 (mingw) takes the optional's fields as maybe uninitialised.
    const bool hasLimits = found.has_value();
    const SpecLimits limits = found.value_or(SpecLimits{});
    const QString lowText = hasLimits ? number(limits.low) : QString();
    const QString highText = hasLimits ? number(limits.high) : QString();
    for (const QJsonValue &v : run.record.value(QLatin1String("readings")).toArray()) {
        const QJsonObject r = v.toObject();
        const QJsonValue mv = r.value(QLatin1String("mv"));
        // A provision's readings by sample, a read's by register.
        const QJsonValue item = r.value(QLatin1String(provision ? "sample" : "register"));
        const QString itemText = item.isDouble() ? QString::number(item.toInt()) : QString();
        // A reading without a finite number keeps its row, marked "no value" and with no limits,
        // so a gap in the measurements stays visible.
        if (!mv.isDouble() || !std::isfinite(mv.toDouble())) {
            row(provision ? QStringLiteral("expect") : QString(), itemText, "reading", QString(), "mV",
                QString(), QString(), QStringLiteral("no value"));
            continue;
        }
        const double x = mv.toDouble();
        QString outcome;
        // The small slack absorbs rounding in the computed limits: 0.8 less 0.1 is
        // 0.7000000000000001 as a double, so a reading of exactly 0.7 would otherwise fall
        // outside.
        if (hasLimits)
            outcome = x >= limits.low - 1e-9 && x <= limits.high + 1e-9 ? QStringLiteral("inside")
                                                                        : QStringLiteral("outside");
        row(provision ? QStringLiteral("expect") : QString(), itemText, "reading", number(x), "mV", lowText,
            highText, outcome);
    }
    return out;
}

QByteArray junitBegin()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"kv5826r-cli records\">\n";
}

QByteArray junitEnd()
{
    return "</testsuites>\n";
}

// Gathers the cases first, because the counts are attributes of the opening tag and must be known
// before any case is written. No XML declaration is written, so suites can follow one another
// between junitBegin and junitEnd.
QByteArray junitSuite(const Run &run)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    const QString command = commandName(run);
    // The unit names the suite where there is one; the run's id stands in when it is empty.
    const QString name = markupSafe(run.unit.isEmpty() ? QStringLiteral("%1 %2").arg(command, run.id)
                                                       : QStringLiteral("%1 %2").arg(command, run.unit));
    const QString reason = markupSafe(run.record.value(QLatin1String("reason")).toString());
    // The name is stored already passed through markupSafe, so it is written as it stands below.
    struct Case
    {
        QString name;
        bool failed;
    };
    QList<Case> cases;
    bool anyFailed = false;
    for (const QJsonValue &v : run.record.value(QLatin1String("steps")).toArray()) {
        const QJsonObject s = v.toObject();
        const bool failed = !s.value(QLatin1String("ok")).toBool(false);
        anyFailed = anyFailed || failed;
        cases.append({markupSafe(s.value(QLatin1String("step")).toString()), failed});
    }
    // A run without steps is one case; one that failed outside its steps has its own.
    if (cases.isEmpty() || (run.exit != 0 && !anyFailed))
        cases.append({markupSafe(command), run.exit != 0});
    int failures = 0;
    for (const Case &c : cases)
        failures += c.failed;
    // A missing duration counts as 0; 1234 ms is written as 1.234 seconds.
    const double seconds = run.record.value(QLatin1String("duration_ms")).toDouble(0) / 1000.0;
    w.writeStartElement(QStringLiteral("testsuite"));
    w.writeAttribute(QStringLiteral("name"), name);
    w.writeAttribute(QStringLiteral("tests"), QString::number(cases.size()));
    w.writeAttribute(QStringLiteral("failures"), QString::number(failures));
    w.writeAttribute(QStringLiteral("errors"), QStringLiteral("0"));
    w.writeAttribute(QStringLiteral("skipped"), QStringLiteral("0"));
    w.writeAttribute(QStringLiteral("time"), QString::number(seconds, 'f', 3));
    // JUnit's own form: UTC, to the second, without a zone.
    w.writeAttribute(QStringLiteral("timestamp"),
                     run.time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    w.writeAttribute(QStringLiteral("hostname"), markupSafe(run.host));
    w.writeStartElement(QStringLiteral("properties"));
    for (const auto &[key, value] :
         {std::pair{"id", run.id}, std::pair{"station", stationOf(run)}, std::pair{"unit", run.unit},
          std::pair{"exit", QString::number(run.exit)}}) {
        w.writeStartElement(QStringLiteral("property"));
        w.writeAttribute(QStringLiteral("name"), QLatin1String(key));
        w.writeAttribute(QStringLiteral("value"), markupSafe(value));
        w.writeEndElement();
    }
    w.writeEndElement();
    for (const Case &c : cases) {
        w.writeStartElement(QStringLiteral("testcase"));
        w.writeAttribute(QStringLiteral("classname"), markupSafe(command));
        w.writeAttribute(QStringLiteral("name"), c.name);
        // A record times the run, not its steps.
        w.writeAttribute(QStringLiteral("time"),
                         cases.size() == 1 ? QString::number(seconds, 'f', 3) : QStringLiteral("0.000"));
        // The record has one reason for the whole run, so each failed case repeats it. An empty
        // reason still gives the message "failed", with no text in the element.
        if (c.failed) {
            w.writeStartElement(QStringLiteral("failure"));
            w.writeAttribute(QStringLiteral("message"), reason.isEmpty() ? QStringLiteral("failed") : reason);
            w.writeAttribute(QStringLiteral("type"), c.name);
            w.writeCharacters(reason);
            w.writeEndElement();
        }
        w.writeEndElement();
    }
    w.writeEndElement();
    // The writer opens with a line break of its own.
    return out.trimmed() + '\n';
}

namespace {

// Standard output in large writes; the first failure (a closed pipe) ends the export.
class Sink
{
public:
    // Returns true without touching the stream until 65536 bytes have gathered, so an error shows
    // only at a flush. After a failure a small write returns true again; the caller has to
    // remember the first false and take the final verdict from flush().
    bool write(const QByteArray &b)
    {
        m_buffer += b;
        return m_buffer.size() < (1 << 16) || flush();
    }
    bool flush()
    {
        if (!m_failed && !m_buffer.isEmpty() &&
            std::fwrite(m_buffer.constData(), 1, size_t(m_buffer.size()), stdout) != size_t(m_buffer.size()))
            m_failed = true;
        // Cleared even after a failure, when nothing more is written, so the buffer does not keep
        // growing.
        m_buffer.clear();
        if (!m_failed && std::fflush(stdout) != 0)
            m_failed = true;
        return !m_failed;
    }

private:
    QByteArray m_buffer;
    // Once set it stays set, so a last flush() still reports an error met much earlier.
    bool m_failed = false;
};

} // namespace

// Checks the options before anything is read, so a usage error leaves standard output untouched.
// Export sends each run on as it arrives; report only adds up figures and makes the page after the
// last run.
int exportOrReport(const OutputRequest &r)
{
    const bool report = r.action == QLatin1String("report");
    const QString name = QStringLiteral("records %1").arg(r.action);
    // The two sides are equal when both sources are given or neither is, so this one test rejects
    // both mistakes.
    if (r.files.isEmpty() == !r.hasDb)
        return cli::usageError(QStringLiteral("%1 reads FILE... or --db URL, one of them").arg(name));
    const QString format = r.format.isEmpty() ? QStringLiteral("csv") : r.format;
    // Looks at the format as given, not at the default filled in above, which would make each
    // report seem to ask for csv.
    if (report && !r.format.isEmpty())
        return cli::usageError(QStringLiteral("records report does not take --format"));
    if (!report && format != QLatin1String("csv") && format != QLatin1String("junit"))
        return cli::usageError(QStringLiteral("--format '%1': expected csv or junit").arg(r.format));
    if (report && (!r.hasOutput || r.output.isEmpty()))
        return cli::usageError(QStringLiteral("records report needs -o REPORT.html"));
    if (!report && r.hasOutput)
        return cli::usageError(
            QStringLiteral("records export writes to standard output: it does not take -o"));

    Sink sink;
    ReportFigures figures;
    bool writing = true;
    const bool junit = format == QLatin1String("junit");
    const auto each = [&](Run &run) {
        // A run at exactly the given time is kept. The database query gets the same bound, but the
        // file reader does not, so for files this is the test that applies it.
        if (r.since && run.time < *r.since)
            return;
        if (report) {
            figures.add(run);
        } else if (writing) {
            // After a failed write the remaining runs are ignored. The database loop is also told
            // to stop through its return value; the file reader's callback returns nothing and has
            // no such signal.
            writing = sink.write(junit ? junitSuite(run) : csvRows(run));
        }
    };
    // This only enters the buffer, so if the database then fails to open, the command returns with
    // nothing written to standard output.
    if (!report)
        sink.write(junit ? junitBegin() : csvHeader());
    if (r.hasDb) {
        pgstore::Store store;
        QString error;
        const bool ok = store.open(r.db, r.limits, &error) && store.eachRun(
                                                                  r.since,
                                                                  [&](Run &run) {
                                                                      each(run);
                                                                      return writing;
                                                                  },
                                                                  &error);
        if (!ok)
            return cli::failure(QStringLiteral("%1: %2").arg(name, error), cli::ModuleFailed);
    } else if (!r.readFiles(r.files, each)) {
        return cli::BadUsage;
    }
    if (!report) {
        // The closing tag is skipped once writing has failed; the flush below then turns that
        // failure into the exit code.
        if (writing)
            sink.write(junit ? junitEnd() : QByteArray());
        if (!sink.flush())
            return cli::failure(QStringLiteral("%1: cannot write to standard output").arg(name),
                                cli::ModuleFailed);
        return cli::Done;
    }
    const QByteArray html = reportHtml(figures.finish());
    QString error;
    if (!files::save(r.output, html, &error))
        return cli::failure(QStringLiteral("%1: cannot write %2: %3").arg(name, r.output, error),
                            cli::ModuleFailed);
    if (r.json)
        cli::outLine(clilogic::jsonLine({{QStringLiteral("report"), r.output}, {QStringLiteral("exit"), 0}}));
    return cli::Done;
}

} // namespace records
