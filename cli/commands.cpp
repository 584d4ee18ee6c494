#include "cli/commands.h"

#include "address/addressframes.h"
#include "cli/commandlogic.h"
#include "link/requests.h"
#include "query/registerquery.h"
#include "sensors/sensorframes.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>
#include <QThread>

#include <csignal>

namespace cli {

static QByteArray readRequest(const Session &s, int fn, int start, int count)
{
    const FrameResult q = registerquery::buildQuery(
        {QString::number(s.address), QString::number(fn), QString::number(start), QString::number(count)});
    return q.frame; // empty when refused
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

static std::optional<int> readAddress(Session &s, QString *error)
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
    const FrameResult c =
        addressframes::changeAddressFrame(QString::number(s.address), QString::number(newAddress));
    if (!c.ok())
        return usageError(QStringLiteral("set-address: %1 is not an address (1 to 249)").arg(newAddress));
    const RtuLink::Result r = s.link.exchange(c.frame, requests::ChangeAddress.reply);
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

static QString serialLine(const Session &s, int position, const QString &serial)
{
    if (s.json)
        return clilogic::jsonLine(
            {{QStringLiteral("position"), position}, {QStringLiteral("serial"), serial}});
    return QStringLiteral("%1 %2").arg(position).arg(serial);
}

int runIdentify(Session &s, int position)
{
    const FrameResult q = sensorframes::buildIdentify(QString::number(s.address), QString::number(position));
    if (!q.ok())
        return usageError(QStringLiteral("identify: %1 is not a position (1 to 24)").arg(position));
    const RtuLink::Result r = s.link.exchange(q.frame, sensorframes::identifyReplyLength(q.frame));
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
static bool readSerials(Session &s, int first, int last, QStringList *serials, int *exitCode)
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

static bool saveFile(QSaveFile &f, const QByteArray &data, QString *error)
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

} // namespace cli
