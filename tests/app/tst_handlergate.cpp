// The one-handler-at-a-time gate on its own: what waits while a handler runs its own event
// loop (as a message box does), and when and how often it runs afterwards.
#include "app/handlergate.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <stdexcept>

namespace {

// What a message box does to the caller: events are handled until it closes.
void nestedLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

class tst_HandlerGate : public QObject
{
    Q_OBJECT

private slots:
    void runsAtOnceAndKeepsThrowsIn()
    {
        int flushes = 0;
        HandlerGate gate([&] { ++flushes; });
        bool busyInside = false;
        gate.run([&] { busyInside = gate.busy(); });
        QVERIFY(busyInside);
        QVERIFY(!gate.busy());
        QTest::ignoreMessage(QtWarningMsg, "handler failed: broken");
        gate.run([] { throw std::runtime_error("broken"); });
        QTest::ignoreMessage(QtWarningMsg, "handler failed");
        gate.run([] { throw 7; });
        QVERIFY(!gate.busy());
        QCoreApplication::processEvents();
        QCOMPARE(flushes, 0); // nothing waited, so nothing is flushed
    }

    // Ticks that fall due inside a handler run once, from the event loop, after it ended.
    void ticksDuringAHandlerRunOnceAfterIt()
    {
        QTimer timer;
        QList<QTimer *> flushed;
        int flushes = 0;
        HandlerGate gate([&] {
            ++flushes;
            flushed += gate.takeTimers();
        });
        int ticksRun = 0;
        int ticksInside = 0;
        QEventLoop box; // stands for a message box: it closes after a few ticks came
        connect(&timer, &QTimer::timeout, this, [&] {
            if (!gate.busy()) {
                ++ticksRun;
                return;
            }
            gate.deferTimer(&timer);
            if (++ticksInside == 5)
                box.quit();
        });
        timer.start(5);
        gate.run([&] {
            QTimer::singleShot(30000, &box, &QEventLoop::quit); // a bound, not a timing
            box.exec();
        });
        timer.stop();
        QCOMPARE(ticksInside, 5); // five ticks fell due inside
        QCOMPARE(ticksRun, 0);
        QCOMPARE(flushes, 0); // not from inside run()
        QTRY_COMPARE(flushes, 1);
        QCOMPARE(flushed, QList<QTimer *>{&timer});
        QCoreApplication::processEvents();
        QCOMPARE(flushes, 1);
    }

    // A flush that falls due while the next handler is open waits for that one too.
    void flushWaitsForTheNextHandler()
    {
        int flushes = 0;
        bool busyAtFlush = true;
        HandlerGate gate([&] {
            ++flushes;
            busyAtFlush = gate.busy();
            gate.takeReceive();
        });
        gate.run([&] { gate.deferReceive(); });
        gate.run([] { nestedLoop(50); }); // the queued flush comes in here and must wait
        QCOMPARE(flushes, 0);
        QTRY_COMPARE(flushes, 1);
        QVERIFY(!busyAtFlush);
    }

    void takesWhatWaitsOnce()
    {
        HandlerGate gate([] {});
        QTimer a, b;
        gate.deferCommEvent(1004);
        gate.deferCommEvent(1001);
        gate.deferTimer(&a);
        gate.deferTimer(&b);
        gate.deferTimer(&a);
        gate.deferReceive();
        QCOMPARE(gate.takeCommEvents(), (QList<int>{1004, 1001})); // in the order they came
        QCOMPARE(gate.takeTimers(), (QList<QTimer *>{&a, &b}));    // each timer once
        QVERIFY(gate.takeReceive());
        QVERIFY(gate.takeCommEvents().isEmpty());
        QVERIFY(gate.takeTimers().isEmpty());
        QVERIFY(!gate.takeReceive());
    }
};

QTEST_GUILESS_MAIN(tst_HandlerGate)
#include "tst_handlergate.moc"
