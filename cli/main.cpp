// kv5826r-cli: the module's set-up from scripts, one port per process, no window.

#include "cli/commandlogic.h"
#include "cli/commands.h"
#include "cli/find.h"
#include "cli/portcommands.h"
#include "cli/session.h"
#include "sensors/snfile.h"

#include "app/adapters.h"
#include "cli/record.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSysInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace cli;

namespace {

struct Command
{
    QString name;
    QStringList args;    // names of the positional arguments
    QStringList options; // its own options
    QString summary;
};

const QList<Command> &commands()
{
    static const QList<Command> list = {
        {QStringLiteral("read"),
         {},
         {"fn", "start", "count"},
         QStringLiteral("read registers once, one line each")},
        {QStringLiteral("poll"),
         {},
         {"fn", "start", "count", "interval", "samples", "give-up"},
         QStringLiteral("read repeatedly, a timestamped line per sample, until --samples or Ctrl-C")},
        {QStringLiteral("find"),
         {},
         {"scan", "rates", "addrs", "answer-ms"},
         QStringLiteral("where is the module: its address and rate (--scan: ask every address)")},
        {QStringLiteral("address"), {}, {}, QStringLiteral("the address of the module on the line")},
        {QStringLiteral("set-address"),
         {"NEW"},
         {},
         QStringLiteral("change --addr to NEW (1-249), then check")},
        {QStringLiteral("count"), {}, {}, QStringLiteral("the number of sensors attached")},
        {QStringLiteral("identify"),
         {"POS"},
         {},
         QStringLiteral("identify the new sensor into position POS")},
        {QStringLiteral("serials"),
         {},
         {"positions", "o"},
         QStringLiteral("read back the stored serial numbers (or save them as the window does)")},
        {QStringLiteral("write-serials"),
         {"FILE"},
         {"first", "skip-empty"},
         QStringLiteral("write a serial-number file to positions --first.., then verify each")},
        {QStringLiteral("provision"),
         {},
         {"find", "set-address", "serials", "first", "skip-empty", "expect", "tolerance", "samples"},
         QStringLiteral("one unit: find, set the address, write and verify serials, check the reading")},
        {QStringLiteral("ports"),
         {},
         {},
         QStringLiteral("what COM1 to COM16 lead to, and the serial adapters")},
        {QStringLiteral("assign"),
         {"COMn", "DEVICE"},
         {"remove"},
         QStringLiteral("lead COMn to DEVICE in the program folder (--remove: undo)")},
        {QStringLiteral("help"), {"COMMAND"}, {}, QStringLiteral("the options of one command")},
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
    d += QStringLiteral("\nExit codes: 0 done and verified, 1 the module or the port failed, 2 bad usage, an "
                        "unreadable file or a record that cannot be written.");
    return d;
}

// Reads a serial-number file; only a regular file is opened, so a pipe never blocks.
bool readRegularFile(const QString &path, QByteArray *data, QString *error)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("not a regular file (a pipe, a device or a folder)");
        return false;
    }
    constexpr qsizetype Limit = 1 << 20; // far above 128 entries of any form
    data->resize(Limit + 1);
    qsizetype got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, data->data() + got, size_t(data->size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (n == 0 || (got += n) > Limit)
            break;
    }
    ::close(fd);
    if (got > Limit) {
        *error = QStringLiteral("larger than 1 MiB, so no serial-number file");
        return false;
    }
    data->resize(got);
    return true;
#else
    QFile f(path);
    if (!QFileInfo(path).isFile()) {
        *error = QStringLiteral("not a regular file (a device or a folder)");
        return false;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.errorString();
        return false;
    }
    *data = f.read((1 << 20) + 1);
    if (data->size() > (1 << 20)) {
        *error = QStringLiteral("larger than 1 MiB, so no serial-number file");
        return false;
    }
    return true;
#endif
}

// The file's entries for write-serials and provision --serials, refused as the window's import
// refuses them and where an entry would land anywhere but at its own position.
int readSerialFile(const QString &path, bool skipEmpty, snfile::ImportResult *file, QList<int> *skipped)
{
    QByteArray data;
    QString error;
    if (!readRegularFile(path, &data, &error))
        return usageError(QStringLiteral("cannot read %1: %2").arg(path, error));
    *file = snfile::readSnFile(data);
    const QString why = clilogic::refuseFile(data, *file, skipEmpty, skipped);
    if (!why.isEmpty())
        return usageError(QStringLiteral("%1 is refused: %2").arg(path, why));
    return Done;
}

QString commandHelp(const Command &c, const std::map<QString, QCommandLineOption> &own)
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
        "--log FILE (see kv5826r-cli --help).\n");
    return h;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv5826r-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV5826R_VERSION));
    // A user's file-size limit must give a message, not kill the program mid-write.
    // Ctrl-C and SIGTERM end a run after the exchange on the line, with what it did said.
#ifdef Q_OS_UNIX
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
#else
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
#endif
    g_json = QCoreApplication::arguments().contains(QStringLiteral("--json"));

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
    const auto opt = [](const char *name, const char *text, const char *valueName = nullptr,
                        const char *def = nullptr) {
        return QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(text),
                                  valueName ? QString::fromLatin1(valueName) : QString(),
                                  def ? QString::fromLatin1(def) : QString());
    };
    std::map<QString, QCommandLineOption> own = {
        {QStringLiteral("fn"), opt("fn", "read, poll: function code. Default 3.", "F", "3")},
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
        {QStringLiteral("o"), opt("o", "serials: save a serial-number file as the window does.", "FILE")},
        {QStringLiteral("remove"), opt("remove", "assign: remove COMn's link instead.")},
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
    };
    own.merge(findCommandOptions());
    parser.addOption(help);
    parser.addOption(version);
    for (const QCommandLineOption &o : {port, baud, addr, timeout, retries, json, log})
        parser.addOption(o);
    for (const auto &o : own)
        parser.addOption(o.second);
    parser.addPositionalArgument(QStringLiteral("COMMAND"), QStringLiteral("One of the commands above."),
                                 QStringLiteral("COMMAND [args]"));

    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    const QStringList pos = parser.positionalArguments();
    const auto findCommand = [](const QString &name) -> const Command * {
        for (const Command &c : commands()) {
            if (c.name == name)
                return &c;
        }
        return nullptr;
    };
    if (parser.isSet(help)) {
        const Command *c = pos.isEmpty() ? nullptr : findCommand(pos.first());
        if (c && c->name == QLatin1String("help") && pos.size() > 1)
            c = findCommand(pos.at(1));
        std::fputs((c ? commandHelp(*c, own) : parser.helpText()).toUtf8().constData(), stdout);
        return Done;
    }
    if (parser.isSet(version)) {
        outLine(QStringLiteral("kv5826r-cli %1").arg(QCoreApplication::applicationVersion()));
        return Done;
    }

    if (pos.isEmpty())
        return usageError(QStringLiteral("no command given"));
    const Command *cmd = findCommand(pos.first());
    if (!cmd)
        return usageError(QStringLiteral("unknown command '%1'").arg(pos.first()));
    if (cmd->name == QLatin1String("ports") || cmd->name == QLatin1String("assign")) {
        for (const auto &o : own) {
            if (parser.isSet(o.second) && !cmd->options.contains(o.first))
                return usageError(QStringLiteral("%1 does not take --%2").arg(cmd->name, o.first));
        }
        QString usage;
        const int code = portcmd::run(cmd->name, pos.mid(1), parser.isSet(json),
                                      parser.isSet(own.at(QStringLiteral("remove"))), &usage);
        return usage.isEmpty() ? code : usageError(usage);
    }
    if (cmd->name == QLatin1String("help")) {
        const Command *about = pos.size() == 2 ? findCommand(pos.at(1)) : nullptr;
        if (pos.size() == 1) {
            std::fputs(parser.helpText().toUtf8().constData(), stdout);
            return Done;
        }
        if (!about)
            return usageError(
                QStringLiteral("help: unknown command '%1'").arg(pos.mid(1).join(QLatin1Char(' '))));
        std::fputs(commandHelp(*about, own).toUtf8().constData(), stdout);
        return Done;
    }
    if (pos.size() - 1 != cmd->args.size())
        return usageError(
            cmd->args.isEmpty()
                ? QStringLiteral("%1 takes no arguments").arg(cmd->name)
                : QStringLiteral("%1 needs %2").arg(cmd->name, cmd->args.join(QLatin1Char(' '))));
    for (const auto &o : own) {
        if (parser.isSet(o.second) && !cmd->options.contains(o.first))
            return usageError(
                QStringLiteral("%1 does not take -%2%3")
                    .arg(cmd->name, o.first.size() > 1 ? QStringLiteral("-") : QString(), o.first));
    }

    // Every number first, so a typo never reaches the module.
    const auto number = [&parser](const QCommandLineOption &o, int lo, int hi, int *out) {
        const QString v = parser.value(o);
        const auto n = clilogic::parseInt(v, lo, hi);
        if (!n)
            return usageError(
                QStringLiteral("--%1 '%2': expected %3 to %4").arg(o.names().constLast(), v).arg(lo).arg(hi));
        *out = *n;
        return int(Done);
    };
    const auto ownOpt = [&own](const char *name) -> const QCommandLineOption & {
        return own.at(QString::fromLatin1(name));
    };
    Session s;
    s.link.setStopFlag(&g_stop);
    RtuLink::Settings settings;
    int code = Done;
    if ((code = number(baud, 1, 4000000, &settings.baud)) != Done)
        return code;
    if (settings.baud != 9600 && settings.baud != 19200 && settings.baud != 38400)
        return usageError(QStringLiteral("--baud %1: expected 9600, 19200 or 38400").arg(settings.baud));
    if (parser.value(addr) == QLatin1String("0"))
        return usageError(
            QStringLiteral("--addr 0 is the broadcast address, which no module answers: expected 1 "
                           "to 249"));
    if ((code = number(addr, 1, 249, &s.address)) != Done ||
        (code = number(timeout, 1, 600000, &settings.timeoutMs)) != Done ||
        (code = number(retries, 0, 100, &settings.retries)) != Done)
        return code;
    s.json = parser.isSet(json);
    s.progress = portcmd::stderrIsTerminal();

    int fn = 3, start = 0, count = 1, first = 1, arg = 0;
    PollOptions poll;
    ProvisionOptions prov;
    clilogic::Range range;
    clilogic::WritePlan plan;
    QList<int> skipped;
    FindOptions find;
    const QString name = cmd->name;
    if (name == QLatin1String("read") || name == QLatin1String("poll")) {
        int samples = 0;
        if ((code = number(ownOpt("fn"), 0, 255, &fn)) != Done ||
            (code = number(ownOpt("start"), 0, 255, &start)) != Done ||
            (code = number(ownOpt("count"), 1, 24, &count)) != Done ||
            (code = number(ownOpt("interval"), 0, 60000, &poll.intervalMs)) != Done)
            return code;
        if (parser.isSet(ownOpt("samples")) &&
            (code = number(ownOpt("samples"), 1, 1000000000, &samples)) != Done)
            return code;
        if (parser.isSet(ownOpt("give-up")) &&
            (code = number(ownOpt("give-up"), 1, 1000000000, &poll.giveUp)) != Done)
            return code;
        poll.fn = fn;
        poll.start = start;
        poll.count = count;
        poll.samples = samples;
    } else if (name == QLatin1String("set-address") || name == QLatin1String("identify")) {
        const bool isAddress = name == QLatin1String("set-address");
        const auto v = clilogic::parseInt(pos.at(1), 1, isAddress ? 249 : clilogic::LastPosition);
        if (!v)
            return usageError(
                isAddress
                    ? QStringLiteral("set-address '%1': expected an address from 1 to 249").arg(pos.at(1))
                    : QStringLiteral("identify '%1': expected a position from 1 to 24").arg(pos.at(1)));
        arg = *v;
    } else if (name == QLatin1String("serials")) {
        const QString text = parser.value(ownOpt("positions"));
        const auto r = clilogic::parsePositions(text);
        if (!r)
            return usageError(QStringLiteral("--positions '%1': expected P or P-Q within 1-24").arg(text));
        range = *r;
    } else if (QString why; name == QLatin1String("find") && !findOptionsFrom(parser, &find, &why)) {
        return usageError(why);
    } else if (name == QLatin1String("write-serials") || name == QLatin1String("provision")) {
        const bool provision = name == QLatin1String("provision");
        if ((code = number(ownOpt("first"), 1, clilogic::LastPosition, &first)) != Done)
            return code;
        const bool skipEmpty = parser.isSet(ownOpt("skip-empty"));
        const QString file = provision ? parser.value(ownOpt("serials")) : pos.at(1);
        if (!provision || parser.isSet(ownOpt("serials"))) {
            snfile::ImportResult read;
            if ((code = readSerialFile(file, skipEmpty, &read, &skipped)) != Done)
                return code;
            // The plan's frames for the address the run starts at; provision plans again once
            // --find or --set-address have settled it.
            plan = clilogic::planWrite(read.entries, s.address, first);
            if (!plan.ok())
                return usageError(QStringLiteral("%1: %2").arg(file, plan.error));
            if (plan.items.isEmpty())
                return usageError(QStringLiteral("%1 holds no serial numbers").arg(file));
            for (int &p : skipped)
                p += first - 1; // entries to positions
            prov.serials = true;
            prov.entries = read.entries;
            prov.first = first;
            prov.skipped = skipped;
        }
        if (provision) {
            prov.find = parser.isSet(ownOpt("find"));
            if (prov.find && parser.isSet(addr))
                return usageError(QStringLiteral("provision: --find and --addr name the module twice"));
            if (parser.isSet(ownOpt("set-address"))) {
                int a = 0;
                if ((code = number(ownOpt("set-address"), 1, 249, &a)) != Done)
                    return code;
                prov.setAddress = a;
            }
            const bool expect = parser.isSet(ownOpt("expect"));
            if (expect != parser.isSet(ownOpt("tolerance")))
                return usageError(QStringLiteral("provision: --expect and --tolerance go together"));
            if (!expect && parser.isSet(ownOpt("samples")))
                return usageError(QStringLiteral("provision: --samples needs --expect"));
            if (expect) {
                prov.expectMv = clilogic::parseMillivolts(parser.value(ownOpt("expect")));
                const auto tol = clilogic::parseMillivolts(parser.value(ownOpt("tolerance")));
                if (!prov.expectMv)
                    return usageError(QStringLiteral("--expect '%1': expected millivolts such as 8 or -0.5")
                                          .arg(parser.value(ownOpt("expect"))));
                if (!tol || *tol < 0)
                    return usageError(QStringLiteral("--tolerance '%1': expected millivolts, 0 or more")
                                          .arg(parser.value(ownOpt("tolerance"))));
                prov.toleranceMv = *tol;
                if (parser.isSet(ownOpt("samples")) &&
                    (code = number(ownOpt("samples"), 1, 100000, &prov.samples)) != Done)
                    return code;
            }
            if (!prov.find && !prov.setAddress && !prov.serials && !prov.expectMv)
                return usageError(
                    QStringLiteral("provision: nothing to do (--find, --set-address, --serials, "
                                   "--expect)"));
        }
    }

    // The record's file is opened before the module is asked anything.
    int logFd = -1;
    if (parser.isSet(log)) {
        QString why;
        logFd = record::openLog(parser.value(log), &why);
        if (logFd < 0)
            return usageError(
                QStringLiteral("cannot write the record to %1: %2").arg(parser.value(log), why));
    }
    QJsonObject rec{{QStringLiteral("time"), record::timeNow()},
                    {QStringLiteral("host"), QSysInfo::machineHostName()},
                    {QStringLiteral("command"), name},
                    {QStringLiteral("args"), QJsonArray::fromStringList(pos.mid(1))},
                    {QStringLiteral("baud"), settings.baud}};
    QJsonObject options;
    for (const QString &o : parser.optionNames())
        options.insert(o, own.count(o) && own.at(o).valueName().isEmpty() && o != QLatin1String("json")
                              ? QJsonValue(true)
                              : QJsonValue(parser.value(o)));
    for (const QString &o : {QStringLiteral("json")})
        if (parser.isSet(o))
            options.insert(o, true);
    rec.insert(QStringLiteral("options"), options);
    const int addressBefore = s.address;
    const auto finish = [&](int exitCode) {
        for (auto it = s.record.constBegin(); it != s.record.constEnd(); ++it) {
            if (it.key() != QLatin1String("address_before"))
                rec.insert(it.key(), it.value());
        }
        if (name != QLatin1String("address") && !s.record.contains(QStringLiteral("address"))) {
            const int before = s.record.value(QStringLiteral("address_before")).toInt(addressBefore);
            rec.insert(QStringLiteral("address"),
                       QJsonObject{{QStringLiteral("before"), before}, {QStringLiteral("after"), s.address}});
        }
        rec.insert(QStringLiteral("exit"), exitCode);
        if (exitCode != Done && s.reason.isEmpty())
            s.reason = s.stopped() ? QStringLiteral("interrupted") : QStringLiteral("failed");
        rec.insert(QStringLiteral("reason"),
                   exitCode == Done ? QJsonValue(QStringLiteral("ok")) : QJsonValue(s.reason));
        if (logFd < 0)
            return exitCode;
        QString why;
        const bool written = record::appendLine(logFd, clilogic::jsonLine(rec).toUtf8(), &why);
        record::closeLog(logFd);
        if (written)
            return exitCode;
        return failure(exitCode == Done
                           ? QStringLiteral("cannot write the record to %1: %2").arg(parser.value(log), why)
                           : QStringLiteral("cannot write the record to %1: %2; and the run failed: %3")
                                 .arg(parser.value(log), why, s.reason),
                       BadUsage);
    };

    if (!parser.isSet(port))
        return usageError(QStringLiteral("--port is required"));
    const QString folder = portcmd::companionFolder();
    const auto path = clilogic::resolvePort(parser.value(port), folder);
    if (!path)
        return usageError(
            QStringLiteral("--port '%1': expected a device path or COM1 to COM255").arg(parser.value(port)));
    settings.port = *path;
    settings.programDir = folder;
    // Errors name COMn and the path it resolved to, so a wrong folder shows at once.
    settings.name = *path == parser.value(port)
                        ? *path
                        : QStringLiteral("%1 (%2)").arg(parser.value(port).toUpper(), *path);
    s.port = settings.name;
    QJsonObject portJson{{QStringLiteral("given"), parser.value(port)},
                         {QStringLiteral("path"), QFileInfo(*path).canonicalFilePath().isEmpty()
                                                      ? *path
                                                      : QFileInfo(*path).canonicalFilePath()}};
    rec.insert(QStringLiteral("port"), portJson);
    const std::optional<SerialAdapter> adapter = adapterForDevice(*path);
    rec.insert(QStringLiteral("adapter"),
               adapter ? QJsonValue(QJsonObject{{QStringLiteral("by_id"), adapter->byId},
                                                {QStringLiteral("serial"), adapter->serialNumber}})
                       : QJsonValue(QJsonValue::Null));
    QString error;
    if (!s.link.open(settings, &error)) {
        errLine(error);
        s.reason = error;
        if (g_json)
            outLine(clilogic::jsonLine({{QStringLiteral("error"), error}, {QStringLiteral("exit"), 1}}));
        return finish(ModuleFailed);
    }

    if (name == QLatin1String("read"))
        code = runRead(s, fn, start, count);
    else if (name == QLatin1String("poll"))
        code = runPoll(s, poll);
    else if (name == QLatin1String("find"))
        code = runFind(s.link, find, s.port, s.json, s.progress);
    else if (name == QLatin1String("address"))
        code = runAddress(s);
    else if (name == QLatin1String("set-address"))
        code = runSetAddress(s, arg);
    else if (name == QLatin1String("count"))
        code = runCount(s);
    else if (name == QLatin1String("identify"))
        code = runIdentify(s, arg);
    else if (name == QLatin1String("serials"))
        code = runSerials(s, range, parser.value(ownOpt("o")));
    else if (name == QLatin1String("write-serials"))
        code = runWriteSerials(s, plan, skipped);
    else
        code = runProvision(s, prov);
    return finish(code);
}
