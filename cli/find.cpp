/*
 * Finds which module answers on the link, at which address and rate, and runs the find command on
 * top of that. findModules settles the answer time and the rates, then hands over to findFixed,
 * which walks the rates, or to findScan, which walks the addresses at each rate. Both send through
 * probe, decode with findlogic::readAnswer and ask again before a module counts as found; late,
 * unrepeated and overlaid answers go to separate lists of the FindResult. findOne reduces that
 * result to a single module, while runFind prints it and fills in the session's record. The link's
 * rate is shared state that a run changes, so both callers read it beforehand.
 */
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
#include <utility>

// error is written without a check, so it must not be null; fault may be, and a local then takes
// the writes. Success touches neither, so the caller must go by the returned optional, not by what
// *fault holds.
std::optional<FoundModule> findOne(RtuLink &link, int answerMs, QString *error, rtuframe::Fault *fault)
{
    rtuframe::Fault none = rtuframe::Fault::None;
    if (!fault)
        fault = &none;
    // Read before the run, because findModules switches the link's rate and the session's own
    // could not be told afterwards.
    const int baud = link.settings().baud;
    FindOptions o;
    o.answerMs = answerMs;
    const FindResult r = findModules(link, o);
    if (!r.error.isEmpty()) {
        *error = r.error;
        *fault = r.fault;
        return std::nullopt;
    }
    // One module heard at several rates (a pty ignores the rate) is still one module: the
    // session's own rate wins, else the first that answered.
    bool several = !r.collisions.isEmpty();
    std::optional<FoundModule> pick;
    for (const FoundModule &f : r.modules) {
        several = several || f.address != r.modules.first().address;
        // With the session at 19200 and one module heard at 9600, 19200 and 38400, the pick starts
        // as 9600, becomes 19200 and stays there. Heard at 9600 and 38400 only, it stays at 9600.
        if (!pick || f.baud == baud)
            pick = f;
    }
    if (several) {
        *error =
            QStringLiteral("more than one module answers the fixed-address read; find --scan lists them");
        *fault = rtuframe::Fault::Collision;
        return std::nullopt;
    }
    if (!pick) {
        *error = QStringLiteral("no module answers the fixed-address read at 9600, 19200 or 38400 baud");
        // The window comes from r.answerMs, not from answerMs, which may still be the -1 that asks
        // for the port's default.
        if (!r.unconfirmed.isEmpty())
            *error +=
                QStringLiteral("; ") + findlogic::unconfirmedText(r.unconfirmed.constLast(), r.answerMs);
        *fault = rtuframe::Fault::NoReply;
        return std::nullopt;
    }
    const FoundModule m = *pick;
    // The run left the link at the last rate it tried, which need not be the one picked, so the
    // rate is set again before the caller talks to the module.
    if (!link.setBaud(m.baud)) {
        *error = QStringLiteral("cannot set %1 baud").arg(m.baud);
        *fault = rtuframe::Fault::PortError;
        return std::nullopt;
    }
    return m;
}

namespace findlogic {

int probeWaitMs(int baud, int requestBytes, int replyBytes, int answerMs)
{
    // Request and reply are counted as one stretch of line time. A rate of 0 or less is taken as 1
    // there.
    const qint64 us =
        rtutiming::lineTimeUs(requestBytes + replyBytes, qMax(1, baud)) + rtutiming::frameGapUs(baud);
    // Adding 999 before the division rounds up: 10001 us becomes 11 ms, so the wait is not cut
    // short by a fraction. The allowance is added after the rounding.
    return int((us + 999) / 1000) + answerMs;
}

int suggestAnswerMs(qint64 sinceUs, int baud, int requestBytes, int answerMs)
{
    // The time the request itself spent on the line is taken off, which leaves the module's share;
    // a negative difference counts as 0.
    const qint64 moduleUs = qMax<qint64>(0, sinceUs - rtutiming::lineTimeUs(requestBytes, qMax(1, baud)));
    // Half as much again, rounded up to whole milliseconds: 30000 us gives 45 ms.
    const qint64 ms = (moduleUs * 3 / 2 + 999) / 1000;
    // The 45 ms round up to 50. The result is at least twice the present allowance, itself taken
    // as at least 10: with answerMs 20 the floor is 40, so 50 stands, while a module time of 10000
    // us gives 20 and the floor of 40 wins. A hint is therefore above the value that just failed,
    // even where that was 0.
    return int(qMax<qint64>(2 * qMax(answerMs, 10), (ms + 9) / 10 * 10));
}

QString unconfirmedText(const Unconfirmed &u, int answerMs)
{
    // Address 0 marks the fixed-address read, which asks no particular address, so the text then
    // names only the rate.
    const QString who = u.address > 0 ? QStringLiteral("address %1 at %2 baud").arg(u.address).arg(u.baud)
                                      : QStringLiteral("the fixed-address read at %1 baud").arg(u.baud);
    return QStringLiteral("an answer to %1 was not confirmed (late, or not repeated): the module may need "
                          "more than --answer-ms %2; try --answer-ms %3")
        .arg(who)
        .arg(answerMs)
        .arg(u.suggestMs);
}

int lastProbeAllowanceMs(int answerMs)
{
    // An answerMs of 20 gives the minimum of 100, and 50 gives 150. This replaces the usual
    // allowance for that probe and is not added to it.
    return qMax(3 * answerMs, 100);
}

namespace {

// A frame of the answer's address and function, as long as that answer, whose CRC is wrong: two
// modules talking at once leave their answers laid over each other, a frame with a broken CRC.
// A whole register reply of another length (its byte count says so) is a reply, not broken.
bool brokenFrameIn(const QByteArray &bytes, const rtuframe::Expect &e)
{
    const quint8 exceptionFn = quint8(e.function | rtuframe::ExceptionBit);
    // Every offset is tried as the start of a frame, since noise may come before the broken
    // answer. The bound leaves room for the function byte read below.
    for (qsizetype i = 0; i + 1 < bytes.size(); ++i) {
        const quint8 a = quint8(bytes.at(i));
        // Laid over each other, the fixed-address answers of two modules can read as address 0.
        if (e.anyAddress ? a > 249 : a != e.address)
            continue;
        const quint8 fn = quint8(bytes.at(i + 1));
        // The function byte decides the length to check: that of the expected reply, or the fixed
        // length of an exception. Another function gives 0 and the offset is passed over, as is a
        // frame that the block cuts short.
        const int length = fn == e.function ? e.length : fn == exceptionFn ? requests::ExceptionLength : 0;
        if (length <= 0 || bytes.size() - i < length)
            continue;
        // A right CRC means a whole frame starts here, so this offset is no sign of a collision;
        // the search goes on at the next byte.
        if (crcMatches(bytes.mid(i, length)))
            continue;
        if (e.registers >= 0 && fn == e.function && i + 2 < bytes.size()) {
            // The 5 are the address, the function, the byte count and the two CRC bytes. If 7
            // bytes were expected but the count says 4, the frame is 9 bytes long, and a right CRC
            // over those 9 clears it.
            const int counted = quint8(bytes.at(i + 2)) + 5;
            if (bytes.size() - i >= counted && crcMatches(bytes.mid(i, counted)))
                continue;
        }
        return true;
    }
    return false;
}

} // namespace

// Walks the block answer by answer: each scan starts after the last whole frame, so two modules
// that answer one after the other give two addresses. The same address can appear twice, and that
// still counts as a collision.
ProbeAnswer readAnswer(const QByteArray &block, const rtuframe::Expect &e)
{
    ProbeAnswer a;
    for (qsizetype off = 0; off < block.size();) {
        const rtuframe::Scan s = rtuframe::scan(block.mid(off), e, false);
        const bool whole = s.verdict == rtuframe::Verdict::Reply || s.verdict == rtuframe::Verdict::Exception;
        // The bytes before the answer, or after the last one: noise, or a broken answer.
        a.broken = a.broken || brokenFrameIn(whole ? block.mid(off, s.offset) : block.mid(off), e);
        // An empty frame has to end the loop too: its address could not be read, and off might not
        // move on.
        if (!whole || s.frame.isEmpty())
            break;
        a.addresses << quint8(s.frame.at(0));
        // s.offset counts from the start of the slice that was scanned, so it is added to off and
        // not assigned.
        off += s.offset + s.frame.size();
    }
    return a;
}

FixedAnswer readFixedAnswer(const QByteArray &block)
{
    // A module answers [address] 25 02 [address] 00 and the CRC, or an exception from its
    // address; either names it.
    static const rtuframe::Expect e =
        rtuframe::expectFor(requests::ReadAddress, addressframes::readAddressFrame());
    // The expected frame is the same at each call and is built once. Only the addresses and the
    // collision verdict are passed on; whether a broken frame or a second address caused it is
    // lost here.
    const ProbeAnswer p = readAnswer(block, e);
    return FixedAnswer{p.addresses, p.collision()};
}

std::optional<QList<int>> parseRates(const QString &text)
{
    QList<int> rates;
    for (const QString &part : text.split(QLatin1Char(','))) {
        const auto r = clilogic::parseInt(part.trimmed(), 1, 38400);
        // parseInt only bounds the number; the three rates are then matched one by one, so 14400
        // is refused although it lies within 1 to 38400. One bad entry refuses the whole list.
        if (!r || (*r != 9600 && *r != 19200 && *r != 38400))
            return std::nullopt;
        // A repeated rate is dropped, or it would be probed twice: "9600,19200,9600" gives 9600
        // and 19200.
        if (!rates.contains(*r))
            rates << *r;
    }
    return rates;
}

std::optional<std::pair<int, int>> parseAddresses(const QString &text)
{
    const std::optional<clilogic::Range> r = clilogic::parseRange(text, 1, 249);
    if (!r)
        return std::nullopt;
    return std::make_pair(r->first, r->last);
}

} // namespace findlogic

namespace {

// The callback runs at once, so a module is reported even if the run is interrupted later.
void addFound(FindResult *r, const FindOptions &o, int address, int baud)
{
    const FoundModule m{address, baud};
    r->modules << m;
    if (o.found)
        o.found(m);
}

// A failed switch ends the whole run instead of skipping the rate. The modules found so far stay
// in the result beside the error.
bool switchRate(RtuLink &link, int baud, FindResult *r)
{
    if (link.setBaud(baud))
        return true;
    r->error = QStringLiteral("cannot set the port to %1 baud").arg(baud);
    r->fault = rtuframe::Fault::PortError;
    return false;
}

// The run ends here: a signal came (what it heard last is not taken), or the port went away.
bool ended(const RtuLink &link, FindResult *r, const QString &interrupted)
{
    // The signal is looked at first, so a run that was stopped and also lost its port is reported
    // as interrupted.
    if (cli::g_stop) {
        r->error = interrupted;
        r->fault = rtuframe::Fault::Interrupted;
        return true;
    }
    if (link.lost()) {
        r->error = QStringLiteral("the port went away");
        r->fault = rtuframe::Fault::PortLost;
        return true;
    }
    return false;
}

// One probe at the link's rate. The last of a run listens beyond its window, so that a module
// too slow for it is heard at all: what comes after the window is a late answer to it.
RtuLink::Heard probe(RtuLink &link, const rtuframe::Expect &e, const FindOptions &o, bool last)
{
    const int baud = link.settings().baud;
    // waitMs is the normal window and windowMs the time really listened. They differ only for the
    // last probe, where no later probe would pick up a slow answer.
    const int waitMs = findlogic::probeWaitMs(baud, int(e.request.size()), e.length, o.answerMs);
    const int windowMs = last ? findlogic::probeWaitMs(baud, int(e.request.size()), e.length,
                                                       findlogic::lastProbeAllowanceMs(o.answerMs))
                              : waitMs;
    RtuLink::Heard h = link.listen(e, windowMs, false);
    // An answer in the extra time is marked late here, with this probe's own rate and request, so
    // that noteLate can treat it like any other. One that the link already marked late keeps the
    // earlier probe it belongs to.
    if (last && !h.bytes.isEmpty() && !h.late && h.sinceUs > qint64(waitMs) * 1000) {
        h.late = true;
        h.lateBaud = baud;
        h.answered = e.request;
    }
    return h;
}

// An answer heard late belongs to an earlier probe: said as unconfirmed, with the time it took.
void noteLate(FindResult *r, const FindOptions &o, const RtuLink::Heard &h)
{
    Unconfirmed u;
    u.baud = h.lateBaud;
    // In a scan the first byte of the answered request is the address that was asked. In the
    // fixed-address read it would be the shared address, so 0 is stored instead.
    u.address = o.scan && !h.answered.isEmpty() ? quint8(h.answered.at(0)) : 0;
    // Rate and request length are those of the probe that was answered, not of the current one,
    // because the line time to take off depends on them.
    u.suggestMs = findlogic::suggestAnswerMs(h.sinceUs, h.lateBaud, int(h.answered.size()), o.answerMs);
    r->unconfirmed << u;
}

FindResult findFixed(RtuLink &link, const FindOptions &o)
{
    FindResult r;
    const rtuframe::Expect e = rtuframe::expectFor(requests::ReadAddress, addressframes::readAddressFrame());
    const int rates = int(o.rates.size());
    int lastBaud = 0; // of the probe before
    for (int i = 0; i < rates; ++i) {
        const int baud = o.rates.at(i);
        // i counts the rates already finished: a stop during the second of three says "after 1 of
        // 3 rates".
        const QString cut = QStringLiteral("interrupted after %1 of %2 rates").arg(i).arg(rates);
        if (ended(link, &r, cut) || !switchRate(link, baud, &r))
            return r;
        const bool last = i + 1 == rates;
        const RtuLink::Heard heard = probe(link, e, o, last);
        // Swapped right after the probe, so that the continue paths below also leave this rate
        // behind for the next round.
        const int previousBaud = std::exchange(lastBaud, baud);
        if (ended(link, &r, cut))
            return r;
        if (heard.bytes.isEmpty())
            continue;
        // A late answer says nothing about this rate, so the rate is not asked a second time.
        if (heard.late) {
            noteLate(&r, o, heard);
            continue;
        }
        const findlogic::ProbeAnswer a = findlogic::readAnswer(heard.bytes, e);
        // The collision is noted but the loop goes on: whole answers heard beside it can still be
        // confirmed. Addresses 5 and 7, heard twice in that order, give one collision and two
        // modules.
        if (a.collision())
            r.collisions << Collision{baud, 0};
        if (a.addresses.isEmpty())
            continue;
        // The rate counts once the same probe is answered again, in its window, by the same modules.
        const RtuLink::Heard again = probe(link, e, o, last);
        if (ended(link, &r, cut))
            return r;
        const findlogic::ProbeAnswer b = findlogic::readAnswer(again.bytes, e);
        // The lists are compared with their order: 5, 7 followed by 7, 5 does not confirm the
        // rate.
        if (!again.late && b.addresses == a.addresses) {
            QList<int> said;
            // Two modules set to the same address answer as 5, 5; the address is then added once,
            // and the collision noted above tells of the second.
            for (int address : a.addresses) {
                if (!said.contains(address))
                    addFound(&r, o, address, baud);
                said << address;
            }
        } else if (again.late) {
            noteLate(&r, o, again);
        } else if (previousBaud != 0) {
            // The first answer was likely the late one of the probe before, at another rate.
            r.unconfirmed << Unconfirmed{previousBaud, 0,
                                         findlogic::suggestAnswerMs(heard.sincePreviousUs, previousBaud,
                                                                    int(e.request.size()), o.answerMs)};
        } else {
            // At the first rate there is no earlier probe to blame, so the hint is for this one.
            r.unconfirmed << Unconfirmed{
                baud, 0, findlogic::suggestAnswerMs(heard.sinceUs, baud, int(e.request.size()), o.answerMs)};
        }
    }
    return r;
}

FindResult findScan(RtuLink &link, const FindOptions &o)
{
    FindResult r;
    const int perRate = o.lastAddress - o.firstAddress + 1;
    // With the defaults this is 249 addresses at 3 rates, 747 probes. Second askings are not
    // counted, so done and total stay in step.
    const int total = perRate * int(o.rates.size());
    int done = 0;
    for (qsizetype k = 0; k < o.rates.size(); ++k) {
        const int baud = o.rates.at(k);
        if (!switchRate(link, baud, &r))
            return r;
        // done goes up in the loop header, so the continue paths count their probe too.
        for (int address = o.firstAddress; address <= o.lastAddress; ++address, ++done) {
            // Ctrl-C ends the scan between probes; what was found has been printed.
            const QString cut = QStringLiteral("interrupted after %1 of %2 probes").arg(done).arg(total);
            if (ended(link, &r, cut))
                return r;
            if (o.progress)
                o.progress(baud, done, total);
            // Only the very last address at the very last rate gets the longer listening; doing so
            // for each address would slow the whole scan.
            const bool last = k + 1 == o.rates.size() && address == o.lastAddress;
            const rtuframe::Expect e = rtuframe::expectFor(
                requests::RegisterQuery, registerquery::queryFrame(quint8(address), 3, 0, 1));
            // The whole window, not only up to the first reply: a second module at the same
            // address answers right after the first.
            const RtuLink::Heard heard = probe(link, e, o, last);
            if (ended(link, &r, cut))
                return r;
            if (heard.bytes.isEmpty())
                continue;
            if (heard.late) {
                noteLate(&r, o, heard);
                continue;
            }
            // An exception is an answer too: a module is there, it only refuses the read.
            const findlogic::ProbeAnswer a = findlogic::readAnswer(heard.bytes, e);
            // Unlike in findFixed, a collision ends this address at once: the answers all come
            // from the one address asked, so asking again could not tell the modules apart.
            if (a.collision()) {
                r.collisions << Collision{baud, address};
                continue;
            }
            if (a.addresses.isEmpty()) {
                // Bytes came, but neither a whole answer nor a frame-sized broken one. The reason
                // is kept as a note and the address is not asked again.
                r.notes << QStringLiteral("address %1 at %2 baud: %3")
                               .arg(address)
                               .arg(baud)
                               .arg(rtuframe::scan(heard.bytes, e, true).reason);
                continue;
            }
            const RtuLink::Heard again = probe(link, e, o, last);
            if (ended(link, &r, cut))
                return r;
            // The second answer need not equal the first: any whole one confirms the address, so a
            // reply followed by an exception also counts.
            const findlogic::ProbeAnswer b = findlogic::readAnswer(again.bytes, e);
            if (again.late)
                noteLate(&r, o, again);
            else if (b.collision())
                r.collisions << Collision{baud, address};
            else if (!b.addresses.isEmpty())
                addFound(&r, o, address, baud);
            else
                r.unconfirmed << Unconfirmed{
                    baud, address,
                    findlogic::suggestAnswerMs(heard.sinceUs, baud, int(e.request.size()), o.answerMs)};
        }
    }
    // Brings the progress to its full count, which the loop never reports because it calls before
    // each probe. A run that ended early returns before this.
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

// "kv5826r-cli: PORT: s" on stderr.
void portLine(const QString &port, const QString &s)
{
    cli::errLine(QStringLiteral("%1: %2").arg(port, s));
}

QString collisionText(const Collision &c)
{
    if (c.address > 0)
        return QStringLiteral("several modules answered at address %1 at %2 baud (a collision: more than one "
                              "module at that address)")
            .arg(c.address)
            .arg(c.baud);
    return QStringLiteral("several modules answered at %1 baud (a collision: more than one module on the "
                          "line); 'find --scan' lists them one by one")
        .arg(c.baud);
}

} // namespace

// Works on a copy, so the caller's options keep their -1 and their rates. The answer time really
// used goes back in the result, where the hint texts need it.
FindResult findModules(RtuLink &link, const FindOptions &options)
{
    FindOptions o = options;
    if (o.answerMs < 0)
        o.answerMs = defaultAnswerMs(link.settings().port);
    // Over raw TCP the device server's rate holds: asking at another would ask at that one again.
    if (!link.canSetBaud())
        o.rates = {link.settings().baud};
    FindResult r = o.scan ? findScan(link, o) : findFixed(link, o);
    r.answerMs = o.answerMs;
    return r;
}

std::map<QString, QCommandLineOption> findCommandOptions()
{
    // The defaults of rates and addrs are what parser.value returns when the option is absent, and
    // findOptionsFrom parses them like given text. answer-ms has none, so an empty value there
    // stands for the port's default.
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

// Fields are written as they are parsed, so after a false return *o may be partly filled and
// should not be used.
bool findOptionsFrom(const QCommandLineParser &parser, FindOptions *o, QString *error)
{
    const QString rates = parser.value(QStringLiteral("rates"));
    const auto r = findlogic::parseRates(rates);
    if (!r) {
        *error = QStringLiteral("--rates '%1': expected a list of 9600, 19200 and 38400").arg(rates);
        return false;
    }
    o->rates = *r;
    // The value alone cannot tell a default from the same list typed by the user; runFind needs
    // the difference for raw TCP.
    o->ratesGiven = parser.isSet(QStringLiteral("rates"));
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
    // isSet is asked, not the value, since the default range is present even when the option was
    // not given.
    if (!o->scan && parser.isSet(QStringLiteral("addrs"))) {
        *error = QStringLiteral("--addrs goes with --scan: the fixed-address read needs no address");
        return false;
    }
    return true;
}

int runFind(cli::Session &s, FindOptions o)
{
    using cli::outLine;
    const QString &port = s.port;
    // Taken before the run, which changes the link's rate; it decides below which rate goes into
    // the record.
    const int givenBaud = s.link.settings().baud;
    bool progressShown = false;
    const auto endProgress = [&] {
        // Goes back to the start of the line and erases it, so that a result is not printed onto
        // the end of the progress text.
        if (progressShown)
            std::fputs("\r\033[K", stderr);
        progressShown = false;
    };
    if (s.progress && o.scan) {
        o.progress = [&](int baud, int done, int total) {
            // A line of its own only every few probes: a terminal is slower than the probes.
            if (done % 8 != 0 && done != total)
                return;
            std::fprintf(stderr, "\rscan %d baud: %d/%d", baud, done, total);
            std::fflush(stderr);
            progressShown = true;
        };
    }
    // Both callbacks hold references to locals of this function, which is sound because
    // findModules calls them only while it runs.
    o.found = [&](const FoundModule &m) {
        endProgress();
        outLine(s.json ? clilogic::jsonLine(
                             {{QStringLiteral("address"), m.address}, {QStringLiteral("baud"), m.baud}})
                       : QStringLiteral("address %1 at %2 baud").arg(m.address).arg(m.baud));
    };
    if (!s.link.canSetBaud()) {
        // Refused before any probe goes out. parseRates has dropped repeats, so "9600,9600" counts
        // as one rate.
        if (o.ratesGiven && o.rates.size() > 1)
            return cli::usageError(QStringLiteral(
                "find --rates: over raw TCP the far line's rate cannot be switched; give one rate (the "
                "device server's) or reach it by rfc2217://"));
        cli::errLine(
            QStringLiteral("%1: find: over raw TCP the device server's rate holds; asking at %2 baud only")
                .arg(port)
                .arg(givenBaud));
    }
    const FindResult r = findModules(s.link, o);
    endProgress();

    // The record's rate: the one found (the session's own where the module answered there too).
    std::optional<FoundModule> pick;
    QList<int> addresses;
    for (const FoundModule &m : r.modules) {
        if (!pick || m.baud == givenBaud)
            pick = m;
        if (!addresses.contains(m.address))
            addresses << m.address;
    }
    // A null value, not 0, records that no module was found.
    s.baud = pick ? QJsonValue(pick->baud) : QJsonValue();
    // One address heard at several rates still counts as one. With two different addresses the
    // session is not told of either.
    if (addresses.size() == 1)
        s.heard(addresses.first());

    for (const QString &note : r.notes)
        portLine(port, note);
    for (const Unconfirmed &u : r.unconfirmed) {
        const QString why = findlogic::unconfirmedText(u, r.answerMs);
        portLine(port, why);
        if (s.json) {
            QJsonObject j{{QStringLiteral("baud"), u.baud},
                          {QStringLiteral("confirmed"), false},
                          {QStringLiteral("suggested_answer_ms"), u.suggestMs},
                          {QStringLiteral("error"), why}};
            if (u.address > 0)
                j.insert(QStringLiteral("address"), u.address);
            outLine(clilogic::jsonLine(j));
        }
    }
    // Finding a module is not enough: a scan interrupted after its first find still exits with 1.
    // A collision beside a found module leaves the code at 0.
    const int code = r.error.isEmpty() && !r.modules.isEmpty() ? 0 : 1;
    QString failure = r.error;
    rtuframe::Fault fault = r.fault;
    // Collisions keep this text out, because something did answer; the last of them then serves as
    // the reason. An error from the run is never replaced.
    if (failure.isEmpty() && r.modules.isEmpty() && r.collisions.isEmpty()) {
        fault = rtuframe::Fault::NoReply;
        failure = !r.unconfirmed.isEmpty()
                      ? QStringLiteral("no answer at %1 baud was confirmed").arg(rateList(o.rates))
                  : o.scan ? QStringLiteral("no module answered at addresses %1-%2 at %3 baud")
                                 .arg(o.firstAddress)
                                 .arg(o.lastAddress)
                                 .arg(rateList(o.rates))
                           : QStringLiteral("no module answered the fixed-address read at %1 baud; check the "
                                            "wiring and the power, or try 'find --scan'")
                                 .arg(rateList(o.rates));
    }
    const auto keep = [&](const QString &why, rtuframe::Fault f) {
        // The first reason kept wins, so one the session already holds is not overwritten.
        if (!s.reason.isEmpty())
            return;
        s.reason = why;
        s.fault = f;
        s.record.insert(QStringLiteral("fault"), rtuframe::faultName(f));
    };
    for (qsizetype i = 0; i < r.collisions.size(); ++i) {
        const Collision &c = r.collisions.at(i);
        const QString why = collisionText(c);
        portLine(port, why);
        // Nothing found and nothing else failed: the last collision is what ends the run.
        const bool ends = code != 0 && failure.isEmpty() && i == r.collisions.size() - 1;
        if (ends)
            keep(why, rtuframe::Fault::Collision);
        if (s.json) {
            QJsonObject j{{QStringLiteral("baud"), c.baud},
                          {QStringLiteral("collision"), true},
                          {QStringLiteral("error"), why}};
            if (c.address > 0)
                j.insert(QStringLiteral("address"), c.address);
            // Of the JSON lines printed here, only the one that ends a failed run carries exit and
            // port: this collision, or the failure below. The two exclude each other, since ends
            // requires an empty failure.
            if (ends) {
                j.insert(QStringLiteral("exit"), code);
                j.insert(QStringLiteral("port"), port);
            }
            outLine(clilogic::jsonLine(j));
        }
    }
    if (!failure.isEmpty()) {
        keep(failure, fault);
        portLine(port, failure);
        if (s.json)
            outLine(clilogic::jsonLine({{QStringLiteral("error"), failure},
                                        {QStringLiteral("exit"), code},
                                        {QStringLiteral("port"), port}}));
    }
    return code;
}
