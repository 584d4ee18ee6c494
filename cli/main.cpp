// kv5826r-cli: the module's set-up from scripts, one port per process, no window.

#include "cli/commandlogic.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/find.h"
#include "cli/portcommands.h"
#include "cli/portlock.h"
#include "cli/record.h"
#include "cli/records.h"
#include "cli/session.h"
#include "line/line.h"
#include "sensors/snfile.h"

#include "app/adapters.h"
#include "app/portpaths.h"
#include "app/safefile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSysInfo>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>

using namespace cli;

namespace {

using Options = std::map<QString, QCommandLineOption>;

// A command line as a command's own step reads it.
struct Invocation
{
    const QCommandLineParser &parser;
    const Options &own;
    QStringList args; // after the command's name
    Session &s;

    bool isSet(const char *name) const { return parser.isSet(own.at(QString::fromLatin1(name))); }
    QString value(const char *name) const { return parser.value(own.at(QString::fromLatin1(name))); }

    // A usage error, kept as the run's reason for the record.
    int refuse(const QString &why) const
    {
        if (s.reason.isEmpty())
            s.reason = why;
        return usageError(why);
    }

    // The option as a whole number from lo to hi: Done, or the usage error.
    int number(const QCommandLineOption &o, int lo, int hi, int *out) const
    {
        const QString v = parser.value(o);
        const auto n = clilogic::parseInt(v, lo, hi);
        if (!n)
            return refuse(
                QStringLiteral("--%1 '%2': expected %3 to %4").arg(o.names().constLast(), v).arg(lo).arg(hi));
        *out = *n;
        return Done;
    }
    int number(const char *name, int lo, int hi, int *out) const
    {
        return number(own.at(QString::fromLatin1(name)), lo, hi, out);
    }
};

// What a command does once the port is open.
using Runner = std::function<int(Session &)>;

struct Command
{
    QString name;
    QStringList args;    // names of the positional arguments
    QStringList options; // its own options
    QString summary;
    // Reads the command's arguments and options, every number before the module is asked:
    // Done with the work in *run, or the exit code of a usage error. A command that opens no
    // port (opensPort false) does its whole work here and returns its exit code.
    int (*prepare)(const Invocation &, Runner *run);
    bool opensPort = true;
    // records keeps no record of its own: it is what reads and moves them.
    bool keepsRecord = true;
};

const QList<Command> &commands();

const Command *findCommand(const QString &name)
{
    for (const Command &c : commands()) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

// --fn, --start and --count of read and poll. A read never writes: --fn 6 would change register
// 0 of the module.
int prepareRegisters(const Invocation &in, const QString &command, PollOptions *o)
{
    int code = Done;
    if ((code = in.number("fn", 0, 255, &o->fn)) != Done ||
        (code = in.number("start", 0, 255, &o->start)) != Done ||
        (code = in.number("count", 1, 24, &o->count)) != Done)
        return code;
    if (const QString why = clilogic::refuseReadFunction(command, o->fn); !why.isEmpty())
        return in.refuse(why);
    return Done;
}

int prepareRead(const Invocation &in, Runner *run)
{
    PollOptions o;
    if (const int code = prepareRegisters(in, QStringLiteral("read"), &o); code != Done)
        return code;
    *run = [o](Session &s) { return runRead(s, o.fn, o.start, o.count); };
    return Done;
}

int preparePoll(const Invocation &in, Runner *run)
{
    PollOptions o;
    int code = Done;
    if ((code = prepareRegisters(in, QStringLiteral("poll"), &o)) != Done)
        return code;
    int samples = 0;
    if ((code = in.number("interval", 0, 60000, &o.intervalMs)) != Done)
        return code;
    if (in.isSet("samples") && (code = in.number("samples", 1, 1000000000, &samples)) != Done)
        return code;
    if (in.isSet("give-up") && (code = in.number("give-up", 1, 1000000000, &o.giveUp)) != Done)
        return code;
    o.samples = samples;
    *run = [o](Session &s) { return runPoll(s, o); };
    return Done;
}

int prepareFind(const Invocation &in, Runner *run)
{
    FindOptions find;
    QString why;
    if (!findOptionsFrom(in.parser, &find, &why))
        return in.refuse(why);
    *run = [find](Session &s) { return runFind(s, find); };
    return Done;
}

int prepareAddress(const Invocation &, Runner *run)
{
    *run = runAddress;
    return Done;
}

int prepareSetAddress(const Invocation &in, Runner *run)
{
    const auto v = clilogic::parseInt(in.args.at(0), 1, 249);
    if (!v)
        return in.refuse(
            QStringLiteral("set-address '%1': expected an address from 1 to 249").arg(in.args.at(0)));
    *run = [a = *v](Session &s) { return runSetAddress(s, a); };
    return Done;
}

int prepareCount(const Invocation &, Runner *run)
{
    *run = runCount;
    return Done;
}

int prepareIdentify(const Invocation &in, Runner *run)
{
    const auto v = clilogic::parseInt(in.args.at(0), 1, clilogic::LastPosition);
    if (!v)
        return in.refuse(
            QStringLiteral("identify '%1': expected a position from 1 to 24").arg(in.args.at(0)));
    *run = [p = *v](Session &s) { return runIdentify(s, p); };
    return Done;
}

int prepareSerials(const Invocation &in, Runner *run)
{
    const QString text = in.value("positions");
    const auto r = clilogic::parsePositions(text);
    if (!r)
        return in.refuse(QStringLiteral("--positions '%1': expected P or P-Q within 1-24").arg(text));
    // An empty name (an unset variable) would print the serial numbers instead of saving them.
    if (in.isSet("o") && in.value("o").isEmpty())
        return in.refuse(QStringLiteral("-o '': expected a file name (an empty variable?)"));
    *run = [range = *r, out = in.value("o")](Session &s) { return runSerials(s, range, out); };
    return Done;
}

// A serial-number file for write-serials and provision --serials: taken whole or refused, as the
// window's import refuses it and where an entry would land anywhere but at its own position. What
// it says about the file (a family code the window would not confirm) goes to stderr and the record.
int readSerialFile(const Invocation &in, const QString &path, bool skipEmpty, snfile::ImportResult *file,
                   QList<int> *skipped)
{
    QString error;
    QByteArray data;
    constexpr qint64 Limit = 1 << 20; // far above 128 entries of any form
    if (!files::readRegular(path, Limit, &data, &error))
        return in.refuse(QStringLiteral("cannot read %1: %2").arg(path, error));
    if (data.size() > Limit)
        return in.refuse(
            QStringLiteral("cannot read %1: larger than 1 MiB, so no serial-number file").arg(path));
    *file = snfile::readSnFile(data);
    const QString why = clilogic::refuseFile(data, *file, skipEmpty, skipped);
    if (!why.isEmpty())
        return in.refuse(QStringLiteral("%1 is refused: %2").arg(path, why));
    const QStringList warnings = clilogic::fileWarnings(data, *file);
    QJsonArray said;
    for (const QString &w : warnings) {
        errLine(QStringLiteral("%1: warning: %2").arg(path, w));
        said.append(w);
    }
    if (!said.isEmpty())
        in.s.record.insert(QStringLiteral("warnings"), said);
    return Done;
}

// The file planned for positions from --first on; *opts gets what write-serials and provision need.
int prepareSerialFile(const Invocation &in, const QString &path, ProvisionOptions *opts,
                      clilogic::WritePlan *plan)
{
    int code = Done;
    int first = 1;
    if ((code = in.number("first", 1, clilogic::LastPosition, &first)) != Done)
        return code;
    snfile::ImportResult read;
    QList<int> skipped;
    if ((code = readSerialFile(in, path, in.isSet("skip-empty"), &read, &skipped)) != Done)
        return code;
    // The plan's frames for the address the run starts at; provision plans again once --find or
    // --set-address have settled it.
    *plan = clilogic::planWrite(read.entries, in.s.address, first);
    if (!plan->ok())
        return in.refuse(QStringLiteral("%1: %2").arg(path, plan->error));
    if (plan->items.isEmpty())
        return in.refuse(QStringLiteral("%1 holds no serial numbers").arg(path));
    for (int &p : skipped)
        p += first - 1; // entries to positions
    opts->serials = true;
    opts->entries = read.entries;
    opts->first = first;
    opts->skipped = skipped;
    return Done;
}

int prepareWriteSerials(const Invocation &in, Runner *run)
{
    ProvisionOptions file;
    clilogic::WritePlan plan;
    if (const int code = prepareSerialFile(in, in.args.at(0), &file, &plan); code != Done)
        return code;
    *run = [plan, skipped = file.skipped](Session &s) { return runWriteSerials(s, plan, skipped); };
    return Done;
}

int prepareProvision(const Invocation &in, Runner *run)
{
    ProvisionOptions prov;
    int code = Done;
    if (in.isSet("serials")) {
        clilogic::WritePlan plan;
        if ((code = prepareSerialFile(in, in.value("serials"), &prov, &plan)) != Done)
            return code;
    }
    prov.find = in.isSet("find");
    if (prov.find && in.parser.isSet(QStringLiteral("addr")))
        return in.refuse(QStringLiteral("provision: --find and --addr name the module twice"));
    if (in.isSet("answer-ms")) {
        if (!prov.find)
            return in.refuse(QStringLiteral("provision: --answer-ms goes with --find"));
        const QString answer = in.value("answer-ms");
        const auto ms = clilogic::parseInt(answer, 0, 10000);
        if (!ms)
            return in.refuse(QStringLiteral("--answer-ms '%1': expected 0 to 10000").arg(answer));
        prov.answerMs = *ms;
    }
    if (in.isSet("set-address")) {
        int a = 0;
        if ((code = in.number("set-address", 1, 249, &a)) != Done)
            return code;
        prov.setAddress = a;
    }
    const bool expect = in.isSet("expect");
    if (expect != in.isSet("tolerance"))
        return in.refuse(QStringLiteral("provision: --expect and --tolerance go together"));
    if (!expect && in.isSet("samples"))
        return in.refuse(QStringLiteral("provision: --samples needs --expect"));
    if (expect) {
        prov.expectMv = clilogic::parseMillivolts(in.value("expect"));
        const auto tol = clilogic::parseMillivolts(in.value("tolerance"));
        if (!prov.expectMv)
            return in.refuse(QStringLiteral("--expect '%1': expected millivolts such as 8 or -0.5")
                                 .arg(in.value("expect")));
        if (!tol || *tol < 0)
            return in.refuse(QStringLiteral("--tolerance '%1': expected millivolts, 0 or more")
                                 .arg(in.value("tolerance")));
        prov.toleranceMv = *tol;
        if (in.isSet("samples") && (code = in.number("samples", 1, 100000, &prov.samples)) != Done)
            return code;
    }
    if (!prov.find && !prov.setAddress && !prov.serials && !prov.expectMv)
        return in.refuse(
            QStringLiteral("provision: nothing to do (--find, --set-address, --serials, --expect)"));
    *run = [prov](Session &s) { return runProvision(s, prov); };
    return Done;
}

int preparePortCommand(const Invocation &in, const QString &name)
{
    QString usage;
    const int code = portcmd::run(name, in.args, in.s.json, in.isSet("remove"), &usage, &in.s.reason);
    return usage.isEmpty() ? code : in.refuse(usage);
}

int preparePorts(const Invocation &in, Runner *)
{
    return preparePortCommand(in, QStringLiteral("ports"));
}

int prepareAssign(const Invocation &in, Runner *)
{
    return preparePortCommand(in, QStringLiteral("assign"));
}

// records: the line's database; no port, no module, no record of its own.
int prepareRecords(const Invocation &in, Runner *)
{
    for (const char *common :
         {"port", "baud", "addr", "timeout", "retries", "log", "push", "unit", "station", "low-latency"}) {
        if (in.parser.isSet(QString::fromLatin1(common)))
            return usageError(QStringLiteral("records does not take --%1").arg(QString::fromLatin1(common)));
    }
    QStringList args = in.args;
    for (const char *o : {"db", "since", "statement-timeout-ms", "format", "o"}) {
        if (in.isSet(o))
            args << QStringLiteral("%1%2=%3").arg(std::strlen(o) > 1 ? QStringLiteral("--")
                                                                     : QStringLiteral("-"),
                                                  QString::fromLatin1(o), in.value(o));
    }
    return records::run(args, in.s.json);
}

QString commandHelp(const Command &c, const Options &own)
{
    QString head = c.name;
    for (const QString &a : c.args)
        head += QLatin1Char(' ') + a;
    QString h = QStringLiteral("Usage: kv5826r-cli [options] %1\n%2\n").arg(head, c.summary);
    if (!c.options.isEmpty())
        h += QStringLiteral("\nOptions of %1:\n").arg(c.name);
    for (const QString &name : c.options) {
        const QCommandLineOption &o = own.at(name);
        QString form = (name.size() > 1 ? QStringLiteral("--") : QStringLiteral("-")) + name;
        if (!o.valueName().isEmpty())
            form += QLatin1Char(' ') + o.valueName();
        h += QStringLiteral("  %1%2\n").arg(form.leftJustified(22), o.description());
    }
    h += QStringLiteral(
        "\nCommon options: --port PORT, --baud RATE, --addr A, --timeout MS, --retries N, --json, "
        "--log FILE, --push URL, --unit LABEL, --station LABEL, --low-latency (see kv5826r-cli --help).\n");
    return h;
}

int prepareHelp(const Invocation &in, Runner *)
{
    if (in.args.isEmpty()) {
        std::fputs(in.parser.helpText().toUtf8().constData(), stdout);
        return Done;
    }
    const Command *about = in.args.size() == 1 ? findCommand(in.args.at(0)) : nullptr;
    if (!about)
        return in.refuse(QStringLiteral("help: unknown command '%1'").arg(in.args.join(QLatin1Char(' '))));
    std::fputs(commandHelp(*about, in.own).toUtf8().constData(), stdout);
    return Done;
}

const QList<Command> &commands()
{
    static const QList<Command> list = {
        {QStringLiteral("read"),
         {},
         {"fn", "start", "count"},
         QStringLiteral("read registers once, one line each"),
         prepareRead},
        {QStringLiteral("poll"),
         {},
         {"fn", "start", "count", "interval", "samples", "give-up"},
         QStringLiteral("read repeatedly, a timestamped line per sample, until --samples or Ctrl-C"),
         preparePoll},
        {QStringLiteral("find"),
         {},
         {"scan", "rates", "addrs", "answer-ms"},
         QStringLiteral("where is the module: its address and rate (--scan: ask every address)"),
         prepareFind},
        {QStringLiteral("address"),
         {},
         {},
         QStringLiteral("the address of the module on the line"),
         prepareAddress},
        {QStringLiteral("set-address"),
         {"NEW"},
         {},
         QStringLiteral("change --addr to NEW (1-249), then check"),
         prepareSetAddress},
        {QStringLiteral("count"), {}, {}, QStringLiteral("the number of sensors attached"), prepareCount},
        {QStringLiteral("identify"),
         {"POS"},
         {},
         QStringLiteral("identify the new sensor into position POS"),
         prepareIdentify},
        {QStringLiteral("serials"),
         {},
         {"positions", "o"},
         QStringLiteral("read back the stored serial numbers (or save them as the window does)"),
         prepareSerials},
        {QStringLiteral("write-serials"),
         {"FILE"},
         {"first", "skip-empty"},
         QStringLiteral("write a serial-number file to positions --first.., then verify each"),
         prepareWriteSerials},
        {QStringLiteral("provision"),
         {},
         {"find", "answer-ms", "set-address", "serials", "first", "skip-empty", "expect", "tolerance",
          "samples"},
         QStringLiteral("one unit: find, set the address, write and verify serials, check the reading"),
         prepareProvision},
        {QStringLiteral("ports"),
         {},
         {},
         QStringLiteral("what COM1 to COM16 lead to, and the serial adapters"),
         preparePorts,
         false},
        {QStringLiteral("assign"),
         {"COMn", "DEVICE"},
         {"remove"},
         QStringLiteral("lead COMn to DEVICE, or to tcp://HOST:PORT or rfc2217://HOST:PORT, in the program "
                        "folder (--remove: undo)"),
         prepareAssign,
         false},
        {QStringLiteral("records"),
         {"ACTION", "..."},
         {"db", "since", "statement-timeout-ms", "format", "o"},
         QStringLiteral("the line's records in a database: push URL FILE..., find TEXT, summary, export, "
                        "report -o FILE"),
         prepareRecords,
         false,
         false},
        {QStringLiteral("help"),
         {"COMMAND"},
         {},
         QStringLiteral("the options of one command"),
         prepareHelp,
         false},
    };
    return list;
}

QString description()
{
    QString d = QStringLiteral(
        "Sets up and reads the KV5826R module over Modbus RTU, without the window.\n\nCommands:\n");
    for (const Command &c : commands()) {
        QString head = c.name;
        for (const QString &a : c.args)
            head += QLatin1Char(' ') + a;
        d += QStringLiteral("  %1%2\n").arg(head.leftJustified(22), c.summary);
    }
    d += QStringLiteral("\nExit codes: 0 done and verified, 1 the module or the port failed (or a signal "
                        "ended the run), 2 bad usage, an unreadable or refused file or a record that cannot "
                        "be written.");
    return d;
}

// The command line, read once: the parser takes it from here. A file name keeps its bytes.
QStringList commandLine(int argc, char **argv)
{
#ifdef Q_OS_UNIX
    QStringList out;
    for (int i = 0; i < argc; ++i)
        out << clilogic::argumentText(QByteArray(argv[i]));
    return out;
#else
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return QCoreApplication::arguments(); // UTF-16 from the system already
#endif
}

// The run's record: begun before anything is checked, so that a refused run has its line too.
class RunRecord
{
public:
    // The span of the run is counted from the moment its time stamp names.
    RunRecord() : fields{{QStringLiteral("time"), record::timeNow()}} { m_clock.start(); }
    ~RunRecord()
    {
        if (m_fd >= 0)
            record::closeLog(m_fd);
    }
    RunRecord(const RunRecord &) = delete;
    RunRecord &operator=(const RunRecord &) = delete;

    QJsonObject fields;
    // The line is in the file.
    bool stored() const { return m_stored; }
    bool moduleAsked = false; // the port was opened
    int addressGiven = 1;

    // --log was given: from here on the record is owed, and without a file (its name refused, or
    // it did not open) its line goes to stderr.
    void owe() { m_wanted = true; }

    // Opens --log's file; false with why in *error.
    bool open(const QString &path, QString *error)
    {
        m_path = path;
        m_wanted = true;
        if (path.isEmpty()) {
            *error = QStringLiteral("--log '': expected a file name (an empty variable?)");
            return false;
        }
        QString why;
        m_fd = record::openLog(path, &why);
        if (m_fd >= 0)
            return true;
        *error = QStringLiteral("cannot write the record to %1: %2").arg(path, why);
        return false;
    }

    // Completes the record, appends it to the log and returns its line; the exit code turns 1 (a
    // signal while another run held the log's lock) or 2 (the record not written), and the line
    // printed on stderr then says so.
    QString write(Session &s, const QString &command, int *exitCode)
    {
        complete(s, command, *exitCode);
        QString line = clilogic::jsonLine(fields);
        if (!m_wanted)
            return line;
        if (m_fd < 0) {
            printAlone(s, line);
            return line;
        }

        QString why;
        const record::Appended done = record::appendLine(m_fd, line.toUtf8(), &g_signals, &why);
        record::closeLog(m_fd);
        m_fd = -1;
        if (done == record::Appended::Written) {
            m_stored = true;
            return line;
        }
        const int code = done == record::Appended::Interrupted ? int(ModuleFailed) : int(BadUsage);
        const QString failed = QStringLiteral("cannot write the record to %1: %2").arg(m_path, why);
        s.endProgress();
        failure(*exitCode == Done
                    ? failed + QStringLiteral("; it follows")
                    : QStringLiteral("%1; it follows; and the run failed: %2").arg(failed, s.reason),
                code);
        if (*exitCode == Done)
            s.reason = failed;
        *exitCode = code;
        complete(s, command, code);
        line = clilogic::jsonLine(fields);
        printAlone(s, line);
        return line;
    }

private:
    // The record's fields for a run that ends with exitCode.
    void complete(Session &s, const QString &command, int exitCode)
    {
        for (auto it = s.record.constBegin(); it != s.record.constEnd(); ++it) {
            if (it.key() != QLatin1String("address_before"))
                fields.insert(it.key(), it.value());
        }
        // The one place the record's rate comes from the run: the rate the unit was asked at.
        if (!s.baud.isUndefined())
            fields.insert(QStringLiteral("baud"), s.baud);
        // A command that knows what the module answered as says so in its own "address".
        if (!s.record.contains(QStringLiteral("address")) && command != QLatin1String("address")) {
            // Nothing was heard from a module that was never asked.
            const QJsonValue before =
                moduleAsked ? s.record.value(QStringLiteral("address_before")).toInt(addressGiven)
                            : QJsonValue();
            const QJsonValue after = moduleAsked ? QJsonValue(s.address) : QJsonValue();
            fields.insert(QStringLiteral("address"),
                          QJsonObject{{QStringLiteral("before"), before}, {QStringLiteral("after"), after}});
        }
        if (exitCode != Done && s.reason.isEmpty())
            s.reason = s.stopped() ? QStringLiteral("interrupted") : QStringLiteral("failed");
        // A run a signal cut short failed by it, whatever its command and what the link saw.
        if (exitCode != Done && s.stopped())
            fields.insert(QStringLiteral("fault"), rtuframe::faultName(rtuframe::Fault::Interrupted));
        fields.insert(QStringLiteral("exit"), exitCode);
        fields.insert(QStringLiteral("reason"),
                      exitCode == Done ? QJsonValue(QStringLiteral("ok")) : QJsonValue(s.reason));
        const QString signal = signalName(int(g_stop));
        fields.insert(QStringLiteral("signal"), signal.isEmpty() ? QJsonValue() : QJsonValue(signal));
        fields.insert(QStringLiteral("end"), record::timeNow());
        fields.insert(QStringLiteral("duration_ms"), m_clock.elapsed());
    }

    // Alone on the last line of stderr, so that a station can keep it by other means.
    static void printAlone(Session &s, const QString &line)
    {
        s.endProgress();
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
        std::fflush(stderr);
    }

    QElapsedTimer m_clock;
    QString m_path;
    int m_fd = -1;
    bool m_wanted = false; // --log was given
    bool m_stored = false;
};

void installSignals()
{
    // A user's file-size limit must give a message, not kill the program mid-write. Ctrl-C,
    // SIGTERM, a dropped terminal (SIGHUP) and a closed stdout (SIGPIPE) end a run after the
    // exchange on the line, with what it did said and recorded.
#ifdef Q_OS_UNIX
    ignoreFileSizeSignal();
    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        // Under nohup a hang-up is ignored on purpose, and stays so.
        struct sigaction old = {};
        if (sig == SIGHUP && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
#else
    // Ctrl+C and Ctrl+Break in the console (the handler arms itself again each time).
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    std::signal(SIGBREAK, onInterrupt);
#endif
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv5826r-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV5826R_VERSION));
    installSignals();
    const QStringList arguments = commandLine(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help (after a command: that command's)."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Show the version."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Serial device path, or COMn as the window names it (in the "
                                                 "program folder, see 'ports')."),
                                  QStringLiteral("PORT"));
    const QCommandLineOption baud(QStringLiteral("baud"),
                                  QStringLiteral("9600, 19200 or 38400 (8N1). Default 9600."),
                                  QStringLiteral("RATE"), QStringLiteral("9600"));
    const QCommandLineOption addr(QStringLiteral("addr"),
                                  QStringLiteral("Device address, 1 to 249. Default 1."), QStringLiteral("A"),
                                  QStringLiteral("1"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Wait for each reply this long. Default 500."),
                                     QStringLiteral("MS"), QStringLiteral("500"));
    const QCommandLineOption retries(QStringLiteral("retries"),
                                     QStringLiteral("Ask again this often. Default 2."), QStringLiteral("N"),
                                     QStringLiteral("2"));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("One JSON object per result line."));
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Append the run's record to FILE, one JSON line."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption unit(QStringLiteral("unit"),
                                  QStringLiteral("The unit's label (as scanned off it), for the record."),
                                  QStringLiteral("LABEL"));
    const QCommandLineOption station(QStringLiteral("station"),
                                     QStringLiteral("The test station's label, for the record (records "
                                                    "summary uses the host name without it)."),
                                     QStringLiteral("LABEL"));
    const QCommandLineOption push(QStringLiteral("push"),
                                  QStringLiteral("With --log: also store the record in the database at URL "
                                                 "(at most 2 s; see records push)."),
                                  QStringLiteral("URL"));
    const QCommandLineOption lowLatency(
        QStringLiteral("low-latency"),
        QStringLiteral("Ask a USB adapter's driver for a 1 ms latency timer."));
    const auto opt = [](const char *name, const char *text, const char *valueName = nullptr,
                        const char *def = nullptr) {
        return QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(text),
                                  valueName ? QString::fromLatin1(valueName) : QString(),
                                  def ? QString::fromLatin1(def) : QString());
    };
    Options own = {
        {QStringLiteral("fn"), opt("fn", "read, poll: function code, 3 or 4. Default 3.", "F", "3")},
        {QStringLiteral("start"), opt("start", "read, poll: first register, 0 to 255. Default 0.", "S", "0")},
        {QStringLiteral("count"), opt("count", "read, poll: registers, 1 to 24. Default 1.", "N", "1")},
        {QStringLiteral("interval"),
         opt("interval",
             "poll: 0 to 60000 ms from one sample to the next (0: as fast as the line). Default 1000.", "MS",
             "1000")},
        {QStringLiteral("samples"),
         opt("samples",
             "poll: stop after K samples (default: until Ctrl-C); provision: readings for --expect "
             "(default 5).",
             "K")},
        {QStringLiteral("give-up"),
         opt("give-up", "poll: end with exit 1 after N failed samples in a row.", "N")},
        {QStringLiteral("positions"),
         opt("positions", "serials: P or P-Q within 1-24. Default 1-24.", "RANGE", "1-24")},
        {QStringLiteral("o"),
         opt("o", "serials: save a serial-number file as the window does; records report: the HTML file.",
             "FILE")},
        {QStringLiteral("remove"), opt("remove", "assign: remove COMn's link or address instead.")},
        {QStringLiteral("first"),
         opt("first", "write-serials, provision: position of entry 1. Default 1.", "P", "1")},
        {QStringLiteral("skip-empty"),
         opt("skip-empty", "write-serials, provision: leave the positions of empty entries as they are.")},
        {QStringLiteral("find"), opt("find", "provision: find the module with the fixed-address read.")},
        {QStringLiteral("set-address"),
         opt("set-address", "provision: give the module address N, read it back.", "N")},
        {QStringLiteral("serials"),
         opt("serials", "provision: write FILE's serial numbers, verify each.", "FILE")},
        {QStringLiteral("expect"),
         opt("expect", "provision: the millivolt reading the unit must show.", "MV")},
        {QStringLiteral("tolerance"),
         opt("tolerance", "provision: how far a reading may lie from --expect.", "MV")},
        {QStringLiteral("db"), opt("db", "records: the database, a libpq connection string or URI.", "URL")},
        {QStringLiteral("since"),
         opt("since", "records summary, export, report: runs from TIME (RFC 3339 or a date).", "TIME")},
        {QStringLiteral("format"), opt("format", "records export: csv (default) or junit.", "FORMAT")},
        {QStringLiteral("statement-timeout-ms"),
         opt("statement-timeout-ms",
             "records: each statement's limit on the server in ms, 0 for none. Default 30000.", "MS")},
    };
    own.merge(findCommandOptions());
    QStringList optionNames; // every name the parser knows, for a value that is an option
    const auto add = [&](const QCommandLineOption &o) {
        parser.addOption(o);
        optionNames << o.names();
    };
    for (const QCommandLineOption &o :
         {help, version, port, baud, addr, timeout, retries, json, log, unit, station, push, lowLatency})
        add(o);
    for (const auto &o : own)
        add(o.second);
    parser.addPositionalArgument(QStringLiteral("COMMAND"), QStringLiteral("One of the commands above."),
                                 QStringLiteral("COMMAND [args]"));

    const bool parsed = parser.parse(arguments);
    // Even a line that did not parse says what it asked for: the parser keeps what it read.
    g_json = parser.isSet(json);
    const QStringList pos = parser.positionalArguments();
    const Command *cmd = pos.isEmpty() ? nullptr : findCommand(pos.first());
    if (parsed && parser.isSet(help)) {
        const Command *c = cmd;
        if (c && c->name == QLatin1String("help") && pos.size() > 1)
            c = findCommand(pos.at(1));
        std::fputs((c ? commandHelp(*c, own) : parser.helpText()).toUtf8().constData(), stdout);
        return Done;
    }
    if (parsed && parser.isSet(version)) {
        outLine(QStringLiteral("kv5826r-cli %1").arg(QCoreApplication::applicationVersion()));
        return Done;
    }

    Session s;
    s.json = g_json;
    const Invocation in{parser, own, pos.mid(1), s};
    // Every option, common or the command's, before or after the command's name; only its own.
    const auto foreignOption = [&]() -> QString {
        for (const auto &o : own) {
            if (parser.isSet(o.second) && !cmd->options.contains(o.first))
                return QStringLiteral("%1 does not take -%2%3")
                    .arg(cmd->name, o.first.size() > 1 ? QStringLiteral("-") : QString(), o.first);
        }
        return QString();
    };
    if (parsed && cmd && !cmd->keepsRecord) {
        if (const QString why = foreignOption(); !why.isEmpty())
            return usageError(why);
        Runner none;
        return cmd->prepare(in, &none);
    }

    // From here on every run leaves its record, a refused one too.
    RunRecord rec;
    const QString name = cmd ? cmd->name : QString();
    for (const auto &[key, value] : std::initializer_list<std::pair<const char *, QJsonValue>>{
             {"id", record::newId()},
             {"version", QCoreApplication::applicationVersion()},
             {"host", QSysInfo::machineHostName()},
             {"unit", QJsonValue()},
             {"station", QJsonValue()},
             {"command", cmd ? QJsonValue(name) : QJsonValue()},
             {"args", QJsonArray::fromStringList(pos.mid(1))},
             {"baud", QJsonValue()},
             {"port", QJsonValue()},
             {"adapter", QJsonValue()}})
        rec.fields.insert(QLatin1String(key), value);
    QJsonObject options;
    for (const QString &o : parser.optionNames())
        options.insert(o, own.count(o) && own.at(o).valueName().isEmpty() && o != QLatin1String("json")
                              ? QJsonValue(true)
                          : o == QLatin1String("push") || o == QLatin1String("db")
                              ? QJsonValue(records::redactConnectionString(parser.value(o)))
                              : QJsonValue(parser.value(o)));
    if (parser.isSet(json))
        options.insert(QStringLiteral("json"), true);
    rec.fields.insert(QStringLiteral("options"), options);
    // The record line is written here, whatever ended the run.
    const auto finish = [&](int exitCode) {
        const QString line = rec.write(s, name, &exitCode);
        // The file first: a push that fails leaves the line for the next records push.
        if (rec.stored() && parser.isSet(push))
            records::pushRecordLine(parser.value(push), line.toUtf8());
        return exitCode;
    };
    // An option given no value takes the next option as its value ("--unit $LABEL --json" with
    // LABEL empty): refused, rather than a label "--json" and JSON silently off.
    const auto optionAsValue = [&](const QString &o) -> QString {
        for (const QString &v : parser.values(o)) {
            if (clilogic::namesOption(v, optionNames))
                return QStringLiteral("%1 '%2': a value, not an option, goes after %1 (was it left empty?)")
                    .arg((o.size() > 1 ? QStringLiteral("--") : QStringLiteral("-")) + o, v);
        }
        return QString();
    };
    // Before anything else is looked at, and long before anything is sent.
    if (parser.isSet(log)) {
        rec.owe();
        // No value at all ("--log" last) is the parser's to say.
        QString why =
            parser.values(log).isEmpty() ? parser.errorText() : optionAsValue(log.names().constFirst());
        if (!why.isEmpty() || !rec.open(parser.value(log), &why))
            return finish(in.refuse(why));
    }

    if (!parsed)
        return finish(in.refuse(parser.errorText()));
    for (const QString &o : parser.optionNames()) {
        if (const QString why = optionAsValue(o); !why.isEmpty())
            return finish(in.refuse(why));
    }
    if (pos.isEmpty())
        return finish(in.refuse(QStringLiteral("no command given")));
    if (!cmd)
        return finish(in.refuse(QStringLiteral("unknown command '%1'").arg(pos.first())));
    // ports, assign and help count their own arguments (assign --remove takes one, help none).
    if (cmd->opensPort && in.args.size() != cmd->args.size())
        return finish(in.refuse(
            cmd->args.isEmpty() ? QStringLiteral("%1 takes no arguments").arg(name)
                                : QStringLiteral("%1 needs %2").arg(name, cmd->args.join(QLatin1Char(' ')))));
    if (const QString why = foreignOption(); !why.isEmpty())
        return finish(in.refuse(why));
    if (parser.isSet(push) && !parser.isSet(log))
        return finish(in.refuse(QStringLiteral("--push needs --log: the record goes to the file first")));
    // --unit and --station are labels checked alike.
    const auto takeLabel = [&](const QCommandLineOption &o) -> int {
        if (!parser.isSet(o))
            return Done;
        const QString name = o.names().constFirst();
        const QString label = parser.value(o);
        if (const QString why = clilogic::refuseUnit(label); !why.isEmpty())
            return in.refuse(
                QStringLiteral("--%1 '%2': %3").arg(name, clilogic::escapedText(label.left(140)), why));
        rec.fields.insert(name, label);
        return Done;
    };
    const auto takeUnit = [&]() -> int {
        const int c = takeLabel(unit);
        return c != Done ? c : takeLabel(station);
    };
    int code = Done;
    // Nothing on the line: the common options of the port and the module do not apply.
    if (!cmd->opensPort) {
        if ((code = takeUnit()) != Done)
            return finish(code);
        Runner none;
        return finish(cmd->prepare(in, &none));
    }

    // Every number first, so a typo never reaches the module.
    s.link.setStopFlag(&g_stop);
    RtuLink::Settings settings;
    if ((code = in.number(baud, 1, 4000000, &settings.baud)) != Done)
        return finish(code);
    if (settings.baud != 9600 && settings.baud != 19200 && settings.baud != 38400)
        return finish(
            in.refuse(QStringLiteral("--baud %1: expected 9600, 19200 or 38400").arg(settings.baud)));
    rec.fields.insert(QStringLiteral("baud"), settings.baud);
    if (parser.value(addr) == QLatin1String("0"))
        return finish(in.refuse(QStringLiteral("--addr 0 is the broadcast address, which no module answers: "
                                               "expected 1 to 249")));
    if ((code = in.number(addr, 1, 249, &s.address)) != Done ||
        (code = in.number(timeout, 1, 600000, &settings.timeoutMs)) != Done ||
        (code = in.number(retries, 0, 100, &settings.retries)) != Done)
        return finish(code);
    settings.lowLatency = parser.isSet(lowLatency);
    rec.addressGiven = s.address;
    if ((code = takeUnit()) != Done)
        return finish(code);
    s.progress = portcmd::stderrIsTerminal();

    Runner run;
    if ((code = cmd->prepare(in, &run)) != Done)
        return finish(code);

    if (!parser.isSet(port))
        return finish(in.refuse(QStringLiteral("--port is required")));
    const QString folder = portcmd::companionFolder();
    const auto path = clilogic::resolvePort(parser.value(port), folder);
    if (!path)
        return finish(in.refuse(
            QStringLiteral(
                "--port '%1': expected a device path, COM1 to COM255, tcp://HOST:PORT or rfc2217://HOST:PORT")
                .arg(parser.value(port))));
    settings.port = *path;
    settings.programDir = folder;
    const bool network = line::looksLikeNetAddress(*path);
    if (network) {
        QString why;
        const std::optional<line::NetAddress> a = line::parseNetAddress(*path, &why);
        if (!a)
            return finish(in.refuse(QStringLiteral("--port %1").arg(why)));
        settings.port = a->text();
    }
    // Errors name COMn and the path it resolved to, so a wrong folder shows at once.
    settings.name = *path == parser.value(port)
                        ? settings.port
                        : QStringLiteral("%1 (%2)").arg(parser.value(port).toUpper(), settings.port);
    s.port = settings.name;
    const QString canonical = network ? settings.port : QFileInfo(*path).canonicalFilePath();
    rec.fields.insert(QStringLiteral("port"),
                      QJsonObject{{QStringLiteral("given"), parser.value(port)},
                                  {QStringLiteral("path"), canonical.isEmpty() ? *path : canonical}});
    if (const std::optional<SerialAdapter> adapter = network ? std::nullopt : adapterForDevice(*path))
        rec.fields.insert(QStringLiteral("adapter"),
                          QJsonObject{{QStringLiteral("by_id"), adapter->byId},
                                      {QStringLiteral("serial"), adapter->serialNumber}});
    // Held while the port is open: another run on this device, by whatever path, is busy.
    // A network line takes no device lock: the device server serves one client at a time.
    QString error;
    if (!network)
        s.lockPath = *path;
    if (const PortLock::Result taken = network ? PortLock::Result::Taken : s.lock.take(*path, &error);
        taken != PortLock::Result::Taken) {
        PortFailureInfo f = portFailureDetails(
            taken == PortLock::Result::Busy ? PortFailure::Busy : PortFailure::LockFailed, *path, 0, error);
        f.where = settings.name;
        s.reason = QStringLiteral("cannot open %1 (%2)")
                       .arg(portFailureLine(f, TextLanguage::English, folder), error);
        if (taken == PortLock::Result::Busy)
            s.record.insert(QStringLiteral("fault"), rtuframe::faultName(rtuframe::Fault::Busy));
        return finish(failure(s.reason, ModuleFailed, s.port));
    }
    if (!s.link.open(settings, &error)) {
        s.reason = error;
        s.fault = s.link.openFault();
        s.record.insert(QStringLiteral("fault"), rtuframe::faultName(s.fault));
        return finish(failure(error, ModuleFailed, s.port));
    }
    rec.moduleAsked = true;
    s.baud = s.link.settings().baud;
    return finish(run(s));
}
