// The window and the companion take and refuse the same replies: the same blocks go through
// the window's receive (the block its threshold ends, checked as its dispatch checks it) and
// through the companion's scan of the whole block after the silence. Where the threshold ends
// before the CRC, the window cannot see a damaged one: those rows are the listed difference.

#include "cli/rtuframe.h"
#include "link/crc.h"
#include "link/requests.h"

#include <QTest>

namespace {

// fromHex skips the spaces between the bytes.
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

// Flips one bit of the last CRC byte, B1 84 becoming B1 85, so address, function and data stay
// right and only the CRC can give the frame away. The frame must not be empty; the caller's own is
// untouched, as this is a copy.
QByteArray damaged(QByteArray frame)
{
    frame[frame.size() - 1] = char(quint8(frame.at(frame.size() - 1)) ^ 0x01);
    return frame;
}

// What both sides' verdicts are brought down to before they are compared: they name their reasons
// for refusing differently, and only the effect has to agree.
enum Outcome {
    Taken,   // decoded as the answer to the request
    Refusal, // the module asked refused it: an exception
    Refused, // not an answer to this request
};

// The block the window's receive event hands over when the bytes come one by one: the first
// that reach the threshold, or an exception as soon as its five bytes are in. Nothing when the
// bytes never make an event.
QByteArray windowBlock(const requests::Kind &kind, const QByteArray &request, const QByteArray &bytes)
{
    const int threshold = requests::threshold(kind, request);
    // Without a function code no exception can be told apart, and the threshold alone ends the
    // block.
    const std::optional<quint8> function = requests::functionOf(kind, request);
    // The shortest prefix that makes an event wins. With a threshold of 7 a block of 8 bytes is
    // handed over at the seventh, and the last byte is never looked at.
    for (int n = 1; n <= bytes.size(); ++n) {
        const QByteArray buffered = bytes.left(n);
        if (n >= threshold || (function && requests::isExceptionReply(buffered, *function)))
            return buffered;
    }
    return {};
}

Outcome windowOutcome(const requests::Kind &kind, const QByteArray &request, const QByteArray &bytes)
{
    const QByteArray block = windowBlock(kind, request, bytes);
    // No event means that the window never got an answer, which counts like the companion's Short.
    if (block.isEmpty())
        return Refused;
    switch (requests::checkReply(kind, request, block).verdict) {
    case requests::ReplyCheck::Decode:
        return Taken;
    case requests::ReplyCheck::Exception:
        return Refusal;
    case requests::ReplyCheck::Rejected:
        break;
    }
    return Refused;
}

// The reasons for refusing, such as WrongAddress, BadCrc or Short, all become Refused here;
// agree() checks the exact one before this is used.
Outcome companionOutcome(const rtuframe::Scan &s)
{
    switch (s.verdict) {
    case rtuframe::Verdict::Reply:
        return Taken;
    case rtuframe::Verdict::Exception:
        return Refusal;
    default:
        return Refused;
    }
}

// The requests as sent, CRC included. This one reads one register from address 1 and the next
// reads two, which makes the expected reply two bytes longer.
const QByteArray kQuery = withCrc(hex("01 03 00 00 00 01"));
const QByteArray kQueryTwo = withCrc(hex("01 03 00 00 00 02"));
const QByteArray kIdentify = withCrc(hex("01 22 01 05 00 04"));
const QByteArray kReadSerial = withCrc(hex("01 23 01 01 00 08"));
// Sent to FA, but the rows expect the answer from a module's own address, as for kSearch.
const QByteArray kReadAddress = withCrc(hex("FA 25 02 00 00 01"));
// Asks address 2 to become 5. The rows for a change vary one part of its echo at a time.
const QByteArray kChange = withCrc(hex("02 06 0B 00 00 05"));
const QByteArray kSearch = withCrc(hex("FA 25 05 01 00 02"));
const QByteArray kWrite = withCrc(hex("01 22 0C 01 28 FF 64 1E 02 00 00 5A"));

} // namespace

// Lets a pointer to a Kind be a column of the test's data. It has to stand outside the unnamed
// namespace, since it specialises a Qt template.
Q_DECLARE_METATYPE(const requests::Kind *)

class tst_ReplyContract : public QObject
{
    Q_OBJECT

private slots:
    void agree_data();
    void agree();
};

void tst_ReplyContract::agree_data()
{
    QTest::addColumn<const requests::Kind *>("kind");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("block");      // the bytes the module's line carried
    // Held as int, so the enum needs no declaration of its own to be a column.
    QTest::addColumn<int>("companion");         // rtuframe::Verdict
    QTest::addColumn<bool>("thresholdCutsCrc"); // the listed difference: the window takes it

    using namespace requests;
    using V = rtuframe::Verdict;
    // The same eight bytes as in kWrite, so a reply built from them confirms that write.
    const QByteArray serial = hex("28 FF 64 1E 02 00 00 5A");
    // Address, function, a byte count of 8, the serial number and the CRC: 13 bytes.
    const QByteArray serialReply = withCrc(hex("01 23 08") + serial);
    const QByteArray identifyReply = withCrc(hex("01 22 08") + serial);
    const QByteArray writeEcho = withCrc(hex("01 22 0C") + serial + hex("01"));

    // The CRC is written out here, so this reply does not rest on withCrc being right.
    QTest::newRow("query, its reply")
        << &RegisterQuery << kQuery << hex("01 03 02 1F 40 B1 84") << int(V::Reply) << false;
    // Bytes after a whole reply are no reason to refuse it, on either side.
    QTest::newRow("query, a byte after its reply")
        << &RegisterQuery << kQuery << hex("01 03 02 1F 40 B1 84 00") << int(V::Reply) << false;
    // The CRC is valid for the changed address, so the address alone is what refuses it. The other
    // rows of this kind are built the same way.
    QTest::newRow("query, from address 2")
        << &RegisterQuery << kQuery << withCrc(hex("02 03 02 1F 40")) << int(V::WrongAddress) << false;
    // Not a listed difference: the window's block takes in the CRC of a register reply, so both
    // sides see the damage.
    QTest::newRow("query, damaged") << &RegisterQuery << kQuery << hex("01 03 02 1F 40 B1 85")
                                    << int(V::BadCrc) << false;
    QTest::newRow("query, its exception")
        << &RegisterQuery << kQuery << withCrc(hex("01 83 02")) << int(V::Exception) << false;
    // An exception counts as a refusal only from the module asked; from another address it is no
    // answer at all.
    QTest::newRow("query, the exception of address 2")
        << &RegisterQuery << kQuery << withCrc(hex("02 83 02")) << int(V::WrongAddress) << false;
    QTest::newRow("query, another function's reply")
        << &RegisterQuery << kQuery << withCrc(hex("01 04 02 1F 40")) << int(V::WrongFunction) << false;
    // Nine bytes, a read of two's threshold; 00 00 is the CRC of the whole frame before it.
    QTest::newRow("query of two, a reply of one")
        << &RegisterQuery << kQueryTwo << hex("01 03 02 1F 40 B1 84 00 00") << int(V::WrongByteCount)
        << false;
    QTest::newRow("query of two, its reply")
        << &RegisterQuery << kQueryTwo << withCrc(hex("01 03 04 1F 40 0F A0")) << int(V::Reply) << false;

    QTest::newRow("identify, its reply") << &Identify << kIdentify << identifyReply << int(V::Reply) << false;
    QTest::newRow("identify, from address 2")
        << &Identify << kIdentify << withCrc(hex("02 22 08") + serial) << int(V::WrongAddress) << false;
    // The short frame is 11 bytes, and the two zeros fill it up to the 13 of a full reply. As in
    // the query of two they are a valid CRC, so only the byte count is wrong.
    QTest::newRow("identify, six bytes of serial number")
        << &Identify << kIdentify << withCrc(hex("01 22 06 28 FF 64 1E 02 00")) + hex("00 00")
        << int(V::WrongByteCount) << false;

    QTest::newRow("read-back, its reply")
        << &ReadSerial << kReadSerial << serialReply << int(V::Reply) << false;
    QTest::newRow("read-back, from address 2")
        << &ReadSerial << kReadSerial << withCrc(hex("02 23 08") + serial) << int(V::WrongAddress) << false;
    QTest::newRow("read-back, the exception of address 2")
        << &ReadSerial << kReadSerial << withCrc(hex("02 A3 04")) << int(V::WrongAddress) << false;
    // A3 is function 23 with its top bit set, the mark of an exception.
    QTest::newRow("read-back, its exception")
        << &ReadSerial << kReadSerial << withCrc(hex("01 A3 04")) << int(V::Exception) << false;
    // A sound frame of the right length and with the same serial number, but for function 22 where
    // 23 was asked.
    QTest::newRow("read-back, an identification reply")
        << &ReadSerial << kReadSerial << identifyReply << int(V::WrongFunction) << false;
    // The window's threshold comes before the CRC here, so it takes the reply that the companion
    // refuses.
    QTest::newRow("read-back, damaged")
        << &ReadSerial << kReadSerial << damaged(serialReply) << int(V::BadCrc) << true;

    QTest::newRow("read address, module 7")
        << &ReadAddress << kReadAddress << withCrc(hex("07 25 02 07 00")) << int(V::Reply) << false;
    // FA is where the request goes, not an address that a module may answer from.
    QTest::newRow("read address, from the fixed address")
        << &ReadAddress << kReadAddress << withCrc(hex("FA 25 02 FA 00")) << int(V::WrongAddress) << false;
    QTest::newRow("read address, from address 0")
        << &ReadAddress << kReadAddress << withCrc(hex("00 25 02 00 00")) << int(V::WrongAddress) << false;
    // The request names no module, so an exception from any module's address, here 7, is the
    // refusal.
    QTest::newRow("read address, the exception of module 7")
        << &ReadAddress << kReadAddress << withCrc(hex("07 A5 01")) << int(V::Exception) << false;
    QTest::newRow("read address, damaged")
        << &ReadAddress << kReadAddress << damaged(withCrc(hex("07 25 02 07 00"))) << int(V::BadCrc) << true;

    QTest::newRow("change, its echo") << &ChangeAddress << kChange << kChange << int(V::Reply) << false;
    // Right address and register but the value 7 where 5 was asked: a sound echo that does not
    // confirm the change.
    QTest::newRow("change, the echo of another address")
        << &ChangeAddress << kChange << withCrc(hex("02 06 0B 00 00 07")) << int(V::Unconfirmed) << false;
    // The echo has to come from the old address 2, even though the module is asked to become 5.
    QTest::newRow("change, the echo from the new address")
        << &ChangeAddress << kChange << withCrc(hex("05 06 0B 00 00 05")) << int(V::WrongAddress) << false;
    // Another register makes it WrongEcho, while another value in the right register is
    // Unconfirmed.
    QTest::newRow("change, another register")
        << &ChangeAddress << kChange << withCrc(hex("02 06 0C 00 00 05")) << int(V::WrongEcho) << false;
    QTest::newRow("change, its exception")
        << &ChangeAddress << kChange << withCrc(hex("02 86 03")) << int(V::Exception) << false;
    // Five bytes of exception with a bad CRC and one more byte. Neither side may read it as the
    // module's refusal.
    QTest::newRow("change, a damaged exception")
        << &ChangeAddress << kChange << damaged(withCrc(hex("02 86 03"))) + hex("00") << int(V::BadCrc)
        << false;
    QTest::newRow("change, damaged") << &ChangeAddress << kChange << damaged(kChange) << int(V::BadCrc)
                                     << true;

    QTest::newRow("search, module 1")
        << &Search << kSearch << withCrc(hex("01 25 01 03")) << int(V::Reply) << false;
    QTest::newRow("search, from the fixed address")
        << &Search << kSearch << withCrc(hex("FA 25 01 03")) << int(V::WrongAddress) << false;
    // Unlike the damaged reply to a read of the address, this one is refused by both: the window's
    // block includes its CRC.
    QTest::newRow("search, damaged") << &Search << kSearch << damaged(withCrc(hex("01 25 01 03")))
                                     << int(V::BadCrc) << false;

    QTest::newRow("write, its serial number echoed")
        << &WriteSerial << kWrite << writeEcho << int(V::Reply) << false;
    // Only the last byte of the serial number differs, 5B for 5A, and the CRC fits it.
    QTest::newRow("write, another serial number echoed")
        << &WriteSerial << kWrite << withCrc(hex("01 22 0C 28 FF 64 1E 02 00 00 5B 01"))
        << int(V::Unconfirmed) << false;
    QTest::newRow("write, from address 3")
        << &WriteSerial << kWrite << withCrc(hex("03 22 0C") + serial + hex("01")) << int(V::WrongAddress)
        << false;
    // The read-back reply is 13 bytes; the added one brings it to the 14 of a write's echo, so its
    // length does not give it away.
    QTest::newRow("write, a read-back reply")
        << &WriteSerial << kWrite << serialReply + hex("00") << int(V::WrongFunction) << false;
    QTest::newRow("write, damaged") << &WriteSerial << kWrite << damaged(writeEcho) << int(V::BadCrc) << true;

    // Too short for an event: the window is left without a block and the companion says Short.
    QTest::newRow("a lone byte") << &RegisterQuery << kQuery << hex("01") << int(V::Short) << false;
    QTest::newRow("half a reply") << &ReadSerial << kReadSerial << serialReply.left(6) << int(V::Short)
                                  << false;
}

void tst_ReplyContract::agree()
{
    QFETCH(const requests::Kind *, kind);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, block);
    QFETCH(int, companion);
    QFETCH(bool, thresholdCutsCrc);

    const rtuframe::Scan s = rtuframe::scan(block, rtuframe::expectFor(*kind, request), true);
    // The exact verdict is checked first; otherwise a block refused for the wrong reason would
    // still pass as an agreement.
    QCOMPARE(int(s.verdict), companion);
    const Outcome window = windowOutcome(*kind, request, block);
    if (thresholdCutsCrc) {
        // The window's block ends before the CRC: it takes what the companion refuses.
        QVERIFY(requests::threshold(*kind, request) < requests::replyLength(*kind, request));
        // The difference is required, not just allowed: if the window began to refuse such a
        // block, the row would fail and its flag would have to change.
        QCOMPARE(int(window), int(Taken));
        QCOMPARE(int(companionOutcome(s)), int(Refused));
        return;
    }
    QCOMPARE(int(window), int(companionOutcome(s)));
}

QTEST_GUILESS_MAIN(tst_ReplyContract)
#include "tst_replycontract.moc"
