// A line kept busy by other masters or a babbling device, against the real window and the
// simulator: the port stays open, the next query is answered, and the window keeps answering
// clicks while a large block pours in.
#include "app/mscomm.h"
#include "tests/support/windowfixture.h"

#include <QElapsedTimer>

namespace {

const QString kOpenError = QStringLiteral("打开串口出错，请确定串口是否已被占用");

// Processes events for ms milliseconds.
void runFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QTest::qWait(10);
}

// A single query once the line is quiet: register 0 of the simulator reads 1.234.
bool queryAnswered(WindowFixture &f)
{
    f.setText("txtStationID", "1");
    f.setText("txtFunID", "3");
    f.setText("txtStartID", "0");
    f.setText("txtDataLength", "1");
    f.setText("txtValue_0", "");
    f.click("comDoOnce");
    return SimFixture::waitFor([&] { return f.text("txtValue_0") == QLatin1String("1.234"); }, 5000);
}

} // namespace

class tst_NoisyLine : public QObject
{
    Q_OBJECT

private slots:
    void busyLineKeepsPort_data()
    {
        QTest::addColumn<bool>("polling");
        QTest::newRow("idle") << false;
        QTest::newRow("polling at 50 ms") << true;
    }
    void busyLineKeepsPort()
    {
        QFETCH(bool, polling);
        WindowFixture f;
        QVERIFY(f.startWithSim({"--reg", "0=1234", "--noise-ms", "3000"}));
        ModalWatcher watcher;
        if (polling) {
            f.setText("txtTimerSet", "50");
            f.click("cmdOneM");
        }
        runFor(3300);
        if (polling)
            f.click("cmdStopOnce");
        QVERIFY2(f.w->MSComm1->PortOpen(), qPrintable(f.w->MSComm1->lastError()));
        QVERIFY(f.st().ErrCount > 1); // the noise did arrive
        runFor(300);
        QVERIFY(queryAnswered(f));
        QVERIFY2(!watcher.texts().contains(kOpenError), qPrintable(watcher.texts().join('|')));
        QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    }

    // 1 MiB in one go: each receive event handles a bounded part, so a click waits for at
    // most a few of them. 500 ms leaves room for a loaded machine.
    void largeBlockKeepsWindowAnswering()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim({"--reg", "0=1234", "--burst", "1048576"}));
        ModalWatcher watcher;
        runFor(50);
        QList<qint64> waits;
        QPushButton *once = f.find<QPushButton>("comDoOnce");
        QVERIFY(once);
        for (int i = 0; i < 5; ++i) {
            const int sentBefore = int(f.sim.receivedFrames().size());
            bool clicked = false;
            const QMetaObject::Connection c =
                connect(once, &QPushButton::clicked, this, [&clicked] { clicked = true; });
            QElapsedTimer t;
            t.start();
            QMetaObject::invokeMethod(once, "click", Qt::QueuedConnection);
            QVERIFY(SimFixture::waitFor([&] { return clicked; }, 5000));
            waits << t.elapsed();
            disconnect(c);
            // The click did its work: the query went out on the line.
            QVERIFY(SimFixture::waitFor([&] { return f.sim.receivedFrames().size() > sentBefore; }, 5000));
        }
        QVERIFY(f.st().ErrCount > 5); // the block did arrive meanwhile
        for (qint64 ms : waits)
            QVERIFY2(ms < 500, qPrintable(QStringLiteral("a click waited %1 ms").arg(ms)));
        QVERIFY(f.w->MSComm1->PortOpen());
        runFor(500);
        QVERIFY(queryAnswered(f));
    }
};

QTEST_MAIN(tst_NoisyLine)
#include "tst_noisyline.moc"
