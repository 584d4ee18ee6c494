// The master's bookkeeping on timelines: a module that answers one request after another, late,
// lost, behind noise or with a trailing byte, and stops at any step, on a simulated clock. The
// module's replies are the simulator's own.

#include "cli/exchange.h"
#include "link/crc.h"
#include "sensors/sensorframes.h"
#include "sensors/writeframe.h"
#include "sim/moduleengine.h"

#include <QTest>

using exchange::Us;

namespace {

constexpr quint8 kAddress = 1;

QByteArray serialOf(int position)
{
    return QByteArray::fromHex("28FF641E020000") + char(position);
}

// How the module's replies come off the line.
struct Shape
{
    int delayMs = 20;    // from the end of the frame to the reply
    QByteArray trailing; // after every reply, a character later
    QByteArray noise;    // a burst noiseLeadMs before every reply
    int noiseLeadMs = 40;
    QList<int> lost; // replies (counted from 1) that never come
    QString mangle;  // "address", "crc", "serial": every reply so changed
};

} // namespace
Q_DECLARE_METATYPE(Shape)
namespace {

struct Request
{
    const requests::Kind *kind;
    QByteArray frame;
};

Request readSerial(int p)
{
    return {&requests::ReadSerial, sensorframes::readFrame(kAddress, quint8(p))};
}

Request writeSerial(int p)
{
    const QByteArray s = serialOf(p);
    writeframe::SerialBytes b{};
    for (int i = 0; i < 8; ++i)
        b[size_t(i)] = quint8(s.at(i));
    return {&requests::WriteSerial, writeframe::serialFrame(kAddress, quint8(p), b)};
}

// A line with one master and one module on a clock that moves only when nothing can happen
// before the next event.
class Timeline
{
public:
    Timeline(const exchange::Settings &s, const Shape &shape) : m_master(s), m_shape(shape), m_baud(s.baud)
    {
        for (int p = 1; p <= 24; ++p)
            m_module.setSensor(p, serialOf(p));
        m_module.setAddress(kAddress);
    }

    void stopAt(Us t) { m_stopAt = t; }

    exchange::Outcome run(const Request &r)
    {
        m_master.begin(*r.kind, r.frame, m_now);
        for (int guard = 0; guard < 100000; ++guard) {
            if (m_stopAt >= 0 && m_now >= m_stopAt)
                m_master.stop();
            const exchange::Master::Next n = m_master.next(m_now);
            if (n.what == exchange::Master::Do::Done)
                return m_master.outcome();
            if (n.what == exchange::Master::Do::Send) {
                m_sent << m_now;
                heardByModule(n.bytes.left(requests::frameLength(*r.kind)));
                m_master.sent(m_now);
                continue;
            }
            Us t = n.until;
            if (!m_arrivals.isEmpty())
                t = qMin(t, m_arrivals.first().first);
            if (m_stopAt > m_now)
                t = qMin(t, m_stopAt);
            m_now = qMax(m_now, t);
            while (!m_arrivals.isEmpty() && m_arrivals.first().first <= m_now)
                m_master.received(m_arrivals.takeFirst().second, m_now);
        }
        qFatal("the exchange never ended");
    }

    QList<Us> sent() const { return m_sent; }
    Us now() const { return m_now; }

private:
    Us lineUs(qsizetype bytes) const { return rtutiming::lineTimeUs(int(bytes), m_baud); }

    void arrive(Us t, const QByteArray &bytes)
    {
        int i = 0;
        while (i < m_arrivals.size() && m_arrivals.at(i).first <= t)
            ++i;
        m_arrivals.insert(i, {t, bytes});
    }

    // One request at a time: a frame that comes while the module is busy waits for its turn.
    void heardByModule(const QByteArray &frame)
    {
        QByteArray reply = m_module.answer(frame);
        ++m_replies;
        if (reply.isEmpty() || m_shape.lost.contains(m_replies))
            return;
        if (m_shape.mangle == QLatin1String("address")) {
            reply[0] = char(kAddress + 1);
            reply = withCrc(reply.left(reply.size() - 2));
        } else if (m_shape.mangle == QLatin1String("crc")) {
            reply[reply.size() - 1] = char(reply.at(reply.size() - 1) ^ 0x5A);
        } else if (m_shape.mangle == QLatin1String("serial")) {
            reply[5] = char(reply.at(5) ^ 0x01);
            reply = withCrc(reply.left(reply.size() - 2));
        }
        const Us start = qMax(m_now + lineUs(frame.size()), m_moduleFree) + Us(m_shape.delayMs) * 1000;
        const Us end = start + lineUs(reply.size());
        if (!m_shape.noise.isEmpty())
            arrive(start - Us(m_shape.noiseLeadMs) * 1000, m_shape.noise);
        arrive(end, reply);
        if (!m_shape.trailing.isEmpty())
            arrive(end + lineUs(1), m_shape.trailing);
        m_moduleFree = end + lineUs(m_shape.trailing.size());
    }

    exchange::Master m_master;
    ModuleEngine m_module;
    Shape m_shape;
    int m_baud;
    Us m_now = 1000000;
    Us m_stopAt = -1;
    Us m_moduleFree = 0;
    int m_replies = 0;
    QList<QPair<Us, QByteArray>> m_arrivals;
    QList<Us> m_sent;
};

} // namespace

class TestExchange : public QObject
{
    Q_OBJECT
private slots:
    void timelines_data();
    void timelines();
    void fragmentsPayNothing_data();
    void fragmentsPayNothing();
};

// Each request asks for one position; each outcome is that position's own reply ("ok") or a
// fault, and never another position's reply.
void TestExchange::timelines_data()
{
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Shape>("shape");
    QTest::addColumn<int>("stopAtMs"); // from the start; -1: no stop
    QTest::addColumn<QStringList>("outcomes");

    const QStringList allOk{"ok", "ok", "ok", "ok"};
    Shape prompt;
    QTest::newRow("prompt module") << 500 << "read" << prompt << -1 << allOk;

    Shape slowTrailing;
    slowTrailing.delayMs = 700;
    slowTrailing.trailing = QByteArray(1, '\0');
    QTest::newRow("trailing byte, replies at 1.4x the time-out")
        << 500 << "read" << slowTrailing << -1 << allOk;
    QTest::newRow("trailing byte, writes at 1.4x the time-out")
        << 500 << "write" << slowTrailing << -1 << allOk;

    Shape burst;
    burst.delayMs = 100;
    burst.noise = QByteArray::fromHex("FF0113");
    QTest::newRow("noise burst 40 ms before each reply") << 500 << "read" << burst << -1 << allOk;

    Shape loneByte = burst;
    loneByte.noise = QByteArray::fromHex("01");
    loneByte.trailing = QByteArray::fromHex("23");
    QTest::newRow("a lone byte before and after each reply") << 500 << "read" << loneByte << -1 << allOk;

    Shape lost;
    lost.lost = {2};
    QTest::newRow("one reply lost") << 500 << "read" << lost << -1 << allOk;

    Shape lostSlow = slowTrailing;
    lostSlow.lost = {1};
    QTest::newRow("one reply lost, the module slow") << 500 << "read" << lostSlow << -1 << allOk;

    Shape silent;
    silent.lost = QList<int>();
    for (int i = 1; i <= 20; ++i)
        silent.lost << i;
    QTest::newRow("silent module") << 200 << "read" << silent << -1
                                   << QStringList{"no_reply", "no_reply", "no_reply", "no_reply"};

    Shape otherAddress;
    otherAddress.mangle = "address";
    QTest::newRow("replies from another address are noise")
        << 200 << "read" << otherAddress << -1
        << QStringList{"wrong_address", "wrong_address", "wrong_address", "wrong_address"};

    Shape badCrc;
    badCrc.mangle = "crc";
    QTest::newRow("bad CRC pays nothing")
        << 200 << "read" << badCrc << -1 << QStringList{"bad_crc", "bad_crc", "bad_crc", "bad_crc"};

    Shape otherSerial;
    otherSerial.mangle = "serial";
    QTest::newRow("an echo of another serial number")
        << 200 << "write" << otherSerial << -1
        << QStringList{"unconfirmed", "unconfirmed", "unconfirmed", "unconfirmed"};

    QTest::newRow("stop before anything")
        << 500 << "write" << prompt << 0
        << QStringList{"interrupted", "interrupted", "interrupted", "interrupted"};
    Shape within;
    within.delayMs = 300;
    QTest::newRow("stop while the first reply is under way")
        << 500 << "write" << within << 150 << QStringList{"ok", "interrupted", "interrupted", "interrupted"};
    QTest::newRow("stop while the reply is late: no retry")
        << 500 << "write" << slowTrailing << 300
        << QStringList{"interrupted", "interrupted", "interrupted", "interrupted"};
    QTest::newRow("stop while a retry's reply is owed")
        << 500 << "write" << slowTrailing << 600
        << QStringList{"ok", "interrupted", "interrupted", "interrupted"};
    QTest::newRow("stop while nothing answers")
        << 500 << "read" << silent << 100
        << QStringList{"interrupted", "interrupted", "interrupted", "interrupted"};
}

void TestExchange::timelines()
{
    QFETCH(int, timeoutMs);
    QFETCH(QString, kind);
    QFETCH(Shape, shape);
    QFETCH(int, stopAtMs);
    QFETCH(QStringList, outcomes);

    const exchange::Settings settings{9600, timeoutMs, 2};
    Timeline line(settings, shape);
    const Us start = line.now();
    if (stopAtMs >= 0)
        line.stopAt(start + Us(stopAtMs) * 1000);
    ModuleEngine reference;
    for (int p = 1; p <= 24; ++p)
        reference.setSensor(p, serialOf(p));
    reference.setAddress(kAddress);

    for (int p = 1; p <= outcomes.size(); ++p) {
        const Request r = kind == QLatin1String("write") ? writeSerial(p) : readSerial(p);
        const exchange::Outcome o = line.run(r);
        const QString got = o.ok ? QStringLiteral("ok") : rtuframe::faultName(o.fault);
        QVERIFY2(got == outcomes.at(p - 1),
                 qPrintable(QStringLiteral("request %1: %2 (%3)").arg(p).arg(got, o.error)));
        if (o.ok)
            QCOMPARE(o.reply.toHex(' '), reference.answer(r.frame).toHex(' '));
        if (o.stopped && o.sent == 0)
            QVERIFY2(o.error.startsWith(QLatin1String("interrupted")), qPrintable(o.error));
    }
    if (stopAtMs >= 0) {
        const Us stop = start + Us(stopAtMs) * 1000;
        for (Us t : line.sent())
            QVERIFY2(
                t <= stop,
                qPrintable(QStringLiteral("a frame went out %1 ms after the stop").arg((t - stop) / 1000)));
        // The line is left within one time-out of the stop (and the silence that closes a reply).
        const Us bound = stop + (Us(timeoutMs) + 2 * rtuframe::silenceMs(9600)) * 1000;
        QVERIFY2(
            line.now() <= bound,
            qPrintable(QStringLiteral("left the line %1 ms after the stop").arg((line.now() - stop) / 1000)));
    }
}

// Blocks heard while a reply is owed: only a whole frame from the address asked, with its
// function or its exception, pays; the rest leaves the frame owed.
void TestExchange::fragmentsPayNothing_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("paid");

    const QByteArray reply = ModuleEngine().answer(sensorframes::readFrame(1, 1));
    QTest::newRow("a lone byte") << QByteArray(1, '\0') << 0;
    QTest::newRow("a fragment") << reply.left(7) << 0;
    QTest::newRow("a bad CRC") << reply.left(reply.size() - 1) + char(~reply.back()) << 0;
    QTest::newRow("another address") << withCrc(QByteArray(1, '\x02') + reply.mid(1, reply.size() - 3)) << 0;
    QTest::newRow("another function") << withCrc(QByteArray::fromHex("010302000A")) << 0;
    QTest::newRow("the reply") << reply << 1;
    QTest::newRow("noise, then the reply") << QByteArray::fromHex("FF00") + reply << 1;
    QTest::newRow("its exception") << withCrc(QByteArray::fromHex("01A302")) << 1;
    QTest::newRow("two replies pay two frames") << reply + reply << 2;
}

void TestExchange::fragmentsPayNothing()
{
    QFETCH(QByteArray, block);
    QFETCH(int, paid);

    exchange::Ledger ledger;
    const QByteArray request = sensorframes::readFrame(1, 1);
    for (int i = 0; i < 2; ++i)
        ledger.owe(exchange::Owed{rtuframe::expectFor(requests::ReadSerial, request), 1000 * i, 500, 9600});
    qsizetype end = 0;
    QCOMPARE(int(ledger.pay(block, 5000, &end).size()), paid);
    QCOMPARE(int(ledger.frames().size()), 2 - paid);
}

QTEST_GUILESS_MAIN(TestExchange)
#include "tst_exchange.moc"
