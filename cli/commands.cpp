/*
 * Carries out the commands of a command-line tool that talks to a module over a serial port:
 * register reads, polling, address changes, sensor search and serial numbers, and a provisioning
 * run that chains several of these. The commands build request frames, pass them through the
 * Session, and turn the results into output lines, entries in s.record and an exit code, where
 * Done means success. s.address is shared state: most frames are built from it, and an address
 * change or the find step of a provisioning run moves it for whatever follows. Writes are ordered
 * so that the unit is heard first, then written, then read back. s.stopped() is tested between
 * requests, so an interrupted run can still report how far it got.
 */
#include "cli/commands.h"

#include "address/addressframes.h"
#include "cli/commandlogic.h"
#include "cli/files.h"
#include "cli/find.h"
#include "cli/record.h"
#include "link/requests.h"
#include "query/registerquery.h"
#include "sensors/sensorframes.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>

#include <cmath>
#include <csignal>
#include <ctime>

namespace cli {

// The four numbers are cut to one byte each, so 256 would go out as 0. Callers must pass values
// from 0 to 255, as nothing here checks them.
static QByteArray readRequest(const Session &s, int fn, int start, int count)
{
    return registerquery::queryFrame(quint8(s.address), quint8(fn), quint8(start), quint8(count));
}

static QJsonObject readingJson(const clilogic::Register &reg, int attempt)
{
    QJsonObject o = clilogic::registerJson(reg);
    o.insert(QStringLiteral("try"), attempt);
    return o;
}

// A register holding the marker makes the command fail, but not before all registers have been
// shown and recorded. Reading three registers where the second is a marker gives three output
// lines, three readings in the record, and then the failure naming that one register.
int runRead(Session &s, int fn, int start, int count)
{
    const RtuLink::Result r = s.ask(requests::RegisterQuery, readRequest(s, fn, start, count));
    if (!r.ok)
        return s.fail(r.error, r.fault);
    const QList<clilogic::Register> regs = clilogic::decodeRegisters(r.reply, start);
    QStringList markers;
    QJsonArray readings;
    for (const clilogic::Register &reg : regs) {
        s.event(readingJson(reg, r.attempt), clilogic::registerText(reg));
        readings.append(readingJson(reg, r.attempt));
        if (reg.marker)
            markers << QString::number(reg.number);
    }
    s.record.insert(QStringLiteral("readings"), readings);
    if (!markers.isEmpty())
        return s.fail(QStringLiteral("register %1: the module has no value (0xFFFF)")
                          .arg(markers.join(QStringLiteral(", "))));
    return Done;
}

// One sleep to the deadline, not a wake-up every few milliseconds; Ctrl-C ends the sleep (a
// signal interrupts nanosleep), and the slices bound the wait for one that comes just before it.
static void waitUntil(const Session &s, const QDeadlineTimer &deadline)
{
    // The remaining time is worked out afresh on each pass, so a sleep that ends early costs
    // nothing. A deadline already past returns at once without sleeping.
    while (!s.stopped()) {
        const qint64 ns = deadline.remainingTimeNSecs();
        if (ns <= 0)
            return;
#ifdef Q_OS_UNIX
        // With 250 ms left this sleeps 100, 100 and then 50 ms. A slice stays below one second, so
        // the seconds field comes out as 0 and the whole slice lands in the nanoseconds.
        const qint64 slice = qMin<qint64>(ns, 100 * 1000 * 1000);
        const struct timespec ts = {time_t(slice / 1000000000), long(slice % 1000000000)};
        ::nanosleep(&ts, nullptr);
#else
        // A remainder under one millisecond divides down to 0 and is raised to 1, so the loop does
        // not spin. The upper bound of 20 ms limits how late a stop is noticed on this branch.
        QThread::msleep(quint32(qBound(qint64(1), ns / 1000000, qint64(20))));
#endif
    }
}

// The extremes, mean and deviation are left out when no value was collected, which happens when
// all samples were missed and also when the answered ones held just the marker.
static QString statsLine(const clilogic::Stats &st, int samples, int answered, int missed)
{
    const auto mv = [](double v) { return QString::number(v, 'f', 3); };
    QString line =
        QStringLiteral("samples %1, answered %2, missed %3").arg(samples).arg(answered).arg(missed);
    if (st.n > 0)
        line += QStringLiteral(", min %1, max %2, mean %3, stddev %4")
                    .arg(mv(st.min), mv(st.max), mv(st.mean), QString::number(st.stddev, 'f', 4));
    return line;
}

// Takes samples at a fixed interval until the wanted number is reached, a signal stops it, or too
// many fail in a row. A failed sample does not end the poll: it becomes a row with an error, and
// the totals decide the exit code after the loop.
int runPoll(Session &s, const PollOptions &o)
{
    const QByteArray request = readRequest(s, o.fn, o.start, o.count);
    if (!s.json)
        outLine(clilogic::csvHeader(o.start, o.count));
    int samples = 0, answered = 0, missed = 0, failedInRow = 0;
    rtuframe::Fault firstFault = rtuframe::Fault::None; // of the first sample missed
    bool gaveUp = false;
    QList<double> values; // the first register's, in millivolts
    // Both timers start out expired, so the first sample is taken without a wait and a port found
    // lost may be reopened right away.
    QDeadlineTimer next(0);
    QDeadlineTimer reopenAt(0);
    const QString lostText = QStringLiteral("the port is lost");
    // A sample count of zero or less means polling without an end, leaving a signal or the give-up
    // limit to finish the loop.
    for (qint64 k = 0; (o.samples <= 0 || k < o.samples) && !s.stopped(); ++k) {
        waitUntil(s, next);
        // The wait also returns when a signal arrives, so the stop has to be tested again before
        // anything is asked.
        if (s.stopped())
            break;
        // The interval runs from the start of one sample to the start of the next, so the time
        // spent asking counts towards it. At 1000 ms, a request taking 300 ms leaves a wait of 700
        // ms, and one taking 1500 ms is followed at once by the next sample. Time overrun is not
        // caught up by a burst of extra samples.
        next = QDeadlineTimer(o.intervalMs);
        if (s.link.isLost() && reopenAt.hasExpired()) {
            QString why;
            // The pause is set before the attempt, so a reopen that fails is followed by another
            // no sooner than one second after this one started.
            reopenAt = QDeadlineTimer(1000);
            if (s.reopen(&why))
                errLine(QStringLiteral("%1: the port is back").arg(s.port));
        }
        // Taken before the request goes out, so the row carries the time of asking, not the time
        // of the reply, which may follow several tries later.
        const QString time = record::timeNow();
        RtuLink::Result r;
        // While the port is still lost, a failed result is made up here without asking. It then
        // passes through the same counting and output as a real failure, so it counts as a missed
        // sample and towards the give-up limit.
        if (s.link.isLost()) {
            r.error = lostText;
            r.lost = true;
            r.fault = rtuframe::Fault::PortLost;
            // A lost port is tried once a second; no faster stream of lines saying so.
            if (next.remainingTime() < reopenAt.remainingTime())
                next = reopenAt;
        } else {
            r = s.ask(requests::RegisterQuery, request);
            // Leaves before the counters are touched, so a request cut off by the stop is neither
            // a sample nor a miss in the totals.
            if (Session::cutOff(r))
                break;
            if (r.lost) {
                errLine(QStringLiteral("%1: the port is lost; opening it again every second").arg(s.port));
                r.error = lostText;
                reopenAt = QDeadlineTimer(1000);
                // Replaces the interval altogether, in both directions: a poll every 5 s tries the
                // port again after one second, and a poll every 100 ms also waits that second.
                next = reopenAt;
            }
        }
        ++samples;
        // A failed sample gives an empty list. The CSV row is therefore also given the register
        // count and the error text.
        const QList<clilogic::Register> regs =
            r.ok ? clilogic::decodeRegisters(r.reply, o.start) : QList<clilogic::Register>();
        if (r.ok) {
            ++answered;
            failedInRow = 0;
            // A marker in the first register is kept out of the statistics, as it is no
            // measurement, yet the sample still counts as answered. The number of values can thus
            // be smaller than the number of answers.
            if (!regs.isEmpty() && !regs.first().marker)
                values << clilogic::millivolts(regs.first().raw);
        } else {
            ++missed;
            ++failedInRow;
            if (firstFault == rtuframe::Fault::None)
                firstFault = r.fault;
            // A loss was already reported when it was noticed, so here just the other errors get a
            // line of their own.
            if (!r.lost)
                errLine(QStringLiteral("%1: %2").arg(s.port, r.error));
        }
        if (!s.json) {
            outLine(clilogic::csvRow(time, regs, o.count, r.ok ? QString() : r.error));
        } else {
            QJsonObject line{{QStringLiteral("time"), time}};
            if (r.ok) {
                QJsonArray regsJson;
                for (const clilogic::Register &reg : regs)
                    regsJson.append(clilogic::registerJson(reg));
                line.insert(QStringLiteral("registers"), regsJson);
                line.insert(QStringLiteral("try"), r.attempt);
            } else {
                line.insert(QStringLiteral("error"), r.error);
            }
            outLine(clilogic::jsonLine(line));
        }
        // One answered sample sets the run of failures back to zero, so with a limit of 3 the
        // sequence miss, miss, answer, miss goes on. A limit of zero or less switches giving up
        // off.
        if (o.giveUp > 0 && failedInRow >= o.giveUp) {
            gaveUp = true;
            break;
        }
    }
    // Reached by each way out of the loop, so an interrupted or abandoned poll still leaves its
    // statistics in the record. The order of the checks below matters: giving up is reported ahead
    // of an interruption, and an interruption ahead of plain misses.
    const clilogic::Stats st = clilogic::statsOf(values);
    errLine(QStringLiteral("%1: %2").arg(s.port, statsLine(st, samples, answered, missed)));
    QJsonObject stats = clilogic::statsJson(st);
    stats.insert(QStringLiteral("samples"), samples);
    stats.insert(QStringLiteral("answered"), answered);
    stats.insert(QStringLiteral("missed"), missed);
    s.record.insert(QStringLiteral("stats"), stats);
    if (gaveUp)
        return s.fail(QStringLiteral("gave up after %1 failed samples in a row").arg(failedInRow));
    // Asked for K samples and given fewer: cut short, as any other run a signal ends. A poll
    // until Ctrl-C is ended that way by design.
    if (o.samples > 0 && samples < o.samples && s.stopped())
        return s.failInterrupted(
            QStringLiteral("interrupted after %1 of %2 samples").arg(samples).arg(o.samples));
    // A reason set earlier is left alone. The return value does not depend on it: a single miss
    // among 1000 samples is enough for ModuleFailed.
    if (missed > 0 && s.reason.isEmpty()) {
        s.reason = QStringLiteral("%1 of %2 samples missed").arg(missed).arg(samples);
        s.record.insert(QStringLiteral("fault"), rtuframe::faultName(firstFault));
    }
    return missed ? ModuleFailed : Done;
}

// Asks with the frame that does not depend on s.address, so it also works when the module's
// address is in doubt. The attempt number is stored on success and on failure, while the error and
// fault are written on failure alone. The address is the first byte of the reply, taken as
// unsigned so that values above 127 do not turn negative.
static std::optional<int> readAddress(Session &s, QString *error, int *attempt = nullptr,
                                      rtuframe::Fault *fault = nullptr)
{
    const RtuLink::Result r = s.ask(requests::ReadAddress, addressframes::readAddressFrame());
    if (attempt)
        *attempt = r.attempt;
    if (!r.ok) {
        *error = r.error;
        if (fault)
            *fault = r.fault;
        return std::nullopt;
    }
    return int(quint8(r.reply.at(0)));
}

int runAddress(Session &s)
{
    QString error;
    rtuframe::Fault fault = rtuframe::Fault::None;
    const auto a = readAddress(s, &error, nullptr, &fault);
    if (!a)
        return s.fail(error, fault);
    s.record.insert(QStringLiteral("address_read"), *a);
    s.event({{QStringLiteral("address"), *a}}, QString::number(*a));
    return Done;
}

// Asks for one register from number 0 with function 3. The callers use it as a test of presence
// and ignore the value in the reply.
static QByteArray registerAt(int address)
{
    return registerquery::queryFrame(quint8(address), 3, 0, 1);
}

// A module answers only what it heard: its reply or an exception.
static bool answered(const RtuLink::Result &r)
{
    return r.ok || r.exception;
}

// Someone holds the address: an answer, a reply of the wrong size from it, or a block of a
// frame's size with a bad CRC, which two modules at one address leave when they reply at once.
static bool taken(const RtuLink::Result &r)
{
    return answered(r) || r.fault == rtuframe::Fault::BadCrc || r.fault == rtuframe::Fault::WrongByteCount;
}

// "a", "a or b", "a, b or c".
static QString eitherOf(const QStringList &parts)
{
    // An empty list gives an empty string and a single part is returned unchanged, so neither gets
    // a stray "or".
    if (parts.size() < 2)
        return parts.join(QString());
    return QStringLiteral("%1 or %2")
        .arg(parts.mid(0, parts.size() - 1).join(QStringLiteral(", ")), parts.last());
}

// The unit answers a read at its address, unless this run heard it there already.
static int hearUnit(Session &s)
{
    // Guards the serials and expect steps of a provisioning run, which would otherwise write to or
    // sample an address where nobody was heard. An exception from the module also counts as being
    // heard.
    if (s.heardAt(s.address))
        return Done;
    if (s.stopped())
        return s.failInterrupted(QStringLiteral("interrupted before address %1 was asked").arg(s.address));
    const RtuLink::Result r = s.ask(requests::RegisterQuery, registerAt(s.address));
    if (answered(r))
        return Done;
    return s.fail(QStringLiteral("no unit answers at address %1 (%2)").arg(s.address).arg(r.error), r.fault);
}

// Works in stages that build on each other: hear the unit at its old address, find the new one
// silent, send the change, then confirm it. Up to the sending, a failure or stop leaves the module
// as it was, and the messages say so. After it the outcome may be unknown, so the later messages
// tell what was learned about where the module answers.
int changeAddress(Session &s, int newAddress)
{
    const int old = s.address;
    QJsonObject change{{QStringLiteral("from"), old}, {QStringLiteral("to"), newAddress}};
    // Each way out of this function passes through here, so the record holds an address_change
    // entry however the run ends. The flag is true just where a module was heard answering at the
    // requested address.
    const auto keep = [&](bool verified) {
        change.insert(QStringLiteral("verified"), verified);
        s.record.insert(QStringLiteral("address_change"), change);
    };
    const QString untouched = QStringLiteral("nothing was sent to change the address");

    // Heard at its address first: a unit that is not on the line gets no address.
    if (!s.heardAt(old)) {
        if (s.stopped()) {
            keep(false);
            return s.failInterrupted(QStringLiteral("interrupted; %1").arg(untouched));
        }
        const RtuLink::Result r = s.ask(requests::RegisterQuery, registerAt(old));
        if (!answered(r)) {
            keep(false);
            return s.fail(
                QStringLiteral("no unit answers at address %1 (%2); %3").arg(old).arg(r.error, untouched),
                r.fault);
        }
    }
    // Tested after the unit was heard, not before, so that "unchanged" rests on an answer from
    // this run and can be recorded as verified. No change frame is sent in this case.
    if (newAddress == old) {
        keep(true);
        s.event({{QStringLiteral("event"), QStringLiteral("unchanged")}, {QStringLiteral("address"), old}},
                QStringLiteral("address %1 unchanged: the module answers at it already").arg(old));
        return Done;
    }
    // Nobody at the new address: two modules at one address can no longer be told apart, and
    // an answer there after a lost echo must be this unit's.
    if (s.stopped()) {
        keep(false);
        return s.failInterrupted(
            QStringLiteral("interrupted before address %1 was asked; %2").arg(newAddress).arg(untouched));
    }
    // Silence is the good outcome here. A garbled reply counts as occupied too, because some
    // device must have sent it.
    const RtuLink::Result there = s.probe(requests::RegisterQuery, registerAt(newAddress));
    change.insert(QStringLiteral("taken"), taken(there));
    if (taken(there)) {
        keep(false);
        return s.fail(
            QStringLiteral("address %1 is already taken on this line (%2); %3")
                .arg(newAddress)
                .arg(there.ok ? QStringLiteral("a module answers a read there") : there.error, untouched),
            rtuframe::Fault::AddressTaken);
    }
    // A stop during the probe may be the reason for the silence, so that silence does not prove
    // the address free and the change is not sent. An address already found taken is reported as
    // taken even when a signal came as well.
    if (s.stopped()) {
        keep(false);
        return s.failInterrupted(
            QStringLiteral("interrupted while address %1 was asked; %2").arg(newAddress).arg(untouched));
    }

    const RtuLink::Result r =
        s.ask(requests::ChangeAddress, addressframes::setAddressFrame(quint8(old), quint8(newAddress)));
    change.insert(QStringLiteral("try"), r.attempt);
    // These three failures need no search for the module. An exception is the module's refusal, a
    // sent count of zero means no frame went out, and a lost port cannot be asked anything more.
    // What remains is a frame that was sent but not properly answered.
    if (!r.ok && (r.exception || r.lost || r.sent == 0)) {
        keep(false);
        return s.fail(r.error, r.fault);
    }
    if (!r.ok) {
        // The module may have taken the change and its echo be lost. It was heard at the old
        // address and nobody answered at the new one: an answer there now is the unit's.
        change.insert(QStringLiteral("echo"), false);
        const QString noEcho = QStringLiteral("no echo (%1)").arg(r.error);
        QStringList silent; // the reads that went unanswered, in order
        // The text depends on how far the search got. Changing 1 to 5 and stopped before the first
        // read, it says that nobody was asked; stopped after the first silent read, it says "no
        // module answers at address 5".
        const auto interrupted = [&]() {
            keep(false);
            return s.failInterrupted(
                QStringLiteral("interrupted; %1%2")
                    .arg(noEcho, silent.isEmpty()
                                     ? QStringLiteral("; where the module answers was not asked")
                                     : QStringLiteral("; no module answers %1").arg(eitherOf(silent))));
        };
        // The new address is asked first, since an answer there settles the matter as a success
        // with a lost echo. An answer at the old one means that the change did not take effect,
        // and is reported as a failure.
        for (const int a : {newAddress, old}) {
            if (s.stopped())
                return interrupted();
            if (!answered(s.ask(requests::RegisterQuery, registerAt(a)))) {
                silent << QStringLiteral("at address %1").arg(a);
                continue;
            }
            // The session follows the module to wherever it answered, so that later steps talk to
            // the right address, even when this command fails.
            s.address = a;
            change.insert(QStringLiteral("read"), a);
            if (a == old) {
                keep(false);
                return s.fail(QStringLiteral("%1; the module still answers at address %2, not at %3")
                                  .arg(noEcho)
                                  .arg(old)
                                  .arg(newAddress),
                              r.fault);
            }
            keep(true);
            errLine(
                QStringLiteral("%1: set-address: the echo was lost (%2); the module answers at address %3")
                    .arg(s.port, r.error)
                    .arg(newAddress));
            s.event({{QStringLiteral("event"), QStringLiteral("written")},
                     {QStringLiteral("address"), newAddress},
                     {QStringLiteral("from"), old},
                     {QStringLiteral("echo"), false}},
                    QStringLiteral("address %1 -> %2 written (the echo was lost)").arg(old).arg(newAddress));
            s.event({{QStringLiteral("event"), QStringLiteral("verified")},
                     {QStringLiteral("address"), newAddress}},
                    QStringLiteral("address %1 verified by a read at address %1").arg(newAddress));
            return Done;
        }
        // Both addresses were silent by now. A stop is honoured once more before the last question
        // goes out.
        if (s.stopped())
            return interrupted();
        // Every module answers the fixed-address read: where this one went, if anywhere.
        QString error;
        const auto at = readAddress(s, &error);
        keep(false);
        if (at) {
            s.address = *at;
            change.insert(QStringLiteral("read"), *at);
            return s.fail(QStringLiteral("%1; no module answers %2; the fixed-address read is answered as "
                                         "address %3")
                              .arg(noEcho, eitherOf(silent))
                              .arg(*at),
                          r.fault);
        }
        // For a change from 1 to 5 the closing text then reads "no module answers at address 5, at
        // address 1 or to the fixed-address read".
        silent << QStringLiteral("to the fixed-address read");
        return s.fail(QStringLiteral("%1; no module answers %2").arg(noEcho, eitherOf(silent)), r.fault);
    }
    // The echo confirmed the change, so the session moves before the read-back. If the
    // verification below fails or is interrupted, s.address already names the new address.
    s.address = newAddress;
    s.moved(newAddress);
    s.event({{QStringLiteral("event"), QStringLiteral("written")},
             {QStringLiteral("address"), newAddress},
             {QStringLiteral("from"), old},
             {QStringLiteral("try"), r.attempt}},
            QStringLiteral("address %1 -> %2 written").arg(old).arg(newAddress));
    if (s.stopped()) {
        keep(false);
        return s.failInterrupted(
            QStringLiteral("interrupted; address %1 was written, not verified").arg(newAddress));
    }
    QString error;
    int attempt = 0;
    rtuframe::Fault fault = rtuframe::Fault::None;
    // The read-back does not use the new address in its request, so it can return a different one
    // and show where the module really is. Asking at the new address could yield just an answer or
    // silence.
    const auto a = readAddress(s, &error, &attempt, &fault);
    change.insert(QStringLiteral("verify_try"), attempt);
    if (a)
        change.insert(QStringLiteral("read"), *a);
    // No answer and a different address are both recorded as not verified; the two returns below
    // tell them apart.
    keep(a && *a == newAddress);
    if (!a)
        return s.fail(QStringLiteral("reading the address back: %1 (address %2 was written, not verified)")
                          .arg(error)
                          .arg(newAddress),
                      fault);
    if (*a != newAddress)
        return s.fail(QStringLiteral("the module answers as address %1, not %2").arg(*a).arg(newAddress));
    s.event({{QStringLiteral("event"), QStringLiteral("verified")},
             {QStringLiteral("address"), *a},
             {QStringLiteral("try"), attempt}},
            QStringLiteral("address %1 verified").arg(*a));
    return Done;
}

int runSetAddress(Session &s, int newAddress)
{
    s.step = QStringLiteral("set-address");
    return changeAddress(s, newAddress);
}

int runCount(Session &s)
{
    // The link sends the zero byte the window sends after the search frame.
    const RtuLink::Result r = s.ask(requests::Search, sensorframes::searchFrame());
    if (!r.ok)
        return s.fail(QStringLiteral("count: %1").arg(r.error), r.fault);
    // A result that is ok as far as the link is concerned may still not be a search reply, so its
    // content is checked before the count is taken from it.
    if (!sensorframes::searchText(r.reply))
        return s.fail(
            QStringLiteral("count: the reply is no search result (%1)").arg(rtuframe::hexBytes(r.reply)));
    // The count is the fourth byte of the reply, read as unsigned, so it lies between 0 and 255.
    const int n = quint8(r.reply.at(3));
    outLine(s.json ? clilogic::jsonLine({{QStringLiteral("count"), n}}) : QString::number(n));
    return Done;
}

static QString serialLine(const Session &s, int position, const QString &serial)
{
    if (s.json)
        return clilogic::jsonLine(
            {{QStringLiteral("position"), position}, {QStringLiteral("serial"), serial}});
    return QStringLiteral("%1 %2").arg(position).arg(serial);
}

int runIdentify(Session &s, int position)
{
    const QByteArray q = sensorframes::identifyFrame(quint8(s.address), quint8(position));
    const RtuLink::Result r = s.ask(requests::Identify, q);
    if (!r.ok)
        return s.fail(QStringLiteral("position %1: %2").arg(position).arg(r.error), r.fault);
    // The reply arrived intact but names another family of sensor, so no serial number is printed.
    // The found code is padded to two digits: a value of 5 is shown as 0x05.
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
static bool readSerials(Session &s, int first, int last, QStringList *serials, int *exitCode)
{
    // Both ends are included, so positions 5 to 8 make 4 reads, and progress runs from 1 to 4
    // whatever the first position is.
    const int n = last - first + 1;
    for (int p = first; p <= last; ++p) {
        if (s.stopped()) {
            *exitCode = s.failInterrupted(QStringLiteral("interrupted before position %1").arg(p));
            return false;
        }
        const RtuLink::Result r =
            s.ask(requests::ReadSerial, sensorframes::readFrame(quint8(s.address), quint8(p)));
        // A stop in the middle of the request is reported like one before it, as no serial number
        // was obtained for this position either way.
        if (Session::cutOff(r)) {
            *exitCode = s.failInterrupted(QStringLiteral("interrupted before position %1").arg(p));
            return false;
        }
        if (!r.ok) {
            *exitCode = s.fail(QStringLiteral("position %1: %2").arg(p).arg(r.error), r.fault);
            return false;
        }
        *serials << clilogic::serialOf(r.reply);
        s.showProgress(QStringLiteral("read"), p - first + 1, n);
    }
    return true;
}

// Prints or saves after all positions were read, so a failure halfway leaves no partial list
// behind in the output or the file. Trouble with the file gives BadUsage, which sets it apart from
// a module that does not answer.
int runSerials(Session &s, const clilogic::Range &range, const QString &outFile)
{
    // A file that cannot be created is found out before the module is asked anything.
    if (QString why; !outFile.isEmpty() && !files::canSave(outFile, &why)) {
        s.reason = QStringLiteral("cannot write %1: %2").arg(outFile, why);
        return failure(s.reason, BadUsage);
    }
    QStringList serials;
    int code = Done;
    if (!readSerials(s, range.first, range.last, &serials, &code))
        return code;
    if (!outFile.isEmpty()) {
        QString error;
        if (!files::save(outFile, clilogic::serialsFile(range, serials), &error)) {
            s.reason = QStringLiteral("cannot write %1: %2").arg(outFile, error);
            return failure(s.reason, BadUsage);
        }
        return Done;
    }
    // The list holds one entry per position with no gaps, so the index gives the position back:
    // with first at 5, entry 2 belongs to position 7.
    for (int i = 0; i < serials.size(); ++i)
        outLine(serialLine(s, range.first + i, serials.at(i)));
    return Done;
}

// "1-4, 7" of sorted positions.
static QString positionList(const QList<int> &positions)
{
    QStringList parts;
    // Each pass takes one run of consecutive numbers. For 1, 2, 3, 4, 7 the inner loop moves j to
    // the 4 and adds "1-4", then i jumps to the 7, which stands alone. The input has to be sorted,
    // because a run is recognised just by a step of one to the next entry.
    for (int i = 0; i < positions.size();) {
        int j = i;
        while (j + 1 < positions.size() && positions.at(j + 1) == positions.at(j) + 1)
            ++j;
        parts << (j == i ? QString::number(positions.at(i))
                         : QStringLiteral("%1-%2").arg(positions.at(i)).arg(positions.at(j)));
        i = j + 1;
    }
    return parts.join(QStringLiteral(", "));
}

namespace {

// One position of a write: nothing sent yet, its frame on the line with no echo of its own
// serial number, confirmed by that echo, or read back equal.
enum class PositionState { NotSent, Sent, Written, Verified };

QString stateName(PositionState p)
{
    switch (p) {
    case PositionState::NotSent:
        return QStringLiteral("not sent");
    case PositionState::Sent:
        return QStringLiteral("sent");
    case PositionState::Written:
        return QStringLiteral("written");
    case PositionState::Verified:
        return QStringLiteral("verified");
    }
    return QString();
}

// The plural follows the number of positions, not the number of parts in the list: 1 and 2 give
// "positions 1-2", although that is a single range.
QString positionsText(const QList<int> &p)
{
    return QStringLiteral("position%1 %2")
        .arg(p.size() > 1 ? QStringLiteral("s") : QString(), positionList(p));
}

} // namespace

// Works in two passes: all positions are written first, and the read-back starts once the last
// write was confirmed. A failed request ends the run in either pass, while a serial number that
// differs is noted and the remaining positions are still checked.
int writeAndVerify(Session &s, const clilogic::WritePlan &plan)
{
    const int n = int(plan.items.size());
    struct State
    {
        PositionState state = PositionState::NotSent;
        int writeTry = 0;
        int verifyTry = 0;
        QString read; // a read-back that differed
    };
    // Runs parallel to plan.items: the entry at index i describes the item at index i, which is
    // not the same as the position number.
    QList<State> st(n);
    bool anySent = false; // a frame of the run reached the line
    // Tries and a differing read-back are entered when they exist, so a missing "verify_try" means
    // that the position got no completed read-back.
    const auto keepRecord = [&]() {
        QJsonArray positions;
        for (int i = 0; i < n; ++i) {
            const clilogic::WriteItem &item = plan.items.at(i);
            const State &p = st.at(i);
            QJsonObject o{{QStringLiteral("position"), item.position},
                          {QStringLiteral("serial"), item.serial},
                          {QStringLiteral("state"), stateName(p.state)}};
            if (p.writeTry > 0)
                o.insert(QStringLiteral("try"), p.writeTry);
            if (p.verifyTry > 0)
                o.insert(QStringLiteral("verify_try"), p.verifyTry);
            if (!p.read.isEmpty())
                o.insert(QStringLiteral("read"), p.read);
            positions.append(o);
        }
        s.record.insert(QStringLiteral("positions"), positions);
    };
    // Where the positions stand, for a run that ends early or badly.
    const auto summary = [&]() {
        // Positions that were not sent are left out of the text below. If no frame went out at
        // all, that would leave an empty string, hence the separate wording.
        if (!anySent)
            return QStringLiteral("nothing was written");
        QList<int> verified, written, sent;
        for (int i = 0; i < n; ++i) {
            const int p = plan.items.at(i).position;
            switch (st.at(i).state) {
            case PositionState::Verified:
                verified << p;
                break;
            case PositionState::Written:
                written << p;
                break;
            case PositionState::Sent:
                sent << p;
                break;
            case PositionState::NotSent:
                break;
            }
        }
        QStringList parts;
        if (!verified.isEmpty())
            parts << QStringLiteral("verified: %1").arg(positionsText(verified));
        if (!written.isEmpty())
            parts << QStringLiteral("written, not verified: %1").arg(positionsText(written));
        if (!sent.isEmpty())
            parts << QStringLiteral("sent, not confirmed: %1").arg(positionsText(sent));
        return parts.join(QStringLiteral("; "));
    };
    const auto stop = [&]() {
        keepRecord();
        s.summary = summary();
        return s.failInterrupted(QStringLiteral("interrupted; %1").arg(s.summary));
    };
    for (int i = 0; i < n; ++i) {
        if (s.stopped())
            return stop();
        const clilogic::WriteItem &item = plan.items.at(i);
        const RtuLink::Result r = s.ask(requests::WriteSerial, item.frame);
        if (Session::cutOff(r))
            return stop();
        // Noted before the result is judged. A write that failed after its frame went out may
        // still have reached the sensor, so it must show up as sent and not as untouched.
        if (r.sent > 0) {
            anySent = true;
            st[i].state = PositionState::Sent;
        }
        if (!r.ok) {
            keepRecord();
            s.summary = summary();
            return s.fail(
                QStringLiteral("position %1: writing: %2; %3").arg(item.position).arg(r.error, s.summary),
                r.fault);
        }
        // Moves on from Sent once the write succeeded. If a later position fails, this one is
        // listed as written but not verified.
        st[i].state = PositionState::Written;
        st[i].writeTry = r.attempt;
        s.event({{QStringLiteral("event"), QStringLiteral("written")},
                 {QStringLiteral("position"), item.position},
                 {QStringLiteral("serial"), item.serial},
                 {QStringLiteral("try"), r.attempt}},
                QStringLiteral("%1 %2 written").arg(item.position).arg(item.serial));
    }
    int bad = 0;
    for (int i = 0; i < n; ++i) {
        if (s.stopped())
            return stop();
        const clilogic::WriteItem &item = plan.items.at(i);
        const RtuLink::Result r =
            s.ask(requests::ReadSerial, sensorframes::readFrame(quint8(s.address), quint8(item.position)));
        if (Session::cutOff(r))
            return stop();
        if (!r.ok) {
            keepRecord();
            s.summary = summary();
            return s.fail(
                QStringLiteral("position %1: verifying: %2; %3").arg(item.position).arg(r.error, s.summary),
                r.fault);
        }
        const QString got = clilogic::serialOf(r.reply);
        const bool same = got == item.serial;
        st[i].verifyTry = r.attempt;
        // On a mismatch the state stays Written and the differing value is kept beside it, so the
        // position is not listed among the verified ones.
        if (same)
            st[i].state = PositionState::Verified;
        else
            st[i].read = got;
        QJsonObject o{
            {QStringLiteral("event"), same ? QStringLiteral("verified") : QStringLiteral("mismatch")},
            {QStringLiteral("position"), item.position},
            {QStringLiteral("serial"), item.serial},
            {QStringLiteral("verified"), same},
            {QStringLiteral("try"), r.attempt}};
        if (!same)
            o.insert(QStringLiteral("read"), got);
        s.event(o, same ? QStringLiteral("%1 %2 verified").arg(item.position).arg(item.serial)
                        : QStringLiteral("%1 %2 MISMATCH %3").arg(item.position).arg(item.serial, got));
        if (!same) {
            ++bad;
            // The return value is dropped on purpose, as the loop goes on to check the other
            // positions. The exit code comes from the total after the loop.
            s.fail(clilogic::mismatch(item, got));
        }
    }
    keepRecord();
    if (bad > 0) {
        // Cleared so that the closing total starts from an empty reason. If position 3 of 4
        // differs, the message says "1 of 4 positions do not hold what was written; verified:
        // positions 1-2, 4; written, not verified: position 3".
        s.reason.clear();
        s.summary = summary();
        return s.fail(QStringLiteral("%1 of %2 positions do not hold what was written; %3")
                          .arg(bad)
                          .arg(n)
                          .arg(s.summary));
    }
    return Done;
}

int runWriteSerials(Session &s, const clilogic::WritePlan &plan, const QList<int> &skipped)
{
    // Entries without a serial number are not part of the writing. They are reported and recorded
    // up front, so this is known even if the writing fails later.
    if (!skipped.isEmpty()) {
        errLine(
            QStringLiteral("%1: empty entries skipped, position%2 %3 left as they are")
                .arg(s.port, skipped.size() > 1 ? QStringLiteral("s") : QString(), positionList(skipped)));
        QJsonArray a;
        for (int p : skipped)
            a.append(p);
        s.record.insert(QStringLiteral("skipped"), a);
    }
    return writeAndVerify(s, plan);
}

// Runs the requested steps in a fixed order: find, set-address, serials, expect. The first step
// that does not return Done ends the run, so a later step can rely on the address and speed the
// earlier ones established.
int runProvision(Session &s, ProvisionOptions o)
{
    QJsonArray steps;
    // Closes a step, whether it passed or failed, and hands its code back so that callers can test
    // it in the same expression. The list of steps is put into the record again each time, so the
    // record is current even if the next step ends the run.
    const auto step = [&](const QString &name, int code, QJsonObject more = {}) {
        more.insert(QStringLiteral("step"), name);
        more.insert(QStringLiteral("ok"), code == Done);
        steps.append(more);
        s.record.insert(QStringLiteral("steps"), steps);
        if (code != Done) {
            s.record.insert(QStringLiteral("failed_step"), name);
            // Where the positions stand stays the last word.
            errLine(s.summary.isEmpty()
                        ? QStringLiteral("%1: provision failed at %2").arg(s.port, name)
                        : QStringLiteral("%1: provision failed at %2; %3").arg(s.port, name, s.summary));
            if (s.json)
                outLine(clilogic::jsonLine(
                    {{QStringLiteral("event"), QStringLiteral("failed")}, {QStringLiteral("step"), name}}));
        } else {
            s.event({{QStringLiteral("event"), QStringLiteral("passed")}, {QStringLiteral("step"), name}},
                    QStringLiteral("%1 passed").arg(name));
        }
        // Cleared last, so the lines above are still written under the step's name and whatever
        // follows does not carry it.
        s.step.clear();
        return code;
    };
    // Each failure of a step names it once, at its head.
    const auto begin = [&](const QString &name) {
        s.step = name;
        return !s.stopped();
    };
    // The step is entered in the record as failed, like one that was refused by the module, and
    // the returned code makes runProvision end.
    const auto interrupted = [&](const QString &name, const QString &what) {
        s.failInterrupted(what);
        return step(name, ModuleFailed);
    };
    const QString notBegun = QStringLiteral("interrupted before it began");

    if (o.find) {
        s.step = QStringLiteral("find");
        QString error;
        rtuframe::Fault fault = rtuframe::Fault::None;
        const std::optional<FoundModule> m = findOne(s.link, o.answerMs, &error, &fault);
        if (!m)
            return step(QStringLiteral("find"), s.fail(error, fault));
        s.address = m->address;
        // The search works on the link itself and not through s.ask, so the session is told here
        // where the module was heard.
        s.heard(m->address);
        s.baud = m->baud;
        s.event({{QStringLiteral("event"), QStringLiteral("found")},
                 {QStringLiteral("address"), m->address},
                 {QStringLiteral("baud"), m->baud}},
                QStringLiteral("found address %1 at %2 baud").arg(m->address).arg(m->baud));
        if (step(QStringLiteral("find"), Done,
                 {{QStringLiteral("address"), m->address}, {QStringLiteral("baud"), m->baud}}) != Done)
            return ModuleFailed;
    }
    if (o.setAddress) {
        if (!begin(QStringLiteral("set-address")))
            return interrupted(QStringLiteral("set-address"), notBegun);
        if (step(QStringLiteral("set-address"), changeAddress(s, *o.setAddress)) != Done)
            return ModuleFailed;
    }
    // Serial numbers and samples go only to where this run heard its unit.
    if (o.serials) {
        if (!begin(QStringLiteral("serials")))
            return interrupted(QStringLiteral("serials"), notBegun);
        if (const int code = hearUnit(s); code != Done)
            return step(QStringLiteral("serials"), code);
        // Planned at this point and not earlier, because the plan needs the address the unit has
        // now, which the find and set-address steps may have changed.
        const clilogic::WritePlan plan = clilogic::planWrite(o.entries, s.address, o.first);
        if (!o.skipped.isEmpty()) {
            QJsonArray a;
            for (int p : o.skipped)
                a.append(p);
            s.record.insert(QStringLiteral("skipped"), a);
            errLine(QStringLiteral("%1: empty entries skipped, positions %2 left as they are")
                        .arg(s.port, positionList(o.skipped)));
        }
        // A plan that cannot be carried out fails the step before any write frame is sent.
        if (step(QStringLiteral("serials"), plan.ok() ? writeAndVerify(s, plan) : s.fail(plan.error)) != Done)
            return ModuleFailed;
    }
    if (o.expectMv) {
        if (!begin(QStringLiteral("expect")))
            return interrupted(QStringLiteral("expect"), notBegun);
        if (const int code = hearUnit(s); code != Done)
            return step(QStringLiteral("expect"), code);
        const QByteArray request = readRequest(s, 3, 0, 1);
        QList<double> values;
        QJsonArray readings;
        bool inside = true;
        // Counts from 1 for the messages, so k - 1 samples are complete when a stop is noticed at
        // the head of the loop.
        for (int k = 1; k <= o.samples; ++k) {
            if (s.stopped())
                return interrupted(
                    QStringLiteral("expect"),
                    QStringLiteral("interrupted after %1 of %2 samples").arg(k - 1).arg(o.samples));
            const RtuLink::Result r = s.ask(requests::RegisterQuery, request);
            if (Session::cutOff(r))
                return interrupted(
                    QStringLiteral("expect"),
                    QStringLiteral("interrupted after %1 of %2 samples").arg(k - 1).arg(o.samples));
            const QList<clilogic::Register> regs =
                r.ok ? clilogic::decodeRegisters(r.reply, 0) : QList<clilogic::Register>();
            // Covers two cases: a request that failed, and a good reply that holds no register.
            // Both end the step at once, unlike in runPoll, where a missed sample is just counted.
            // The readings taken so far are recorded first.
            if (regs.isEmpty()) {
                s.record.insert(QStringLiteral("readings"), readings);
                return step(QStringLiteral("expect"),
                            s.fail(QStringLiteral("sample %1: %2")
                                       .arg(k)
                                       .arg(r.ok ? QStringLiteral("the reply holds no register") : r.error),
                                   r.fault));
            }
            QJsonObject reading = readingJson(regs.first(), r.attempt);
            reading.insert(QStringLiteral("sample"), k);
            readings.append(reading);
            // The marker must not reach the comparison, where it would be judged as a real
            // voltage. The reading was added to the list beforehand, so the record shows the
            // sample that ended the step.
            if (regs.first().marker) {
                s.record.insert(QStringLiteral("readings"), readings);
                return step(QStringLiteral("expect"),
                            s.fail(QStringLiteral("sample %1: the module has no value (0xFFFF)").arg(k)));
            }
            const double mv = clilogic::millivolts(regs.first().raw);
            values << mv;
            // The small allowance keeps a reading exactly on the limit inside. With 1.0 expected,
            // a tolerance of 0.1 and a reading of 1.1, the subtraction yields 0.10000000000000009,
            // which would otherwise be rejected.
            const bool ok = std::abs(mv - *o.expectMv) <= o.toleranceMv + 1e-9;
            // One reading outside fails the step, but sampling goes on, so the statistics describe
            // the complete series.
            inside = inside && ok;
            QJsonObject e = reading;
            e.insert(QStringLiteral("event"), QStringLiteral("sample"));
            e.insert(QStringLiteral("inside"), ok);
            s.event(e, QStringLiteral("sample %1 %2 mV%3")
                           .arg(k)
                           .arg(regs.first().value, ok ? QString() : QStringLiteral(" OUTSIDE")));
        }
        s.record.insert(QStringLiteral("readings"), readings);
        const clilogic::Stats st = clilogic::statsOf(values);
        QJsonObject stats = clilogic::statsJson(st);
        stats.insert(QStringLiteral("expect"), *o.expectMv);
        stats.insert(QStringLiteral("tolerance"), o.toleranceMv);
        stats.insert(QStringLiteral("pass"), inside);
        s.record.insert(QStringLiteral("stats"), stats);
        const auto mv = [](double v) { return QString::number(v, 'f', 3); };
        QJsonObject e = stats;
        e.insert(QStringLiteral("event"), QStringLiteral("stats"));
        s.event(e, QStringLiteral("mean %1, min %2, max %3, stddev %4 mV (expected %5 +- %6)")
                       .arg(mv(st.mean), mv(st.min), mv(st.max), QString::number(st.stddev, 'f', 4),
                            mv(*o.expectMv), mv(o.toleranceMv)));
        // The verdict comes from the single readings, not from the mean. Readings of 98 and 102
        // with 100 +- 1 expected have a perfect mean and still fail.
        const int code = inside
                             ? int(Done)
                             : s.fail(QStringLiteral("a reading lies outside %1 +- %2 mV (min %3, max %4)")
                                          .arg(mv(*o.expectMv), mv(o.toleranceMv), mv(st.min), mv(st.max)));
        if (step(QStringLiteral("expect"), code) != Done)
            return ModuleFailed;
    }
    // Reached when no requested step failed. The address reported is the one the module has now,
    // after any change made above.
    s.event(
        {{QStringLiteral("event"), QStringLiteral("provisioned")}, {QStringLiteral("address"), s.address}},
        QStringLiteral("provision passed"));
    return Done;
}

} // namespace cli
