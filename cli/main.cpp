// kv5826r-cli: the module's set-up from scripts, one port per process, no window.

#include "address/addressframes.h"
#include "cli/commandlogic.h"
#include "cli/find.h"
#include "cli/rtulink.h"
#include "link/crc.h"
#include "link/requests.h"
#include "query/registerquery.h"
#include "sensors/sensorframes.h"
#include "sensors/snfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <unistd.h>

namespace {

enum Exit { Done = 0, ModuleFailed = 1, BadUsage = 2 };

// Reply lengths of the module's own requests, as the simulator and the module frame them. The
// window waits for fewer bytes of some (6 of the address reply, 11 of the read-back); here the
// whole frame is taken so that its CRC can be checked.

const char *const UsageLine = "Usage: kv5826r-cli [options] COMMAND [args]";

volatile std::sig_atomic_t g_stop = 0;

void onInterrupt(int)
{
    g_stop = 1;
}

void outLine(const QString &s)
{
    const QByteArray b = s.toUtf8() + '\n';
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
    std::fflush(stdout);
}

void errLine(const QString &s)
{
    std::fprintf(stderr, "kv5826r-cli: %s\n", s.toUtf8().constData());
}

int usageError(const QString &why)
{
    errLine(why);
    std::fprintf(stderr, "%s\nTry 'kv5826r-cli --help'.\n", UsageLine);
    return BadUsage;
}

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

// Everything a command needs: the settings, the open link and the output form.
struct Session
{
    RtuLink link;
    QString port;
    int address = 1;
    bool json = false;
    bool progress = false;
    bool progressShown = false; // a "k/N" line waits for its end

    int fail(const QString &what)
    {
        endProgress();
        errLine(QStringLiteral("%1: %2").arg(port, what));
        return ModuleFailed;
    }
    void showProgress(const QString &what, int k, int n)
    {
        if (!progress)
            return;
        std::fprintf(stderr, "\r%s %d/%d", qPrintable(what), k, n);
        std::fflush(stderr);
        progressShown = true;
        if (k == n)
            endProgress();
    }
    void endProgress()
    {
        if (progressShown)
            std::fputc('\n', stderr);
        progressShown = false;
    }
};

QByteArray readRequest(const Session &s, int fn, int start, int count)
{
    return registerquery::queryFrame(quint8(s.address), quint8(fn), quint8(start), quint8(count));
}

int runRead(Session &s, int fn, int start, int count)
{
    const RtuLink::Result r =
        s.link.exchange(readRequest(s, fn, start, count), registerquery::replyLength(count));
    if (!r.ok)
        return s.fail(r.error);
    const QList<clilogic::Register> regs = clilogic::decodeRegisters(r.reply, start);
    QStringList markers;
    for (const clilogic::Register &reg : regs) {
        outLine(s.json ? clilogic::jsonLine(clilogic::registerJson(reg)) : clilogic::registerText(reg));
        if (reg.marker)
            markers << QString::number(reg.number);
    }
    if (!markers.isEmpty())
        return s.fail(QStringLiteral("register %1: the module has no value (0xFFFF)")
                          .arg(markers.join(QStringLiteral(", "))));
    return Done;
}

int runPoll(Session &s, int fn, int start, int count, int intervalMs, qint64 samples)
{
    const QByteArray request = readRequest(s, fn, start, count);
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    if (!s.json)
        outLine(clilogic::csvHeader(start, count));
    bool missed = false;
    QDeadlineTimer next(0);
    for (qint64 k = 0; (samples <= 0 || k < samples) && !g_stop; ++k) {
        while (!next.hasExpired() && !g_stop)
            QThread::msleep(quint32(qBound(qint64(1), next.remainingTime(), qint64(20))));
        if (g_stop)
            break;
        next = QDeadlineTimer(intervalMs);
        const QString time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        const RtuLink::Result r = s.link.exchange(request, registerquery::replyLength(count));
        const QList<clilogic::Register> regs =
            r.ok ? clilogic::decodeRegisters(r.reply, start) : QList<clilogic::Register>();
        if (!r.ok) {
            missed = true;
            errLine(QStringLiteral("%1: %2").arg(s.port, r.error));
        }
        if (!s.json) {
            outLine(clilogic::csvRow(time, regs, count, r.ok ? QString() : r.error));
            continue;
        }
        QJsonObject o{{QStringLiteral("time"), time}};
        if (r.ok) {
            QJsonArray values;
            for (const clilogic::Register &reg : regs)
                values.append(clilogic::registerJson(reg));
            o.insert(QStringLiteral("registers"), values);
        } else {
            o.insert(QStringLiteral("error"), r.error);
        }
        outLine(clilogic::jsonLine(o));
    }
    return missed ? ModuleFailed : Done;
}

std::optional<int> readAddress(Session &s, QString *error)
{
    const RtuLink::Result r = s.link.exchange(addressframes::readAddressFrame(), requests::ReadAddress.reply);
    if (!r.ok) {
        *error = r.error;
        return std::nullopt;
    }
    return int(quint8(r.reply.at(0)));
}

int runAddress(Session &s)
{
    QString error;
    const auto a = readAddress(s, &error);
    if (!a)
        return s.fail(error);
    outLine(s.json ? clilogic::jsonLine({{QStringLiteral("address"), *a}}) : QString::number(*a));
    return Done;
}

int runSetAddress(Session &s, int newAddress)
{
    const RtuLink::Result r = s.link.exchange(
        addressframes::setAddressFrame(quint8(s.address), quint8(newAddress)), requests::ChangeAddress.reply);
    if (!r.ok)
        return s.fail(QStringLiteral("set-address: %1").arg(r.error));
    QString error;
    const auto a = readAddress(s, &error);
    if (!a)
        return s.fail(QStringLiteral("set-address: reading the address back: %1").arg(error));
    if (*a != newAddress)
        return s.fail(
            QStringLiteral("set-address: the module answers as address %1, not %2").arg(*a).arg(newAddress));
    outLine(s.json ? clilogic::jsonLine({{QStringLiteral("address"), *a}}) : QString::number(*a));
    return Done;
}

int runCount(Session &s)
{
    // The window sends one zero byte after the search frame; so does this.
    const RtuLink::Result r = s.link.exchange(
        sensorframes::searchFrame() + QByteArray(requests::Search.trailing, '\0'), requests::Search.reply);
    if (!r.ok)
        return s.fail(QStringLiteral("count: %1").arg(r.error));
    if (!sensorframes::searchText(r.reply))
        return s.fail(
            QStringLiteral("count: the reply is no search result (%1)").arg(rtuframe::hexBytes(r.reply)));
    const int n = quint8(r.reply.at(3));
    outLine(s.json ? clilogic::jsonLine({{QStringLiteral("count"), n}}) : QString::number(n));
    return Done;
}

QString serialLine(const Session &s, int position, const QString &serial)
{
    if (s.json)
        return clilogic::jsonLine(
            {{QStringLiteral("position"), position}, {QStringLiteral("serial"), serial}});
    return QStringLiteral("%1 %2").arg(position).arg(serial);
}

int runIdentify(Session &s, int position)
{
    const QByteArray q = sensorframes::identifyFrame(quint8(s.address), quint8(position));
    const RtuLink::Result r = s.link.exchange(q, sensorframes::identifyReplyLength(q));
    if (!r.ok)
        return s.fail(QStringLiteral("position %1: %2").arg(position).arg(r.error));
    if (quint8(r.reply.at(3)) != sensorframes::kFamilyCode)
        return s.fail(QStringLiteral("position %1: the sensor found has family code 0x%2, not 0x28")
                          .arg(position)
                          .arg(QString::number(quint8(r.reply.at(3)), 16)
                                   .toUpper()
                                   .rightJustified(2, QLatin1Char('0'))));
    outLine(serialLine(s, position, clilogic::serialOf(r.reply)));
    return Done;
}

// Reads positions first..last back; false after printing why.
bool readSerials(Session &s, int first, int last, QStringList *serials, int *exitCode)
{
    const int n = last - first + 1;
    for (int p = first; p <= last; ++p) {
        const RtuLink::Result r = s.link.exchange(sensorframes::readFrame(quint8(s.address), quint8(p)),
                                                  requests::ReadSerial.reply);
        if (!r.ok) {
            *exitCode = s.fail(QStringLiteral("position %1: %2").arg(p).arg(r.error));
            return false;
        }
        *serials << clilogic::serialOf(r.reply);
        s.showProgress(QStringLiteral("read"), p - first + 1, n);
    }
    return true;
}

bool saveFile(QSaveFile &f, const QByteArray &data, QString *error)
{
    // A write that fails during commit() goes unreported in this Qt: flush first and check.
    if (f.write(data) != data.size() || !f.flush()) {
        *error = f.errorString();
        f.cancelWriting();
        return false;
    }
    if (!f.commit()) {
        *error = f.errorString();
        return false;
    }
    return true;
}

int runSerials(Session &s, const clilogic::Range &range, const QString &outFile)
{
    // A file that cannot be created is found out before the module is asked anything.
    QSaveFile file(outFile);
    if (!outFile.isEmpty() && !file.open(QIODevice::WriteOnly)) {
        errLine(QStringLiteral("cannot write %1: %2").arg(outFile, file.errorString()));
        return BadUsage;
    }
    QStringList serials;
    int code = Done;
    if (!readSerials(s, range.first, range.last, &serials, &code))
        return code;
    if (!outFile.isEmpty()) {
        QString error;
        if (!saveFile(file, clilogic::serialsFile(range, serials), &error)) {
            errLine(QStringLiteral("cannot write %1: %2").arg(outFile, error));
            return BadUsage;
        }
        return Done;
    }
    for (int i = 0; i < serials.size(); ++i)
        outLine(serialLine(s, range.first + i, serials.at(i)));
    return Done;
}

int runWriteSerials(Session &s, const clilogic::WritePlan &plan)
{
    const int n = int(plan.items.size());
    for (int i = 0; i < n; ++i) {
        const clilogic::WriteItem &item = plan.items.at(i);
        const RtuLink::Result r = s.link.exchange(item.frame, requests::WriteSerial.reply);
        if (!r.ok) {
            return s.fail(QStringLiteral("position %1: writing: %2").arg(item.position).arg(r.error));
        }
        s.showProgress(QStringLiteral("write"), i + 1, n);
    }
    QStringList readBack;
    for (int i = 0; i < n; ++i) {
        const clilogic::WriteItem &item = plan.items.at(i);
        const RtuLink::Result r = s.link.exchange(
            sensorframes::readFrame(quint8(s.address), quint8(item.position)), requests::ReadSerial.reply);
        if (!r.ok) {
            return s.fail(QStringLiteral("position %1: verifying: %2").arg(item.position).arg(r.error));
        }
        readBack << clilogic::serialOf(r.reply);
        s.showProgress(QStringLiteral("verify"), i + 1, n);
    }
    for (int i = 0; i < n; ++i) {
        const clilogic::WriteItem &item = plan.items.at(i);
        const bool same = readBack.at(i) == item.serial;
        if (s.json) {
            QJsonObject o{{QStringLiteral("position"), item.position},
                          {QStringLiteral("serial"), item.serial},
                          {QStringLiteral("verified"), same}};
            if (!same)
                o.insert(QStringLiteral("read"), readBack.at(i));
            outLine(clilogic::jsonLine(o));
        } else {
            outLine(QStringLiteral("%1 %2 %3")
                        .arg(item.position)
                        .arg(item.serial, same ? QStringLiteral("verified") : QStringLiteral("MISMATCH")));
        }
    }
    const QStringList bad = clilogic::mismatches(plan.items, readBack);
    for (const QString &line : bad)
        s.fail(line);
    if (!bad.isEmpty())
        return s.fail(
            QStringLiteral("%1 of %2 positions do not hold what was written").arg(bad.size()).arg(n));
    return Done;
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
    std::map<QString, QCommandLineOption> own = {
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
    own.merge(findCommandOptions());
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
    FindOptions find;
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
    } else if (QString why; name == QLatin1String("find") && !findOptionsFrom(parser, &find, &why)) {
        return usageError(why);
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
    if (name == QLatin1String("find"))
        return runFind(s.link, find, s.port, s.json, s.progress);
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
