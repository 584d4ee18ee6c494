/*
 * Builds the requests for identifying, counting and reading back sensors, and turns the replies
 * into listing text. The build functions check their input and pass bytes to the frame functions,
 * which leave the layout to requests::build. No state is held here: the caller keeps the request
 * that identifyLine needs, and moves the position box on before decodeReadBack reads it.
 */
#include "sensors/sensorframes.h"

#include "link/crc.h"
#include "link/numtext.h"
#include "link/requests.h"

namespace sensorframes {

const QString kBadPosition = QStringLiteral("你输入的传感器编号格式有误!");
const QString kPositionRange = QStringLiteral("你输入的传感器编号格式有误,正确的值应该为1-24!");
const QString kOneSensorOnly = QStringLiteral("请确保模块上只接了一个传感器，并指定了正确的传感器编号");
const QString kBadReadPosition = QStringLiteral("你输入的传感器编号格式有误，正确值为1-24!");
const QString kBadSeriesStart = QStringLiteral("你输入的编程格式有误，正确值为1-24!");
const QString kReadDone = QStringLiteral("读取完成");
const QString kReadDoneTitle = QStringLiteral("系统提示");

BoxNumber seriesPosition(const QString &text)
{
    const std::optional<double> v = numtext::parse(text);
    if (!v)
        return {kBadSeriesStart, 0};
    const double n = numtext::wholePart(*v);
    // The whole part decides, but the value keeps its fraction: 24.5 is accepted and returned as
    // 24.5.
    if (n < 1 || n > 24)
        return {kPositionRange, *v};
    return {QString(), *v};
}

QString seriesIncomplete(const QList<int> &positions)
{
    QStringList numbers;
    for (int p : positions)
        numbers << QString::number(p);
    return QStringLiteral("读取未完成，以下编号没有应答: ") + numbers.join(QStringLiteral(", "));
}

namespace {

// The cast keeps bytes above 7F positive where char is signed.
quint8 byteAt(const QByteArray &b, int i)
{
    return quint8(b.at(i));
}

} // namespace

QByteArray identifyFrame(quint8 address, quint8 position)
{
    return requests::build(requests::Identify, {address, position}).frame;
}

int identifyReplyLength(const QByteArray &frame)
{
    return requests::replyLength(requests::Identify, frame);
}

FrameResult buildIdentify(const QString &addressText, const QString &positionText)
{
    const auto addressByte = numtext::boxByte(addressText);
    if (!addressByte)
        return FrameResult::refused(kBadStationAddress);
    const auto position = numtext::parse(positionText);
    if (!position)
        return FrameResult::refused(kBadPosition);
    const double p = numtext::wholePart(*position);
    if (p < 1 || p > 24)
        return FrameResult::refused(kPositionRange);
    return FrameResult::built(identifyFrame(*addressByte, quint8(p)));
}

QString nextIdentifyPosition(const QString &positionText, int sensorMax)
{
    const double p = numtext::wholePart(numtext::leading(positionText));
    // With sensorMax 24, 23 moves to 24, and 24 or anything above it wraps to 1.
    if (p < sensorMax)
        return numtext::decimal(p + 1);
    return QStringLiteral("1");
}

std::optional<QString> identifyLine(const QByteArray &request, const QByteArray &reply)
{
    // The size test comes first, since byteAt must not read past the end. Byte 3 opens the
    // eight-byte serial.
    if (reply.size() <= 3 || byteAt(reply, 3) != kFamilyCode)
        return std::nullopt;
    QString line = QStringLiteral("传感器编号:");
    if (request.size() > 3)
        line += QString::number(byteAt(request, 3));
    line += QStringLiteral("序列号为：");
    // Bytes 3 to 10 as the reply text shows them, each with the space that follows it.
    for (int i = 3; i <= 10 && i < reply.size(); ++i)
        line += FormatHex(byteAt(reply, i)) + QLatin1Char(' ');
    line += QStringLiteral("\r\n");
    return line;
}

QByteArray searchFrame()
{
    return requests::build(requests::Search, {}).frame;
}

std::optional<QString> searchText(const QByteArray &reply)
{
    // A reply FA 25 01 05 reads as 5 sensors; byte 0 is not compared.
    if (reply.size() < 4 || byteAt(reply, 1) != 0x25 || byteAt(reply, 2) != 0x01)
        return std::nullopt;
    return QStringLiteral("当前设备搜索到的传感器个数为:\r\n") + QString::number(byteAt(reply, 3));
}

QByteArray readFrame(quint8 address, quint8 position)
{
    return requests::build(requests::ReadSerial, {address, position}).frame;
}

// No 1 to 24 bound is applied here: any whole part that fits a byte is built, so the limit is the
// caller's.
FrameResult buildRead(const QString &addressText, double position)
{
    const auto address = numtext::asByte(numtext::wholePart(numtext::leading(addressText)));
    if (!address)
        return FrameResult::refused(kBadStationAddress);
    const auto pos = numtext::asByte(numtext::wholePart(position));
    if (!pos)
        return FrameResult::refused(kBadReadPosition);
    return FrameResult::built(readFrame(*address, *pos));
}

// Box text 6 files the reply under 5: the line begins with 05 and tableIndex is 5.
ReadBack decodeReadBack(const QString &positionBoxText, const QByteArray &reply)
{
    ReadBack r;
    const double p = numtext::wholePart(numtext::leading(positionBoxText)) - 1;
    // A position that is no byte has no two-digit form; the line then starts at the colon.
    if (const auto pb = numtext::asByte(p))
        r.line = FormatHex(*pb);
    r.line += QStringLiteral(":  ");
    QString spaced;
    for (int i = 3; i <= 10 && i < reply.size(); ++i)
        spaced += QLatin1Char(' ') + FormatHex(byteAt(reply, i));
    r.line += spaced + QStringLiteral("\r\n");
    // Each byte brought its space in front, so dropping the first character leaves the serial. A
    // reply of three bytes or fewer leaves it empty.
    r.serial = spaced.mid(1);
    // A box at 1 gives p 0, so tableIndex keeps its -1 and the caller leaves the table alone.
    if (p >= 1 && p <= 64)
        r.tableIndex = int(p);
    return r;
}

} // namespace sensorframes
