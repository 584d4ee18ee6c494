#include "app/commset.h"

#include "link/numtext.h"

#include <limits>
#include <optional>

namespace {

// One field from pos: leading spaces skipped, ended by a comma or a line end.
std::optional<double> nextField(const QByteArray &s, int &pos)
{
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t'))
        ++pos;
    // Blank lines between the numbers are skipped, as a field reader does.
    while (pos < s.size() && (s[pos] == '\r' || s[pos] == '\n' || s[pos] == ' '))
        ++pos;
    const int start = pos;
    while (pos < s.size() && s[pos] != ',' && s[pos] != '\r' && s[pos] != '\n')
        ++pos;
    if (pos == start)
        return std::nullopt;
    const auto v = numtext::parse(QString::fromLatin1(s.mid(start, pos - start)));
    if (pos < s.size() && s[pos] == ',')
        ++pos;
    return v;
}

} // namespace

CommSetValues readCommSet(const QByteArray &content)
{
    // A UTF-8 byte-order mark, as some editors write one, is no part of the first number.
    int pos = content.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const auto num = nextField(content, pos);
    const auto rate = nextField(content, pos);
    if (!num || !rate)
        return {};
    const double n = numtext::roundEven(*num);
    const double r = numtext::roundEven(*rate);
    if (n < std::numeric_limits<qint16>::min() || n > std::numeric_limits<qint16>::max() ||
        r < std::numeric_limits<qint32>::min() || r > std::numeric_limits<qint32>::max())
        return {};
    return {qint16(n), qint32(r)};
}

QByteArray formatCommSet(qint16 commNum, qint32 commRate)
{
    return QByteArray::number(commNum) + ',' + QByteArray::number(commRate) + "\r\n";
}
