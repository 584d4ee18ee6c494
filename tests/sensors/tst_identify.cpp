// "识别" and "自动搜索" through the real window, over a pseudo-terminal to the simulator.
#include "app/frmMain.h"
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "sensors/sensorframes.h"
#include "tests/support/windowfixture.h"

#include <QPalette>
#include <QTimer>

using namespace sensorframes;

namespace {

// Ends in a space because an identification line puts one after the last byte too; leaving it off
// would break the comparison with TXTSN.
const QString kSerial = QStringLiteral("28 01 02 03 04 05 06 07 ");
// Nine bytes: the eight that txtCommand shows for a search, then the 0x00 that follows them on the
// line. fromHex skips the blank inside the literal.
const QByteArray kSearchOnLine = QByteArray::fromHex("FA25050100 02894B00");

// Expected TXTSN entry for one identification. The position is the one in the request sent, not
// the one the box shows afterwards.
QString idLine(int position, const QString &serial = kSerial)
{
    return QStringLiteral("传感器编号:") + QString::number(position) + QStringLiteral("序列号为：") + serial +
           QStringLiteral("\r\n");
}

// Looks at txtValue_0 to txtValue_23 and stops at the first box whose text colour differs. The
// tests use it with red to see that identification has taken over the window, and with black to
// see that the boxes were left alone.
bool allValueBoxes(const WindowFixture &f, const QColor &c)
{
    for (int i = 0; i < 24; ++i)
        if (f.find<QLineEdit>(QStringLiteral("txtValue_%1").arg(i))->palette().color(QPalette::Text) != c)
            return false;
    return true;
}

// Sends a search and waits for it on the line; returns everything the simulator had

} // namespace

// Each test builds its own WindowFixture, so no mode, box text or simulator log carries over from
// one row to the next. Qt Test runs a slot once for each row of the _data slot of the same name.
class tst_Identify : public QObject
{
    Q_OBJECT

private slots:
    void identify_data();
    void identify();
    void identifyRefused_data();
    void identifyRefused();
    void identifyTargetZero();
    void identifyOtherFamily();
    void identifyPortClosed();
    void search_data();
    void search();
    void searchAddressNotANumber();
    void searchPortClosed();
};

// Byte 3 of the frame is the position, so 5 is sent as 05 and 24 as 18. The target decides what
// happens to the lines already listed: "01" drops them, "3" appends after them.
void tst_Identify::identify_data()
{
    QTest::addColumn<QString>("position");
    QTest::addColumn<QString>("target"); // txtObjSensorid
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("nextBox");
    QTest::addColumn<QString>("listing"); // TXTSN after the reply; it held "earlier\r\n"

    QTest::newRow("position 5, target 01 empties the listing")
        << "5"
        << "01" << QByteArray("01 22 01 05 00 04 E9 F3") << "6" << idLine(5);
    QTest::newRow("position 24 wraps, line names 24")
        << "24"
        << "01" << QByteArray("01 22 01 18 00 04 79 F5") << "1" << idLine(24);
    QTest::newRow("target 3 keeps the earlier lines")
        << "5"
        << "3" << QByteArray("01 22 01 05 00 04 E9 F3") << "6" << QStringLiteral("earlier\r\n") + idLine(5);
}

// The checks come in two stages. Those up to the lamp follow the click directly and cover what
// sending does by itself; the listing is awaited, since it depends on the simulator's reply.
void tst_Identify::identify()
{
    QFETCH(QString, position);
    QFETCH(QString, target);
    QFETCH(QByteArray, frame);
    QFETCH(QString, nextBox);
    QFETCH(QString, listing);

    WindowFixture f;
    QVERIFY(f.startWithSim({"--attached", "1"}));
    ModalWatcher watcher;
    f.w->TXTSN->setText(QStringLiteral("earlier\r\n"));
    f.setText("txtSensorReadID", position);
    f.setText("txtObjSensorid", target);

    f.click("cmdAutoInput");
    QCOMPARE(f.st().OpMode, opmode::Identify);
    // The command box puts a space after the last byte as well, while the simulator's log further
    // down has none, hence the added character here only.
    QCOMPARE(f.text("txtCommand"), QString::fromLatin1(frame) + ' ');
    // 13 is the whole reply: three leading bytes, eight of serial number and two at the end.
    // CmdLenth has to hold the same number.
    QCOMPARE(f.w->MSComm1->RThreshold(), 13);
    QCOMPARE(f.st().CmdLenth, qint16(13));
    // The box moves on at sending, before the reply is in. In the row for 24 it already shows 1
    // while the line still has to name 24.
    QCOMPARE(f.text("txtSensorReadID"), nextBox);
    QVERIFY(allValueBoxes(f, Qt::red));
    QVERIFY(f.w->TXTSN->isVisibleTo(f.w.get()));
    QVERIFY(!f.w->PictureShow->isVisibleTo(f.w.get()));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));

    QVERIFY(SimFixture::waitFor([&] { return f.text("TXTSN") == listing; }));
    QCOMPARE(f.sim.receivedFrames(), QStringList{QString::fromLatin1(frame)});
    QVERIFY(watcher.boxes.isEmpty());
}

// The address is judged before the position, so a row with both wrong expects the address message.
// A position that is a number but outside 1 to 24 gets a different message from one that is no
// number.
void tst_Identify::identifyRefused_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("position");
    QTest::addColumn<QString>("message");

    QTest::newRow("address abc") << "abc"
                                 << "5" << kBadStationAddress;
    QTest::newRow("address abc tested before position abc") << "abc"
                                                            << "abc" << kBadStationAddress;
    QTest::newRow("address 256 does not fit its byte") << "256"
                                                       << "5" << kBadStationAddress;
    QTest::newRow("address -1") << "-1"
                                << "5" << kBadStationAddress;
    QTest::newRow("position abc") << "1"
                                  << "abc" << kBadPosition;
    QTest::newRow("position 0") << "1"
                                << "0" << kPositionRange;
    QTest::newRow("position 25") << "1"
                                 << "25" << kPositionRange;
    QTest::newRow("position -3") << "1"
                                 << "-3" << kPositionRange;
}

// A refusal must come before any change to the window. The state box is filled beforehand because
// an empty one could not show whether the click had cleared it.
void tst_Identify::identifyRefused()
{
    QFETCH(QString, address);
    QFETCH(QString, position);
    QFETCH(QString, message);

    WindowFixture f;
    QVERIFY(f.startWithSim({"--attached", "1"}));
    ModalWatcher watcher;
    f.w->txtState->setText(QStringLiteral(" 01 02"));
    f.setText("txtStationID", address);
    f.setText("txtSensorReadID", position);

    f.click("cmdAutoInput");
    // Checked with no wait after the click, so the message has to come from the click itself and
    // not from a later timer or reply.
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].text, message);
    QCOMPARE(watcher.boxes[0].title, frmMain::appTitle());
    QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // Nothing else changed.
    QCOMPARE(f.text("txtSensorReadID"), position);
    QCOMPARE(f.st().OpMode, opmode::None);
    QCOMPARE(f.text("txtState"), QStringLiteral(" 01 02"));
    QCOMPARE(f.text("txtCommand"), QString());
    QVERIFY(allValueBoxes(f, Qt::black));
    QVERIFY(!f.w->TXTSN->isVisibleTo(f.w.get()));
    QVERIFY(f.w->PictureShow->isVisibleTo(f.w.get()));
    // The command box only shows what was built; this looks at the line itself, where a refused
    // request must leave no bytes.
    QCOMPARE(f.bytesBeforeSearch(), QByteArray());
}

// Target 0 is turned down later than a bad address or position: the mode is set and the window
// switched by the time the message appears. The position, the listing and the command box keep
// their contents, and nothing is sent.
void tst_Identify::identifyTargetZero()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--attached", "1"}));
    ModalWatcher watcher;
    // Starts as false so that the test also fails if the hook does not run. The state is sampled
    // while the box is up, because checks after the click could not tell which came first.
    bool switchedAtBox = false;
    watcher.onBox = [&](QMessageBox *) {
        switchedAtBox = f.w->TXTSN->isVisibleTo(f.w.get()) && !f.w->PictureShow->isVisibleTo(f.w.get()) &&
                        allValueBoxes(f, Qt::red);
    };
    f.w->TXTSN->setText(QStringLiteral("earlier\r\n"));
    f.setText("txtSensorReadID", "5");
    f.setText("txtObjSensorid", "0");

    f.click("cmdAutoInput");
    QCOMPARE(watcher.texts(), QStringList{kOneSensorOnly});
    QCOMPARE(watcher.boxes[0].title, frmMain::appTitle());
    QVERIFY(switchedAtBox);
    QCOMPARE(f.st().OpMode, opmode::Identify);
    QCOMPARE(f.text("txtSensorReadID"), QStringLiteral("5"));
    QCOMPARE(f.text("TXTSN"), QStringLiteral("earlier\r\n"));
    QCOMPARE(f.text("txtCommand"), QString());
    QCOMPARE(f.bytesBeforeSearch(), QByteArray());
}

// A serial number that begins with 10 instead of 28 is received and shown as raw bytes but adds no
// line to the listing, and no message reports it.
void tst_Identify::identifyOtherFamily()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--attached", "1", "--new-serial", "1001020304050607"}));
    ModalWatcher watcher;
    f.setText("txtSensorReadID", "5");

    f.click("cmdAutoInput");
    // The reply arrives and is shown, but it names no sensor this tool accepts.
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtState").size() == 13 * 3; }));
    QVERIFY(f.text("txtState").startsWith(QStringLiteral(" 01 22 ")));
    // Each byte takes three characters, a space and two digits. Skipping three bytes gives offset
    // 9, and the eight serial bytes after them fill 24 characters.
    QCOMPARE(f.text("txtState").mid(9, 24), QStringLiteral(" 10 01 02 03 04 05 06 07"));
    QCOMPARE(f.text("TXTSN"), QString());
    QVERIFY(watcher.boxes.isEmpty());
}

// A closed port is reported by the lamp alone. The request is still built and shown, and the
// position still moves from 5 to 6.
void tst_Identify::identifyPortClosed()
{
    WindowFixture f;
    f.startWithoutPort();
    ModalWatcher watcher;
    f.setText("txtSensorReadID", "5");

    f.click("cmdAutoInput");
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
    QCOMPARE(f.text("txtCommand"), QStringLiteral("01 22 01 05 00 04 E9 F3 "));
    QCOMPARE(f.text("txtSensorReadID"), QStringLiteral("6"));
    QCOMPARE(f.st().OpMode, opmode::Identify);
}

// A count of 0 is a valid result and is listed as "0". The empty listing expected in the last row
// means that the reply wrote nothing after the click had cleared the box.
void tst_Identify::search_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QString>("listing"); // TXTSN once the reply is in

    QTest::newRow("3 attached") << QStringList{"--attached", "3"}
                                << QStringLiteral("当前设备搜索到的传感器个数为:\r\n3");
    QTest::newRow("none attached") << QStringList{"--attached", "0"}
                                   << QStringLiteral("当前设备搜索到的传感器个数为:\r\n0");
    // The simulator's own reply replaced by a fixed block: bytes 1 to 3 are 25 02 03.
    QTest::newRow("reply 25 02 03 is not a count")
        << QStringList{"--attached", "3", "--short", "6", "--extra", "012502030000"} << QString();
}

void tst_Identify::search()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QString, listing);

    WindowFixture f;
    QVERIFY(f.startWithSim(simArgs));
    ModalWatcher watcher;
    f.w->TXTSN->setText(QStringLiteral("earlier\r\n"));
    f.setText("txtStationID", "7"); // the search goes to 250 all the same

    f.click("cmdAutoSearch");
    QCOMPARE(f.st().OpMode, opmode::Search);
    QCOMPARE(f.text("txtCommand"), QStringLiteral("FA 25 05 01 00 02 89 4B "));
    // The threshold is the length of the reply, six bytes, which the state box later shows as 18
    // characters.
    QCOMPARE(f.w->MSComm1->RThreshold(), requests::Search.reply);
    // A search drops the old listing at once, whatever the target box holds, and unlike
    // identification leaves the picture visible and the value boxes black.
    QCOMPARE(f.text("TXTSN"), QString());
    QVERIFY(f.w->TXTSN->isVisibleTo(f.w.get()));
    QVERIFY(f.w->PictureShow->isVisibleTo(f.w.get())); // left as it was
    QVERIFY(allValueBoxes(f, Qt::black));

    // Waits on the raw bytes and not on the listing: in the row that expects an empty listing, a
    // wait for that text would succeed before the reply had come. The listing is then compared at
    // once, so it must be written in the same handling of the reply.
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtState").size() == 6 * 3; }));
    QCOMPARE(f.text("TXTSN"), listing);
    // The trailing 0x00 reaches the simulator's log once it has given up waiting for more.
    QVERIFY(SimFixture::waitFor([&] { return f.sim.receivedBytes().size() >= kSearchOnLine.size(); }));
    QCOMPARE(f.sim.receivedBytes(), kSearchOnLine);
    QVERIFY(watcher.boxes.isEmpty());
}

// The address box has no part in the search frame, yet text that is no number still stops the
// search. By then the state box is cleared and the mode set, whereas the old listing survives
// because it is cleared only after this check.
void tst_Identify::searchAddressNotANumber()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--attached", "3"}));
    ModalWatcher watcher;
    f.w->txtState->setText(QStringLiteral(" 01 02"));
    f.w->TXTSN->setText(QStringLiteral("earlier\r\n"));
    f.setText("txtStationID", "abc");

    f.click("cmdAutoSearch");
    QCOMPARE(watcher.texts(), QStringList{kBadStationAddress});
    QCOMPARE(watcher.boxes[0].title, frmMain::appTitle());
    QCOMPARE(f.text("txtState"), QString());
    QCOMPARE(f.st().OpMode, opmode::Search);
    QCOMPARE(f.text("TXTSN"), QStringLiteral("earlier\r\n"));
    QCOMPARE(f.text("txtCommand"), QString());
    QCOMPARE(f.bytesBeforeSearch(), QByteArray());
}

// As with identification, a closed port changes the lamp and raises no message, and the frame is
// shown although it cannot go out.
void tst_Identify::searchPortClosed()
{
    WindowFixture f;
    f.startWithoutPort();
    ModalWatcher watcher;

    f.click("cmdAutoSearch");
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
    QCOMPARE(f.text("txtCommand"), QStringLiteral("FA 25 05 01 00 02 89 4B "));
}

QTEST_MAIN(tst_Identify)
#include "tst_identify.moc"
