// The client's Telnet: data with 0xFF doubled, commands and subnegotiations taken out of the
// data however the stream is cut, option requests answered as RFC 854/855 ask, COM-PORT-OPTION
// replies handed up. Streams are written in hex: FF = IAC, FA = SB, F0 = SE, FB..FE = WILL,
// WONT, DO, DONT; 2C = COM-PORT-OPTION.
#include "line/telnet.h"

#include <QTest>

using line::TelnetClient;

// Lets QVariant hold the enum, which the "state" column and its QFETCH in the negotiation test
// need. It stands at global scope because the macro specialises a Qt template.
Q_DECLARE_METATYPE(TelnetClient::ComPort)

namespace {

QByteArray hex(const char *h)
{
    // fromHex skips characters that are not hex digits, so a typo in a literal shortens the stream
    // silently instead of failing.
    return QByteArray::fromHex(h);
}

// Replies become "code:hexvalue" in arrival order, joined by spaces: code 101 with bytes 00 00 25
// 80 reads "101:00002580". No replies give an empty string, which compares equal to the QString()
// in the tables.
QString comText(const std::vector<TelnetClient::ComReply> &replies)
{
    QStringList out;
    for (const TelnetClient::ComReply &r : replies)
        out << QString::number(r.code) + QLatin1Char(':') + QString::fromLatin1(r.value.toHex());
    return out.join(QLatin1Char(' '));
}

// Everything one run produced, summed over all its pieces, so that runs with different cuts can be
// compared directly.
struct Result
{
    QByteArray data;
    QByteArray replies;
    QString com;
    TelnetClient::ComPort state = TelnetClient::ComPort::Asked;
};

// Feeds the stream in the pieces given by the cut positions.
Result run(const QByteArray &stream, const QList<qsizetype> &cuts)
{
    TelnetClient t;
    // Puts the client in the state where its own requests are outstanding. The returned opening
    // bytes are dropped, so Result::replies holds only answers to the stream.
    t.start();
    Result r;
    qsizetype from = 0;
    QList<qsizetype> ends = cuts;
    // The stream's end closes the last piece, so an empty cut list feeds everything at once. Cuts
    // must ascend and lie within the stream; a cut at 0 or at the end also feeds an empty piece.
    ends << stream.size();
    std::vector<TelnetClient::ComReply> com;
    for (const qsizetype to : ends) {
        t.feed(stream.constData() + from, to - from, &r.data);
        from = to;
        r.replies += t.takeReplies();
        for (TelnetClient::ComReply &c : t.takeComReplies())
            com.push_back(std::move(c));
    }
    r.com = comText(com);
    r.state = t.comPort();
    return r;
}

} // namespace

class tst_Telnet : public QObject
{
    Q_OBJECT

private slots:
    void escape_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("no FF") << hex("fa0300000001") << hex("fa0300000001");
        QTest::newRow("one FF") << hex("fa03ff00") << hex("fa03ffff00");
        QTest::newRow("FF alone") << hex("ff") << hex("ffff");
        QTest::newRow("FF FF") << hex("ffff") << hex("ffffffff");
        QTest::newRow("FF first and last") << hex("ff0102ff") << hex("ffff0102ffff");
        // FE and FA mean something only after an FF, so on their own they travel unchanged.
        QTest::newRow("FE and FA stay") << hex("fefafb") << hex("fefafb");
    }
    void escape()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, wire);
        QCOMPARE(TelnetClient::escape(data).toHex(), wire.toHex());
        // and back, cut at every place
        for (qsizetype cut = 0; cut <= wire.size(); ++cut) {
            // For wire fa03ffff00, cut 3 parts the doubled FF: the client must remember the first
            // FF until the next feed, then deliver a single one. Empty replies show that no data
            // byte was taken for a command.
            const Result r = run(wire, {cut});
            QCOMPARE(r.data.toHex(), data.toHex());
            QVERIFY(r.replies.isEmpty());
        }
    }

    // A stream with everything a server may put among the data, fed in two pieces cut at every
    // position and in single bytes: the same data, answers and replies each time.
    void splitStreams_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("replies");
        QTest::addColumn<QString>("com");
        QTest::newRow("data around a NOP")
            << hex("0102fff10304") << hex("01020304") << QByteArray() << QString();
        // The three agreements answer requests from start(), so nothing is sent back. The FA that
        // follows has no FF before it and is plain data.
        QTest::newRow("agreement then data")
            << hex("fffd00fffb00fffd2cfa03") << hex("fa03") << QByteArray() << QString();
        QTest::newRow("WILL ECHO refused among data")
            << hex("41fffb0142") << hex("4142") << hex("fffe01") << QString();
        QTest::newRow("DO TERMINAL-TYPE refused")
            << hex("fffd1841") << hex("41") << hex("fffc18") << QString();
        QTest::newRow("WILL SGA accepted") << hex("fffb0341") << hex("41") << hex("fffd03") << QString();
        QTest::newRow("baud ack among data") << hex("01fffa2c6500002580fff002") << hex("0102") << QByteArray()
                                             << QStringLiteral("101:00002580");
        // The value is doubled on the wire like data: 0000ffff80 must come out as the four bytes
        // 0000ff80.
        QTest::newRow("ack value holding FF") << hex("fffa2c650000ffff80fff0") << QByteArray() << QByteArray()
                                              << QStringLiteral("101:0000ff80");
        // Codes are hex on the wire and decimal in the text: 65 to 68 are 101 to 104, and 70 is
        // 112.
        QTest::newRow("four acks and a purge ack")
            << hex("fffa2c6500009600fff0fffa2c6608fff0fffa2c6701fff0fffa2c6801fff0fffa2c7001fff0")
            << QByteArray() << QByteArray() << QStringLiteral("101:00009600 102:08 103:01 104:01 112:01");
        // Codes 6a and 6b yield no ComReply. The second value is a doubled FF directly before IAC
        // SE, so the run of three FFs must be paired from the left.
        QTest::newRow("line and modem state notices consumed")
            << hex("aafffa2c6a60fff0fffa2c6bfffffff0bb") << hex("aabb") << QByteArray() << QString();
        QTest::newRow("another option's subnegotiation ignored")
            << hex("fffa1801fff0cc") << hex("cc") << QByteArray() << QString();
        QTest::newRow("FF data between commands")
            << hex("ffffffff00fffb01ffff") << hex("ffff00ff") << hex("fffe01") << QString();
        // IAC WILL inside the subnegotiation abandons it without a reply, yet the WILL itself is
        // still obeyed and refused, and 41 is data again.
        QTest::newRow("unterminated subnegotiation, then a command")
            << hex("fffa2c6500fffb0141") << hex("41") << hex("fffe01") << QString();
    }
    void splitStreams()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, replies);
        QFETCH(QString, com);
        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            const Result r = run(stream, {cut});
            // The message names the cut, since the loop would otherwise hide which split failed.
            QVERIFY2(r.data == data,
                     qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(r.data.toHex())));
            QCOMPARE(r.replies.toHex(), replies.toHex());
            QCOMPARE(r.com, com);
        }
        QList<qsizetype> bytes;
        // Starts at 1 because run() adds the end itself: a five-byte stream gets cuts 1 to 4,
        // hence five single bytes.
        for (qsizetype i = 1; i < stream.size(); ++i)
            bytes << i;
        const Result r = run(stream, bytes);
        QCOMPARE(r.data.toHex(), data.toHex());
        QCOMPARE(r.replies.toHex(), replies.toHex());
        QCOMPARE(r.com, com);
    }

    void start()
    {
        TelnetClient t;
        // WILL and DO for option 00 ask for it in both directions; 2C is only offered with WILL.
        QCOMPARE(t.start().toHex(), hex("fffb00fffd00fffb2c").toHex());
        QCOMPARE(t.comPort(), TelnetClient::ComPort::Asked);
    }

    // What the server says to the opening requests, and what the client answers.
    void negotiation_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<QByteArray>("replies");
        QTest::addColumn<TelnetClient::ComPort>("state");
        QTest::newRow("all agreed, nothing to answer")
            << hex("fffd00fffb00fffd2c") << QByteArray() << TelnetClient::ComPort::Agreed;
        // A repeated agreement changes nothing and gets no answer; answering it could set both
        // ends replying to each other forever.
        QTest::newRow("agreed twice, answered never")
            << hex("fffd2cfffd2cfffd00fffd00") << QByteArray() << TelnetClient::ComPort::Agreed;
        QTest::newRow("DONT COM-PORT-OPTION")
            << hex("fffe2c") << QByteArray() << TelnetClient::ComPort::Refused;
        QTest::newRow("WONT COM-PORT-OPTION")
            << hex("fffc2c") << QByteArray() << TelnetClient::ComPort::Refused;
        // Unlike a refusal of the opening request, this DONT turns off an option already on, so it
        // is confirmed with WONT.
        QTest::newRow("agreed, then withdrawn")
            << hex("fffd2cfffe2c") << hex("fffc2c") << TelnetClient::ComPort::Refused;
        QTest::newRow("binary refused, COM-PORT-OPTION agreed")
            << hex("fffe00fffc00fffd2c") << QByteArray() << TelnetClient::ComPort::Agreed;
        // Each direction is switched off separately: DONT 00 is answered by WONT 00, and WONT 00
        // by DONT 00. The state stays Asked because 2C was never mentioned.
        QTest::newRow("binary on, then off again")
            << hex("fffd00fffb00fffe00fffc00") << hex("fffc00fffe00") << TelnetClient::ComPort::Asked;
        QTest::newRow("server's own opening (SGA, ECHO)")
            << hex("fffb03fffb01fffd03") << hex("fffd03fffe01fffb03") << TelnetClient::ComPort::Asked;
        QTest::newRow("DONT an option never on")
            << hex("fffe18") << QByteArray() << TelnetClient::ComPort::Asked;
    }
    void negotiation()
    {
        QFETCH(QByteArray, server);
        QFETCH(QByteArray, replies);
        QFETCH(TelnetClient::ComPort, state);
        const Result r = run(server, {});
        QCOMPARE(r.replies.toHex(), replies.toHex());
        QCOMPARE(r.state, state);
        QVERIFY(r.data.isEmpty());
    }

    void comCommand_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("SET-BAUDRATE 9600") << 1 << hex("00002580") << hex("fffa2c0100002580fff0");
        // The value's last byte FF becomes FF FF and IAC SE follows, so the wire ends in ff ff ff
        // f0.
        QTest::newRow("SET-BAUDRATE 255, FF doubled")
            << 1 << hex("000000ff") << hex("fffa2c01000000fffffff0");
        QTest::newRow("SET-DATASIZE 8") << 2 << hex("08") << hex("fffa2c0208fff0");
        QTest::newRow("PURGE-DATA receive buffer") << 12 << hex("01") << hex("fffa2c0c01fff0");
    }
    void comCommand()
    {
        QFETCH(int, code);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, wire);
        QCOMPARE(TelnetClient::comCommand(static_cast<unsigned char>(code), value).toHex(), wire.toHex());
    }

    // A subnegotiation longer than any real one is dropped whole, and what follows still parses.
    void overlongSubnegotiation()
    {
        // The filler holds no FF, so only the final fff0 ends the subnegotiation. Both cuts, 100
        // and 4000, fall inside it, so dropping must carry over from one feed to the next.
        const QByteArray stream = hex("fffa2c65") + QByteArray(5000, 'x') + hex("fff0") + hex("41fffb0142");
        const Result r = run(stream, {100, 4000});
        QCOMPARE(r.data.toHex(), hex("4142").toHex());
        QCOMPARE(r.com, QString());
        QCOMPARE(r.replies.toHex(), hex("fffe01").toHex());
    }

    // Noise of every byte value, cut anywhere, never crashes and gives at most as many bytes.
    void noise()
    {
        QByteArray stream;
        quint32 x = 12345;
        for (int i = 0; i < 20000; ++i) {
            // A fixed seed and unsigned wraparound give the same stream on each run, so a failure
            // can be repeated. Bits 16 to 23 are used because the low bits of such a generator
            // repeat quickly.
            x = x * 1103515245u + 12345u;
            stream += char((x >> 16) & 0xff);
        }
        const Result r = run(stream, {1, 7, 333, 9999});
        QVERIFY(r.data.size() <= stream.size());
    }
};

QTEST_GUILESS_MAIN(tst_Telnet)
#include "tst_telnet.moc"
