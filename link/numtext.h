#pragma once

#include <QString>
#include <optional>

// One rule for every box of the tool. A box holds a number when its whole text, after
// surrounding spaces, is an optional sign, decimal digits with an optional point and
// fraction, and an optional exponent. Hexadecimal, separators, inf, nan, full-width
// digits and values too large for a double are not numbers.
namespace numtext {

std::optional<double> parse(const QString &text);

// The longest number the text begins with (after leading spaces); 0 if none.
double leading(const QString &text);

// "Rounded down": the floor, so -0.5 gives -1.
double wholePart(double v);

// "Rounded to the nearest": a half goes to the even neighbour (2.5 gives 2).
double roundEven(double v);

// The whole part of the box's number when it lies in [lo, hi].
std::optional<int> wholeIn(const QString &text, int lo, int hi);

// A whole value as a one-byte frame field; nothing when it lies outside 0 to 255.
std::optional<quint8> asByte(double whole);

// A byte typed in a box: the whole part of the box's number, when it fits 0 to 255.
std::optional<quint8> boxByte(const QString &text);

// A whole value as plain decimal text, for writing a number back into a box.
QString decimal(double whole);

} // namespace numtext
