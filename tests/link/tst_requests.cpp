// The table of requests: the frames it builds, the lengths it gives the send path, the receive
// check and the simulator. Frames and CRCs are the worked frames the other tests use.
#include "link/crc.h"
#include "link/requests.h"

#include <QTest>

namespace {

// Holds the request kinds to fixed byte strings, without a port or a window. A slot whose name
// ends in _data fills a table, and QTest then runs the slot it is named after once per row, where
// QFETCH reads the columns by name. build() goes full circle: numbers become a frame, and the
// frame must lead back to the same kind and lengths. checkReply() judges hand-made receive blocks
// against the request that was sent. The slots share no state, so rows can be added or run singly.
// hex() skips blanks, so the gaps in the literals only group bytes.
QByteArray hex(const char *s)
{
    return QByteArray::fromHex(QByteArray(s));
}

} // namespace

// A test column needs a type the meta-type system knows. Rows hold the address of a kind, not a
// copy, so the tests can compare identity.
Q_DECLARE_METATYPE(const requests::Kind *)
Q_DECLARE_METATYPE(requests::ReplyCheck::Verdict)

class tst_Requests : public QObject
{
    Q_OBJECT

private slots:
    // The reply column is the full length of the answer; threshold is how many bytes the receive
    // waits for. Where threshold is smaller, the block may end before the CRC is complete.
    void build_data()
    {
        QTest::addColumn<const requests::Kind *>("kind");
        QTest::addColumn<QList<int>>("fields");
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("reply");
        QTest::addColumn<int>("threshold");

        using namespace requests;
        QTest::newRow("01 03 00 00 00 01 84 0A")
            << &RegisterQuery << QList<int>{1, 3, 0, 1} << hex("0103000000 01 840A") << 7 << 7;
        // The reply grows with the count: address, function and byte count make 3, 24 registers
        // make 48, the CRC 2, together 53.
        QTest::newRow("01 03 00 00 00 18 ...: 24 registers")
            << &RegisterQuery << QList<int>{1, 3, 0, 24} << hex("010300000018 45C0") << 53 << 53;
        QTest::newRow("01 22 01 05 00 04 E9 F3")
            << &Identify << QList<int>{1, 5} << hex("012201050004 E9F3") << 13 << 13;
        // Both lengths start from 3 + 8 = 11 bytes; the reply adds 2 for the CRC, while the
        // threshold stops at 11.
        QTest::newRow("01 23 01 01 00 08 95 F7")
            << &ReadSerial << QList<int>{1, 1} << hex("012301010008 95F7") << 13 << 11;
        // No fields, because every byte of this frame is fixed.
        QTest::newRow("FA 25 02 00 00 01 99 FE")
            << &ReadAddress << QList<int>{} << hex("FA2502000001 99FE") << 7 << 6;
        QTest::newRow("02 06 0B 00 00 05 4B DE")
            << &ChangeAddress << QList<int>{2, 5} << hex("02060B000005 4BDE") << 8 << 6;
        QTest::newRow("FA 25 05 01 00 02 89 4B")
            << &Search << QList<int>{} << hex("FA2505010002 894B") << 6 << 6;
        // Ten fields fill the frame: the address, the byte after 0C, then eight serial number
        // bytes. The confirmation has 12 bytes before its CRC, so a threshold of 13 takes in just
        // one CRC byte.
        QTest::newRow("01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02")
            << &WriteSerial << QList<int>{1, 1, 0x28, 0xFF, 0x64, 0x1E, 0x02, 0x00, 0x00, 0x5A}
            << hex("01220C0128FF641E0200005A D902") << 14 << 13;
    }

    void build()
    {
        QFETCH(const requests::Kind *, kind);
        QFETCH(QList<int>, fields);
        QFETCH(QByteArray, frame);
        QFETCH(int, reply);
        QFETCH(int, threshold);

        // The ints narrow to bytes here, so a row must keep its fields within 0 to 255 or the
        // value changes silently.
        std::vector<quint8> f(fields.begin(), fields.end());
        FrameResult r;
        switch (f.size()) { // build() takes a brace list; the rows give 0, 2, 4 or 10 fields
        case 0:
            r = requests::build(*kind, {});
            break;
        case 2:
            r = requests::build(*kind, {f[0], f[1]});
            break;
        case 4:
            r = requests::build(*kind, {f[0], f[1], f[2], f[3]});
            break;
        default:
            // This branch counts on ten fields. A row with a new number of fields needs its own
            // case, since indexing the vector checks no bounds.
            r = requests::build(*kind, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]});
        }
        // Must come first: the checks below all read r.frame, and a refusal is better reported by
        // its own error text.
        QVERIFY2(r.ok(), qPrintable(r.error));
        QCOMPARE(r.frame.toHex(' '), frame.toHex(' '));
        QCOMPARE(requests::frameLength(*kind), int(frame.size()));
        // The request is passed along because a register query's reply length depends on the count
        // it carries: 00 18 gives 53, 00 01 gives 7.
        QCOMPARE(requests::replyLength(*kind, r.frame), reply);
        QCOMPARE(requests::threshold(*kind, r.frame), threshold);
        // Only a threshold that waits for the whole reply lets the receive check its CRC.
        QCOMPARE(requests::waitsForWholeReply(*kind), threshold == reply);
        QVERIFY(requests::matches(*kind, r.frame));
        // Compares pointers: kindFor() has to return the very object from the table, not an equal
        // one.
        QCOMPARE(requests::kindFor(kind->opMode, r.frame), kind);
        // The module frames the request as the tool builds it.
        QCOMPARE(requests::requestLength(r.frame), int(frame.size()));
    }

    // The number of fields must be exact: Identify takes two, so one and three are both refused,
    // and Search takes none.
    void fieldsMustFit()
    {
        QVERIFY(!requests::build(requests::Identify, {1}).ok());
        QVERIFY(!requests::build(requests::Identify, {1, 2, 3}).ok());
        QVERIFY(!requests::build(requests::Search, {1}).ok());
        // A refused build also leaves the frame empty, so no partly filled bytes can be taken for
        // a request.
        QVERIFY(requests::build(requests::Identify, {1}).frame.isEmpty());
    }

    void kindFor()
    {
        // OpMode 5 names two requests; the one sent decides.
        QCOMPARE(requests::kindFor(opmode::Address, hex("02060B0000054BDE")), &requests::ChangeAddress);
        QCOMPARE(requests::kindFor(opmode::Address, hex("FA250200000199FE")), &requests::ReadAddress);
        // With nothing sent to decide by, this mode falls back to ReadAddress rather than null.
        QCOMPARE(requests::kindFor(opmode::Address, QByteArray()), &requests::ReadAddress);
        QCOMPARE(requests::kindFor(opmode::None, QByteArray()), nullptr);
        // The mode is decisive before the bytes: the frame that names ReadAddress above gives null
        // under mode 4. Callers have to expect null.
        QCOMPARE(requests::kindFor(4, hex("FA250200000199FE")), nullptr);
        // A reply length from a register count the request does not hold.
        QCOMPARE(requests::replyLength(requests::RegisterQuery, hex("0103")), 0);
    }

    // A block is decoded only as the answer to the request it repeats; the reason names the
    // first thing that differs.
    void checkReply_data()
    {
        QTest::addColumn<const requests::Kind *>("kind");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<requests::ReplyCheck::Verdict>("verdict");
        // Holds only the start of the expected reason; an empty text means that no reason may be
        // given at all.
        QTest::addColumn<QString>("reason");

        using namespace requests;
        const auto decode = ReplyCheck::Decode;
        const auto rejected = ReplyCheck::Rejected;
        const auto exception = ReplyCheck::Exception;
        const QByteArray query = hex("010300000001840A");
        // Function 4 uses the same kind as function 3, so the expected function code has to come
        // from the request and not from the kind.
        const QByteArray query4 = withCrc(hex("010400000001"));
        const QByteArray identify = hex("012201050004E9F3");
        const QByteArray readSerial = hex("01230101000895F7");
        const QByteArray readAddress = hex("FA250200000199FE");
        const QByteArray change = hex("02060B0000054BDE");
        const QByteArray search = hex("FA2505010002894B");
        const QByteArray write = hex("01220C0128FF641E0200005AD902");
        const QByteArray serialReply = withCrc(hex("012308 28FF641E0200005A"));
        // Differs from serialReply only in the function code and the CRC, so the rows that swap
        // the two test the function code alone.
        const QByteArray identifyReply = withCrc(hex("012208 28FF641E0200005A"));

        QTest::newRow("query, its reply") << &RegisterQuery << query << hex("0103021F40B184") << decode << "";
        // The function code is compared first: it says best what the block answers.
        QTest::newRow("query, the address reply 09 25 02 09 00 54 9D")
            << &RegisterQuery << query << hex("09250209 00549D") << rejected << "function code 25, not 03";
        // The CRC 50 45 is right for these bytes, which leaves the address as the only ground for
        // rejection.
        QTest::newRow("query, another module's reply")
            << &RegisterQuery << query << hex("0903021F405045") << rejected << "from address 09, not 01";
        // One register to a read of two: the block ends in 00 00, the CRC of the whole before it.
        QTest::newRow("query of two, a reply of one")
            << &RegisterQuery << withCrc(hex("010300000002")) << hex("0103021F40B184") + hex("0000")
            << rejected << "byte count 2, expected 4 (2 registers)";
        QTest::newRow("query of two, its reply") << &RegisterQuery << withCrc(hex("010300000002"))
                                                 << withCrc(hex("0103041F400FA0")) << decode << "";
        // A byte count of FF claims 3 + 255 + 2 = 260 bytes. The length is tested before the CRC,
        // which could not be located within 7 bytes.
        QTest::newRow("query, a byte count past the block")
            << &RegisterQuery << query << hex("0103FF1F40B184") << rejected << "7 of the 260 bytes";
        QTest::newRow("query, damaged") << &RegisterQuery << query << hex("0103021F40B185") << rejected
                                        << "CRC of the first 7 bytes does not match";
        // 04 + 80 = 84 in hex. The five bytes are fewer than the 7 of a normal reply, so the
        // exception form must be recognised before any length is judged.
        QTest::newRow("query of function 4, its exception")
            << &RegisterQuery << query4 << withCrc(hex("018401")) << exception
            << "exception 01 (illegal function) to function 04";
        QTest::newRow("query of function 4, another module's exception")
            << &RegisterQuery << query4 << withCrc(hex("098401")) << rejected
            << "exception from address 09, not 01";
        // 86 answers function 06, so for a request of 03 this is no exception but a plain function
        // code mismatch.
        QTest::newRow("query of function 3, exception to function 6")
            << &RegisterQuery << query << withCrc(hex("018602")) << rejected << "function code 86, not 03";
        QTest::newRow("identification, a read-back reply")
            << &Identify << identify << serialReply << rejected << "function code 23, not 22";
        QTest::newRow("read-back, its reply") << &ReadSerial << readSerial << serialReply << decode << "";
        QTest::newRow("read-back, an identification reply")
            << &ReadSerial << readSerial << identifyReply.left(11) << rejected << "function code 22, not 23";
        QTest::newRow("read-back, exception 04")
            << &ReadSerial << readSerial << withCrc(hex("01A304")) << exception
            << "exception 04 (server device failure) to function 23";
        // The threshold ends before the CRC: what the block holds is judged, from its module.
        QTest::newRow("read-back, its reply cut before the CRC")
            << &ReadSerial << readSerial << serialReply.left(11) << decode << "";
        // Cut to 11 bytes there is no CRC to test, so the address is what tells this reply from
        // the right one.
        QTest::newRow("read-back, a reply from address 2")
            << &ReadSerial << readSerial << withCrc(hex("022308 28FF641E0200005A")).left(11) << rejected
            << "from address 02, not 01";
        QTest::newRow("read-back, an exception from address 2")
            << &ReadSerial << readSerial << withCrc(hex("02A304")) << rejected
            << "exception from address 02, not 01";
        // The first three bytes look like an exception to function 23, but the CRC behind them is
        // 00 00. It must end as rejected, not be reported as the module's exception.
        QTest::newRow("read-back, a damaged exception")
            << &ReadSerial << readSerial << hex("01A30400000000000000") << rejected
            << "CRC of the first 5 bytes does not match";
        // Padded to the 13 bytes that Identify waits for. As with the short query reply above, the
        // added 00 00 is a matching CRC over the first 11 bytes, so only the byte count gives it
        // away.
        QTest::newRow("identification, a reply of another byte count")
            << &Identify << identify << withCrc(hex("012206 28FF641E0200")) + hex("0000") << rejected
            << "byte count 6, expected 8 (4 registers)";
        // The sixth byte is the first of the CRC. It is 00 here and the block is still decoded,
        // because 6 of 7 bytes allow no CRC check.
        QTest::newRow("read address, its reply")
            << &ReadAddress << readAddress << hex("012502010000") << decode << "";
        // The request goes to the fixed address FA, so the reply's address cannot be compared with
        // it; it has to lie within 01 to F9 instead.
        QTest::newRow("read address, from the fixed address")
            << &ReadAddress << readAddress << hex("FA2502FA0000") << rejected
            << "from address FA, not a module's own (01 to F9)";
        QTest::newRow("read address, from address 0")
            << &ReadAddress << readAddress << hex("002502000000") << rejected << "from address 00";
        // For the same reason an exception is accepted from whichever module sends it, here 07.
        QTest::newRow("read address, an exception of module 7")
            << &ReadAddress << readAddress << withCrc(hex("07A501")) << exception << "exception 01";
        QTest::newRow("read address, a query reply")
            << &ReadAddress << readAddress << hex("0103021F40B1") << rejected << "function code 03, not 25";
        QTest::newRow("change, its echo") << &ChangeAddress << change << change.left(6) << decode << "";
        // Its CRC would be C3 A1: an exception's form, but damaged.
        QTest::newRow("change, 01 86 02 61 A0 00") << &ChangeAddress << change << hex("01860261A000")
                                                   << rejected << "CRC of the first 5 bytes does not match";
        // The threshold of 6 is one more than an exception's five bytes, so a sixth byte may
        // follow; the CRC is taken over the first five only.
        QTest::newRow("change, exception 02 with a stray byte")
            << &ChangeAddress << change << withCrc(hex("028602")) + hex("00") << exception
            << "exception 02 (illegal data address) to function 06";
        QTest::newRow("change, another module's exception")
            << &ChangeAddress << change << hex("018602C3A100") << rejected
            << "exception from address 01, not 02";
        QTest::newRow("change, the echo of another address")
            << &ChangeAddress << change << hex("02060B000007") << rejected
            << "the echo carries register and value 0B 00 00 07, not 0B 00 00 05";
        // The echo is expected from the address the request was sent to, 02, even though the
        // request changes it to 05.
        QTest::newRow("change, the echo from the new address")
            << &ChangeAddress << change << hex("05060B000005") << rejected << "from address 05, not 02";
        QTest::newRow("change, another register") << &ChangeAddress << change << hex("02060C000005")
                                                  << rejected << "bytes 2 to 3 are 0C 00, not 0B 00";
        QTest::newRow("change, the address reply")
            << &ChangeAddress << change << hex("012502010000") << rejected << "function code 25, not 06";
        // The search and the address read share their function code: that much cannot be told.
        QTest::newRow("search, an address reply")
            << &Search << search << withCrc(hex("01250201")) << decode << "";
        QTest::newRow("search, from the fixed address")
            << &Search << search << withCrc(hex("FA250103")) << rejected << "from address FA";
        QTest::newRow("search, a query reply")
            << &Search << search << withCrc(hex("01030200")) << rejected << "function code 03, not 25";
        // The serial number starts at byte 3 here but at byte 4 in the request, so the two frames
        // cannot be compared byte for byte.
        QTest::newRow("write, its confirmation")
            << &WriteSerial << write << hex("01220C28FF641E0200005A01") << decode << "";
        QTest::newRow("write, the echo of another serial number")
            << &WriteSerial << write << hex("01220C28FF641E0200005B01") << rejected
            << "the echo carries serial number 28 FF 64 1E 02 00 00 5B, not 28 FF 64 1E 02 00 00 5A";
        QTest::newRow("write, from another module")
            << &WriteSerial << write << hex("03220C28FF641E0200005A01") << rejected
            << "from address 03, not 01";
        QTest::newRow("write, a read-back reply")
            << &WriteSerial << write << serialReply.left(13) << rejected << "function code 23, not 22";
        QTest::newRow("one byte") << &ReadAddress << readAddress << hex("01") << rejected
                                  << "1 bytes, too short";
        // Even a flawless reply is rejected when there is no request to hold it against.
        QTest::newRow("no request") << &RegisterQuery << QByteArray() << hex("0103021F40B184") << rejected
                                    << "no request";
    }

    void checkReply()
    {
        QFETCH(const requests::Kind *, kind);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, block);
        QFETCH(requests::ReplyCheck::Verdict, verdict);
        QFETCH(QString, reason);

        const requests::ReplyCheck c = requests::checkReply(*kind, request, block);
        // The empty case is separate because every text starts with an empty one, which would let
        // an unexpected reason pass. Checked ahead of the verdict so that a failure prints the
        // reason given.
        QVERIFY2(reason.isEmpty() ? c.reason.isEmpty() : c.reason.startsWith(reason), qPrintable(c.reason));
        QCOMPARE(int(c.verdict), int(verdict));
    }

    // The exception form: five bytes, the function code + 0x80, the CRC right; a function
    // code of 0x80 or more has none.
    void exceptionReply()
    {
        QVERIFY(requests::isExceptionReply(hex("018602C3A1"), 0x06));
        QVERIFY(requests::isExceptionReply(hex("018602C3A100"), 0x06));
        QVERIFY(!requests::isExceptionReply(hex("018602C3"), 0x06));
        QVERIFY(!requests::isExceptionReply(hex("01860261A0"), 0x06));
        QVERIFY(!requests::isExceptionReply(hex("018602C3A1"), 0x03));
        // 80 + 80 is 100 in hex and becomes 00 in a byte. Without the limit, this block with
        // function code 00 and a right CRC would pass as an exception.
        QVERIFY(!requests::isExceptionReply(withCrc(hex("010002")), 0x80));
        QCOMPARE(requests::exceptionName(0x02), QStringLiteral("illegal data address"));
        // A code without a name still gets a text, so a message built from it is never blank.
        QCOMPARE(requests::exceptionName(0x7F), QStringLiteral("unknown exception"));
    }

    // Tells from the first bytes how long the whole request will be. The receiver needs the answer
    // as early as possible, and 0 means that it must read on.
    void requestLength_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("length"); // 0: not decided yet

        QTest::newRow("nothing") << QByteArray() << 0;
        QTest::newRow("01") << hex("01") << 0;
        QTest::newRow("01 03: a read") << hex("0103") << 8;
        // An unknown function code gets 8 as well, not 0, so the receiver does not wait for a
        // decision that never comes.
        QTest::newRow("01 07: a function of no request") << hex("0107") << 8;
        QTest::newRow("FA 25: address or search") << hex("FA25") << 8;
        // Function 22 serves both the 8 byte Identify and the 14 byte write, so two bytes are not
        // enough here.
        QTest::newRow("01 22: byte 2 decides") << hex("0122") << 0;
        QTest::newRow("01 22 01: identify") << hex("012201") << 8;
        QTest::newRow("01 22 0C: the write") << hex("01220C") << 14;
        QTest::newRow("01 22 05: another sub-function") << hex("012205") << 8;
        QTest::newRow("01 23") << hex("0123") << 8;
        QTest::newRow("01 06") << hex("0106") << 8;
    }

    void requestLength()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, length);
        QCOMPARE(requests::requestLength(bytes), length);
    }
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(tst_Requests)
#include "tst_requests.moc"
