#include "sensors/writeframe.h"

#include "link/crc.h"
#include "link/numtext.h"
#include "link/requests.h"
#include "sensors/snfile.h"

namespace writeframe {

const QString kBadEntry = QStringLiteral("请先导入按正确的传感器序列号格式");
const QString kBadEntryTitle = QStringLiteral("Qarnix提示");

std::optional<quint8> hexByte(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    uint value = 0;
    for (const QChar c : t) {
        const char a = c.toLatin1(); // 0 for anything outside Latin-1
        int digit = -1;
        if (a >= '0' && a <= '9')
            digit = a - '0';
        else if (a >= 'A' && a <= 'F')
            digit = a - 'A' + 10;
        else if (a >= 'a' && a <= 'f')
            digit = a - 'a' + 10;
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + uint(digit);
        if (value > 0xFF)
            return std::nullopt;
    }
    return quint8(value);
}

QByteArray serialFrame(quint8 address, quint8 position, const SerialBytes &serial)
{
    return requests::build(requests::WriteSerial, {address, position, serial[0], serial[1], serial[2],
                                                   serial[3], serial[4], serial[5], serial[6], serial[7]})
        .frame;
}

FrameResult writeFrame(const QString &address, const QString &position, const std::array<QString, 8> &snBytes)
{
    const auto addr = numtext::boxByte(address);
    const auto pos = numtext::boxByte(position);
    if (!addr || !pos)
        return FrameResult::refused(kBadEntry);
    SerialBytes serial{};
    for (size_t i = 0; i < serial.size(); ++i) {
        const auto b = hexByte(snBytes[i]);
        if (!b)
            return FrameResult::refused(kBadEntry);
        serial[i] = *b;
    }
    return FrameResult::built(serialFrame(*addr, *pos, serial));
}

std::optional<int> entryIndex(const QString &positionBox)
{
    const std::optional<double> v = numtext::parse(positionBox);
    if (!v)
        return std::nullopt;
    const double k = numtext::roundEven(*v);
    if (k < 0 || k > snfile::ImportLast)
        return std::nullopt;
    return int(k);
}

std::optional<QString> confirmationLine(const QByteArray &request, const QByteArray &reply)
{
    if (reply.size() <= 3 || quint8(reply.at(3)) != 0x28)
        return std::nullopt;
    QString line = QStringLiteral("成功将编号为:");
    if (request.size() > 3)
        line += QString::number(quint8(request.at(3)));
    line += QStringLiteral("的传感器序列号写为：");
    // A block shorter than a reply lists the bytes it has.
    for (int i = 3; i <= 10 && i < reply.size(); ++i)
        line += FormatHex(quint8(reply.at(i))) + QLatin1Char(' ');
    return line + QStringLiteral("\r\n");
}

QString boxText(double v)
{
    return v == numtext::wholePart(v) ? numtext::decimal(v) : QString::number(v, 'g', 15);
}

} // namespace writeframe
