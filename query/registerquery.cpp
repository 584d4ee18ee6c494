/*
 * Checks box texts and turns them into request bytes, then turns reply bytes into value-box texts.
 * buildQuery passes its checked bytes to queryFrame; decodeRegisters starts at firstBox and words
 * each value it places through valueText. Nothing is kept between calls, so the caller carries the
 * expected reply length from request to decoding.
 */
#include "query/registerquery.h"

#include "link/numtext.h"

#include <cmath>

namespace registerquery {

const QString kBadFunction = QStringLiteral("你输入的功能码格式有误!");
const QString kBadLength = QStringLiteral("你输入的数据长度格式有误!");
const QString kBadStart = QStringLiteral("你输入的起始地址格式有误!");
const QString kLengthRange = QStringLiteral("你输入的数据长度格式有误,正确的值应该为1-24!");
const QString kIntervalNotNumber = QStringLiteral("你输入的定时时长格式有误，应该为数字，值范围为100-60000!");
const QString kIntervalRange = QStringLiteral("你输入的定时时长格式有误，应该为数字，值范围为50-60000!");

namespace {

constexpr int kBoxCount = 24;

} // namespace

QByteArray queryFrame(quint8 address, quint8 function, quint8 start, quint8 count)
{
    // Start and count high bytes stay 0.
    return requests::build(requests::RegisterQuery, {address, function, start, count}).frame;
}

FrameResult buildQuery(const QueryBoxes &boxes)
{
    const auto addressByte = numtext::boxByte(boxes.address);
    if (!addressByte)
        return FrameResult::refused(kBadStationAddress);
    // The function code is the one field rounded to the nearest, so its byte is the rounded value.
    const auto function = numtext::parse(boxes.function);
    const auto functionByte = function ? numtext::asByte(numtext::roundEven(*function)) : std::nullopt;
    if (!functionByte)
        return FrameResult::refused(kBadFunction);
    const auto length = numtext::parse(boxes.length);
    if (!length)
        return FrameResult::refused(kBadLength);
    const auto startByte = numtext::boxByte(boxes.start);
    if (!startByte)
        return FrameResult::refused(kBadStart);
    const double count = numtext::wholePart(*length);
    // The whole part is tested, so 24.9 passes as 24; the bound also keeps the cast to quint8
    // exact.
    if (count < 1 || count > kBoxCount)
        return FrameResult::refused(kLengthRange);
    return FrameResult::built(queryFrame(*addressByte, *functionByte, *startByte, quint8(count)));
}

IntervalCheck checkInterval(const QString &text)
{
    IntervalCheck c;
    const auto v = numtext::parse(text);
    if (!v) {
        c.error = kIntervalNotNumber;
        return c;
    }
    // Only the test uses the whole part: 99.6 is tested as 99 but runs at 100 ms.
    const double whole = numtext::wholePart(*v);
    if (whole < 50 || whole > 60000) {
        c.error = kIntervalRange;
        return c;
    }
    c.ms = int(numtext::roundEven(*v));
    return c;
}

// Two boxes per start address: 1 gives box 0, 12 gives box 22, and 13 or more falls back to 0. A
// negative start gives a negative index, whose values decodeRegisters drops until it reaches box
// 0.
int firstBox(const QString &startText)
{
    const auto v = numtext::parse(startText);
    if (!v)
        return 0;
    const double s = numtext::wholePart(*v);
    if (s == 0)
        return 0;
    const double b = (s - 1) * 2;
    if (b > kBoxCount - 1)
        return 0;
    // Far below zero there is no box either; keep the index representable.
    return b < -kBoxCount ? -kBoxCount : int(b);
}

QString valueText(quint16 raw)
{
    if (raw == 0xFFFF)
        return QStringLiteral("0");
    // 20000 shows as 20.000, while 65036 becomes -500 and shows as -0.500.
    const int v = raw <= 20000 ? int(raw) : int(raw) - 65536;
    return QString::number(v / 1000.0, 'f', 3);
}

RegisterValues decodeRegisters(const QByteArray &block, int replyLen, const QString &startText)
{
    RegisterValues out;
    int b = firstBox(startText);
    // The CRC stays unread: a replyLen of 9 gives offsets 3 and 5. b advances even for a dropped
    // value, so later ones keep their places.
    for (int i = 3; i <= replyLen - 3; i += 2, ++b) {
        if (i + 1 >= block.size())
            break; // a short block: the missing values are skipped
        // High byte first: 01 F4 is 500. The casts keep bytes above 7F from being sign-extended.
        const quint16 raw = quint16(quint8(block.at(i)) << 8 | quint8(block.at(i + 1)));
        if (raw == 0xFFFF)
            ++out.markers;
        if (b >= 0 && b < kBoxCount)
            out.boxes.append({b, valueText(raw)});
    }
    return out;
}

} // namespace registerquery
