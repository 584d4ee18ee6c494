// The register query in the real window, over a pseudo-terminal to the simulator.
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "link/crc.h"
#include "tests/support/windowfixture.h"

#include <QComboBox>
#include <QSignalSpy>

namespace {

const QString kPortError = QStringLiteral("打开串口出错，请确定串口是否已被占用");
const QString kAddr = QStringLiteral("你输入的设备地址格式有误!");
const QString kFun = QStringLiteral("你输入的功能码格式有误!");
const QString kLen = QStringLiteral("你输入的数据长度格式有误!");
const QString kStart = QStringLiteral("你输入的起始地址格式有误!");
const QString kRange = QStringLiteral("你输入的数据长度格式有误,正确的值应该为1-24!");
const QString kInt100 = QStringLiteral("你输入的定时时长格式有误，应该为数字，值范围为100-60000!");
const QString kInt50 = QStringLiteral("你输入的定时时长格式有误，应该为数字，值范围为50-60000!");

QColor textColour(const WindowFixture &f, int box)
{
    return f.find<QLineEdit>(QStringLiteral("txtValue_%1").arg(box))->palette().color(QPalette::Text);
}

void paintValues(WindowFixture &f, const QColor &c)
{
    f.w->setValueColours(0, 23, c);
}

} // namespace

class tst_QueryWindow : public QObject
{
    Q_OBJECT

private slots:
    void acceptancePath();
    void refusedBoxes_data();
    void refusedBoxes();
    void otherFrames_data();
    void otherFrames();
    void markersAndBoxes();
    void startChangedBeforeReply();
    void portClosed();
    void ticksWaitForPort();
    void tickCounter_data();
    void tickCounter();
    void tickReplacesDataLength();
    void cyclicStart_data();
    void cyclicStart();
    void cyclicRun();
    void stopKeepsOutstandingReply();
    void silentLineKeepsTicking();
    void badBoxStopsTheCycle();
    void badCrcNotDecoded();
    void otherAddressNotDecoded();
    void shortReplyNeverDecoded();
    void secondRequestTakesLateBytes();
    void deviceVanishes();
};

void tst_QueryWindow::acceptancePath()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    ModalWatcher watcher;

    QCOMPARE(f.text("txtStationID"), QStringLiteral("1"));
    QCOMPARE(f.text("txtFunID"), QStringLiteral("3"));
    QCOMPARE(f.text("txtStartID"), QStringLiteral("0"));
    QCOMPARE(f.text("txtDataLength"), QStringLiteral("1"));
    QCOMPARE(f.st().OpMode, qint16(0));
    const qint32 before = f.st().ErrCount;

    f.click("comDoOnce");
    QCOMPARE(f.st().OpMode, qint16(1));
    QCOMPARE(f.st().ReplyLen, qint16(7));
    QCOMPARE(f.w->MSComm1->RThreshold(), 7);
    QCOMPARE(f.text("txtCommand"), QStringLiteral("01 03 00 00 00 01 84 0A "));
    QCOMPARE(f.st().CmdHex, QStringLiteral("01 03 00 00 00 01 84 0A "));
    QCOMPARE(f.st().LastRequest.toHex(' ').toUpper(), QByteArray("01 03 00 00 00 01 84 0A"));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("ImgYellow"));
    for (int i = 0; i < 24; ++i)
        QCOMPARE(textColour(f, i), QColor(Qt::red));

    QVERIFY(SimFixture::waitFor([&] { return f.text("txtState") == " 01 03 02 1F 40 B1 84"; }, 5000));
    QCOMPARE(f.sim.receivedFrames(), QStringList{"01 03 00 00 00 01 84 0A"});
    QCOMPARE(f.text("txtValue_0"), QStringLiteral("8.000"));
    QCOMPARE(textColour(f, 0), QColor(Qt::black));
    QCOMPARE(textColour(f, 1), QColor(Qt::red));
    QCOMPARE(f.st().ErrCount, before + 1);
    QCOMPARE(f.text("lblErrCounter"), QString::number(before + 1));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    QVERIFY(watcher.boxes.isEmpty());
}

void tst_QueryWindow::refusedBoxes_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");

    QTest::newRow("address abc") << "txtStationID"
                                 << "abc" << kAddr;
    QTest::newRow("address 256") << "txtStationID"
                                 << "256" << kAddr;
    QTest::newRow("function abc") << "txtFunID"
                                  << "abc" << kFun;
    QTest::newRow("function 255.5") << "txtFunID"
                                    << "255.5" << kFun;
    QTest::newRow("data length abc") << "txtDataLength"
                                     << "abc" << kLen;
    QTest::newRow("start abc") << "txtStartID"
                               << "abc" << kStart;
    QTest::newRow("start -1") << "txtStartID"
                              << "-1" << kStart;
    QTest::newRow("data length 25") << "txtDataLength"
                                    << "25" << kRange;
    QTest::newRow("data length 0") << "txtDataLength"
                                   << "0" << kRange;
}

// A refused request leaves everything but the panel switch as it was and sends nothing.
void tst_QueryWindow::refusedBoxes()
{
    QFETCH(QString, box);
    QFETCH(QString, text);
    QFETCH(QString, message);

    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    ModalWatcher watcher;
    f.w->txtState->setText(QStringLiteral(" AA"));
    f.w->txtCommand->setText(QStringLiteral("earlier"));
    f.w->showListing();
    paintValues(f, Qt::black);
    const QString original = f.text(box);
    f.setText(box, text);

    f.click("comDoOnce");
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].text, message);
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Tarnvel"));
    QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(f.find<QWidget>("PictureShow")->isVisibleTo(f.w.get()));
    QVERIFY(!f.find<QWidget>("TXTSN")->isVisibleTo(f.w.get()));
    QCOMPARE(f.text("txtState"), QStringLiteral(" AA"));
    QCOMPARE(f.text("txtCommand"), QStringLiteral("earlier"));
    QCOMPARE(f.st().OpMode, qint16(0));
    QCOMPARE(textColour(f, 0), QColor(Qt::black));

    // The next good request is the first frame the module sees.
    f.setText(box, original);
    f.click("comDoOnce");
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == "8.000"; }, 5000));
    QCOMPARE(f.sim.receivedFrames(), QStringList{"01 03 00 00 00 01 84 0A"});
}

void tst_QueryWindow::otherFrames_data()
{
    QTest::addColumn<QStringList>("boxes"); // address, function, start, length
    QTest::addColumn<QString>("frame");
    QTest::addColumn<int>("replyLen");

    QTest::newRow("address 2") << QStringList{"2", "3", "0", "1"} << "02 03 00 00 00 01 84 39" << 7;
    QTest::newRow("address 2 length 2") << QStringList{"2", "3", "0", "2"} << "02 03 00 00 00 02 C4 38" << 9;
    QTest::newRow("address 2.9 start 2 length 3")
        << QStringList{"2.9", "3", "2", "3"} << "02 03 00 02 00 03 A4 38" << 11;
    QTest::newRow("length 24") << QStringList{"2", "3", "0", "24"} << "02 03 00 00 00 18 45 F3" << 53;
}

// The frames as the module at address 2 receives them.
void tst_QueryWindow::otherFrames()
{
    QFETCH(QStringList, boxes);
    QFETCH(QString, frame);
    QFETCH(int, replyLen);

    WindowFixture f;
    QVERIFY(f.startWithSim({"--addr", "2"}));
    ModalWatcher watcher;
    f.setText("txtStationID", boxes[0]);
    f.setText("txtFunID", boxes[1]);
    f.setText("txtStartID", boxes[2]);
    f.setText("txtDataLength", boxes[3]);
    f.click("comDoOnce");
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(f.st().ReplyLen, qint16(replyLen));
    QCOMPARE(f.w->MSComm1->RThreshold(), replyLen);
    QVERIFY(SimFixture::waitFor([&] { return !f.sim.receivedFrames().isEmpty(); }, 5000));
    QCOMPARE(f.sim.receivedFrames().constFirst(), frame);
    QCOMPARE(f.text("txtCommand"), frame + ' ');
}

// Address 2, two registers, the second 0xFFFF: shown as 0 and counted on top of the event.
void tst_QueryWindow::markersAndBoxes()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--addr", "2", "--reg", "0=8000", "--reg", "1=65535"}));
    ModalWatcher watcher;
    f.setText("txtStationID", "2");
    f.setText("txtDataLength", "2");
    const qint32 before = f.st().ErrCount;
    f.click("comDoOnce");
    QVERIFY(SimFixture::waitFor([&] { return !f.text("txtState").isEmpty(); }, 5000));
    QCOMPARE(f.sim.receivedFrames(), QStringList{"02 03 00 00 00 02 C4 38"});
    QCOMPARE(f.text("txtState"), QStringLiteral(" 02 03 04 1F 40 FF FF CE 83"));
    QCOMPARE(f.text("txtValue_0"), QStringLiteral("8.000"));
    QCOMPARE(f.text("txtValue_1"), QStringLiteral("0"));
    QCOMPARE(textColour(f, 0), QColor(Qt::black));
    QCOMPARE(textColour(f, 1), QColor(Qt::black));
    for (int i = 2; i < 24; ++i)
        QCOMPARE(textColour(f, i), QColor(Qt::red));
    QCOMPARE(f.st().ErrCount, before + 2);
    QCOMPARE(f.text("lblErrCounter"), QString::number(before + 2));
}

// The first box follows the start-address text as it reads when the reply arrives.
void tst_QueryWindow::startChangedBeforeReply()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "2=100", "--delay-ms", "200"}));
    ModalWatcher watcher;
    f.setText("txtStartID", "2");
    f.click("comDoOnce");
    QCOMPARE(f.text("txtCommand"), QStringLiteral("01 03 00 02 00 01 25 CA "));
    f.setText("txtStartID", "abc");
    QVERIFY(SimFixture::waitFor([&] { return !f.text("txtState").isEmpty(); }, 5000));
    QCOMPARE(f.text("txtValue_0"), QStringLiteral("0.100"));
    QCOMPARE(textColour(f, 0), QColor(Qt::black));
    QCOMPARE(textColour(f, 2), QColor(Qt::red));
    QVERIFY(watcher.boxes.isEmpty());
}

void tst_QueryWindow::portClosed()
{
    WindowFixture f;
    f.startWithoutPort();
    ModalWatcher watcher;
    QVERIFY(!f.w->MSComm1->PortOpen());
    f.w->st().PortReady = true;
    f.w->txtState->setText(QStringLiteral(" AA"));

    f.click("comDoOnce");
    QCOMPARE(watcher.texts(),
             QStringList{kPortError +
                         QStringLiteral("\n尚未选择串口：请在“串口号”中选择一个端口，然后点“保存设置”保存")});
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Tarnvel"));
    QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
    QVERIFY(!f.st().PortReady);
    QCOMPARE(f.text("txtState"), QString()); // emptied before the port test
    QCOMPARE(textColour(f, 23), QColor(Qt::red));
    QCOMPARE(f.text("txtCommand"), QString()); // no frame was built
    QCOMPARE(f.st().OpMode, qint16(0));
}

// Once a query found the port closed, the ticks send nothing until a port is chosen again.
void tst_QueryWindow::ticksWaitForPort()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    ModalWatcher watcher;
    f.w->MSComm1->setPortOpen(false);
    f.click("comDoOnce");
    QCOMPARE(watcher.texts(), QStringList{kPortError});
    QVERIFY(!f.st().PortReady);

    int ticks = 0;
    QObject::connect(f.w->Timer2, &QTimer::timeout, f.w.get(), [&] { ++ticks; });
    f.setText("txtTimerSet", "50");
    f.click("cmdOneM");
    QVERIFY(SimFixture::waitFor([&] { return ticks >= 3; }, 5000));
    QCOMPARE(watcher.boxes.size(), 1); // no message per tick
    QCOMPARE(f.text("lblCounter"), QStringLiteral("1"));
    QVERIFY(f.sim.receivedFrames().isEmpty());

    // Choosing the port again opens it and sets PortReady: the ticks resume by themselves.
    emit f.w->Combo1->activated(f.w->Combo1->currentIndex());
    QVERIFY(f.st().PortReady);
    QVERIFY(SimFixture::waitFor([&] { return f.sim.receivedFrames().size() >= 2; }, 5000));
    f.click("cmdStopOnce");
    QVERIFY(f.text("lblCounter").toInt() >= 2);
    QCOMPARE(watcher.boxes.size(), 1);
}

void tst_QueryWindow::tickCounter_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("portReady");
    QTest::addColumn<QString>("after");

    QTest::newRow("counts up") << "1" << true << "2";
    QTest::newRow("65535 goes to 65536") << "65535" << true << "65536";
    QTest::newRow("65536 wraps to 1") << "65536" << true << "1";
    QTest::newRow("not ready: no count") << "7" << false << "7";
    QTest::newRow("not ready: 65536 shows 0") << "65536" << false << "0";
}

void tst_QueryWindow::tickCounter()
{
    QFETCH(QString, before);
    QFETCH(bool, portReady);
    QFETCH(QString, after);

    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    ModalWatcher watcher;
    f.w->st().PortReady = portReady;
    f.w->lblCounter->setText(before);
    f.w->Timer2_Timer();
    QCOMPARE(f.text("lblCounter"), after);
    QCOMPARE(f.st().OpMode, qint16(portReady ? 1 : 0)); // the tick ran the query or did not
    QVERIFY(watcher.boxes.isEmpty());
}

// A data length that is no number becomes "1" at the tick; the query then goes out.
void tst_QueryWindow::tickReplacesDataLength()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    ModalWatcher watcher;
    f.setText("txtDataLength", "abc");
    f.w->Timer2_Timer();
    QCOMPARE(f.text("txtDataLength"), QStringLiteral("1"));
    QVERIFY(watcher.boxes.isEmpty());
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == "8.000"; }, 5000));
    QCOMPARE(f.sim.receivedFrames(), QStringList{"01 03 00 00 00 01 84 0A"});
}

void tst_QueryWindow::cyclicStart_data()
{
    QTest::addColumn<QString>("interval");
    QTest::addColumn<QString>("message"); // empty: accepted
    QTest::addColumn<int>("ms");

    QTest::newRow("abc") << "abc" << kInt100 << 0;
    QTest::newRow("49.9") << "49.9" << kInt50 << 0;
    QTest::newRow("50") << "50" << QString() << 50;
    QTest::newRow("60000") << "60000" << QString() << 60000;
    QTest::newRow("60000.7") << "60000.7" << QString() << 60001;
    QTest::newRow("60001") << "60001" << kInt50 << 0;
}

// The counters restart whatever the interval; a refused interval leaves the timer alone.
void tst_QueryWindow::cyclicStart()
{
    QFETCH(QString, interval);
    QFETCH(QString, message);
    QFETCH(int, ms);

    WindowFixture f;
    f.startWithoutPort();
    ModalWatcher watcher;
    f.w->lblCounter->setText("77");
    f.w->setErrCount(55);
    f.w->showListing();
    f.setText("txtTimerSet", interval);

    f.click("cmdOneM");
    QCOMPARE(f.text("lblCounter"), QStringLiteral("1"));
    QCOMPARE(f.st().ErrCount, 1);
    QCOMPARE(f.text("lblErrCounter"), QStringLiteral("1"));
    QVERIFY(f.find<QWidget>("PictureShow")->isVisibleTo(f.w.get()));
    QVERIFY(!f.find<QWidget>("TXTSN")->isVisibleTo(f.w.get()));
    QCOMPARE(f.st().OpMode, qint16(0)); // no query at the start itself
    if (message.isEmpty()) {
        QVERIFY(watcher.boxes.isEmpty());
        QVERIFY(f.w->Timer2->isActive());
        QCOMPARE(f.w->Timer2->interval(), ms);
    } else {
        QCOMPARE(watcher.texts(), QStringList{message});
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("Tarnvel"));
        QVERIFY(!f.w->Timer2->isActive());
    }
    f.click("cmdStopOnce");
    QVERIFY(!f.w->Timer2->isActive());
}

// A few ticks at 50 ms: every tick sends, every reply is decoded.
void tst_QueryWindow::cyclicRun()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    ModalWatcher watcher;
    f.setText("txtTimerSet", "50");
    f.click("cmdOneM");
    QVERIFY(f.w->Timer2->isActive());
    QVERIFY(SimFixture::waitFor([&] { return f.sim.receivedFrames().size() >= 4; }, 10000));
    f.click("cmdStopOnce");
    QVERIFY(!f.w->Timer2->isActive());

    // Both counters start at 1; every tick sent a frame and every reply raised ErrCount, so
    // the two captions end equal.
    const int ticks = f.text("lblCounter").toInt() - 1;
    QVERIFY(ticks >= 4);
    QVERIFY(SimFixture::waitFor([&] { return f.sim.receivedFrames().size() == ticks; }, 5000));
    QVERIFY(SimFixture::waitFor([&] { return f.st().ErrCount == 1 + ticks; }, 5000));
    QCOMPARE(f.text("lblErrCounter"), f.text("lblCounter"));
    QCOMPARE(f.text("txtValue_0"), QStringLiteral("8.000"));
    QCOMPARE(textColour(f, 0), QColor(Qt::black));
    QCOMPARE(f.text("txtState"), QStringLiteral(" 01 03 02 1F 40 B1 84"));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    for (const QString &frame : f.sim.receivedFrames())
        QCOMPARE(frame, QStringLiteral("01 03 00 00 00 01 84 0A"));
    QVERIFY(watcher.boxes.isEmpty());
}

void tst_QueryWindow::stopKeepsOutstandingReply()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000", "--delay-ms", "300"}));
    ModalWatcher watcher;
    f.setText("txtTimerSet", "50");
    f.click("cmdOneM");
    QVERIFY(SimFixture::waitFor([&] { return !f.sim.receivedFrames().isEmpty(); }, 5000));
    f.click("cmdStopOnce");
    QVERIFY(!f.w->Timer2->isActive());
    QCOMPARE(f.text("txtState"), QString()); // the reply is still on its way
    QCOMPARE(f.st().OpMode, qint16(1));

    QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == "8.000"; }, 5000));
    QCOMPARE(f.text("txtState"), QStringLiteral(" 01 03 02 1F 40 B1 84"));
    QCOMPARE(textColour(f, 0), QColor(Qt::black));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
}

// A module that never answers: the ticks go on sending, nothing is counted, the lamp stays
// yellow and the window stays usable.
void tst_QueryWindow::silentLineKeepsTicking()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--silent"}));
    ModalWatcher watcher;
    f.setText("txtTimerSet", "50");
    f.click("cmdOneM");
    QVERIFY(SimFixture::waitFor([&] { return f.sim.receivedFrames().size() >= 3; }, 5000));
    f.click("cmdStopOnce");
    QCOMPARE(f.st().ErrCount, 1);
    QCOMPARE(f.text("txtState"), QString());
    QCOMPARE(f.w->frontLamp(), QStringLiteral("ImgYellow"));
    QCOMPARE(textColour(f, 0), QColor(Qt::red));
    QVERIFY(f.text("lblCounter").toInt() >= 4);
    QVERIFY(watcher.boxes.isEmpty());
}

// A bad address box brings its message at every tick of a run, and nothing is sent.
// A refused box at a tick stops the cycle: one message, the counter stands still.
void tst_QueryWindow::badBoxStopsTheCycle()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    ModalWatcher watcher;
    f.setText("txtTimerSet", "50");
    f.click("cmdOneM");
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == "8.000"; }, 5000));
    f.setText("txtStationID", "abc");
    QVERIFY(SimFixture::waitFor([&] { return !watcher.boxes.isEmpty(); }, 5000));
    const QString counter = f.text("lblCounter");
    const int frames = int(f.sim.receivedFrames().size());
    QTest::qWait(500); // ten intervals
    QCOMPARE(watcher.texts(), QStringList{kAddr});
    QVERIFY(!f.w->Timer2->isActive());
    QCOMPARE(f.text("lblCounter"), counter);
    QCOMPARE(int(f.sim.receivedFrames().size()), frames);
}

// A reply whose CRC is wrong is shown and counted but not decoded: the boxes stay red.
void tst_QueryWindow::badCrcNotDecoded()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000", "--bad-crc"}));
    ModalWatcher watcher;
    const qint32 before = f.st().ErrCount;
    f.click("comDoOnce");
    QVERIFY(SimFixture::waitFor([&] { return !f.text("txtState").isEmpty(); }, 5000));
    QCOMPARE(f.sim.sentReplies().size(), 1);
    const QString reply = f.sim.sentReplies().constFirst();
    QVERIFY(reply != QStringLiteral("01 03 02 1F 40 B1 84")); // the CRC really is wrong
    QCOMPARE(f.text("txtState"), ' ' + reply);
    QCOMPARE(f.st().ErrCount, before + 1);
    QCOMPARE(f.text("txtValue_0"), QStringLiteral("0"));
    QCOMPARE(textColour(f, 0), QColor(Qt::red));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("ImgYellow"));
}

// The module at 9 answers late, after a request to address 1 replaced its own: its reply is
// shown and counted, but never decoded for the request to 1.
void tst_QueryWindow::otherAddressNotDecoded()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--addr", "9", "--reg", "0=8000", "--delay-ms", "300"}));
    ModalWatcher watcher;
    QStringList shown;
    QObject::connect(f.find<QLineEdit>("txtValue_0"), &QLineEdit::textChanged,
                     [&](const QString &t) { shown << t; });
    f.setText("txtStationID", "9");
    f.click("comDoOnce");
    f.setText("txtStationID", "1");
    f.click("comDoOnce");
    QCOMPARE(f.text("txtCommand"), QStringLiteral("01 03 00 00 00 01 84 0A "));
    const qint32 before = f.st().ErrCount;

    QVERIFY(SimFixture::waitFor([&] { return !f.text("txtState").isEmpty(); }, 5000));
    QCOMPARE(f.sim.sentReplies().size(), 1); // the module stays silent to address 1
    QCOMPARE(f.text("txtState"), QStringLiteral(" 09 03 02 1F 40 50 45"));
    QCOMPARE(f.st().ErrCount, before + 1);
    QTest::qWait(50);
    QCOMPARE(shown, QStringList{});
    QCOMPARE(textColour(f, 0), QColor(Qt::red));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("ImgYellow")); // as the request left it
}

// A reply one byte short never reaches the threshold: nothing decoded, boxes stay red.
void tst_QueryWindow::shortReplyNeverDecoded()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000", "--short", "1"}));
    ModalWatcher watcher;
    const qint32 before = f.st().ErrCount;
    f.click("comDoOnce");
    QVERIFY(SimFixture::waitFor([&] { return f.sim.sentReplies().size() == 1; }, 5000));
    QCOMPARE(f.sim.sentReplies().constFirst(), QStringLiteral("01 03 02 1F 40 B1"));
    QTest::qWait(200); // give the bytes time to arrive: they must stay buffered
    QCOMPARE(f.text("txtState"), QString());
    QCOMPARE(f.st().ErrCount, before);
    QCOMPARE(textColour(f, 0), QColor(Qt::red));
    QCOMPARE(f.text("txtValue_0"), QStringLiteral("0"));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("ImgYellow"));

    // The next request empties the buffer: the leftover bytes do not join its reply.
    f.w->txtDataLength->setText("2");
    f.click("comDoOnce");
    QVERIFY(SimFixture::waitFor([&] { return f.sim.sentReplies().size() == 2; }, 5000));
    QTest::qWait(200);
    QCOMPARE(f.text("txtState"), QString());
}

// A second request sent before the first reply arrives: the late reply's bytes count toward
// the second threshold, and the CRC check keeps the mixed block from being decoded.
void tst_QueryWindow::secondRequestTakesLateBytes()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000", "--reg", "1=100", "--delay-ms", "300"}));
    ModalWatcher watcher;
    f.click("comDoOnce"); // one register: threshold 7
    f.setText("txtDataLength", "2");
    f.click("comDoOnce"); // two registers: threshold 9
    QCOMPARE(f.st().ReplyLen, qint16(9));

    QVERIFY(SimFixture::waitFor([&] { return !f.text("txtState").isEmpty(); }, 5000));
    // The first reply and the start of the second fill the threshold of 9: shown, but their
    // CRC does not match, so its CRC bytes B1 84 never show as a value (-20.092).
    QVERIFY2(f.text("txtState").startsWith(" 01 03 02 1F 40 B1 84"), qPrintable(f.text("txtState")));
    QCOMPARE(f.text("txtValue_0"), QStringLiteral("0"));
    QCOMPARE(f.text("txtValue_1"), QStringLiteral("0"));
    QCOMPARE(textColour(f, 0), QColor(Qt::red));
}

// The device goes away after one reply: the event is counted, nothing else changes, and the
// window goes on working.
void tst_QueryWindow::deviceVanishes()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000", "--hangup-after", "1"}));
    ModalWatcher watcher;
    const qint32 before = f.st().ErrCount;
    f.click("comDoOnce");
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == "8.000"; }, 5000));
    QCOMPARE(f.st().ErrCount, before + 1);
    const QString state = f.text("txtState");

    QVERIFY(SimFixture::waitFor([&] { return f.st().ErrCount == before + 2; }, 5000));
    QCOMPARE(f.text("lblErrCounter"), QString::number(before + 2));
    QCOMPARE(f.text("txtState"), state);
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected")); // the port is gone
    QTest::qWait(100);
    QCOMPARE(f.st().ErrCount, before + 2); // one event, not a storm

    f.click("comDoOnce"); // tries the port again: the simulator took its link with it
    QCOMPARE(watcher.texts(),
             QStringList{kPortError +
                         QStringLiteral("\n设备不存在：COM3 (%1/COM3)；请插好适配器，或把 COM3 指向设备"
                                        "（kv5826r-cli assign COM3 /dev/ttyUSB0）")
                             .arg(f.dir.path())});
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
    f.click("cmdReadAdd");
    QCOMPARE(f.st().OpMode, qint16(5));
}

QTEST_MAIN(tst_QueryWindow)
#include "tst_querywindow.moc"
