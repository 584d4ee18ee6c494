// records report: its yields, capability and failures against figures worked out here from the
// runs, and the page opened in a real headless Chromium (which must be installed: the test fails
// without it).

#include "cli/recordsreport.h"
#include "tests/cli/pgserver.h"
#include "tests/cli/recordlines.h"
#include "tests/support/childrun.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <unistd.h>

using namespace childrun;

namespace {

// "TIME ID STATION UNIT COMMAND EXIT [STEP]": UNIT - for none; STEP the failed one.
QJsonObject run(const QString &fields)
{
    // The split is on single spaces, so no field can hold a space, and a doubled one would shift
    // the fields after it. The first six are read with at() and must be there.
    const QStringList f = fields.split(' ');
    // A failed run without STEP gets the reason "failed at " with nothing after it, since value(6)
    // yields an empty string past the end of the list.
    QJsonObject o{{"time", f.at(0)},         {"id", f.at(1)},
                  {"host", f.at(2)},         {"command", f.at(4)},
                  {"exit", f.at(5).toInt()}, {"reason", f.at(5) == "0" ? "ok" : "failed at " + f.value(6)}};
    // For - the key is left out altogether, not stored as an empty label.
    if (f.at(3) != "-")
        o.insert("unit", f.at(3));
    // STEP alone decides this, not the exit code: a refused run such as "provision 2" carries
    // neither steps nor failed_step.
    if (f.size() > 6) {
        o.insert("steps", QJsonArray{QJsonObject{{"step", f.at(6)}, {"ok", false}}});
        o.insert("failed_step", f.at(6));
    }
    return o;
}

// The order given is kept, so a row can hand reportOf its runs out of time order.
QList<records::Run> parsedAll(const QStringList &runsFields)
{
    QList<records::Run> runs;
    for (const QString &s : runsFields)
        runs << parsed(run(s));
    return runs;
}

QJsonArray readings(const QList<double> &mv)
{
    QJsonArray a;
    int k = 0;
    for (double v : mv)
        a.append(QJsonObject{{"sample", ++k}, {"mv", v}});
    return a;
}

// A provision's limits can stand in two places: as numbers under stats or as text under options.
// "8" and "0.05" mean 7.95 to 8.05 either way, and the capability test needs both forms to check
// that they land in one group.
QJsonObject measured(const QString &fields, const QList<double> &mv, const QString &expect,
                     const QString &tolerance, bool stats)
{
    QJsonObject o = run(fields);
    o.insert("readings", readings(mv));
    if (stats)
        o.insert("stats", QJsonObject{{"expect", expect.toDouble()}, {"tolerance", tolerance.toDouble()}});
    else
        o.insert("options", QJsonObject{{"expect", expect}, {"tolerance", tolerance}});
    return o;
}

struct Pk
{
    double mean = 0, sd = 0, cp = 0, cpk = 0;
};

// Worked out apart from the report's own code, to hold its figures against. It needs two or more
// values that are not all equal: a single one makes the sd 0/0, and equal ones make it zero, which
// Cp then divides by. For {7.0, 7.1} within 6.8 to 7.2 the mean is 7.05, the sd 0.0707, Cp 0.4 /
// 0.424 = 0.94 and Cpk 0.15 / 0.212 = 0.71.
Pk capability(const QList<double> &v, double low, double high)
{
    Pk p;
    for (double x : v)
        p.mean += x;
    p.mean /= v.size();
    for (double x : v)
        p.sd += (x - p.mean) * (x - p.mean);
    p.sd = std::sqrt(p.sd / (v.size() - 1));
    p.cp = (high - low) / (6 * p.sd);
    // The limit nearer to the mean decides, so Cpk equals Cp only for a centred mean and is
    // negative when the mean lies outside the limits.
    p.cpk = std::min(high - p.mean, p.mean - low) / (3 * p.sd);
    return p;
}

// The line of several stations and days the page is drawn from.
QList<QJsonObject> lineRuns()
{
    // The expected figures in inChromium are counted from these runs, so a change here changes
    // them too. U2 fails in a2 and passes in a3; a4 is 01:30 on 2 December in UTC; the read a6
    // does not make up for U4's failure in a5; a7 is refused and tests nothing; a8 has a label
    // full of markup characters, without a space because run() splits on spaces; a9 has no unit.
    return {
        measured("2026-12-01T08:00:00Z a1 st-1 U1 provision 0", {8.01, 8.02, 7.99}, "8", "0.05", true),
        measured("2026-12-01T08:10:00Z a2 st-1 U2 provision 1 expect", {8.2, 8.1}, "8", "0.05", true),
        run("2026-12-01T09:00:00Z a3 st-1 U2 provision 0"),
        measured("2026-12-01T23:30:00-02:00 a4 st-2 U3 provision 0", {7.0, 7.1}, "7.0", "0.2", false),
        run("2026-12-02T10:00:00Z a5 st-2 U4 provision 1 serials"),
        run("2026-12-02T10:05:00Z a6 st-2 U4 read 0"),
        run("2026-12-02T11:00:00Z a7 st-2 U5 provision 2"),
        run("2026-12-02T12:00:00Z a8 st-1 <script>alert(1)</script>&\"'%1 provision 1 find"),
        run("2026-12-03T07:00:00Z a9 st-2 - provision 1 find"),
    };
}

// The line's runs as a record file holds them.
QByteArray lineFile()
{
    QByteArray b;
    for (const QJsonObject &o : lineRuns())
        b += line(o) + '\n';
    return b;
}

// The line's records in a file of dir and their report beside it, made by the companion.
bool reportOfLineFile(const QTemporaryDir &dir, QString *records, QString *page, QString *why)
{
    *records = dir.filePath("line.jsonl");
    *page = dir.filePath("report.html");
    // Both paths are set before this check, so the message can name the file that could not be
    // written.
    if (!dir.isValid() || !writeFile(*records, lineFile())) {
        *why = QStringLiteral("cannot write %1").arg(*records);
        return false;
    }
    // The description is stored whether the run passed or not; it is worth showing only when the
    // result is false.
    const Run made = runCli({"records", "report", *records, "-o", *page});
    *why = describe(made);
    return made.code == 0;
}

QString chromium()
{
    // The variable goes before the search of PATH, and an empty one counts as unset. Its value is
    // not checked here: a wrong path shows only when the program is run. An empty result means
    // that none was found.
    const QString fromEnv = qEnvironmentVariable("KV5826R_CHROMIUM");
    return fromEnv.isEmpty() ? QStandardPaths::findExecutable("chromium") : fromEnv;
}

// Chromium on the page with a profile of its own; false with why when it cannot be started.
bool runChromium(const QStringList &what, const QString &page, Run *r, QString *why)
{
    const QString program = chromium();
    if (program.isEmpty()) {
        *why = "no chromium (Debian's package chromium, in tools/debian-packages-test.txt)";
        return false;
    }
    // The profile's directory goes when this function returns, after Chromium has ended, so each
    // call starts from an empty profile and nothing carries over from the dump to the screenshot.
    QTemporaryDir profile;
    // The window's size is also the size of the screenshot, so its height has to take in the
    // charts whose colours are looked for.
    QStringList args{"--headless",
                     "--disable-gpu",
                     "--disable-quic",
                     "--no-first-run",
                     "--disable-background-networking",
                     "--disable-component-update",
                     "--disable-sync",
                     "--user-data-dir=" + profile.path(),
                     "--window-size=1000,2400"};
    // Chromium's sandbox refuses root.
    if (::geteuid() == 0)
        args << "--no-sandbox";
    *r = childrun::run(program, args + what + QStringList{QUrl::fromLocalFile(page).toString()},
                       QProcessEnvironment::systemEnvironment());
    // The result is in r on this path too; any exit code but 0 counts as a failure.
    if (r->code != 0) {
        *why = describe(*r);
        return false;
    }
    return true;
}

} // namespace

// The figures are tested on reportOf directly, with runs built in memory. The two tests of the
// whole page go through the companion's command line, on the file lineRuns fills.
class TestRecordsReport : public QObject
{
    Q_OBJECT

private slots:
    // Yields by the quality engineer's definitions, each row a rule that a simpler count breaks.
    void yields_data()
    {
        // Each row below gives its values in the order of these columns.
        QTest::addColumn<QStringList>("runs");
        // Distinct labelled units with a provision that tested something, whatever the number of
        // stations they were at.
        QTest::addColumn<int>("units");
        // Counts a unit by its first such provision at any station, so it can be lower than the
        // sum over the stations.
        QTest::addColumn<int>("firstPassed");
        QTest::addColumn<int>("finalPassed");
        QTest::addColumn<QStringList>("stillFailing");
        QTest::addColumn<QString>("stations"); // STATION units/first-passed ...
        QTest::addColumn<QString>("days");     // DAY STATION units/first-passed ...
        // Runs, not units: provisions that carry no label.
        QTest::addColumn<int>("unlabelled");
        QTest::addColumn<int>("refused");

        // The later pass lifts the final yield only; the first pass stays 0 of 1.
        QTest::newRow("passed again after a failure")
            << QStringList{"2026-12-01T08:00:00Z a st-1 U1 provision 1 expect",
                           "2026-12-01T09:00:00Z b st-1 U1 provision 0"}
            << 1 << 0 << 1 << QStringList{} << "st-1 1/0"
            << "2026-12-01 st-1 1/0" << 0 << 0;
        QTest::newRow("a read that passed does not pass a provision")
            << QStringList{"2026-12-01T08:00:00Z a st-1 U1 provision 1 serials",
                           "2026-12-01T09:00:00Z b st-1 U1 read 0"}
            << 1 << 0 << 0 << QStringList{"U1"} << "st-1 1/0"
            << "2026-12-01 st-1 1/0" << 0 << 0;
        // Exit 2 is left out before the first run is chosen, so b is U1's first and the unit
        // counts as 1/1, with the refusal counted apart.
        QTest::newRow("a refused provision tested nothing")
            << QStringList{"2026-12-01T08:00:00Z a st-1 U1 provision 2",
                           "2026-12-01T09:00:00Z b st-1 U1 provision 0"}
            << 1 << 1 << 1 << QStringList{} << "st-1 1/1"
            << "2026-12-01 st-1 1/1" << 0 << 1;
        // The pass is listed first but is an hour later. Taking the runs as they come would give a
        // first pass of 1.
        QTest::newRow("in time order, not the files'")
            << QStringList{"2026-12-01T09:00:00Z b st-1 U1 provision 0",
                           "2026-12-01T08:00:00Z a st-1 U1 provision 1 expect"}
            << 1 << 0 << 1 << QStringList{} << "st-1 1/0"
            << "2026-12-01 st-1 1/0" << 0 << 0;
        // At the same second a sorts before b, so the failure is the first run although it is
        // listed second.
        QTest::newRow("equal times by id") << QStringList{"2026-12-01T08:00:00Z b st-1 U1 provision 0",
                                                          "2026-12-01T08:00:00Z a st-1 U1 provision 1 expect"}
                                           << 1 << 0 << 1 << QStringList{} << "st-1 1/0"
                                           << "2026-12-01 st-1 1/0" << 0 << 0;
        // U1 is one unit in the total and fails there, because its first run of all was at st-1.
        // At st-2 its first run passed, so that station shows 1/1: the stations' units add up to
        // 2, not 1.
        QTest::newRow("a unit's first pass at each station")
            << QStringList{"2026-12-01T08:00:00Z a st-1 U1 provision 1 expect",
                           "2026-12-02T08:00:00Z b st-2 U1 provision 0"}
            << 1 << 0 << 1 << QStringList{} << "st-1 1/0 st-2 1/1"
            << "2026-12-01 st-1 1/0 2026-12-02 st-2 1/1" << 0 << 0;
        // 23:30 at two hours behind UTC is 01:30 on the next day, so the run belongs to 2
        // December.
        QTest::newRow("days in UTC") << QStringList{"2026-12-01T23:30:00-02:00 a st-1 U1 provision 0"} << 1
                                     << 1 << 1 << QStringList{} << "st-1 1/1"
                                     << "2026-12-02 st-1 1/1" << 0 << 0;
        // Run a enters neither the units nor the station's and the day's counts, so st-1 shows
        // only U2.
        QTest::newRow("without a unit, apart")
            << QStringList{"2026-12-01T08:00:00Z a st-1 - provision 1 find",
                           "2026-12-01T09:00:00Z b st-1 U2 provision 0"}
            << 1 << 1 << 1 << QStringList{} << "st-1 1/1"
            << "2026-12-01 st-1 1/1" << 1 << 0;
        // Exit 130 is neither a pass nor a refusal: the unit counts as tested and stays failing.
        QTest::newRow("interrupted failed")
            << QStringList{"2026-12-01T08:00:00Z a st-1 U1 provision 130 serials"} << 1 << 0 << 0
            << QStringList{"U1"} << "st-1 1/0"
            << "2026-12-01 st-1 1/0" << 0 << 0;
    }
    void yields()
    {
        QFETCH(QStringList, runs);
        QFETCH(int, units);
        QFETCH(int, firstPassed);
        QFETCH(int, finalPassed);
        QFETCH(QStringList, stillFailing);
        QFETCH(QString, stations);
        QFETCH(QString, days);
        QFETCH(int, unlabelled);
        QFETCH(int, refused);
        const records::Report r = records::reportOf(parsedAll(runs));
        QCOMPARE(r.units, units);
        QCOMPARE(r.firstPassed, firstPassed);
        QCOMPARE(r.finalPassed, finalPassed);
        // Only the labels are compared, and as a list, so their order counts as well.
        QStringList failing;
        for (const records::StillFailing &f : r.stillFailing)
            failing << f.unit;
        QCOMPARE(failing, stillFailing);
        // The rows are joined to one string in the report's own order, so a wrong order of
        // stations or days fails like a wrong count.
        QStringList s, d;
        for (const records::StationDay &x : r.byStation)
            s << QString("%1 %2/%3").arg(x.station).arg(x.units).arg(x.firstPassed);
        for (const records::StationDay &x : r.days)
            d << QString("%1 %2 %3/%4")
                     .arg(x.day.toString(Qt::ISODate), x.station)
                     .arg(x.units)
                     .arg(x.firstPassed);
        QCOMPARE(s.join(' '), stations);
        QCOMPARE(d.join(' '), days);
        QCOMPARE(r.unlabelled, unlabelled);
        QCOMPARE(r.refused, refused);
    }

    // One group per set of limits, the same limits however they were written; Cp and Cpk from
    // the sample sd of every reading of the group.
    void capability()
    {
        // a1 and a2 differ in station, in result and in how their limits are written, and still
        // have to form one group of five readings; those of the failed run count too.
        const QList<double> a1{8.01, 8.02, 7.99}, a2{8.04, 7.97}, b{7.0, 7.1, 6.95};
        const records::Report r = records::reportOf(
            {parsed(measured("2026-12-01T08:00:00Z a st-1 U1 provision 0", a1, "8", "0.05", true)),
             parsed(measured("2026-12-01T09:00:00Z b st-2 U2 provision 1 expect", a2, "8.0", "0.050", false)),
             parsed(measured("2026-12-01T10:00:00Z c st-2 U3 provision 0", b, "7", "0.2", true))});
        // A failed comparison leaves the test here, so at(i) below cannot run past the end.
        QCOMPARE(r.capability.size(), 2);
        // The group of the lower limits is expected first, although its run is the last in time.
        const struct
        {
            QList<double> values;
            double low, high;
        } want[] = {{b, 6.8, 7.2}, {a1 + a2, 7.95, 8.05}};
        for (int i = 0; i < 2; ++i) {
            const records::ReportCapability &c = r.capability.at(i);
            // The :: is needed: inside the class the plain name finds this test method, not the
            // helper.
            const Pk p = ::capability(want[i].values, want[i].low, want[i].high);
            QVERIFY(c.limits);
            // 8 - 0.05 is not exact in binary, hence a margin and not equality.
            QVERIFY(std::fabs(c.limits->low - want[i].low) < 1e-12 &&
                    std::fabs(c.limits->high - want[i].high) < 1e-12);
            QCOMPARE(c.n, int(want[i].values.size()));
            QVERIFY(std::fabs(c.mean - p.mean) < 1e-12);
            QVERIFY(std::fabs(c.sd - p.sd) < 1e-12);
            // The optional is tested before it is read. The margin is wider than for the mean and
            // the sd because dividing by a small sd enlarges their rounding differences.
            QVERIFY(c.cp && std::fabs(*c.cp - p.cp) < 1e-9);
            QVERIFY(c.cpk && std::fabs(*c.cpk - p.cpk) < 1e-9);
        }
    }

    void pareto()
    {
        // The refused run d and the failed write-serials e must not show: only provisions that
        // tested something count. That leaves expect from a and c and serials from b.
        const records::Report r =
            records::reportOf(parsedAll({"2026-12-01T08:00:00Z a st-1 U1 provision 1 expect",
                                         "2026-12-01T08:01:00Z b st-1 U2 provision 1 serials",
                                         "2026-12-01T08:02:00Z c st-1 U3 provision 1 expect",
                                         "2026-12-01T08:03:00Z d st-1 U4 provision 2",
                                         "2026-12-01T08:04:00Z e st-1 U4 write-serials 1"}));
        // The most frequent step comes first. The outer parentheses keep the commas within the
        // braces from splitting the macro's arguments.
        QCOMPARE(r.failuresByStep, (QList<QPair<QString, int>>{{"expect", 2}, {"serials", 1}}));
    }

    // Labels are outside input: nothing of them is markup on the page.
    void escaped()
    {
        // The %1 is there because a page filled in by QString::arg could take it for a placeholder
        // and replace it; it must come out unchanged.
        const QString label = "<script>alert(1)</script>&\"'%1";
        const QByteArray html = records::reportHtml(records::reportOf(
            {parsed(run("2026-12-01T08:00:00Z a <b>st</b> " + label + " provision 1 find"))}));
        // The report has no script of its own, so any tag found here would come from the label.
        QVERIFY(!html.contains("<script"));
        QVERIFY(!html.contains("<b>st"));
        QVERIFY2(html.contains("&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;&#39;%1"), html.constData());
    }

    // The report's yields and units still failing are the summary's, on the same records.
    void agreesWithSummary()
    {
        QTemporaryDir dir;
        QString records, page, why;
        QVERIFY2(reportOfLineFile(dir, &records, &page, &why), qPrintable(why));
        const QString html = QString::fromUtf8(readFile(page));
        const Run sum = runCli({"--json", "records", "summary", records});
        QVERIFY2(sum.code == 0, qPrintable(describe(sum)));
        const QJsonObject all =
            QJsonDocument::fromJson(sum.out.trimmed().toUtf8()).object().value("provision").toObject();
        // A missing "provision" object reads as an empty one, and the yields below would then be
        // compared as 0.
        QVERIFY2(!all.isEmpty(), qPrintable(sum.out));
        // The page's form of a ratio: 0.4 becomes "40.0 %".
        const auto shown = [](double ratio) { return QString::number(100 * ratio, 'f', 1) + " %"; };
        // The > and < around the figure make it the element's whole text, so 40.0 cannot match
        // within a longer number.
        QVERIFY2(
            html.contains("id=\"first-pass-yield\">" + shown(all.value("first_pass_yield").toDouble()) + "<"),
            qPrintable(sum.out));
        QVERIFY2(html.contains("id=\"final-yield\">" + shown(all.value("final_yield").toDouble()) + "<"),
                 qPrintable(sum.out));
        QSet<QString> failing;
        // The first cell of a row with another cell after it. [^<]* can take the whole label
        // because an escaped one holds no <.
        const QRegularExpression row("<tr><td>([^<]*)</td><td>");
        // -1 when the table is missing. The start is then raised to 0 to stay valid, and the
        // loop's condition keeps the set empty, so the comparison below fails.
        const qsizetype table = html.indexOf("id=\"still-failing\"");
        for (auto it = row.globalMatch(html, qMax<qsizetype>(0, table)); table >= 0 && it.hasNext();)
            failing << it.next().captured(1).replace("&#39;", "'");
        // toHtmlEscaped leaves an apostrophe as it is while the page writes &#39;, so that one is
        // turned back in the page's labels before the sets are compared.
        QSet<QString> said;
        for (const QJsonValue &v : all.value("failing").toArray())
            said << v.toString().toHtmlEscaped();
        QCOMPARE(failing, said);
    }

    // The page as Chromium shows it: it loads, holds no script, takes nothing from outside, and
    // its charts carry the figures; the screenshot shows the bars. From files and from the
    // database alike.
    void inChromium()
    {
        QTemporaryDir dir;
        QString records, page, why;
        QVERIFY2(reportOfLineFile(dir, &records, &page, &why), qPrintable(why));
        const QByteArray html = readFile(page);

        // Without a PostgreSQL server only this block is left out; the page made from the file is
        // tested either way.
        if (PgServer::available()) {
            PgServer pg;
            QVERIFY2(pg.start(), qPrintable(pg.error()));
            QVERIFY2(pg.createDatabase("line"), qPrintable(pg.error()));
            const Run push = runCli({"records", "push", pg.url("line"), records});
            QVERIFY2(push.code == 0, qPrintable(describe(push)));
            const QString fromDb = dir.filePath("db.html");
            const Run r = runCli({"records", "report", "--db", pg.url("line"), "-o", fromDb});
            QVERIFY2(r.code == 0, qPrintable(describe(r)));
            // Equal byte for byte, so the page can hold nothing that depends on where its records
            // came from, such as a file name.
            QCOMPARE(readFile(fromDb), html);
        }

        // Self-contained: no script, no style sheet, font or image from anywhere.
        for (const char *outside : {"<script", "<link", "src=", "href=", "url(", "@import"})
            QVERIFY2(!html.contains(outside), outside);

        // --dump-dom prints the document as Chromium holds it after loading, so the checks on it
        // see the parsed page and not the file's text.
        Run dom;
        if (!runChromium({"--dump-dom"}, page, &dom, &why))
            QFAIL(qPrintable("cannot run Chromium: " + why));
        QVERIFY2(dom.out.contains("<h1>Provision report</h1>"), qPrintable(dom.out.left(2000)));
        QVERIFY(!dom.out.contains("<script"));
        QCOMPARE(dom.out.count(QRegularExpression("<svg [^>]*class=\"chart ")), 4);

        // The figures worked out by hand: units U1 to U4 and the hostile label (U5 was refused
        // only); U1 and U3 passed first, U2 passed later.
        QVERIFY(dom.out.contains("id=\"first-pass-yield\">40.0 %<"));
        // Two of the five units make 40.0 %; with U2 three of five make 60.0 %.
        QVERIFY(dom.out.contains("id=\"final-yield\">60.0 %<"));
        QVERIFY(dom.out.contains("id=\"refused\">1<"));
        QVERIFY(dom.out.contains("id=\"unlabelled\">1<"));
        QSet<QString> bars;
        // The attributes have to stand in this order, next to each other; a page that writes them
        // otherwise gives no match and an empty set.
        const QRegularExpression fpy("<rect class=\"fpy\" data-day=\"([^\"]*)\" data-station=\"([^\"]*)\" "
                                     "data-units=\"(\\d+)\" data-passed=\"(\\d+)\"");
        for (auto it = fpy.globalMatch(dom.out); it.hasNext();) {
            const auto m = it.next();
            bars << m.captured(1) + " " + m.captured(2) + " " + m.captured(3) + "/" + m.captured(4);
        }
        // On 1 December U1 passed and U2 failed at st-1. On the 2nd st-2 had U3, by its UTC day,
        // and U4, while st-1 had only the label of a8. U2's later pass adds nothing, and the 3rd
        // has no bar because a9 has no unit.
        QCOMPARE(bars, (QSet<QString>{"2026-12-01 st-1 2/1", "2026-12-02 st-2 2/1", "2026-12-02 st-1 1/0"}));
        // One histogram per set of limits, with the figures of the group.
        const QRegularExpression hist(
            "<svg [^>]*class=\"chart histogram\"[^>]* data-n=\"(\\d+)\" data-mean=\"([^\"]*)\" "
            "data-sd=\"([^\"]*)\" data-cp=\"([^\"]*)\" data-cpk=\"([^\"]*)\"");
        QStringList got;
        for (auto it = hist.globalMatch(dom.out); it.hasNext();) {
            const auto m = it.next();
            got << m.capturedTexts().mid(1).join(' ');
        }
        // The second group holds the readings of a1 and of the failed a2.
        const Pk seven = ::capability({7.0, 7.1}, 6.8, 7.2),
                 eight = ::capability({8.01, 8.02, 7.99, 8.2, 8.1}, 7.95, 8.05);
        // The same decimals as the page's attributes, so the figures compare as text: the first
        // group reads "2 7.0500 0.0707 0.94 0.71".
        const auto f = [](int n, const Pk &p) {
            return QString("%1 %2 %3 %4 %5")
                .arg(n)
                .arg(p.mean, 0, 'f', 4)
                .arg(p.sd, 0, 'f', 4)
                .arg(p.cp, 0, 'f', 2)
                .arg(p.cpk, 0, 'f', 2);
        };
        QCOMPARE(got, (QStringList{f(2, seven), f(5, eight)}));
        // A lower and an upper limit in each of the two histograms.
        QCOMPARE(dom.out.count(QRegularExpression("<line class=\"limit\"")), 4);
        // a8 and a9: a run without a unit still counts among the failures by step, though not in
        // the yields.
        QVERIFY(dom.out.contains("data-step=\"find\" data-count=\"2\""));
        QVERIFY(dom.out.contains("data-step=\"serials\" data-count=\"1\""));
        // The table of units still failing, the hostile label as text.
        QVERIFY(dom.out.contains("<td>U4</td>"));
        // Chromium writes quotes and apostrophes in text as they are, so they are plain here
        // although the file has them escaped.
        QVERIFY(dom.out.contains("<td>&lt;script&gt;alert(1)&lt;/script&gt;&amp;\"'%1</td>"));

        const QString shot = dir.filePath("shot.png");
        Run s;
        if (!runChromium({"--screenshot=" + shot}, page, &s, &why))
            QFAIL(qPrintable("cannot run Chromium: " + why));
        const QImage image(shot);
        QVERIFY2(!image.isNull(), "no screenshot");
        // Every second pixel each way is enough for bars wider than one pixel. The mask drops the
        // alpha byte, so the colours compare with plain RGB values.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2)
                colours << (image.pixel(x, y) & 0xffffff);
        QVERIFY2(colours.size() > 1, "a blank screenshot");
        // The first station's bars and the histograms' bins are drawn.
        QVERIFY(colours.contains(0x1f77b4));
        QVERIFY(colours.contains(0x4e79a7));
    }
};

// No GUI application is made, so the test needs no display; QImage can load a file without one.
QTEST_GUILESS_MAIN(TestRecordsReport)
#include "tst_recordsreport.moc"
