#include "cli/commandlogic.h"

#include "app/portpaths.h"
#include "query/registerquery.h"
#include "sensors/sensorframes.h"
#include "sensors/snfile.h"
#include "sensors/writeframe.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <array>

namespace clilogic {

std::optional<int> parseInt(const QString &text, int lo, int hi)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    const int v = text.toInt();
    if (v < lo || v > hi)
        return std::nullopt;
    return v;
}

std::optional<Range> parsePositions(const QString &text)
{
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    const QString a = dash < 0 ? text : text.left(dash);
    const QString b = dash < 0 ? text : text.mid(dash + 1);
    const auto first = parseInt(a, FirstPosition, LastPosition);
    const auto last = parseInt(b, FirstPosition, LastPosition);
    if (!first || !last || *first > *last)
        return std::nullopt;
    return Range{*first, *last};
}

std::optional<QString> resolvePort(const QString &option, const QString &programDir)
{
    static const QRegularExpression com(QStringLiteral("^COM([0-9]+)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(option);
    if (!m.hasMatch())
        return option.isEmpty() ? std::nullopt : std::optional<QString>(option);
    const auto n = parseInt(m.captured(1), 1, 255);
    if (!n)
        return std::nullopt;
    return portDevicePath(programDir, *n);
}

QList<Register> decodeRegisters(const QByteArray &reply, int start)
{
    QList<Register> out;
    if (reply.size() < 5)
        return out;
    const int byteCount = quint8(reply.at(2));
    const int values = qMin(byteCount, int(reply.size()) - 5) / 2;
    for (int i = 0; i < values; ++i) {
        Register r;
        r.number = start + i;
        r.raw = quint16(quint8(reply.at(3 + 2 * i)) << 8 | quint8(reply.at(4 + 2 * i)));
        r.marker = r.raw == 0xFFFF;
        if (!r.marker)
            r.value = registerquery::valueText(r.raw);
        out << r;
    }
    return out;
}

QString serialOf(const QByteArray &reply)
{
    // The read-back decoder files under the position box less one; the text is all we take.
    return sensorframes::decodeReadBack(QStringLiteral("2"), reply).serial;
}

WritePlan planWrite(const QStringList &entries, int address, int first)
{
    WritePlan plan;
    for (int i = 0; i < entries.size(); ++i) {
        const int entry = i + 1;
        const int position = first + i;
        const QString &text = entries.at(i);
        if (text.trimmed().isEmpty()) {
            plan.skipped << entry;
            continue;
        }
        if (position > LastPosition) {
            plan.error = QStringLiteral("entry %1 would go to position %2, past %3")
                             .arg(entry)
                             .arg(position)
                             .arg(LastPosition);
            return plan;
        }
        const snfile::EntryParts parts = snfile::splitEntry(text);
        writeframe::SerialBytes serial{};
        bool bytesOk = parts.ok;
        for (size_t b = 0; bytesOk && b < serial.size(); ++b) {
            const auto v = writeframe::hexByte(parts.parts.at(int(b)));
            bytesOk = v.has_value();
            serial[b] = v.value_or(0);
        }
        if (!bytesOk) {
            plan.error = QStringLiteral("entry %1 (\"%2\") is not eight hexadecimal bytes")
                             .arg(entry)
                             .arg(text.left(40));
            return plan;
        }
        WriteItem item;
        item.entry = entry;
        item.position = position;
        item.frame = writeframe::serialFrame(quint8(address), quint8(position), serial);
        item.serial = QString::fromLatin1(item.frame.mid(4, 8).toHex(' ').toUpper());
        plan.items << item;
    }
    return plan;
}

QStringList mismatches(const QList<WriteItem> &items, const QList<QString> &readBack)
{
    QStringList out;
    for (int i = 0; i < items.size(); ++i) {
        const QString got = i < readBack.size() ? readBack.at(i) : QString();
        if (got != items.at(i).serial)
            out << QStringLiteral("position %1: wrote %2, read back %3")
                       .arg(items.at(i).position)
                       .arg(items.at(i).serial, got.isEmpty() ? QStringLiteral("nothing") : got);
    }
    return out;
}

QByteArray serialsFile(const Range &r, const QStringList &serialsFromFirst)
{
    QStringList entries;
    for (int p = 1; p <= r.last; ++p) {
        const int i = p - r.first;
        entries << (i >= 0 && i < serialsFromFirst.size() ? serialsFromFirst.at(i) : QString());
    }
    return snfile::formatSnFile(r.last, entries);
}

QString registerText(const Register &r)
{
    if (r.marker)
        return QStringLiteral("%1 error: no value (0xFFFF)").arg(r.number);
    return QStringLiteral("%1 %2").arg(r.number).arg(r.value);
}

QJsonObject registerJson(const Register &r)
{
    QJsonObject o{{QStringLiteral("register"), r.number}, {QStringLiteral("raw"), int(r.raw)}};
    if (r.marker)
        o.insert(QStringLiteral("error"), QStringLiteral("no value (0xFFFF)"));
    else
        o.insert(QStringLiteral("value"), r.value);
    return o;
}

QString csvHeader(int start, int count)
{
    QStringList cols{QStringLiteral("time"), QStringLiteral("status")};
    for (int i = 0; i < count; ++i)
        cols << QStringLiteral("r%1").arg(start + i);
    return cols.join(QLatin1Char(','));
}

QString csvRow(const QString &time, const QList<Register> &regs, int count, const QString &error)
{
    QStringList cols{time};
    if (!error.isEmpty()) {
        QString e = error;
        e.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        cols << QStringLiteral("\"%1\"").arg(e);
    } else {
        cols << QStringLiteral("ok");
    }
    for (int i = 0; i < count; ++i) {
        if (i >= regs.size())
            cols << QString();
        else
            cols << (regs.at(i).marker ? QStringLiteral("error") : regs.at(i).value);
    }
    return cols.join(QLatin1Char(','));
}

QString jsonLine(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace clilogic
