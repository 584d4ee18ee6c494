// The one number-reading rule every box of the tool follows.
#include "link/numtext.h"

#include <QTest>

// Fixes how typed text becomes a number and how a number becomes text again. parse accepts the
// whole text or nothing and answers with an optional, while leading keeps the number the text
// starts with and falls back to 0. wholePart and roundEven reduce a double to a whole value,
// asByte and wholeIn also enforce a range, and decimal writes a whole double as plain digits. The
// tests do not depend on each other's order.
class tst_NumText : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isNumber");
        QTest::addColumn<double>("value");
        QTest::newRow("integer") << "12" << true << 12.0;
        QTest::newRow("spaces around") << "  7 " << true << 7.0;
        QTest::newRow("plus sign") << "+3" << true << 3.0;
        QTest::newRow("minus sign") << "-0.5" << true << -0.5;
        QTest::newRow("fraction") << "60000.7" << true << 60000.7;
        QTest::newRow("leading point") << ".5" << true << 0.5;
        QTest::newRow("trailing point") << "5." << true << 5.0;
        QTest::newRow("exponent") << "1e3" << true << 1000.0;
        QTest::newRow("signed exponent") << "2.5E-1" << true << 0.25;
        QTest::newRow("empty") << "" << false << 0.0;
        QTest::newRow("blank") << "   " << false << 0.0;
        QTest::newRow("letters") << "abc" << false << 0.0;
        QTest::newRow("trailing letters") << "12abc" << false << 0.0;
        QTest::newRow("hex") << "0x1F" << false << 0.0;
        QTest::newRow("VB hex") << "&H1F" << false << 0.0;
        QTest::newRow("thousands separator") << "1,000" << false << 0.0;
        QTest::newRow("inner space") << "1 000" << false << 0.0;
        QTest::newRow("inf") << "inf" << false << 0.0;
        QTest::newRow("nan") << "nan" << false << 0.0;
        QTest::newRow("full-width digits") << QString::fromUtf8("１２") << false << 0.0;
        // Well formed, but beyond the range of a double; it is refused instead of being passed on
        // as infinity.
        QTest::newRow("too large") << "1e999" << false << 0.0;
        QTest::newRow("lone point") << "." << false << 0.0;
        QTest::newRow("lone sign") << "-" << false << 0.0;
        QTest::newRow("dangling exponent") << "1e" << false << 0.0;
        QTest::newRow("two signs") << "+-1" << false << 0.0;
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(bool, isNumber);
        QFETCH(double, value);
        const auto v = numtext::parse(text);
        QCOMPARE(v.has_value(), isNumber);
        // A failed QCOMPARE leaves the slot, so the optional is known to hold a value when it is
        // dereferenced here. In the refused rows the value column is only a filler.
        if (isNumber)
            QCOMPARE(*v, value);
    }

    void leading_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("value");
        QTest::newRow("number") << "12" << 12.0;
        QTest::newRow("number then text") << "12abc" << 12.0;
        QTest::newRow("spaces first") << "  3.5x" << 3.5;
        // An exponent without digits is dropped and the 2 before it kept, whereas parse refuses
        // such a text as a whole.
        QTest::newRow("dangling exponent") << "2e" << 2.0;
        QTest::newRow("no number") << "abc" << 0.0;
        QTest::newRow("empty") << "" << 0.0;
        QTest::newRow("too large") << "1e999" << 0.0;
    }
    void leading()
    {
        QFETCH(QString, text);
        QFETCH(double, value);
        QCOMPARE(numtext::leading(text), value);
    }

    void rounding_data()
    {
        QTest::addColumn<double>("v");
        QTest::addColumn<double>("floor");
        QTest::addColumn<double>("even");
        // wholePart goes down, not towards zero, so -0.5 gives -1. QCOMPARE takes -0.0 and 0.0 as
        // equal, so the sign of the rounded zero is not tested.
        QTest::newRow("-0.5") << -0.5 << -1.0 << -0.0;
        // Together with the next row this shows ties going to the even neighbour: 2.5 becomes 2,
        // but 3.5 becomes 4.
        QTest::newRow("2.5") << 2.5 << 2.0 << 2.0;
        QTest::newRow("3.5") << 3.5 << 3.0 << 4.0;
        QTest::newRow("2.9") << 2.9 << 2.0 << 3.0;
        QTest::newRow("60000.7") << 60000.7 << 60000.0 << 60001.0;
        QTest::newRow("-3") << -3.0 << -3.0 << -3.0;
    }
    void rounding()
    {
        QFETCH(double, v);
        QFETCH(double, floor);
        QFETCH(double, even);
        QCOMPARE(numtext::wholePart(v), floor);
        QCOMPARE(numtext::roundEven(v), even);
    }

    void bytesAndRanges()
    {
        QVERIFY(!numtext::asByte(-1));
        QVERIFY(!numtext::asByte(256));
        // The range has to be tested on the double itself, because converting 1e300 to an integer
        // type first is undefined behaviour.
        QVERIFY(!numtext::asByte(1e300));
        QCOMPARE(int(*numtext::asByte(255)), 255);
        QCOMPARE(int(*numtext::asByte(0)), 0);
        // The fraction is cut before the limits are applied: 24.9 becomes 24 and is accepted,
        // while 0.5 becomes 0 and falls below 1. Rounding to the nearest would turn 24.9 into 25
        // and refuse it.
        QCOMPARE(numtext::wholeIn(QStringLiteral("24.9"), 1, 24), std::optional<int>(24));
        QCOMPARE(numtext::wholeIn(QStringLiteral("0.5"), 1, 24), std::optional<int>());
        QCOMPARE(numtext::wholeIn(QStringLiteral("abc"), 1, 24), std::optional<int>());
    }

    // Whole values written back into a box; the ends of the 64-bit range are where a cast
    // would go out of range.
    void decimal_data()
    {
        QTest::addColumn<double>("whole");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << -3.0 << "-3";
        QTest::newRow("zero") << 0.0 << "0";
        QTest::newRow("above 16 bits") << 65536.0 << "65536";
        QTest::newRow("2^53") << 9007199254740992.0 << "9007199254740992";
        QTest::newRow("largest below 2^63") << 9223372036854774784.0 << "9223372036854774784";
        // 9223372036854775807 typed in a box reads as this double
        QTest::newRow("2^63") << 9223372036854775808.0 << "9223372036854775808";
        // Neighbouring doubles are 2048 apart from 2^63 upwards, so adding 1 changes nothing and
        // the text stays the same.
        QTest::newRow("2^63 + 1 as the next position") << 9223372036854775808.0 + 1 << "9223372036854775808";
        QTest::newRow("-2^63") << -9223372036854775808.0 << "-9223372036854775808";
        QTest::newRow("below -2^63") << -18446744073709551616.0 << "-18446744073709551616";
        QTest::newRow("2^64") << 18446744073709551616.0 << "18446744073709551616";
        // Format 'f' with no decimals spells out all the digits, so the expected text has no
        // exponent.
        QTest::newRow("1e300") << 1e300 << QString::number(1e300, 'f', 0);
    }
    void decimal()
    {
        QFETCH(double, whole);
        QFETCH(QString, text);
        QCOMPARE(numtext::decimal(whole), text);
    }
};

QTEST_GUILESS_MAIN(tst_NumText)
#include "tst_numtext.moc"
