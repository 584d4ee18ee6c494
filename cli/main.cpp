// kv5826r-cli: the module's set-up from scripts, one port per process, no window.

#include "cli/commandlogic.h"
#include "cli/commands.h"
#include "cli/session.h"
#include "sensors/snfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <map>
#include <unistd.h>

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
         {"fn", "start", "count", "interval", "samples"},
         QStringLiteral("read repeatedly, a timestamped line per sample, until --samples or Ctrl-C")},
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
         {"first"},
         QStringLiteral("write a serial-number file to positions --first.., then verify each")},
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
    d += QStringLiteral(
        "\nExit codes: 0 done and verified, 1 the module or the port failed, 2 bad usage or an "
        "unreadable file.");
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv5826r-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV5826R_VERSION));
    // A user's file-size limit must give a message, not kill the program mid-write.
    std::signal(SIGXFSZ, SIG_IGN);

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Show the version."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Serial device path, or COMn as the window names it."),
                                  QStringLiteral("PORT"));
    const QCommandLineOption baud(QStringLiteral("baud"),
                                  QStringLiteral("9600, 19200 or 38400 (8N1). Default 9600."),
                                  QStringLiteral("RATE"), QStringLiteral("9600"));
    const QCommandLineOption addr(QStringLiteral("addr"),
                                  QStringLiteral("Device address, 0 to 255. Default 1."), QStringLiteral("A"),
                                  QStringLiteral("1"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Wait for each reply this long. Default 500."),
                                     QStringLiteral("MS"), QStringLiteral("500"));
    const QCommandLineOption retries(QStringLiteral("retries"),
                                     QStringLiteral("Ask again this often. Default 2."), QStringLiteral("N"),
                                     QStringLiteral("2"));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("One JSON object per result line."));
    const std::map<QString, QCommandLineOption> own = {
        {QStringLiteral("fn"),
         QCommandLineOption(QStringLiteral("fn"), QStringLiteral("read, poll: function code. Default 3."),
                            QStringLiteral("F"), QStringLiteral("3"))},
        {QStringLiteral("start"),
         QCommandLineOption(QStringLiteral("start"),
                            QStringLiteral("read, poll: first register, 0 to 255. Default 0."),
                            QStringLiteral("S"), QStringLiteral("0"))},
        {QStringLiteral("count"),
         QCommandLineOption(QStringLiteral("count"),
                            QStringLiteral("read, poll: registers, 1 to 24. Default 1."), QStringLiteral("N"),
                            QStringLiteral("1"))},
        {QStringLiteral("interval"),
         QCommandLineOption(QStringLiteral("interval"),
                            QStringLiteral("poll: 50 to 60000 ms between samples. Default 1000."),
                            QStringLiteral("MS"), QStringLiteral("1000"))},
        {QStringLiteral("samples"),
         QCommandLineOption(QStringLiteral("samples"),
                            QStringLiteral("poll: stop after K samples. Default: until Ctrl-C."),
                            QStringLiteral("K"))},
        {QStringLiteral("positions"),
         QCommandLineOption(QStringLiteral("positions"),
                            QStringLiteral("serials: P or P-Q within 1-24. Default 1-24."),
                            QStringLiteral("RANGE"), QStringLiteral("1-24"))},
        {QStringLiteral("o"),
         QCommandLineOption(QStringLiteral("o"),
                            QStringLiteral("serials: save a serial-number file as the window does."),
                            QStringLiteral("FILE"))},
        {QStringLiteral("first"),
         QCommandLineOption(QStringLiteral("first"),
                            QStringLiteral("write-serials: position of the first entry. Default 1."),
                            QStringLiteral("P"), QStringLiteral("1"))},
    };
    parser.addOption(help);
    parser.addOption(version);
    for (const QCommandLineOption &o : {port, baud, addr, timeout, retries, json})
        parser.addOption(o);
    for (const auto &o : own)
        parser.addOption(o.second);
    parser.addPositionalArgument(QStringLiteral("COMMAND"), QStringLiteral("One of the commands above."),
                                 QStringLiteral("COMMAND [args]"));

    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        std::fputs(parser.helpText().toUtf8().constData(), stdout);
        return Done;
    }
    if (parser.isSet(version)) {
        outLine(QStringLiteral("kv5826r-cli %1").arg(QCoreApplication::applicationVersion()));
        return Done;
    }

    const QStringList pos = parser.positionalArguments();
    if (pos.isEmpty())
        return usageError(QStringLiteral("no command given"));
    const Command *cmd = nullptr;
    for (const Command &c : commands()) {
        if (c.name == pos.first())
            cmd = &c;
    }
    if (!cmd)
        return usageError(QStringLiteral("unknown command '%1'").arg(pos.first()));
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
    Session s;
    RtuLink::Settings settings;
    int code = Done;
    if ((code = number(baud, 1, 4000000, &settings.baud)) != Done)
        return code;
    if (settings.baud != 9600 && settings.baud != 19200 && settings.baud != 38400)
        return usageError(QStringLiteral("--baud %1: expected 9600, 19200 or 38400").arg(settings.baud));
    if ((code = number(addr, 0, 255, &s.address)) != Done ||
        (code = number(timeout, 1, 600000, &settings.timeoutMs)) != Done ||
        (code = number(retries, 0, 100, &settings.retries)) != Done)
        return code;
    s.json = parser.isSet(json);
    s.progress = ::isatty(STDERR_FILENO) == 1;

    int fn = 3, start = 0, count = 1, interval = 1000, samples = 0, first = 1, arg = 0;
    clilogic::Range range;
    clilogic::WritePlan plan;
    const QString name = cmd->name;
    if (name == QLatin1String("read") || name == QLatin1String("poll")) {
        if ((code = number(own.at(QStringLiteral("fn")), 0, 255, &fn)) != Done ||
            (code = number(own.at(QStringLiteral("start")), 0, 255, &start)) != Done ||
            (code = number(own.at(QStringLiteral("count")), 1, 24, &count)) != Done ||
            (code = number(own.at(QStringLiteral("interval")), 50, 60000, &interval)) != Done)
            return code;
        if (parser.isSet(own.at(QStringLiteral("samples"))) &&
            (code = number(own.at(QStringLiteral("samples")), 1, 1000000000, &samples)) != Done)
            return code;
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
        const QString text = parser.value(own.at(QStringLiteral("positions")));
        const auto r = clilogic::parsePositions(text);
        if (!r)
            return usageError(QStringLiteral("--positions '%1': expected P or P-Q within 1-24").arg(text));
        range = *r;
    } else if (name == QLatin1String("write-serials")) {
        if ((code = number(own.at(QStringLiteral("first")), 1, clilogic::LastPosition, &first)) != Done)
            return code;
        QFile f(pos.at(1));
        if (!f.open(QIODevice::ReadOnly))
            return usageError(QStringLiteral("cannot read %1: %2").arg(pos.at(1), f.errorString()));
        const snfile::ImportResult file = snfile::readSnFile(f.read(1 << 20));
        if (file.failed || !file.count)
            return usageError(QStringLiteral("%1 is not a serial-number file (a count line, then one quoted "
                                             "serial number per line)")
                                  .arg(pos.at(1)));
        plan = clilogic::planWrite(file.entries, s.address, first);
        if (!plan.ok())
            return usageError(QStringLiteral("%1: %2").arg(pos.at(1), plan.error));
        if (plan.items.isEmpty())
            return usageError(QStringLiteral("%1 holds no serial numbers").arg(pos.at(1)));
    }

    if (!parser.isSet(port))
        return usageError(QStringLiteral("--port is required"));
    const auto path = clilogic::resolvePort(parser.value(port), QCoreApplication::applicationDirPath());
    if (!path)
        return usageError(
            QStringLiteral("--port '%1': expected a device path or COM1 to COM255").arg(parser.value(port)));
    settings.port = *path;
    s.port = *path;
    QString error;
    if (!s.link.open(settings, &error)) {
        errLine(error);
        return ModuleFailed;
    }

    if (name == QLatin1String("read"))
        return runRead(s, fn, start, count);
    if (name == QLatin1String("poll"))
        return runPoll(s, fn, start, count, interval, samples);
    if (name == QLatin1String("address"))
        return runAddress(s);
    if (name == QLatin1String("set-address"))
        return runSetAddress(s, arg);
    if (name == QLatin1String("count"))
        return runCount(s);
    if (name == QLatin1String("identify"))
        return runIdentify(s, arg);
    if (name == QLatin1String("serials"))
        return runSerials(s, range, parser.value(own.at(QStringLiteral("o"))));
    return runWriteSerials(s, plan);
}
