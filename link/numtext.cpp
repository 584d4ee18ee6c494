/*
 * Turns the text of input boxes into numbers and back. One scanner, numberLength, decides what
 * counts as a number: parse demands that it cover the whole trimmed text, while leading accepts
 * any prefix it finds. Both pass the matched part to convert; wholeIn and boxByte build on parse
 * with a floor and a range check.
 */
#include "link/numtext.h"

#include <cmath>

namespace numtext {
namespace {

bool isSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

bool isDigit(QChar c)
{
    // QChar::isDigit would also accept digits of other scripts, such as full-width ones.
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Length of the longest prefix of s (from pos) that is a number; 0 if none.
int numberLength(const QString &s, int pos)
{
    int i = pos;
    const int n = s.size();
    if (i < n && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-')))
        ++i;
    int digits = 0;
    while (i < n && isDigit(s[i])) {
        ++i;
        ++digits;
    }
    if (i < n && s[i] == QLatin1Char('.')) {
        int j = i + 1;
        int frac = 0;
        while (j < n && isDigit(s[j])) {
            ++j;
            ++frac;
        }
        // The point needs a digit on at least one side: "5." and ".5" pass, a lone "." gives
        // length 0.
        if (digits + frac > 0) {
            i = j;
            digits += frac;
        }
    }
    if (digits == 0)
        return 0;
    if (i < n && (s[i] == QLatin1Char('e') || s[i] == QLatin1Char('E'))) {
        int j = i + 1;
        if (j < n && (s[j] == QLatin1Char('+') || s[j] == QLatin1Char('-')))
            ++j;
        int exp = 0;
        while (j < n && isDigit(s[j])) {
            ++j;
            ++exp;
        }
        // An exponent without digits stays outside the prefix: for "2e+" the length is 1, so
        // leading gives 2 and parse refuses the text.
        if (exp > 0)
            i = j;
    }
    return i - pos;
}

std::optional<double> convert(const QString &s, int pos, int len)
{
    bool ok = false;
    const double v = s.mid(pos, len).toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

} // namespace

std::optional<double> parse(const QString &text)
{
    int b = 0;
    int e = text.size();
    while (b < e && isSpace(text[b]))
        ++b;
    while (e > b && isSpace(text[e - 1]))
        --e;
    if (b == e)
        return std::nullopt;
    const int len = numberLength(text, b);
    if (len != e - b)
        return std::nullopt;
    return convert(text, b, len);
}

double leading(const QString &text)
{
    int b = 0;
    while (b < text.size() && isSpace(text[b]))
        ++b;
    const int len = numberLength(text, b);
    if (len == 0)
        return 0;
    return convert(text, b, len).value_or(0);
}

double wholePart(double v)
{
    return std::floor(v);
}

double roundEven(double v)
{
    // nearbyint honours the default rounding mode, which is to nearest, ties to even.
    return std::nearbyint(v);
}

std::optional<int> wholeIn(const QString &text, int lo, int hi)
{
    const auto v = parse(text);
    if (!v)
        return std::nullopt;
    // The floor comes before the range test: with hi 10, "10.9" gives 10; with lo 0, "-0.5"
    // becomes -1 and is refused.
    const double w = wholePart(*v);
    if (w < lo || w > hi)
        return std::nullopt;
    return int(w);
}

std::optional<quint8> asByte(double whole)
{
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(whole >= 0 && whole <= 255))
        return std::nullopt;
    return quint8(whole);
}

std::optional<quint8> boxByte(const QString &text)
{
    const auto v = parse(text);
    return v ? asByte(wholePart(*v)) : std::nullopt;
}

QString decimal(double whole)
{
    // 2^63 itself is a double but no qint64: the upper bound is exclusive and exact.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (whole >= -kTwo63 && whole < kTwo63)
        return QString::number(qint64(whole));
    return QString::number(whole, 'f', 0);
}

} // namespace numtext
