// One handler at a time: while a message box of one handler is open, timer ticks and
// received replies wait, and run once it is closed.
#include "tests/support/windowfixture.h"

#include <QMessageBox>

namespace {

int openMessageBoxes()
{
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox *>(w) && w->isVisible())
            ++n;
    return n;
}

} // namespace

class tst_HandlerGateWindow : public QObject
{
    Q_OBJECT

private slots:
    // A cyclic query whose tick is refused stops: one box, and the ticks that fell due
    // while it was open do not run after it.
    void refusedTickStopsTheCycle()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim());
        f.setText("txtStationID", "abc");
        f.setText("txtTimerSet", "50");
        ModalWatcher watcher;
        bool runningAtBox = true;
        QString counterAtBox;
        watcher.onBox = [&](QMessageBox *) {
            runningAtBox = f.w->Timer2->isActive();
            counterAtBox = f.text("lblCounter");
            QTest::qWait(300); // six intervals pass while the box is open
        };
        f.click("cmdOneM");
        QVERIFY(SimFixture::waitFor([&] { return !watcher.boxes.isEmpty(); }, 10000));
        QTest::qWait(300);
        QCOMPARE(watcher.texts(), QStringList{QStringLiteral("你输入的设备地址格式有误!")});
        QVERIFY(!runningAtBox);
        QVERIFY(!f.w->Timer2->isActive());
        QCOMPARE(counterAtBox, QStringLiteral("2"));
        QCOMPARE(f.text("lblCounter"), QStringLiteral("2"));
        QVERIFY(f.sim.receivedFrames().isEmpty());
    }

    // Ticks that fall due while another handler's box is open wait for it and run once
    // afterwards, not once each.
    void ticksUnderABoxRunOnce()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim({"--reg", "0=8000"}));
        f.setText("txtTimerSet", "50");
        ModalWatcher watcher;
        int most = 0;
        QString counterAtOpen, counterAtClose;
        watcher.onBox = [&](QMessageBox *) {
            most = std::max(most, openMessageBoxes());
            counterAtOpen = f.text("lblCounter");
            QTest::qWait(300);
            counterAtClose = f.text("lblCounter");
            f.w->Timer2->start(600000); // still running, but no tick of its own from now on
        };
        f.click("cmdOneM");
        QVERIFY(SimFixture::waitFor([&] { return f.text("lblCounter").toInt() >= 3; }, 10000));
        f.setText("txtSensorid2", "abc");
        f.click("cmdReadSensorID"); // its box opens at once
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(most, 1);
        QCOMPARE(counterAtClose, counterAtOpen);
        const int expected = counterAtOpen.toInt() + 1;
        QVERIFY(SimFixture::waitFor([&] { return f.text("lblCounter").toInt() == expected; }, 5000));
        QTest::qWait(300);
        QCOMPARE(f.text("lblCounter").toInt(), expected);
        f.click("cmdStopOnce");
    }

    // A reply that completes while a box is open is handled after the box, not inside it.
    void replyWaitsForTheOpenBox()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim({"--reg", "0=8000", "--delay-ms", "150"}));
        f.click("comDoOnce"); // the reply comes 150 ms later
        f.setText("txtStationID", "abc");
        ModalWatcher watcher;
        QString stateDuringBox = QStringLiteral("unset");
        int errCountDuringBox = -1;
        watcher.onBox = [&](QMessageBox *) {
            QTest::qWait(600);
            stateDuringBox = f.text("txtState");
            errCountDuringBox = f.st().ErrCount;
        };
        f.click("comDoOnce");
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(stateDuringBox, QString());
        QCOMPARE(errCountDuringBox, 0);
        QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == QLatin1String("8.000"); }));
        QCOMPARE(f.text("txtState"), QStringLiteral(" 01 03 02 1F 40 B1 84"));
        QCOMPARE(f.st().ErrCount, 1);
    }
};

QTEST_MAIN(tst_HandlerGateWindow)
#include "tst_handlergate_window.moc"
