#include "cli/find.h"

#include "address/addressframes.h"
#include "app/adapters.h"
#include "cli/commandlogic.h"
#include "cli/rtulink.h"
#include "cli/session.h"
#include "link/crc.h"
#include "link/requests.h"
#include "query/registerquery.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <cstdio>

std::optional<FoundModule> findOne(RtuLink &link, QString *error)
{
    const int baud = link.settings().baud;
    const FindResult r = findModules(link, FindOptions{});
    if (!r.error.isEmpty()) {
        *error = r.error;
        return std::nullopt;
    }
    // One module heard at several rates (a pty ignores the rate) is still one module: the
    // session's own rate wins, else the first that answered.
    bool several = !r.collisionRates.isEmpty();
    std::optional<FoundModule> pick;
    for (const FoundModule &f : r.modules) {
        several = several || f.address != r.modules.first().address;
        if (!pick || f.baud == baud)
            pick = f;
    }
    if (several) {
        *error =
            QStringLiteral("more than one module answers the fixed-address read; find --scan lists them");
        return std::nullopt;
    }
    if (!pick) {
        *error = QStringLiteral("no module answers the fixed-address read at 9600, 19200 or 38400 baud");
        return std::nullopt;
    }
    const FoundModule m = *pick;
    if (!link.setBaud(m.baud)) {
        *error = QStringLiteral("cannot set %1 baud").arg(m.baud);
        return std::nullopt;
    }
    return m;
}

namespace findlogic {

int probeWaitMs(int baud, int requestBytes, int replyBytes, int answerMs)
{
    const double lineUs = (requestBytes + replyBytes) * 10 * 1e6 / qMax(1, baud);
    return int(std::ceil((lineUs + rtuframe::frameGapUs(baud)) / 1000.0)) + answerMs;
}

FixedAnswer readFixedAnswer(const QByteArray &block)
{
    // A module answers [address] 25 02 [address] 00 and the CRC, or an exception from its
    // address; either names it. Any byte outside such a frame is another talker.
    const int answerLength = requests::ReadAddress.reply;
    constexpr int exceptionLength = 5;
    const quint8 fn = quint8(requests::ReadAddress.covered[1]);
    FixedAnswer a;
    bool stray = false;
    for (qsizetype off = 0; off < block.size();) {
        const auto frameAt = [&](int len, quint8 function) {
            return off + len <= block.size() && quint8(block.at(off + 1)) == function &&
                   crcMatches(block.mid(off, len));
        };
        int len = 0;
        if (off + 1 < block.size()) {
            if (frameAt(answerLength, fn))
                len = answerLength;
            else if (frameAt(exceptionLength, quint8(fn | rtuframe::ExceptionBit)))
                len = exceptionLength;
        }
        if (len == 0) {
            stray = true;
            ++off;
            continue;
        }
        a.addresses << quint8(block.at(off));
        off += len;
    }
    a.collision = a.addresses.size() > 1 || stray;
    return a;
}

std::optional<QList<int>> parseRates(const QString &text)
{
    QList<int> rates;
    for (const QString &part : text.split(QLatin1Char(','))) {
        const auto r = clilogic::parseInt(part.trimmed(), 1, 38400);
        if (!r || (*r != 9600 && *r != 19200 && *r != 38400))
            return std::nullopt;
        if (!rates.contains(*r))
            rates << *r;
    }
    return rates;
}

std::optional<std::pair<int, int>> parseAddresses(const QString &text)
{
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    const auto first = clilogic::parseInt(dash < 0 ? text : text.left(dash), 1, 249);
    const auto last = clilogic::parseInt(dash < 0 ? text : text.mid(dash + 1), 1, 249);
    if (!first || !last || *first > *last)
        return std::nullopt;
    return std::make_pair(*first, *last);
}

} // namespace findlogic

namespace {

void addFound(FindResult *r, const FindOptions &o, int address, int baud)
{
    const FoundModule m{address, baud};
    r->modules << m;
    if (o.found)
        o.found(m);
}

bool switchRate(RtuLink &link, int baud, FindResult *r)
{
    if (link.setBaud(baud))
        return true;
    r->error = QStringLiteral("cannot set the port to %1 baud").arg(baud);
    return false;
}

FindResult findFixed(RtuLink &link, const FindOptions &o)
{
    FindResult r;
    const QByteArray request = addressframes::readAddressFrame();
    for (int baud : o.rates) {
        if (cli::g_stop) {
            r.error = QStringLiteral("interrupted");
            return r;
        }
        if (!switchRate(link, baud, &r))
            return r;
        const int waitMs =
            findlogic::probeWaitMs(baud, int(request.size()), requests::ReadAddress.reply, o.answerMs);
        const QByteArray heard = link.listen(request, waitMs, nullptr);
        if (link.lost()) {
            r.error = QStringLiteral("the port went away");
            return r;
        }
        if (heard.isEmpty())
            continue;
        const findlogic::FixedAnswer a = findlogic::readFixedAnswer(heard);
        for (int address : a.addresses)
            addFound(&r, o, address, baud);
        if (a.collision)
            r.collisionRates << baud;
    }
    return r;
}

FindResult findScan(RtuLink &link, const FindOptions &o)
{
    FindResult r;
    const int perRate = o.lastAddress - o.firstAddress + 1;
    const int total = perRate * int(o.rates.size());
    int done = 0;
    for (int baud : o.rates) {
        if (!switchRate(link, baud, &r))
            return r;
        for (int address = o.firstAddress; address <= o.lastAddress; ++address, ++done) {
            // Ctrl-C ends the scan between probes; what was found has been printed.
            if (cli::g_stop) {
                r.error = QStringLiteral("interrupted after %1 of %2 probes").arg(done).arg(total);
                return r;
            }
            if (o.progress)
                o.progress(baud, done, total);
            const QByteArray request = registerquery::queryFrame(quint8(address), 3, 0, 1);
            const rtuframe::Expect e = rtuframe::expectFor(request, requests::registerReplyLength(1));
            const int waitMs = findlogic::probeWaitMs(baud, int(request.size()), e.length, o.answerMs);
            const QByteArray heard = link.listen(request, waitMs, &e);
            if (link.lost()) {
                r.error = QStringLiteral("the port went away");
                return r;
            }
            if (heard.isEmpty())
                continue;
            // An exception is an answer too: a module is there, it only refuses the read.
            const rtuframe::Scan s = rtuframe::scan(heard, e, true);
            if (s.verdict == rtuframe::Verdict::Reply || s.verdict == rtuframe::Verdict::Exception)
                addFound(&r, o, address, baud);
            else
                r.notes << QStringLiteral("address %1 at %2 baud: %3").arg(address).arg(baud).arg(s.reason);
        }
    }
    if (o.progress)
        o.progress(o.rates.isEmpty() ? 0 : o.rates.constLast(), total, total);
    return r;
}

QString rateList(const QList<int> &rates)
{
    QStringList t;
    for (int r : rates)
        t << QString::number(r);
    return t.join(QStringLiteral(", "));
}

void outLine(const QString &s)
{
    const QByteArray b = s.toUtf8() + '\n';
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
    std::fflush(stdout);
}

void errLine(const QString &port, const QString &s)
{
    std::fprintf(stderr, "kv5826r-cli: %s: %s\n", port.toUtf8().constData(), s.toUtf8().constData());
}

} // namespace

FindResult findModules(RtuLink &link, const FindOptions &options)
{
    if (options.answerMs < 0) {
        FindOptions o = options;
        o.answerMs = defaultAnswerMs(link.settings().port);
        return o.scan ? findScan(link, o) : findFixed(link, o);
    }
    return options.scan ? findScan(link, options) : findFixed(link, options);
}

std::map<QString, QCommandLineOption> findCommandOptions()
{
    return {
        {QStringLiteral("scan"),
         QCommandLineOption(
             QStringLiteral("scan"),
             QStringLiteral("find: ask every address (--addrs) at every rate with a register read."))},
        {QStringLiteral("rates"),
         QCommandLineOption(
             QStringLiteral("rates"),
             QStringLiteral("find: the rates to try, e.g. 9600,38400. Default 9600,19200,38400."),
             QStringLiteral("LIST"), QStringLiteral("9600,19200,38400"))},
        {QStringLiteral("addrs"),
         QCommandLineOption(
             QStringLiteral("addrs"),
             QStringLiteral("find --scan: the addresses to ask, A or A-B within 1-249. Default 1-249."),
             QStringLiteral("RANGE"), QStringLiteral("1-249"))},
        {QStringLiteral("answer-ms"),
         QCommandLineOption(
             QStringLiteral("answer-ms"),
             QStringLiteral("find: the module's answer time allowed beyond the line time. Default: the "
                            "adapter's latency timer + 4, 20 where it is not known."),
             QStringLiteral("MS"))},
    };
}

bool findOptionsFrom(const QCommandLineParser &parser, FindOptions *o, QString *error)
{
    const QString rates = parser.value(QStringLiteral("rates"));
    const auto r = findlogic::parseRates(rates);
    if (!r) {
        *error = QStringLiteral("--rates '%1': expected a list of 9600, 19200 and 38400").arg(rates);
        return false;
    }
    o->rates = *r;
    const QString addrs = parser.value(QStringLiteral("addrs"));
    const auto a = findlogic::parseAddresses(addrs);
    if (!a) {
        *error = QStringLiteral("--addrs '%1': expected A or A-B within 1-249").arg(addrs);
        return false;
    }
    o->firstAddress = a->first;
    o->lastAddress = a->second;
    const QString answer = parser.value(QStringLiteral("answer-ms"));
    const auto ms = answer.isEmpty() ? std::optional<int>(-1) : clilogic::parseInt(answer, 0, 10000);
    if (!ms) {
        *error = QStringLiteral("--answer-ms '%1': expected 0 to 10000").arg(answer);
        return false;
    }
    o->answerMs = *ms;
    o->scan = parser.isSet(QStringLiteral("scan"));
    if (!o->scan && parser.isSet(QStringLiteral("addrs"))) {
        *error = QStringLiteral("--addrs goes with --scan: the fixed-address read needs no address");
        return false;
    }
    return true;
}

int runFind(RtuLink &link, FindOptions o, const QString &port, bool json, bool progress)
{
    bool progressShown = false;
    const auto endProgress = [&] {
        if (progressShown)
            std::fputs("\r\033[K", stderr);
        progressShown = false;
    };
    if (progress && o.scan) {
        o.progress = [&](int baud, int done, int total) {
            // A line of its own only every few probes: a terminal is slower than the probes.
            if (done % 8 != 0 && done != total)
                return;
            std::fprintf(stderr, "\rscan %d baud: %d/%d", baud, done, total);
            std::fflush(stderr);
            progressShown = true;
        };
    }
    o.found = [&](const FoundModule &m) {
        endProgress();
        outLine(json ? clilogic::jsonLine(
                           {{QStringLiteral("address"), m.address}, {QStringLiteral("baud"), m.baud}})
                     : QStringLiteral("address %1 at %2 baud").arg(m.address).arg(m.baud));
    };
    const FindResult r = findModules(link, o);
    endProgress();
    for (const QString &note : r.notes)
        errLine(port, note);
    for (int baud : r.collisionRates) {
        const QString why = QStringLiteral("several modules answered at %1 baud (a collision: more than one "
                                           "module on the line); 'find --scan' lists them one by one")
                                .arg(baud);
        errLine(port, why);
        if (json)
            outLine(clilogic::jsonLine({{QStringLiteral("baud"), baud},
                                        {QStringLiteral("collision"), true},
                                        {QStringLiteral("error"), why}}));
    }
    QString failure = r.error;
    if (failure.isEmpty() && r.modules.isEmpty() && r.collisionRates.isEmpty()) {
        failure = o.scan ? QStringLiteral("no module answered at addresses %1-%2 at %3 baud")
                               .arg(o.firstAddress)
                               .arg(o.lastAddress)
                               .arg(rateList(o.rates))
                         : QStringLiteral("no module answered the fixed-address read at %1 baud; check the "
                                          "wiring and the power, or try 'find --scan'")
                               .arg(rateList(o.rates));
    }
    if (!failure.isEmpty()) {
        errLine(port, failure);
        if (json)
            outLine(clilogic::jsonLine({{QStringLiteral("error"), failure},
                                        {QStringLiteral("exit"), 1},
                                        {QStringLiteral("port"), port}}));
    }
    return r.error.isEmpty() && !r.modules.isEmpty() ? 0 : 1;
}
