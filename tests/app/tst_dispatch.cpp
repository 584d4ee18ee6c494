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

class tst_Dispatch : public QObject
{
    Q_OBJECT

private slots:
    // A cyclic query with a bad address shows one box at a time, and after each box the
    // ticks that fell due while it was open run once, not once each.
    void cyclicQueryShowsOneBoxAtATime()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim());
        f.setText("txtStationID", "abc");
        f.setText("txtTimerSet", "50");
        ModalWatcher watcher;
        int most = 0;
        QStringList counterAtBox;
        watcher.onBox = [&](QMessageBox *) {
            most = std::max(most, openMessageBoxes());
            counterAtBox << f.text("lblCounter");
            QTest::qWait(300); // six intervals pass while the box is open
            if (counterAtBox.size() == 3)
                f.w->Timer2->stop();
        };
        f.click("cmdOneM");
        QVERIFY(SimFixture::waitFor([&] { return watcher.boxes.size() >= 3; }, 10000));
        QTest::qWait(200);
        QCOMPARE(watcher.boxes.size(), 3);
        QCOMPARE(most, 1);
        QCOMPARE(counterAtBox, (QStringList{"2", "3", "4"}));
        for (const SeenBox &b : watcher.boxes)
            QCOMPARE(b.text, QStringLiteral("你输入的设备地址格式有误!"));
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

QTEST_MAIN(tst_Dispatch)
#include "tst_dispatch.moc"
