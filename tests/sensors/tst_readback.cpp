// "读单个" and "读全部" through the real window, over a pseudo-terminal to the simulator.
// The series tests run Timer6 at its real interval of one second.
#include "app/frmMain.h"
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "sensors/sensorframes.h"
#include "tests/support/windowfixture.h"

#include <QFile>
#include <QFileDialog>
#include <QTimer>

using namespace sensorframes;

namespace {

// No space after the last byte, unlike the serial text in an identification line.
const QString kSerial1 = QStringLiteral("28 01 02 03 04 05 06 07");

// The serial number the simulator holds for position p in these tests.
QString serialOf(int p)
{
    // The position is the second byte, in hex: 10 gives "28 0A 02 03 04 05 06 07" and 24 gives "28
    // 18 02 ...". A reply filed under the wrong position is therefore visible in its text.
    return QStringLiteral("28 %1 02 03 04 05 06 07").arg(p, 2, 16, QLatin1Char('0')).toUpper();
}

// One "--sensor p=serial" pair for each position from 1 to count, with the serial number's spaces
// removed.
QStringList sensorArgs(int count)
{
    QStringList args;
    for (int p = 1; p <= count; ++p)
        args << "--sensor" << QStringLiteral("%1=%2").arg(p).arg(serialOf(p).remove(' '));
    return args;
}

// Station address 1 is fixed here, so the tests using it must leave that address in the window.
// The text comes from readFrame itself; the frames written out in readOne_data and
// readOnePortClosed check its bytes independently.
QString readFrameText(int p)
{
    return QString::fromLatin1(readFrame(1, quint8(p)).toHex(' ').toUpper());
}

// The position is printed as two hex digits, so 10 is listed as "0A:   " and then the serial
// number.
QString listingLine(int p, const QString &serial)
{
    return QStringLiteral("%1:   ").arg(p, 2, 16, QLatin1Char('0')).toUpper() + serial +
           QStringLiteral("\r\n");
}

// "保存序列号" into `path`: the count line of the file written, -1 for none.
int saveCount(WindowFixture &f, ModalWatcher &watcher, const QString &path)
{
    // A file left by an earlier save would otherwise be read as the result of this one.
    QFile::remove(path);
    const qsizetype boxes = watcher.boxes.size();
    // The hook stays on the watcher after this function returns, so it holds its own copy of the
    // path. Accepting is queued, which lets the hook return to the dialog before the dialog
    // closes.
    watcher.onFileDialog = [path](QFileDialog *d) {
        d->selectFile(path);
        QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
    };
    f.click("cmdSaveSn");
    QFile file(path);
    // A new message box counts as a failed save, even if a file was written.
    if (watcher.boxes.size() != boxes || !file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    bool ok = false;
    // Trimming takes off the CR that splitting at LF leaves behind. A count that is no number, or
    // does not match the lines that follow, is returned as -2 so that it cannot pass for a valid
    // count. With 24 entries the split gives 26 parts, the last one empty.
    const int count = lines.value(0).trimmed().toInt(&ok);
    // The count line, then one line per entry, then nothing after the last CR LF.
    return ok && lines.size() == count + 2 ? count : -2;
}

} // namespace

// The readOne tests act on a single click. The readAll tests start a series and wait for the box
// that ends it, so they run for seconds.
class tst_Readback : public QObject
{
    Q_OBJECT

private slots:
    void readOne_data();
    void readOne();
    void readOneCompletes_data();
    void readOneCompletes();
    void readOneNotPositive_data();
    void readOneNotPositive();
    void refused_data();
    void refused();
    void readOnePortClosed();
    void readAllThree();
    void readAllTwentyFour();
    void saveAfterPosition24_data();
    void saveAfterPosition24();
    void readAllRefusedOnce_data();
    void readAllRefusedOnce();
    void readAllIncomplete_data();
    void readAllIncomplete();
};

// The data length is the highest position that may be read; a box above it completes the reading
// instead, which readOneCompletes covers. Reading position 1 starts a new listing, and the others
// append to it.
void tst_Readback::readOne_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("dataLength");
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("nextBox");
    QTest::addColumn<QString>("listing"); // TXTSN held "earlier\r\n"
    QTest::addColumn<int>("entry");

    QTest::newRow("defaults: position 1 empties the listing") << "01"
                                                              << "1"
                                                              << "01 23 01 01 00 08 95 F7"
                                                              << "2" << listingLine(1, kSerial1) << 1;
    QTest::newRow("position 10 lists as 0A")
        << "10"
        << "24" << readFrameText(10) << "11"
        << "earlier\r\n" + listingLine(10, "28 0A 02 03 04 05 06 07") << 10;
    // The data length is the limit here, not 24. Position 30 is byte 1E in the frame and "1E" in
    // the listing, and has its own table entry.
    QTest::newRow("position 30 past the sensors, within the data length")
        << "30"
        << "30"
        << "01 23 01 1E 00 08 A4 31"
        << "31"
        << "earlier\r\n" + listingLine(30, "28 1E 02 03 04 05 06 07") << 30;
}

// The frame, the advanced box and the cleared state box are checked straight after the click, the
// listing and the table once the reply is in.
void tst_Readback::readOne()
{
    QFETCH(QString, box);
    QFETCH(QString, dataLength);
    QFETCH(QString, frame);
    QFETCH(QString, nextBox);
    QFETCH(QString, listing);
    QFETCH(int, entry);

    WindowFixture f;
    QVERIFY(f.startWithSim({"--sensor", "1=2801020304050607", "--sensor", "10=280A020304050607", "--sensor",
                            "30=281E020304050607"}));
    ModalWatcher watcher;
    f.w->TXTSN->setText(QStringLiteral("earlier\r\n"));
    f.w->txtState->setText(QStringLiteral(" 01 02"));
    f.setText("txtSensorid2", box);
    f.setText("txtDataLength", dataLength);

    f.click("cmdReadSensorID");
    QCOMPARE(f.st().OpMode, opmode::ReadSerial);
    QCOMPARE(f.text("txtCommand"), frame + ' ');
    QCOMPARE(f.w->MSComm1->RThreshold(), requests::ReadSerial.threshold);
    QCOMPARE(f.text("txtSensorid2"), nextBox);
    QCOMPARE(f.text("txtState"), QString());
    QVERIFY(f.w->TXTSN->isVisibleTo(f.w.get()));
    QVERIFY(!f.w->PictureShow->isVisibleTo(f.w.get()));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));

    QVERIFY(SimFixture::waitFor([&] { return f.text("TXTSN") == listing; }));
    // The last 25 characters of the listing are the 23 of the serial number and CR LF. The table
    // is indexed by the position itself, so position 10 is entry 10.
    QCOMPARE(f.st().SnTable[size_t(entry)], listing.right(25).left(23));
    QCOMPARE(f.sim.receivedFrames(), QStringList{frame});
    QVERIFY(watcher.boxes.isEmpty());
}

// A box above the data length reads nothing and reports completion. Only a value of exactly 25 is
// set back to 24: "25.0" qualifies, while "25.5" and "26" stay as they are. A data length that is
// no number counts as 0, so even position 1 is past it.
void tst_Readback::readOneCompletes_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("dataLength");
    QTest::addColumn<QString>("boxAfter");

    QTest::newRow("box 2, data length 1") << "2"
                                          << "1"
                                          << "2";
    QTest::newRow("box 25, data length 24: back to 24") << "25"
                                                        << "24"
                                                        << "24";
    QTest::newRow("box 25.0 holds exactly 25") << "25.0"
                                               << "24"
                                               << "24";
    QTest::newRow("box 25.5 does not") << "25.5"
                                       << "24"
                                       << "25.5";
    QTest::newRow("box 26, data length 24") << "26"
                                            << "24"
                                            << "26";
    QTest::newRow("data length abc reads 0") << "1"
                                             << "abc"
                                             << "1";
}

void tst_Readback::readOneCompletes()
{
    QFETCH(QString, box);
    QFETCH(QString, dataLength);
    QFETCH(QString, boxAfter);

    WindowFixture f;
    QVERIFY(f.startWithSim(sensorArgs(1)));
    ModalWatcher watcher;
    // Starts as true, so the later check passes only if the hook ran and found the timer stopped.
    bool timerRunningAtBox = true;
    watcher.onBox = [&](QMessageBox *) { timerRunningAtBox = f.w->Timer6->isActive(); };
    // A minute is long enough for no tick to fall within the test; what matters is only that the
    // timer is active when the click comes.
    f.w->Timer6->start(60000); // as if a series were running
    f.setText("txtSensorid2", box);
    f.setText("txtDataLength", dataLength);

    f.click("cmdReadSensorID");
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].text, kReadDone);
    QCOMPARE(watcher.boxes[0].title, kReadDoneTitle);
    QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The timer must stop before the box opens. A modal box runs its own event loop, in which a
    // running timer would go on ticking.
    QVERIFY(!timerRunningAtBox);
    QVERIFY(!f.w->Timer6->isActive());
    QCOMPARE(f.text("txtSensorid2"), boxAfter);
    QCOMPARE(f.st().OpMode, opmode::ReadSerial);
    QCOMPARE(f.bytesBeforeSearch(), QByteArray());
}

// Values are rounded down, so 0.5 becomes 0 and -0.5 becomes -1; neither is a position.
void tst_Readback::readOneNotPositive_data()
{
    QTest::addColumn<QString>("box");
    QTest::newRow("0") << "0";
    QTest::newRow("-5") << "-5";
    QTest::newRow("0.5 is 0") << "0.5";
    QTest::newRow("-0.5 is -1") << "-0.5";
}

// A position below 1 is not reported. The box is set to 1, the listing is shown with its old lines
// and the mode is set, but no request goes out until the next click.
void tst_Readback::readOneNotPositive()
{
    QFETCH(QString, box);

    WindowFixture f;
    QVERIFY(f.startWithSim(sensorArgs(1)));
    ModalWatcher watcher;
    f.w->TXTSN->setText(QStringLiteral("earlier\r\n"));
    f.setText("txtSensorid2", box);

    f.click("cmdReadSensorID");
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(f.text("txtSensorid2"), QStringLiteral("1"));
    QCOMPARE(f.st().OpMode, opmode::ReadSerial);
    QVERIFY(f.w->TXTSN->isVisibleTo(f.w.get()));
    QCOMPARE(f.text("TXTSN"), QStringLiteral("earlier\r\n"));
    QCOMPARE(f.bytesBeforeSearch(), QByteArray());
}

// Reading one refuses a box that is no number before it touches the window. An address or position
// that does not fit its byte is found later, while the request is built, when the mode is set and
// the listing shown.
void tst_Readback::refused_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("dataLength");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("switched"); // listing shown and OpMode 3 before the refusal

    QTest::newRow("read one: box abc") << "cmdReadSensorID"
                                       << "1"
                                       << "abc"
                                       << "1" << kBadReadPosition << false;
    QTest::newRow("read one: box empty") << "cmdReadSensorID"
                                         << "1"
                                         << ""
                                         << "1" << kBadReadPosition << false;
    QTest::newRow("read one: address 256") << "cmdReadSensorID"
                                           << "256"
                                           << "2"
                                           << "24" << kBadStationAddress << true;
    QTest::newRow("read one: address -1") << "cmdReadSensorID"
                                          << "-1"
                                          << "2"
                                          << "24" << kBadStationAddress << true;
    // The data length of 300 lets 256 through the completion check, so that the limit of one byte
    // is what refuses it.
    QTest::newRow("read one: position 256 via data length 300") << "cmdReadSensorID"
                                                                << "1"
                                                                << "256"
                                                                << "300" << kBadReadPosition << true;
    // Reading all checks the box although the series starts at 1 whatever it holds. It must be a
    // number from 1 to 24, or the series does not start.
    QTest::newRow("read all: box abc") << "cmdReadSNAll"
                                       << "1"
                                       << "abc"
                                       << "3" << kBadSeriesStart << false;
    QTest::newRow("read all: box 25") << "cmdReadSNAll"
                                      << "1"
                                      << "25"
                                      << "3" << kPositionRange << false;
    QTest::newRow("read all: box 0") << "cmdReadSNAll"
                                     << "1"
                                     << "0"
                                     << "3" << kPositionRange << false;
    QTest::newRow("read all: box -1") << "cmdReadSNAll"
                                      << "1"
                                      << "-1"
                                      << "3" << kPositionRange << false;
}

// Whether or not the window had switched, a refusal leaves the position, the listing, the state
// box and the command box as they were. The texts put in beforehand make an unwanted clearing
// visible.
void tst_Readback::refused()
{
    QFETCH(QString, button);
    QFETCH(QString, address);
    QFETCH(QString, box);
    QFETCH(QString, dataLength);
    QFETCH(QString, message);
    QFETCH(bool, switched);

    WindowFixture f;
    QVERIFY(f.startWithSim(sensorArgs(2)));
    ModalWatcher watcher;
    f.w->TXTSN->setText(QStringLiteral("earlier\r\n"));
    f.w->txtState->setText(QStringLiteral(" 01 02"));
    f.setText("txtStationID", address);
    f.setText("txtSensorid2", box);
    f.setText("txtDataLength", dataLength);

    f.click(button);
    QCOMPARE(watcher.texts(), QStringList{message});
    QCOMPARE(watcher.boxes[0].title, frmMain::appTitle());
    QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // For the read-all rows this shows that the series did not start; for the others, that a
    // single read does not start one.
    QVERIFY(!f.w->Timer6->isActive());
    QCOMPARE(f.text("txtSensorid2"), box);
    QCOMPARE(f.text("TXTSN"), QStringLiteral("earlier\r\n"));
    QCOMPARE(f.text("txtState"), QStringLiteral(" 01 02"));
    QCOMPARE(f.text("txtCommand"), QString());
    QCOMPARE(f.st().OpMode, switched ? opmode::ReadSerial : opmode::None);
    QCOMPARE(f.w->TXTSN->isVisibleTo(f.w.get()), switched);
    QCOMPARE(f.bytesBeforeSearch(), QByteArray());
}

// With the port closed the request is still built and shown and the box moves from 5 to 6. The
// lamp is the only sign that nothing was sent.
void tst_Readback::readOnePortClosed()
{
    WindowFixture f;
    f.startWithoutPort();
    ModalWatcher watcher;
    f.setText("txtSensorid2", "5");
    f.setText("txtDataLength", "24");

    f.click("cmdReadSensorID");
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
    QCOMPARE(f.text("txtCommand"), QStringLiteral("01 23 01 05 00 08 D4 36 "));
    QCOMPARE(f.text("txtSensorid2"), QStringLiteral("6"));
}

// A series reads positions 1 to the data length one tick apart, whatever the box held.
void tst_Readback::readAllThree()
{
    // The simulator holds four sensors but the data length is 3, so a series that ran one position
    // too far would get an answer and fill entry 4.
    WindowFixture f;
    QVERIFY(f.startWithSim(sensorArgs(4)));
    ModalWatcher watcher;
    bool timerRunningAtBox = true;
    QString listingAtBox;
    watcher.onBox = [&](QMessageBox *) {
        timerRunningAtBox = f.w->Timer6->isActive();
        // Taken while the box is up, to show that the third line is already listed when completion
        // is announced.
        listingAtBox = f.text("TXTSN");
    };
    f.w->TXTSN->setText(QStringLiteral("earlier\r\n"));
    f.setText("txtSensorid2", "7");
    f.setText("txtDataLength", "3");

    f.click("cmdReadSNAll");
    // The click itself sets the box to 1, empties the listing and starts the timer; the requests
    // follow on its ticks.
    QCOMPARE(f.text("txtSensorid2"), QStringLiteral("1"));
    QCOMPARE(f.text("TXTSN"), QString());
    QVERIFY(f.w->Timer6->isActive());
    QCOMPARE(f.w->Timer6->interval(), 1000);

    // The limit is only an upper bound. At one tick a second, three reads and the completion take
    // about four seconds.
    QVERIFY(SimFixture::waitFor([&] { return !watcher.boxes.isEmpty(); }, 15000));
    QCOMPARE(watcher.texts(), QStringList{kReadDone});
    QCOMPARE(watcher.boxes[0].title, kReadDoneTitle);
    QVERIFY(!timerRunningAtBox);
    QVERIFY(!f.w->Timer6->isActive());
    // The box is left one past the last position read. Only 25 is set back, as readAllTwentyFour
    // shows.
    QCOMPARE(f.text("txtSensorid2"), QStringLiteral("4"));
    QCOMPARE(f.sim.receivedFrames(), (QStringList{readFrameText(1), readFrameText(2), readFrameText(3)}));
    const QString listing =
        listingLine(1, serialOf(1)) + listingLine(2, serialOf(2)) + listingLine(3, serialOf(3));
    QCOMPARE(listingAtBox, listing);
    QCOMPARE(f.text("TXTSN"), listing);
    for (int p = 1; p <= 3; ++p)
        QCOMPARE(f.st().SnTable[size_t(p)], serialOf(p));
    QCOMPARE(f.st().SnTable[4], QString());
}

// With the data length at 24 the box ends at 24, not 25. Takes about 25 s.
void tst_Readback::readAllTwentyFour()
{
    WindowFixture f;
    QVERIFY(f.startWithSim(sensorArgs(24)));
    ModalWatcher watcher;
    bool timerRunningAtBox = true;
    watcher.onBox = [&](QMessageBox *) { timerRunningAtBox = f.w->Timer6->isActive(); };
    f.setText("txtDataLength", "24");

    f.click("cmdReadSNAll");
    // The limit leaves more than twice the time that 24 positions take at one a second.
    QVERIFY(SimFixture::waitFor([&] { return !watcher.boxes.isEmpty(); }, 60000));
    QCOMPARE(watcher.texts(), QStringList{kReadDone});
    QVERIFY(!timerRunningAtBox);
    QCOMPARE(f.text("txtSensorid2"), QStringLiteral("24"));
    QStringList frames;
    QString listing;
    for (int p = 1; p <= 24; ++p) {
        frames << readFrameText(p);
        listing += listingLine(p, serialOf(p));
    }
    QCOMPARE(f.sim.receivedFrames(), frames);
    QCOMPARE(f.text("TXTSN"), listing);
    QCOMPARE(f.st().SnTable[24], serialOf(24));

    // Every position read is saved, the 24th too; the box is lowered as by any save.
    const QString path = f.dir.filePath("sn.txt");
    // Normally a save writes one entry fewer than the box shows. After position 24 has been read
    // the box shows 24 instead of 25, and the save has to count all 24.
    QCOMPARE(saveCount(f, watcher, path), 24);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Entries are quoted and end in CR LF. Finding the 24th at the very end shows that the last
    // position was not dropped.
    QVERIFY(file.readAll().endsWith('"' + serialOf(24).toLatin1() + "\"\r\n"));
    QCOMPARE(f.text("txtSensorid2"), QStringLiteral("23"));
    QCOMPARE(int(f.st().ChennelNum), 24);
    // The first save left the box at 23, which now follows the normal rule and gives 22. The
    // special count for 24 does not outlast the save that used it.
    QCOMPARE(saveCount(f, watcher, path), 22);
}

// All rows reach the save with the same "24" in the box and differ only in how it got there. Just
// the 24 left by reading position 24 saves 24 entries; the others save 23.
void tst_Readback::saveAfterPosition24_data()
{
    QTest::addColumn<QString>("dataLength");
    QTest::addColumn<QString>("then"); // what happens between the completion and the save
    QTest::addColumn<int>("saved");
    QTest::addColumn<QString>("boxAfter");

    QTest::newRow("position 24 read") << "24"
                                      << "" << 24 << "23";
    QTest::newRow("the box typed over with 24") << "24"
                                                << "type" << 23 << "23";
    QTest::newRow("position 23 read after it") << "24"
                                               << "read" << 23 << "23";
    // The box reaches 24 without position 24 read: it counts 23 as before.
    QTest::newRow("data length 23") << "23"
                                    << "" << 23 << "23";
}

// Read-one of position 24, then read-one again completes and leaves the box at 24, as the
// series does; only the 24 that reading position 24 left counts 24 entries.
void tst_Readback::saveAfterPosition24()
{
    QFETCH(QString, dataLength);
    QFETCH(QString, then);
    QFETCH(int, saved);
    QFETCH(QString, boxAfter);

    WindowFixture f;
    QVERIFY(f.startWithSim(sensorArgs(24)));
    f.setText("txtDataLength", dataLength);
    // Starts at the last position the data length allows, so that the second click completes. With
    // 24 the box goes 24, 25 and back to 24; with 23 it goes 23, 24 and stays.
    f.setText("txtSensorid2", dataLength == "24" ? "24" : "23");
    ModalWatcher watcher;
    f.click("cmdReadSensorID");
    // The reply must be in before the second click, or the serial number would not yet be in the
    // table to be saved.
    QVERIFY(SimFixture::waitFor([&] { return f.text("TXTSN").contains(serialOf(dataLength.toInt())); }));
    f.click("cmdReadSensorID");
    QCOMPARE(watcher.texts(), QStringList{kReadDone});
    QCOMPARE(f.text("txtSensorid2"), QStringLiteral("24"));
    if (then == "type") {
        auto *box = f.find<QLineEdit>("txtSensorid2");
        box->selectAll();
        // Real key presses replace the selected text with the same "24". Since the text ends up
        // unchanged, only the editing itself can make the save count 23.
        QTest::keyClicks(box, "24");
        QCOMPARE(box->text(), QStringLiteral("24"));
    } else if (then == "read") {
        // Reading position 23 moves the box to 24 again, this time without a completion. Its
        // serial number was not listed before, so the wait below cannot end on an older line.
        f.setText("txtSensorid2", "23");
        f.click("cmdReadSensorID");
        QVERIFY(SimFixture::waitFor([&] { return f.text("TXTSN").contains(serialOf(23)); }));
        QCOMPARE(f.text("txtSensorid2"), QStringLiteral("24"));
    }
    QCOMPARE(saveCount(f, watcher, f.dir.filePath("sn.txt")), saved);
    QCOMPARE(f.text("txtSensorid2"), boxAfter);
}

// A request that cannot be built stops a running series at once, with one message.
void tst_Readback::readAllRefusedOnce_data()
{
    // None of these values is caught when the series starts: the address is not checked then, and
    // the position is put in after the click. They are refused at the first tick.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("boxAtFirstTick");
    QTest::addColumn<QString>("message");

    QTest::newRow("address 300") << "300"
                                 << "1" << kBadStationAddress;
    QTest::newRow("position 256") << "1"
                                  << "256" << kBadReadPosition;
    QTest::newRow("position box abc") << "1"
                                      << "abc" << kBadReadPosition;
}

void tst_Readback::readAllRefusedOnce()
{
    QFETCH(QString, address);
    QFETCH(QString, boxAtFirstTick);
    QFETCH(QString, message);

    WindowFixture f;
    QVERIFY(f.startWithSim(sensorArgs(2)));
    ModalWatcher watcher;
    bool timerRunningAtBox = true;
    watcher.onBox = [&](QMessageBox *) { timerRunningAtBox = f.w->Timer6->isActive(); };
    f.setText("txtStationID", address);
    // High enough for position 256 to be taken as still to be read. With a lower data length the
    // tick would report completion instead of a refusal.
    f.setText("txtDataLength", "300");

    f.click("cmdReadSNAll");
    // The series starts even with address 300, since the address is looked at only when a request
    // is built.
    QVERIFY(f.w->Timer6->isActive());
    // Must come after the click, which checks the box and sets it to 1.
    f.setText("txtSensorid2", boxAtFirstTick); // before the first tick, a second away

    QVERIFY(SimFixture::waitFor([&] { return !watcher.boxes.isEmpty(); }, 15000));
    // The timer has to be stopped before the message opens; otherwise the next tick would hit the
    // same error and put a second box on top.
    QVERIFY(!timerRunningAtBox);
    QVERIFY(!f.w->Timer6->isActive());
    QCOMPARE(watcher.texts(), QStringList{message});
    QCOMPARE(f.text("txtSensorid2"), boxAtFirstTick);
    QCOMPARE(f.bytesBeforeSearch(), QByteArray());
    // Counted again after the line check, so that a box raised in the meantime would also fail the
    // test.
    QCOMPARE(watcher.boxes.size(), 1);
}

// A series in which positions stay silent ends with a warning naming them; what the series
// was to read no longer holds the entries of the module read before.
void tst_Readback::readAllIncomplete_data()
{
    // The message names the silent positions in decimal, separated by commas, in the order they
    // were asked.
    QTest::addColumn<QStringList>("fault");
    QTest::addColumn<QList<int>>("answered");
    QTest::addColumn<QString>("message");

    QTest::newRow("silent module") << QStringList{"--silent"} << QList<int>{}
                                   << QStringLiteral("读取未完成，以下编号没有应答: 1, 2, 3");
    QTest::newRow("position 2 gives no reply") << QStringList{"--skip-reply", "2"} << QList<int>{1, 3}
                                               << QStringLiteral("读取未完成，以下编号没有应答: 2");
}

void tst_Readback::readAllIncomplete()
{
    QFETCH(QStringList, fault);
    QFETCH(QList<int>, answered);
    QFETCH(QString, message);

    WindowFixture f;
    // All three sensors exist in the simulator; the fault only holds back replies, so the requests
    // still appear in its log.
    QVERIFY(f.startWithSim(sensorArgs(3) + fault));
    ModalWatcher watcher;
    // Old entries are put in for the three positions of the series and one beyond it, to show how
    // far the clearing reaches.
    for (int p = 1; p <= 4; ++p)
        f.w->st().SnTable[size_t(p)] = QStringLiteral("earlier module");
    f.setText("txtDataLength", "3");

    f.click("cmdReadSNAll");
    QVERIFY(SimFixture::waitFor([&] { return !watcher.boxes.isEmpty(); }, 15000));
    QCOMPARE(watcher.texts(), QStringList{message});
    QCOMPARE(watcher.boxes[0].title, kReadDoneTitle);
    // The title is the same as for a complete series, so the icon and the text are what tell the
    // two endings apart.
    QCOMPARE(watcher.boxes[0].icon, QMessageBox::Warning);
    QVERIFY(!f.w->Timer6->isActive());
    // A silent position neither stops the series nor is asked again: three positions give exactly
    // three requests.
    QCOMPARE(f.sim.receivedFrames(), (QStringList{readFrameText(1), readFrameText(2), readFrameText(3)}));
    QString listing;
    for (int p = 1; p <= 3; ++p) {
        const bool in = answered.contains(p);
        // A position without an answer must end up empty. Keeping the old text would let a later
        // save mix serial numbers of two modules.
        QCOMPARE(f.st().SnTable[size_t(p)], in ? serialOf(p) : QString());
        // Silent positions get no line of their own, so the listing simply skips them.
        if (in)
            listing += listingLine(p, serialOf(p));
    }
    QCOMPARE(f.text("TXTSN"), listing);
    QCOMPARE(f.st().SnTable[4], QStringLiteral("earlier module")); // not part of the series
}

// Supplies the application object that the window, the timer and the modal boxes depend on.
QTEST_MAIN(tst_Readback)
#include "tst_readback.moc"
