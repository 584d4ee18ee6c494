// records export: the CSV read back by a reader of RFC 4180 written here, the JUnit XML by
// QXmlStreamReader; from record files and streamed from a PostgreSQL server the test starts.

#include "cli/recordsexport.h"
#include "cli/recordsreport.h"
#include "tests/cli/pgserver.h"
#include "tests/cli/recordlines.h"
#include "tests/support/childrun.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace childrun;

namespace {

// RFC 4180 as a spreadsheet reads it: fields in quotes may hold commas, quotes (doubled) and
// line breaks; records end with CRLF. Empty when the text breaks the form.
std::optional<QList<QStringList>> readCsv(const QByteArray &data)
{
    // Two flags are needed: inQuotes is true between the quotes, while quoted stays true until the
    // field ends. That is how "a"b is noticed, where text follows the closing quote.
    QList<QStringList> rows;
    QStringList row;
    QByteArray field;
    bool quoted = false, inQuotes = false;
    for (qsizetype i = 0; i < data.size(); ++i) {
        const char c = data.at(i);
        if (inQuotes) {
            // Has to be tested before the closing quote. A doubled quote stands for one, so "a""b"
            // reads a"b, and the second is skipped by the extra ++i.
            if (c == '"' && i + 1 < data.size() && data.at(i + 1) == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                inQuotes = false;
            } else {
                // Inside quotes commas, CR and LF are plain content, which is why this branch
                // comes before the tests for separators.
                field += c;
            }
            continue;
        }
        if (c == '"') {
            // A quote may only open a field. One in the middle of bare text, as in a"b, breaks the
            // form.
            if (!field.isEmpty() || quoted)
                return std::nullopt;
            inQuotes = quoted = true;
        } else if (c == ',') {
            // Bytes are collected and decoded once the field is whole, so a character of several
            // UTF-8 bytes is not torn apart. Bytes of such characters cannot be mistaken for a
            // comma or a quote.
            row << QString::fromUtf8(field);
            field.clear();
            quoted = false;
        } else if (c == '\r') {
            // A CR outside quotes must be followed by LF; the LF is then skipped so that it does
            // not reach the test for a bare one.
            if (i + 1 >= data.size() || data.at(i + 1) != '\n')
                return std::nullopt;
            ++i;
            row << QString::fromUtf8(field);
            rows << row;
            row.clear();
            field.clear();
            quoted = false;
        } else if (c == '\n') {
            return std::nullopt; // a bare line break outside quotes
        } else {
            if (quoted)
                return std::nullopt;
            field += c;
        }
    }
    // The last record needs its CRLF as well: an open quote or text left over refuses the whole
    // input. Empty input gives an empty list, not a refusal, so checkCsv() tests for that itself.
    if (inQuotes || !field.isEmpty() || !row.isEmpty())
        return std::nullopt;
    return rows;
}

// Samples are numbered from 1 in the order given. They return as the item column: 8.001 is item 1
// and 7.95 item 2 of run p1.
QJsonArray readings(const QList<double> &mv)
{
    QJsonArray a;
    int k = 0;
    for (double v : mv)
        a.append(QJsonObject{{"sample", ++k}, {"mv", v}});
    return a;
}

QJsonObject provision(const QString &id, const QString &time, const QString &host, const QString &unit,
                      int exit)
{
    // The duration of 2500 ms appears as "2.500" seconds in the JUnit suites.
    QJsonObject o{{"id", id},     {"time", time},        {"host", host},        {"command", "provision"},
                  {"exit", exit}, {"duration_ms", 2500}, {"args", QJsonArray()}};
    // An empty unit is left out instead of written as "", giving a record without that member.
    if (!unit.isEmpty())
        o.insert("unit", unit);
    return o;
}

// Every kind of run the rows must carry: labels that need quoting, a station, old positions, a
// refused run, an interrupted one, limits from the options alone.
QList<QJsonObject> runs()
{
    // The comma and the quotes in the unit force quoting and doubling in the CSV; the line feed in
    // the station below puts a line break inside a field.
    QJsonObject passed = provision("p1", "2026-12-01T08:00:00.000Z", "st-1", "00,42 \"A\"", 0);
    passed.insert("station", "line 1\nbench 2");
    passed.insert(
        "positions",
        QJsonArray{
            QJsonObject{{"position", 1}, {"serial", "28FF641E0200005A"}, {"state", "verified"}},
            QJsonObject{{"position", 2}, {"serial", "28 aa bb cc dd ee 00 11"}, {"state", "written"}}});
    // The second reading lies exactly on the lower limit, 8 - 0.05 = 7.95, and is expected to
    // count as inside.
    passed.insert("readings", readings({8.001, 7.95}));
    passed.insert("stats", QJsonObject{{"expect", 8}, {"tolerance", 0.05}});
    passed.insert("steps", QJsonArray{QJsonObject{{"step", "serials"}, {"ok", true}},
                                      QJsonObject{{"step", "expect"}, {"ok", true}}});
    passed.insert("reason", "ok");
    QJsonObject failed = provision("p2", "2026-12-01T09:00:00.000Z", "st-2", "单元-7", 1);
    failed.insert("readings", readings({8.3}));
    // Without stats the limits come from the options, where they are text: 8 +- 0.1 gives 7.9 to
    // 8.1, and 8.3 is outside.
    failed.insert("options", QJsonObject{{"expect", "8"}, {"tolerance", "0.1"}});
    failed.insert("steps", QJsonArray{QJsonObject{{"step", "expect"}, {"ok", false}}});
    failed.insert("failed_step", "expect");
    // The CR LF and the markup characters have to survive the way through an XML attribute;
    // checkJunit() expects them back unchanged.
    failed.insert("reason", "expect: a reading lies outside 8.000 +- 0.100 mV\r\n<&>");
    QJsonObject interrupted = provision("p3", "2026-12-01T10:00:00.000Z", "st-2", "u3", 1);
    interrupted.insert("steps", QJsonArray{QJsonObject{{"step", "serials"}, {"ok", false}}});
    // The exit is 1 as for a failure; the fault is what makes the exit row "interrupted". The row
    // of the step still says "failed".
    interrupted.insert("fault", "interrupted");
    interrupted.insert("reason", "interrupted; nothing was written");
    // The older form: no id, no duration and booleans in place of a state. Written but not
    // verified comes out as "written", and the id has to be derived.
    QJsonObject old{
        {"time", "2026-11-30T10:00:00Z"},
        {"host", "st-1"},
        {"command", "write-serials"},
        {"exit", 0},
        {"positions",
         QJsonArray{QJsonObject{
             {"position", 3}, {"serial", "2801020304050607"}, {"written", true}, {"verified", false}}}}};
    // Null command and exit 2 make a refused run. The half second in its time is kept in the CSV
    // but absent from the suite's timestamp.
    QJsonObject refused{{"id", "x1"},     {"time", "2026-12-02T07:00:00.5Z"},
                        {"host", "st-3"}, {"command", QJsonValue()},
                        {"exit", 2},      {"reason", "unknown command 'provison'"}};
    // This reading has a register in place of a sample, so its item is 0. No limits are known,
    // which leaves low, high and outcome empty.
    QJsonObject read{{"id", "rd"},     {"time", "2026-12-02T07:30:00Z"},
                     {"host", "st-3"}, {"command", "read"},
                     {"exit", 0},      {"readings", QJsonArray{QJsonObject{{"register", 0}, {"mv", -0.5}}}}};
    // The order matters: expectedRows() and checkJunit() take the old record as runs()[3], and
    // both lists of expectations follow it.
    return {passed, failed, interrupted, old, refused, read};
}

QByteArray lines(const QList<QJsonObject> &records)
{
    QByteArray b;
    for (const QJsonObject &o : records)
        b += line(o) + '\n';
    return b;
}

// The rows every run above must give, in order: (id, quantity, step, item, value, low, high, outcome).
QList<QStringList> expectedRows()
{
    // The old record carries no id, so the expected one is computed from the same bytes that
    // lines() writes to the file; a different spelling of the line would give another id.
    const QString oldId = records::derivedId(line(runs()[3]));
    // For a provision the serial rows name the step "serials" and the reading rows the step
    // "expect"; for other commands the step is empty. Within a run come the exit, then steps,
    // serials and readings.
    return {
        {"p1", "exit", "", "", "0", "", "", "passed"},
        {"p1", "step", "serials", "", "", "", "", "passed"},
        {"p1", "step", "expect", "", "", "", "", "passed"},
        {"p1", "serial", "serials", "1", "28 FF 64 1E 02 00 00 5A", "", "", "verified"},
        {"p1", "serial", "serials", "2", "28 AA BB CC DD EE 00 11", "", "", "written"},
        {"p1", "reading", "expect", "1", "8.001", "7.95", "8.05", "inside"},
        {"p1", "reading", "expect", "2", "7.95", "7.95", "8.05", "inside"},
        {"p2", "exit", "", "", "1", "", "", "failed"},
        {"p2", "step", "expect", "", "", "", "", "failed"},
        {"p2", "reading", "expect", "1", "8.3", "7.9", "8.1", "outside"},
        {"p3", "exit", "", "", "1", "", "", "interrupted"},
        {"p3", "step", "serials", "", "", "", "", "failed"},
        {oldId, "exit", "", "", "0", "", "", "passed"},
        {oldId, "serial", "", "3", "28 01 02 03 04 05 06 07", "", "", "written"},
        {"x1", "exit", "", "", "2", "", "", "refused"},
        {"rd", "exit", "", "", "0", "", "", "passed"},
        {"rd", "reading", "", "0", "-0.5", "", "", ""},
    };
}

// checkCsv() addresses the columns by number, for instance 4 for the id and 8 for the quantity, so
// moving a name here means changing the numbers there.
const QStringList Header{
    "time",  "station",         "host", "unit", "id",     "command", "step", "item", "quantity",
    "value", "unit_of_measure", "low",  "high", "outcome"};

// Checks CSV text against expectedRows(), the run's own columns against its record.
void checkCsv(const QByteArray &csv, bool sorted)
{
    const std::optional<QList<QStringList>> rows = readCsv(csv);
    // In a helper a failed check leaves only the helper. The calling slot runs on, but the test is
    // still counted as failed.
    QVERIFY2(rows, csv.left(2000).constData());
    QVERIFY(!rows->isEmpty());
    QCOMPARE(rows->first(), Header);
    // Rows may come in any order, so the record behind a row is looked up by id, which for the old
    // record is the derived one.
    QMap<QString, QJsonObject> byId;
    for (const QJsonObject &o : runs())
        byId.insert(o.contains("id") ? o.value("id").toString() : records::derivedId(line(o)), o);
    QList<QStringList> got;
    for (const QStringList &r : rows->mid(1)) {
        // Comes before the accesses by number below, which reach up to column 13.
        QCOMPARE(r.size(), Header.size());
        // An unknown id gives an empty object, which the next check reports together with the row.
        const QJsonObject o = byId.value(r.at(4));
        QVERIFY2(!o.isEmpty(), qPrintable(r.join('|')));
        // Compared as points in time and not as text, because the records write their fractions
        // differently: none, ".5" or ".000".
        QCOMPARE(QDateTime::fromString(r.at(0), Qt::ISODateWithMs),
                 QDateTime::fromString(o.value("time").toString(), Qt::ISODateWithMs));
        // A run without a station shows its host in that column.
        QCOMPARE(r.at(1), o.contains("station") ? o.value("station").toString() : o.value("host").toString());
        QCOMPARE(r.at(2), o.value("host").toString());
        QCOMPARE(r.at(3), o.value("unit").toString());
        QCOMPARE(r.at(5), o.value("command").toString());
        QCOMPARE(r.at(10), r.at(8) == "reading" ? QString("mV") : QString());
        // Picks eight of the fourteen columns and puts them in the order of expectedRows(): id,
        // quantity, step, item, value, low, high, outcome.
        got << QStringList{r.at(4), r.at(8), r.at(6), r.at(7), r.at(9), r.at(11), r.at(12), r.at(13)};
    }
    QList<QStringList> want = expectedRows();
    // The database gives runs by time, and the old record of 30 November then comes first instead
    // of fourth. Sorting both sides removes that difference; streamedFromDb() is where the order
    // is checked.
    if (sorted) {
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
    }
    QCOMPARE(got, want);
}

// Filled by position both in readJunit() and in the list of checkJunit(), so a new or moved member
// has to be followed in both.
struct Suite
{
    QString name, timestamp, time;
    int tests = -1, failures = -1;
    QStringList cases;     // classname/name
    QStringList failures_; // name: message
};

std::optional<QList<Suite>> readJunit(const QByteArray &xml, QString *why)
{
    QXmlStreamReader x(xml);
    QList<Suite> suites;
    QString testcase;
    bool root = false;
    while (!x.atEnd()) {
        x.readNext();
        // End tags and text carry nothing that is compared; what counts here stands in attributes.
        if (!x.isStartElement())
            continue;
        const QXmlStreamAttributes a = x.attributes();
        if (x.name() == QLatin1String("testsuites")) {
            root = true;
        } else if (x.name() == QLatin1String("testsuite")) {
            // The two lists start empty and are filled by the test cases that follow, up to the
            // next testsuite element.
            suites.append({a.value("name").toString(),
                           a.value("timestamp").toString(),
                           a.value("time").toString(),
                           a.value("tests").toInt(),
                           a.value("failures").toInt(),
                           {},
                           {}});
        } else if (x.name() == QLatin1String("testcase") && !suites.isEmpty()) {
            // Remembered because a failure element stands inside its test case and does not repeat
            // the name.
            testcase = a.value("name").toString();
            if (a.value("time").isEmpty()) {
                *why = "a test case without time";
                return std::nullopt;
            }
            suites.last().cases << a.value("classname").toString() + "/" + testcase;
        } else if (x.name() == QLatin1String("failure") && !suites.isEmpty()) {
            suites.last().failures_ << testcase + ": " + a.value("message").toString();
        }
    }
    // The loop also ends on an error, so this has to be asked afterwards. A document cut short or
    // with tags left open is caught here.
    if (x.hasError()) {
        *why = x.errorString();
        return std::nullopt;
    }
    if (!root) {
        *why = "no testsuites";
        return std::nullopt;
    }
    return suites;
}

void checkJunit(const QByteArray &xml, bool sorted)
{
    QString why;
    std::optional<QList<Suite>> suites = readJunit(xml, &why);
    QVERIFY2(suites, qPrintable(why + "\n" + QString::fromUtf8(xml.left(2000))));
    const QString oldId = records::derivedId(line(runs()[3]));
    // A suite is named after the command and the unit, or the id where there is no unit. Runs
    // without steps get one case named after the command, and a missing duration reads "0.000". In
    // "expect: expect: a reading" the first word is the case name added by readJunit(), the second
    // belongs to the reason.
    QList<Suite> want = {
        {"provision 00,42 \"A\"",
         "2026-12-01T08:00:00",
         "2.500",
         2,
         0,
         {"provision/serials", "provision/expect"},
         {}},
        {"provision 单元-7",
         "2026-12-01T09:00:00",
         "2.500",
         1,
         1,
         {"provision/expect"},
         {"expect: expect: a reading lies outside 8.000 +- 0.100 mV\r\n<&>"}},
        {"provision u3",
         "2026-12-01T10:00:00",
         "2.500",
         1,
         1,
         {"provision/serials"},
         {"serials: interrupted; nothing was written"}},
        {"write-serials " + oldId, "2026-11-30T10:00:00", "0.000", 1, 0, {"write-serials/write-serials"}, {}},
        {"(no command) x1",
         "2026-12-02T07:00:00",
         "0.000",
         1,
         1,
         {"(no command)/(no command)"},
         {"(no command): unknown command 'provison'"}},
        {"read rd", "2026-12-02T07:30:00", "0.000", 1, 0, {"read/read"}, {}},
    };
    if (sorted) {
        // The names differ from one another in this set, so ordering by name pairs the suites up
        // unambiguously.
        const auto byName = [](const Suite &a, const Suite &b) { return a.name < b.name; };
        std::sort(suites->begin(), suites->end(), byName);
        std::sort(want.begin(), want.end(), byName);
    }
    // Ensures that at(i) below stays within the suites read, as the loop counts over the expected
    // ones.
    QCOMPARE(suites->size(), want.size());
    for (int i = 0; i < want.size(); ++i) {
        const Suite &g = suites->at(i), &w = want.at(i);
        QCOMPARE(g.name, w.name);
        QCOMPARE(g.timestamp, w.timestamp);
        QCOMPARE(g.time, w.time);
        QCOMPARE(g.tests, w.tests);
        QCOMPARE(g.failures, w.failures);
        QCOMPARE(g.cases, w.cases);
        // XML turns a CR in an attribute into a blank unless it is written as a reference.
        QCOMPARE(g.failures_, w.failures_);
    }
}

} // namespace

class TestRecordsExport : public QObject
{
    Q_OBJECT

private:
    PgServer m_pg;
    // QTemporaryDir removes the directory with the files in it when the test object goes.
    QTemporaryDir m_dir;
    QString m_file;
    bool m_db = false; // the server is up and holds runs() in database "line"

private slots:
    // Qt Test runs this once before the other slots, and a failure here keeps them from running at
    // all.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_file = m_dir.filePath("line.jsonl");
        QVERIFY(writeFile(m_file, lines(runs())));
        // Without the server's programs m_db stays false: the tests on files still run and those
        // on the database skip.
        if (!PgServer::available())
            return;
        QVERIFY2(m_pg.start(), qPrintable(m_pg.error()));
        QVERIFY2(m_pg.createDatabase("line"), qPrintable(m_pg.error()));
        // The records reach the database by the program's own push, so a database export checks
        // that way as well.
        const Run push = runCli({"records", "push", m_pg.url("line"), m_file});
        QVERIFY2(push.code == 0, qPrintable(describe(push)));
        // Set last, after the push succeeded.
        m_db = true;
    }

    void csvOfRuns()
    {
        // Calls the functions directly, without the program. The runs keep the order of runs(), so
        // nothing is sorted before comparing.
        QByteArray csv = records::csvHeader();
        for (const QJsonObject &o : runs())
            csv += records::csvRows(parsed(o));
        checkCsv(csv, false);
    }

    void junitOfRuns()
    {
        // The three parts form one document only together, in this order; a suite by itself has no
        // root element that readJunit() would accept.
        QByteArray xml = records::junitBegin();
        for (const QJsonObject &o : runs())
            xml += records::junitSuite(parsed(o));
        xml += records::junitEnd();
        checkJunit(xml, false);
    }

    // Characters XML cannot hold and a label may not, but a record file may: still a document.
    void markupSafe_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("safe");
        QTest::newRow("plain") << "0042 单元 😀"
                               << "0042 单元 😀";
        // The literal is split because a hex escape in C++ takes in all hex digits after it:
        // "\x01b" would be the one character 0x1b and not 0x01 followed by b.
        QTest::newRow("controls") << QString("a\x01"
                                             "b\x1b")
                                  << "a\\u0001b\\u001b";
        // Tab, CR and LF are the control characters below the blank that XML 1.0 permits, so they
        // are not rewritten.
        QTest::newRow("tab and line breaks kept") << "a\tb\r\nc"
                                                  << "a\tb\r\nc";
        // Half of a surrogate pair is no character and has no valid UTF-8 form, so it is written
        // out as text.
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + "x"
                                        << "\\ud800x";
        QTest::newRow("noncharacter") << QString(QChar(0xFFFF)) << "\\uffff";
    }
    void markupSafe()
    {
        QFETCH(QString, text);
        QFETCH(QString, safe);
        QCOMPARE(records::markupSafe(text), safe);
        // Puts the same text into a whole run, to see that the document made from it can still be
        // parsed; the text is not compared again here.
        QJsonObject o = runs().first();
        o.insert("unit", text);
        o.insert("reason", text);
        QString why;
        QVERIFY2(
            readJunit(records::junitBegin() + records::junitSuite(parsed(o)) + records::junitEnd(), &why),
            qPrintable(why));
    }

    // Fields of the wrong type are left out, never a broken row or document.
    void oddRecords_data()
    {
        // Holds members without a comma in front; oddRecords() puts them after a text that ends in
        // one.
        QTest::addColumn<QByteArray>("extra");
        QTest::newRow("steps not an array") << QByteArray(R"("steps":"x","readings":{})");
        QTest::newRow("steps of odd items") << QByteArray(R"("steps":[1,null,{"step":7,"ok":"yes"}])");
        // The two large values fit a double, but their difference of 3.4e308 is beyond its range
        // of about 1.8e308, so sums over them can overflow.
        QTest::newRow("readings of odd items") << QByteArray(
            R"("readings":[1,null,{"mv":"8"},{"mv":-1.7e308},{"mv":1.7e308},{"sample":"a","mv":8}])");
        QTest::newRow("positions of odd items")
            << QByteArray(R"("positions":[{"position":"a","serial":5},{"position":1,"serial":"zz"},7])");
        // Neither source holds a usable pair: stats has text and null, options an expect without
        // tolerance.
        QTest::newRow("limits of odd types") << QByteArray(
            R"("stats":{"expect":"8","tolerance":null},"options":{"expect":8},"readings":[{"mv":8}])");
    }
    void oddRecords()
    {
        QFETCH(QByteArray, extra);
        // The reason and the duration have the wrong type in every row, in addition to what the
        // row brings.
        const QByteArray text =
            R"({"id":"o1","time":"2026-12-01T08:00:00Z","host":"h","unit":"u","command":"provision","exit":1,"reason":7,"duration_ms":"x",)" +
            extra + "}";
        QString why;
        const std::optional<records::Run> r = records::parseLine(text, &why);
        // The odd members must not get the record refused; otherwise the checks on the output
        // would have nothing to work on.
        QVERIFY2(r, qPrintable(why));
        const std::optional<QList<QStringList>> rows = readCsv(records::csvHeader() + records::csvRows(*r));
        QVERIFY(rows);
        // Checks the form alone, that rows are as wide as the header; what the odd values turn
        // into is not asserted.
        for (const QStringList &row : *rows)
            QCOMPARE(row.size(), Header.size());
        QVERIFY2(readJunit(records::junitBegin() + records::junitSuite(*r) + records::junitEnd(), &why),
                 qPrintable(why));
    }

    // The program: files or the database, in a locale that writes decimals with a comma.
    void exportCommand_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("fromDb");
        for (const char *f : {"csv", "junit"}) {
            QTest::addRow("%s from files", f) << f << false;
            QTest::addRow("%s from the database", f) << f << true;
        }
    }
    void exportCommand()
    {
        QFETCH(QString, format);
        QFETCH(bool, fromDb);
        QStringList args{"records", "export", "--format", format};
        if (fromDb) {
            // Skips the current row of the table; the rows reading from files still run.
            if (!m_db)
                QSKIP("the PostgreSQL server's programs (initdb, pg_ctl) are not installed");
            args << "--db" << m_pg.url("line");
        } else {
            args << m_file;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // LC_ALL takes precedence over the other locale variables. With a decimal comma 7.95 would
        // become 7,95, which differs from the expected rows.
        env.insert("LC_ALL", "de_DE.UTF-8");
        env.insert("LANG", "de_DE.UTF-8");
        const Run r = runCli(args, env);
        QVERIFY2(r.code == 0, qPrintable(describe(r)));
        const QByteArray out = r.out.toUtf8();
        // Output from the database comes by time and not in the order of runs(), so fromDb also
        // says whether to sort before comparing.
        if (format == "csv")
            checkCsv(out, fromDb);
        else
            checkJunit(out, fromDb);
    }

    // More runs than one fetch of the cursor, in time order, --since applied by the server.
    void streamedFromDb()
    {
        if (!m_db)
            QSKIP("the PostgreSQL server's programs (initdb, pg_ctl) are not installed");
        // A database of its own, so that the runs pushed at the start do not add to the counts.
        QVERIFY2(m_pg.createDatabase("many"), qPrintable(m_pg.error()));
        QByteArray b;
        const int n = 1234;
        // Times run against the file order: run 0 is 1234 minutes after midnight and the last run
        // 1 minute after. An export in file order would fail the check for time order below.
        for (int i = 0; i < n; ++i)
            b += line(provision(QString("m%1").arg(i, 5, 10, QChar('0')),
                                QDateTime(QDate(2026, 12, 1), QTime(0, 0), Qt::UTC)
                                    .addSecs(60 * (n - i))
                                    .toString(Qt::ISODateWithMs),
                                "st-9", QString("u%1").arg(i), 0)) +
                 '\n';
        const QString path = m_dir.filePath("many.jsonl");
        QVERIFY(writeFile(path, b));
        const Run push = runCli({"records", "push", m_pg.url("many"), path});
        QVERIFY2(push.code == 0, qPrintable(describe(push)));
        const Run r = runCli({"records", "export", "--db", m_pg.url("many")});
        QVERIFY2(r.code == 0, qPrintable(describe(r)));
        // No field here holds a line break, so splitting at CRLF gives rows. These runs have
        // neither steps, positions nor readings, which leaves one exit row per run: 1234 and the
        // header.
        const QStringList rows = r.out.split("\r\n", Qt::SkipEmptyParts);
        QCOMPARE(rows.size(), n + 1);
        // The time is the first column and has one fixed form in UTC, so the order of the texts is
        // the order in time. The header is passed over.
        QVERIFY2(std::is_sorted(rows.begin() + 1, rows.end()), "not in time order");
        const QString since =
            QDateTime(QDate(2026, 12, 1), QTime(0, 0), Qt::UTC).addSecs(60 * 1000).toString(Qt::ISODate);
        const Run later = runCli({"records", "export", "--db", m_pg.url("many"), "--since", since});
        QVERIFY2(later.code == 0, qPrintable(describe(later)));
        // The limit itself is included: minutes 1000 to 1234 are 235 runs, which is n - 1000 + 1,
        // and the last 1 is the header.
        QCOMPARE(later.out.split("\r\n", Qt::SkipEmptyParts).size(), n - 1000 + 1 + 1);
    }

    // A reader that goes away (head) ends the export with exit 1 and one line, not a crash.
    void readerGone()
    {
        QByteArray b;
        // The rows must come to far more than a pipe buffers, commonly 64 KiB on Linux, so that
        // the program is still writing when head has gone.
        for (int i = 0; i < 5000; ++i)
            b += line(provision(QString("g%1").arg(i), "2026-12-01T08:00:00.000Z", "st-1",
                                QString("u%1").arg(i), 0)) +
                 '\n';
        const QString path = m_dir.filePath("gone.jsonl");
        QVERIFY(writeFile(path, b));
        // The arguments after the script become $0 and $1, so the paths need no quoting of their
        // own. PIPESTATUS is a feature of bash and gives the exit of the program; the pipeline's
        // own status would be that of head.
        const Run r = childrun::run("bash",
                                    {"-c",
                                     "\"$0\" records export \"$1\" | head -c 100 > /dev/null; "
                                     "echo \"${PIPESTATUS[0]}\"",
                                     cliProgram(), path},
                                    QProcessEnvironment::systemEnvironment());
        QCOMPARE(r.out.trimmed(), QString("1"));
        QVERIFY2(r.err.contains("records export: cannot write to standard output"), qPrintable(describe(r)));
        // One line break means one message, not one for each row that could not be written.
        QCOMPARE(r.err.count('\n'), 1);
    }

    void usage_data()
    {
        // F is a file name the test does not create. The messages expected are about the
        // arguments, so these have to be judged before a file is opened.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::newRow("no input") << QStringList{"records", "export"} << "FILE... or --db URL";
        QTest::newRow("a format unknown")
            << QStringList{"records", "export", "--format", "xlsx", "F"} << "expected csv or junit";
        QTest::newRow("report without -o") << QStringList{"records", "report", "F"} << "needs -o";
        QTest::newRow("export with -o")
            << QStringList{"records", "export", "-o", "x.csv", "F"} << "standard output";
        QTest::newRow("summary with --format") << QStringList{"records", "summary", "--format", "csv", "F"}
                                               << "records summary does not take --format";
        QTest::newRow("report with a bad time")
            << QStringList{"records", "report", "-o", "r.html", "--since", "monday", "F"}
            << "--since 'monday'";
        // Here the arguments are in order and reading fails, which also ends in exit 2.
        QTest::newRow("an unreadable file")
            << QStringList{"records", "export", "/nonexistent/f.jsonl"} << "cannot read";
    }
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        const Run r = runCli(args);
        // Exit 2 marks a call that was refused, as opposed to the 1 that readerGone() expects for
        // an export that broke off.
        QVERIFY2(r.code == 2, qPrintable(describe(r)));
        QVERIFY2(r.err.contains(says), qPrintable(describe(r)));
    }
};

QTEST_GUILESS_MAIN(TestRecordsExport)
#include "tst_recordsexport.moc"
