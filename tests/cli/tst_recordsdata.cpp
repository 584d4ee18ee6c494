// Reading record lines of both forms, the connection strings written into a record, and the
// times --since takes.

#include "cli/recordsdata.h"

#include <QTest>

#include <cmath>

// Feeds record lines written by hand to records::parseLine and compares the run it returns, or the
// reason it gives for refusing, with what a table expects; further slots check derived ids, the
// find line, the redaction of passwords, the times of --since and the Cp and Cpk that summarize
// works out. Qt Test calls the private slots itself, and a slot with a companion named _data runs
// once per row that the companion adds. Such a pair is tied by column name and type through
// QFETCH, and a mismatch shows at run time, not when building. The slots share no state, so one
// can be run alone by its name.
class TestRecordsData : public QObject
{
    Q_OBJECT

private slots:
    void parseLine_data();
    void parseLine();
    void refusedLine_data();
    void refusedLine();
    void derivedId();
    void findLineIsOneLine();
    void redact_data();
    void redact();
    void redactMessage_data();
    void redactMessage();
    void since_data();
    void since();
    void capability_data();
    void capability();
};

void TestRecordsData::parseLine_data()
{
    // The opening brace is missing from this column; parseLine() puts it in front. A row is
    // therefore head, its own members and the closing brace.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("positions"); // "P:SERIAL:v" for verified, "-" otherwise
    QTest::addColumn<QString>("failedStep");
    QTest::addColumn<QString>("readings");

    // Ends in a comma, so a row has to add at least one member. The time and host are compared
    // with fixed values in parseLine(); a change here needs one there.
    const QByteArray head = R"("time":"2026-12-01T08:00:00.000Z","host":"st-1",)";
    // Just "verified" counts as verified: "written" and "sent" both come out as "-". Serials lose
    // their blanks and go to upper case, so 28 ff 64 1e 02 00 00 5a reads 28FF641E0200005A.
    QTest::newRow("states") << head + R"("id":"a","unit":"0042","command":"provision","exit":0,"positions":[
        {"position":1,"serial":"28 ff 64 1e 02 00 00 5a","state":"verified"},
        {"position":2,"serial":"28 AA BB CC DD EE 00 11","state":"written"},
        {"position":3,"serial":"28 01 02 03 04 05 06 07","state":"sent"}],
        "readings":[{"mv":8.001},{"mv":-0.5}]})"
                            << "a"
                            << "0042"
                            << "1:28FF641E0200005A:v 2:28AABBCCDDEE0011:- 3:2801020304050607:-"
                            << ""
                            << "8.001 -0.5";
    // Without a state the boolean "verified" decides. Null and false both give "-", even though
    // "written" is true in all three positions.
    QTest::newRow("booleans of an older record")
        << head + R"("id":"b","command":"write-serials","exit":0,"positions":[
        {"position":1,"serial":"28FF641E0200005A","written":true,"verified":true},
        {"position":2,"serial":"28AABBCCDDEE0011","written":true,"verified":null},
        {"position":3,"serial":"2801020304050607","written":true,"verified":false}]})"
        << "b"
        << ""
        << "1:28FF641E0200005A:v 2:28AABBCCDDEE0011:- 3:2801020304050607:-"
        << ""
        << "";
    // There is no "failed_step" here, so the name comes from the steps entry whose ok is false. A
    // null unit reads as an empty one.
    QTest::newRow("a failed provision: its first failed step")
        << head + R"("id":"c","unit":null,"command":"provision","exit":1,
        "steps":[{"step":"serials","ok":true},{"step":"expect","ok":false}]})"
        << "c"
        << ""
        << ""
        << "expect"
        << "";
    QTest::newRow("a failed provision: the step it names")
        << head + R"("id":"c","command":"provision","exit":1,"failed_step":"set-address",
        "steps":[{"step":"find","ok":true},{"step":"set-address","ok":false}]})"
        << "c"
        << ""
        << ""
        << "set-address"
        << "";
    // Exit 1 with neither steps nor "failed_step" leaves the command as the one name to report.
    QTest::newRow("a failed run without steps: its command")
        << head + R"("id":"d","command":"read","exit":1})"
        << "d"
        << ""
        << ""
        << "read"
        << "";
    // The record holds a reading of 8.0, yet the run's list stays empty because the command is
    // poll; the provision in the first row keeps both of its readings.
    QTest::newRow("readings of other commands do not count")
        << head + R"("id":"e","command":"poll","exit":0,"readings":[{"mv":8.0}]})"
        << "e"
        << ""
        << ""
        << ""
        << "";
    // A command of null is accepted and shown as "(no command)". A record that lacks the member
    // altogether is refused; see "no command" in refusedLine_data().
    QTest::newRow("a run refused before its command was known")
        << head + R"("id":"g","unit":null,"command":null,"exit":2})"
        << "g"
        << ""
        << ""
        << "(no command)"
        << "";
    // The six characters a backslash and u0000, as the operator may type them into a label.
    QTest::newRow("a label holding the text \\u0000")
        << head + R"("id":"h","unit":"a\\u0000b","command":"serials","exit":0})"
        << "h"
        << "a\\u0000b"
        << ""
        << ""
        << "";
    // The first serial has two bytes instead of eight, and the second position is text instead of
    // a number. Both entries are dropped while the record itself is still accepted.
    QTest::newRow("positions without a whole serial are left out")
        << head + R"("id":"f","command":"serials","exit":0,"positions":[{"position":1,"serial":"28 FF"},
        {"position":"2","serial":"28FF641E0200005A"},{"position":3,"serial":"28FF641E0200005A","state":"verified"}]})"
        << "f"
        << ""
        << "3:28FF641E0200005A:v"
        << ""
        << "";
}

void TestRecordsData::parseLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, id);
    QFETCH(QString, unit);
    QFETCH(QString, positions);
    QFETCH(QString, failedStep);
    QFETCH(QString, readings);

    // The raw strings of the table run over several lines, but a record is one line. The breaks
    // stand between JSON tokens, so a blank in their place changes nothing in the data.
    line.replace('\n', ' ');
    QString why;
    const auto run = records::parseLine("{" + line, &why);
    // Leaves the slot when the line was refused, so the run-> accesses below have a value to work
    // on.
    QVERIFY2(run, qPrintable(why));
    QCOMPARE(run->id, id);
    QCOMPARE(run->unit, unit);
    QCOMPARE(run->host, QStringLiteral("st-1"));
    QCOMPARE(run->time, QDateTime(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC));
    // Positions are folded into one text, such as "1:28FF641E0200005A:v", so that a mismatch
    // prints the whole list instead of one member.
    QStringList got;
    for (const records::Position &p : run->positions)
        got << QStringLiteral("%1:%2:%3").arg(p.position).arg(p.serial, p.verified ? "v" : "-");
    QCOMPARE(got.join(' '), positions);
    QCOMPARE(run->failedStep, failedStep);
    // QString::number gives six significant digits by default: 8.001 prints as it stands, but a
    // longer value in the table would have to be written rounded.
    QStringList mv;
    for (double v : run->readings)
        mv << QString::number(v);
    QCOMPARE(mv.join(' '), readings);
}

void TestRecordsData::refusedLine_data()
{
    // These lines are complete, braces included, unlike those of parseLine_data(). The second
    // column is a fragment to be found in the message, not its full wording.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("why");

    QTest::newRow("not JSON") << QByteArray(R"({"time":"2026-12-01T08:00:00Z","command")") << "not JSON";
    // Valid JSON whose top level is an array, even though the object inside has a time. The
    // message has to differ from the one for text that does not parse.
    QTest::newRow("an array") << QByteArray(R"([{"time":"2026-12-01T08:00:00Z"}])") << "not a JSON object";
    QTest::newRow("no time") << QByteArray(R"({"id":"a","command":"read","exit":0})") << "no time";
    // Without Z or an offset the text names no definite instant, so it is treated like a missing
    // time. --since refuses such a time as well.
    QTest::newRow("a time without offset")
        << QByteArray(R"({"id":"a","time":"2026-12-01T08:00:00","command":"read","exit":0})") << "no time";
    QTest::newRow("no command") << QByteArray(R"({"id":"a","time":"2026-12-01T08:00:00Z","exit":0})")
                                << "no command";
    // The exit has to be a whole number: 1.5 is refused, not cut to 1.
    QTest::newRow("a fractional exit")
        << QByteArray(R"({"id":"a","time":"2026-12-01T08:00:00Z","command":"read","exit":1.5})") << "no exit";
    // Text is not converted, even when it holds digits.
    QTest::newRow("an exit as text")
        << QByteArray(R"({"id":"a","time":"2026-12-01T08:00:00Z","command":"read","exit":"0"})") << "no exit";
    // An id that is present must be text and not empty. Leaving it out is allowed, and then one is
    // derived from the line, as derivedId() checks.
    QTest::newRow("an id as a number")
        << QByteArray(R"({"id":7,"time":"2026-12-01T08:00:00Z","command":"read","exit":0})") << "id";
    QTest::newRow("an empty id")
        << QByteArray(R"({"id":"","time":"2026-12-01T08:00:00Z","command":"read","exit":0})") << "id";
    // jsonb has no NUL: a batch holding one would fail as a whole.
    QTest::newRow("a NUL character")
        << QByteArray(
               R"({"id":"a","time":"2026-12-01T08:00:00Z","command":"read","exit":0,"host":"a\u0000b"})")
        << "NUL";
    QTest::newRow("a NUL character in a key, deep down")
        << QByteArray(
               R"({"id":"a","time":"2026-12-01T08:00:00Z","command":"read","exit":0,"x":[{"k\u0000":1}]})")
        << "NUL";
    // Null is the one value other than text that a row of parseLine_data() shows to be accepted
    // for a command; a number is refused as if the command were missing.
    QTest::newRow("a command that is no text")
        << QByteArray(R"({"id":"a","time":"2026-12-01T08:00:00Z","command":7,"exit":0})") << "no command";
}

void TestRecordsData::refusedLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, why);
    QString got;
    // Called on an empty text, so the fragment looked for below can only have come from this call.
    QVERIFY(!records::parseLine(line, &got));
    QVERIFY2(got.contains(why), qPrintable(got));
}

void TestRecordsData::derivedId()
{
    // A record from before records had an id: the same line, as a file holds it, gives the same
    // id each time it is pushed; another line another.
    const QByteArray line = R"({"time":"2026-12-01T08:00:00.000Z","host":"st-1","command":"read","exit":0})";
    QString why;
    const auto a = records::parseLine(line, &why);
    // The line end does not count towards the id. If it did, a file with CRLF line ends would give
    // its runs other ids than the same file with plain LF.
    const auto again = records::parseLine(line + "\r\n", &why);
    // Works on a copy, since QByteArray::replace changes the array it is called on. The time moves
    // from 08:00:00 to 08:01:00, a single character of difference.
    const auto other = records::parseLine(QByteArray(line).replace("08:00", "08:01"), &why);
    QVERIFY(a && again && other);
    QVERIFY(!a->id.isEmpty());
    QCOMPARE(again->id, a->id);
    QVERIFY(other->id != a->id);
}

void TestRecordsData::findLineIsOneLine()
{
    // A label scanned off a unit is the operator's text; whatever it holds, one run stays one
    // line of six fields.
    QString why;
    // The \t and \n are JSON escapes here, so after parsing the host holds a real tab and the unit
    // a real line feed, the two characters that would break up the find line.
    const auto run = records::parseLine(
        R"({"id":"a","time":"2026-12-01T08:00:00Z","host":"st\t1","unit":"00\n42","command":"serials","exit":0,
            "positions":[{"position":4,"serial":"28FF641E0200005A","state":"verified"}]})",
        &why);
    QVERIFY2(run, qPrintable(why));
    const QString line = records::findLine(*run, run->positions.first());
    // Splitting at tabs must give exactly six fields; the tab in the host would make a seventh if
    // it were kept. Tab and line feed come out as blanks, the time gains its milliseconds and the
    // serial is written in pairs.
    QCOMPARE(line.split('\t'), QStringList({"2026-12-01T08:00:00.000Z", "st 1", "00 42", "serials", "exit 0",
                                            "position 4 28 FF 64 1E 02 00 00 5A verified"}));
}

void TestRecordsData::redact_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("recorded");

    // With nothing to hide, the text has to come back unchanged.
    QTest::newRow("no password") << "host=db port=5432 user=st dbname=postgres"
                                 << "host=db port=5432 user=st dbname=postgres";
    QTest::newRow("keyword") << "host=db user=st password=secret dbname=line"
                             << "host=db user=st password=*** dbname=line";
    // The escaped quote does not end the value. A scan that stopped there would leave et' readable
    // in the record. The quotes around the value go along with it.
    QTest::newRow("quoted, with a blank and an escaped quote") << R"(password='se cr\'et' host=db)"
                                                               << "password=*** host=db";
    // The blanks around the equals sign stay, as only the value is replaced.
    QTest::newRow("blanks around =") << "host=db password = secret"
                                     << "host=db password = ***";
    QTest::newRow("sslpassword") << "host=db sslpassword=secret"
                                 << "host=db sslpassword=***";
    // libpq accepts a whole connection string as dbname, so the value is searched in turn. Its
    // quotes stay, and the host inside remains readable.
    QTest::newRow("a connection string as dbname") << "dbname='host=db password=secret'"
                                                   << "dbname='host=db password=***'";
    // The last word has no equals sign, so the text cannot be split into pairs and is withheld
    // whole; part of it might be a secret.
    QTest::newRow("not a connection string") << "host=db password"
                                             << "***";
    // Where the value ends is unknown without the closing quote, so again nothing of the text is
    // kept.
    QTest::newRow("an unclosed quote") << "host=db password='secret"
                                       << "***";
    QTest::newRow("URI without a password") << "postgresql://st@db:5432/line"
                                            << "postgresql://st@db:5432/line";
    QTest::newRow("URI with a password") << "postgresql://st:secret@db:5432/line"
                                         << "postgresql://st:***@db:5432/line";
    // The password runs up to the second @. Cutting at the first would leave cret@db in the
    // record.
    QTest::newRow("URI with @ in the password") << "postgres://st:se@cret@db/line"
                                                << "postgres://st:***@db/line";
    QTest::newRow("URI parameter") << "postgresql://db/line?sslmode=require&password=secret"
                                   << "postgresql://db/line?sslmode=require&password=***";
    // %77 is the letter w, so names have to be decoded before they are compared. The name is still
    // recorded as it was given.
    QTest::newRow("URI parameter, percent-encoded name") << "postgresql://db/line?pass%77ord=secret"
                                                         << "postgresql://db/line?pass%77ord=***";
    // A dbname holding a plain name is left alone; it counterbalances the row above where dbname
    // carries a password.
    QTest::newRow("URI parameter dbname") << "postgresql://db?dbname=line"
                                          << "postgresql://db?dbname=line";
}

void TestRecordsData::redact()
{
    QFETCH(QString, given);
    QFETCH(QString, recorded);
    QCOMPARE(records::redactConnectionString(given), recorded);
}

void TestRecordsData::redactMessage_data()
{
    // The message is searched for the connection string the program was given, and also for URIs
    // and password= pairs of any other origin.
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("conninfo");
    QTest::addColumn<QString>("said");

    // libpq's own words, as it quotes what it could not parse.
    QTest::newRow("a URI libpq refused")
        << R"(invalid IPv6 host address in URI: "postgresql://station:S3cret@[::1/postgres")"
        << "postgresql://station:S3cret@[::1/postgres"
        << R"(invalid IPv6 host address in URI: "postgresql://station:***@[::1/postgres")";
    // The connection string in use does not occur in the message, so the URI has to be recognised
    // by its form. Both the password before the @ and the sslpassword parameter go.
    QTest::newRow("a URI of another connection string")
        << R"(could not parse "postgres://u:pw@db/x?sslpassword=k2" here)"
        << "host=db"
        << R"(could not parse "postgres://u:***@db/x?sslpassword=***" here)";
    // One libpq cannot read is kept back whole.
    QTest::newRow("the connection string itself")
        << "missing \"=\" after \"host=db password='a b' port\" in connection info string"
        << "host=db password='a b' port"
        << "missing \"=\" after \"***\" in connection info string";
    // Works without a connection string to look for: the name, blanks around the equals sign and a
    // quoted value with a blank in it are enough.
    QTest::newRow("password=VALUE anywhere") << "bad option password=hunter2 and sslpassword = 'x y'"
                                             << ""
                                             << "bad option password=*** and sslpassword = ***";
    // The password in use is the single letter p, which also begins "permission". The message
    // stays whole, so the bare value is not what is searched for.
    QTest::newRow("no secret") << "permission denied for table kv5826r_runs"
                               << "host=db password=p"
                               << "permission denied for table kv5826r_runs";
}

void TestRecordsData::redactMessage()
{
    QFETCH(QString, message);
    QFETCH(QString, conninfo);
    QFETCH(QString, said);
    QCOMPARE(records::redactMessage(message, conninfo), said);
}

void TestRecordsData::since_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("from"); // invalid: refused

    const QDateTime eight(QDate(2026, 12, 31), QTime(8, 0), Qt::UTC);
    QTest::newRow("a date: midnight UTC")
        << "2026-12-31" << QDateTime(QDate(2026, 12, 31), QTime(0, 0), Qt::UTC);
    QTest::newRow("UTC") << "2026-12-31T08:00:00Z" << eight;
    QTest::newRow("lower case, a blank for T") << "2026-12-31 08:00:00z" << eight;
    // 10:00:00.250 at +02:00 is 08:00:00.250 in UTC, hence 250 ms after eight.
    QTest::newRow("an offset and a fraction") << "2026-12-31T10:00:00.250+02:00" << eight.addMSecs(250);
    // QDateTime holds milliseconds, so 456 of the 123456 microseconds are lost.
    QTest::newRow("microseconds") << "2026-12-31T08:00:00.123456Z" << eight.addMSecs(123);
    // A bare date is taken as UTC, but a time of day has to say which offset it means.
    QTest::newRow("no offset") << "2026-12-31T08:00:00" << QDateTime();
    QTest::newRow("no such day") << "2026-02-30" << QDateTime();
    QTest::newRow("no such hour") << "2026-12-31T25:00:00Z" << QDateTime();
    QTest::newRow("a word") << "yesterday" << QDateTime();
    QTest::newRow("empty") << "" << QDateTime();
}

void TestRecordsData::since()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, from);
    const auto got = records::parseSince(text);
    // An invalid QDateTime in the table stands for a refused text, so both sides are reduced to
    // whether there is a time at all before the values are compared.
    QCOMPARE(got.has_value(), from.isValid());
    if (got)
        QCOMPARE(*got, from);
}

void TestRecordsData::capability_data()
{
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<bool>("limitsDiffer");
    QTest::addColumn<double>("cp"); // NaN: none
    QTest::addColumn<double>("cpk");

    // Builds one provision line. The readings are passed as the inside of the JSON array; a null
    // expect leaves out the options altogether, and tolerance is then not looked at. Limits are
    // written as text, and the id doubles as the unit.
    const auto run = [](const char *id, const char *mv, const char *expect, const char *tolerance) {
        QByteArray options = expect ? QByteArray(R"(,"options":{"expect":")") + expect +
                                          R"(","tolerance":")" + tolerance + R"("})"
                                    : QByteArray();
        return QByteArray(R"({"id":")") + id + R"(","time":"2026-12-01T08:00:00Z","command":"provision",)" +
               R"("exit":0,"unit":")" + id + R"(","readings":[)" + mv + "]" + options + "}";
    };
    const double nan = std::nan("");
    // Readings 7.9 and 8.1: mean 8, sample sd 0.1414...; limits 7.5 to 8.5 and 7.8 to 8.5.
    const double sd = std::sqrt(0.02);
    // The width 1.0 over 6 x 0.1414 gives about 1.179. The mean lies in the middle, 0.5 from
    // either limit, so Cpk is the same.
    QTest::newRow("one set of limits") << QByteArrayList{run("a", R"({"mv":7.9},{"mv":8.1})", "8", "0.5")}
                                       << false << 1.0 / (6 * sd) << 0.5 / (3 * sd);
    // Limits are compared as numbers, so "8" and "8.00" agree. The readings of both runs are
    // pooled and give the figures of the row above.
    QTest::newRow("the same limits written otherwise")
        << QByteArrayList{run("a", R"({"mv":7.9})", "8", "0.5"), run("b", R"({"mv":8.1})", "8.00", "0.500")}
        << false << 1.0 / (6 * sd) << 0.5 / (3 * sd);
    // The limits are 8.15 +- 0.35, so 7.8 to 8.5. The mean of 8 is 0.2 from the lower and 0.5 from
    // the upper: Cp is about 0.825, Cpk about 0.471.
    QTest::newRow("off centre: Cpk from the nearer limit")
        << QByteArrayList{run("a", R"({"mv":7.9},{"mv":8.1})", "8.15", "0.35")} << false << 0.7 / (6 * sd)
        << 0.2 / (3 * sd);
    QTest::newRow("limits differ") << QByteArrayList{run("a", R"({"mv":7.9})", "8", "0.5"),
                                                     run("b", R"({"mv":8.1})", "8", "0.4")}
                                   << true << nan << nan;
    // The second run has a reading but no limits to hold it against, which counts as differing.
    QTest::newRow("a run without limits among others")
        << QByteArrayList{run("a", R"({"mv":7.9})", "8", "0.5"), run("b", R"({"mv":8.1})", nullptr, nullptr)}
        << true << nan << nan;
    // Run b has other limits, 9 +- 1, but adds no reading, so it neither changes the figures nor
    // sets limitsDiffer.
    QTest::newRow("a run without readings does not count")
        << QByteArrayList{run("a", R"({"mv":7.9},{"mv":8.1})", "8", "0.5"), run("b", "", "9", "1")} << false
        << 1.0 / (6 * sd) << 0.5 / (3 * sd);
    // The sample deviation divides by n - 1, which is 0 for a single reading.
    QTest::newRow("one reading: no spread")
        << QByteArrayList{run("a", R"({"mv":7.9})", "8", "0.5")} << false << nan << nan;
    // Two equal readings have a deviation of 0, and Cp would divide by it; no value is expected,
    // not infinity.
    QTest::newRow("no spread") << QByteArrayList{run("a", R"({"mv":8},{"mv":8})", "8", "0.5")} << false << nan
                               << nan;
}

void TestRecordsData::capability()
{
    QFETCH(QByteArrayList, lines);
    QFETCH(bool, limitsDiffer);
    QFETCH(double, cp);
    QFETCH(double, cpk);

    QList<records::Run> runs;
    for (const QByteArray &l : lines) {
        QString why;
        const auto r = records::parseLine(l, &why);
        QVERIFY2(r, qPrintable(why));
        runs << *r;
    }
    const records::Capability c = records::summarize(runs).all.capability;
    QCOMPARE(c.limitsDiffer, limitsDiffer);
    // NaN compares unequal even to itself, so the rows without a figure are told apart with isnan
    // and not by comparing.
    QCOMPARE(c.cp.has_value(), !std::isnan(cp));
    QCOMPARE(c.cpk.has_value(), !std::isnan(cpk));
    // Also covers *c.cpk: the two checks above have passed, and the table gives both figures or
    // neither. A row with just one of them would need a guard of its own.
    if (c.cp) {
        // The expected value is worked out by another route than summarize() takes, so the last
        // bits may differ.
        QVERIFY2(std::fabs(*c.cp - cp) < 1e-9, qPrintable(QString::number(*c.cp)));
        QVERIFY2(std::fabs(*c.cpk - cpk) < 1e-9, qPrintable(QString::number(*c.cpk)));
    }
}

// Starts a QCoreApplication, so no display is needed. The .moc include below is required because a
// class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestRecordsData)
#include "tst_recordsdata.moc"
