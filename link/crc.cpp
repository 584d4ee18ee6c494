#include "link/crc.h"

#include <algorithm>

quint16 crc16Modbus(const QByteArray &bytes, int j)
{
    quint16 r = 0xFFFF;
    const int last = std::min(j, int(bytes.size()) - 1);
    for (int i = 0; i <= last; ++i) {
        r ^= quint8(bytes[i]);
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1) ? quint16((r >> 1) ^ 0xA001) : quint16(r >> 1);
    }
    return r;
}

void Crc16(const QByteArray &cmdstring, int j, quint8 &HiByte, quint8 &LoByte)
{
    const quint16 r = crc16Modbus(cmdstring, j);
    HiByte = quint8(r & 0xFF);
    LoByte = quint8(r >> 8);
}

QByteArray withCrc(QByteArray covered)
{
    const quint16 r = crc16Modbus(covered, int(covered.size()) - 1);
    covered.append(char(r & 0xFF));
    covered.append(char(r >> 8));
    return covered;
}

bool crcMatches(const QByteArray &frame)
{
    const int n = int(frame.size());
    if (n < 3)
        return false;
    const quint16 r = crc16Modbus(frame, n - 3);
    return quint8(frame[n - 2]) == (r & 0xFF) && quint8(frame[n - 1]) == (r >> 8);
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Every byte as two upper-case digits with a blank before it, or after it; written in
// place, since these run at every request and reply.
QString spacedHex(const QByteArray &bytes, bool blankFirst)
{
    QString s(bytes.size() * 3, Qt::Uninitialized);
    QChar *out = s.data();
    for (char c : bytes) {
        const auto v = quint8(c);
        if (blankFirst)
            *out++ = QLatin1Char(' ');
        *out++ = QLatin1Char(kHexDigits[v >> 4]);
        *out++ = QLatin1Char(kHexDigits[v & 0xF]);
        if (!blankFirst)
            *out++ = QLatin1Char(' ');
    }
    return s;
}

} // namespace

QString FormatHex(int bb)
{
    const int v = bb & 0xFF;
    const QChar digits[2] = {QLatin1Char(kHexDigits[v >> 4]), QLatin1Char(kHexDigits[v & 0xF])};
    return QString(digits, 2);
}

int ReadModule(int, int, int, int)
{
    return 0;
}

QString echoHex(const QByteArray &bytes)
{
    return spacedHex(bytes, false);
}

QString logHex(const QByteArray &bytes, int cap)
{
    const qsizetype shown = qMin(bytes.size(), qsizetype(qMax(cap, 0)));
    QString s = QString::fromLatin1(bytes.left(shown).toHex(' ').toUpper());
    if (shown < bytes.size())
        s += QStringLiteral("%1+%2 bytes")
                 .arg(s.isEmpty() ? QString() : QStringLiteral(" "))
                 .arg(bytes.size() - shown);
    return s;
}

QString replyHex(const QByteArray &bytes)
{
    return spacedHex(bytes, true);
}
