// Writing imported serial numbers into positions, over a pseudo-terminal to the simulator.
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "link/crc.h"
#include "tests/support/windowfixture.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTest>

namespace {

// Serial numbers are eight two-digit hex bytes with single spaces between them, the same form the
// window's eight boxes give when joined, so the tests can compare them as plain text.
const QString kSn1 = QStringLiteral("28 FF 64 1E 02 00 00 5A");
const QString kSn2 = QStringLiteral("28 FF 9C 07 03 00 00 8B");
const QString kSn3 = QStringLiteral("28 01 02 03 04 05 06 07");
const QString kBadEntry = QStringLiteral("请先导入按正确的传感器序列号格式");
const QString kBadEntryTitle = QStringLiteral("Qarnix提示");
const QString kDone = QStringLiteral("操作结束");

// The request the simulator must see for a position and serial number, as hex text.
QString writeFrameHex(int address, int position, const QString &sn)
{
    // Twelve bytes stand before the CRC: address, 22, 0C, position and the eight bytes of the
    // serial number. fromHex skips the spaces in sn.
    QByteArray f =
        QByteArray(1, char(address)) + "\x22\x0C" + char(position) + QByteArray::fromHex(sn.toLatin1());
    const quint16 crc = crc16Modbus(f, 11);
    // The CRC goes out low byte first: for address 1, position 1 and kSn1 it is 0x02D9, so the
    // frame ends in D9 02.
    f += char(crc & 0xFF);
    f += char(crc >> 8);
    return QString::fromLatin1(f.toHex(' ').toUpper());
}

// TXTSN is mostly compared whole, character by character, so the space before the line break
// counts as much as the number.
QString confirmation(int position, const QString &sn)
{
    return QStringLiteral("成功将编号为:") + QString::number(position) +
           QStringLiteral("的传感器序列号写为：") + sn + QStringLiteral(" \r\n");
}

// Counts by the first three bytes, so only write requests to address 1 are included and other
// traffic leaves the number alone.
int writesSeen(const WindowFixture &f)
{
    int n = 0;
    for (const QString &frame : f.sim.receivedFrames())
        if (frame.startsWith(QStringLiteral("01 22 0C")))
            ++n;
    return n;
}

// Imports `entries` through the real dialog, as the operator would.
bool importEntries(WindowFixture &f, ModalWatcher &watcher, const QStringList &entries)
{
    // The import file starts with the number of entries, then has one quoted entry to a line, each
    // line ended by CR LF.
    QByteArray file = QByteArray::number(entries.size()) + "\r\n";
    for (const QString &e : entries)
        file += '"' + e.toUtf8() + "\"\r\n";
    const QString path = f.dir.filePath(QStringLiteral("import.txt"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
        return false;
    out.close();
    // The accept is queued so that it runs from the event loop once this callback has returned,
    // not from inside it. The path is captured by value.
    watcher.onFileDialog = [path](QFileDialog *d) {
        d->selectFile(path);
        QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
    };
    const int boxesBefore = int(watcher.boxes.size());
    f.click(QStringLiteral("cmdOpenFile"));
    // Cleared so that a later file dialog is not answered with this file.
    watcher.onFileDialog = nullptr;
    // Both conditions matter: the count was taken over, and no message box appeared on the way.
    // Checking right after the click relies on the import being finished when click returns.
    return f.st().ChennelNum == entries.size() && watcher.boxes.size() == boxesBefore;
}

// Reads the boxes in index order 0 to 7; callers join them with a space to get the serial number
// back as one text.
QStringList boxes(const WindowFixture &f)
{
    QStringList l;
    for (int i = 0; i < 8; ++i)
        l << f.text(QStringLiteral("txtSenseSn_%1").arg(i));
    return l;
}

} // namespace

// Each test builds its own window, simulator and ModalWatcher, presses the buttons by name, and
// then checks three things against each other: the frames the simulator received, the texts the
// window shows, and the message boxes the watcher recorded. Frames and confirmations arrive
// through the event loop, so they are polled with waitFor, while the direct effects of a click are
// checked at once. Absence can't be polled, so those tests wait a fixed time first.
class TestWriteSnWindow : public QObject
{
    Q_OBJECT

private slots:
    void firstWritesExample();
    void byHandWithWrap();
    void automatic();
    void nothingImported();
    void badEntry_data();
    void badEntry();
    void nextWithBadPositionBox();
    void automaticStopsAtBadEntry();
    void stopAndRestart();
    void closedPort();
};

void TestWriteSnWindow::firstWritesExample()
{
    WindowFixture f;
    QVERIFY(f.startWithSim());
    ModalWatcher watcher;
    QVERIFY(importEntries(f, watcher, {kSn1, kSn2}));
    // The import has already put text into TXTSN. Confirmations are appended to it, so it is kept
    // as the prefix of the expected text.
    const QString listing = f.text("TXTSN");

    // A value other than 1 shows that cmdFirst sets the position itself instead of using what the
    // box holds.
    f.setText("txtObjSensorid", "7");
    f.click("cmdFirst");
    const QString frame = QStringLiteral("01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02");
    QCOMPARE(writeFrameHex(1, 1, kSn1), frame); // the helper agrees with the worked example
    // The window ends the displayed request with a space, which the simulator's text for the same
    // frame lacks.
    QCOMPARE(f.text("txtCommand"), frame + " ");
    QCOMPARE(f.text("txtObjSensorid"), QStringLiteral("1"));
    QCOMPARE(int(f.st().OpMode), 8);
    QCOMPARE(int(f.st().ReplyLen), 14);
    QCOMPARE(int(f.st().CmdLenth), 14);
    QCOMPARE(f.w->MSComm1->RThreshold(), 13); // one fewer than the reply
    QVERIFY(SimFixture::waitFor([&] { return f.sim.receivedFrames().contains(frame); }, 5000));
    QVERIFY(SimFixture::waitFor([&] { return f.text("TXTSN").size() > listing.size(); }, 5000));
    QCOMPARE(f.text("TXTSN"), listing + confirmation(1, kSn1));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    QVERIFY(watcher.boxes.isEmpty());
}

void TestWriteSnWindow::byHandWithWrap()
{
    WindowFixture f;
    QVERIFY(f.startWithSim());
    ModalWatcher watcher;
    const QStringList sns{kSn1, kSn2, kSn3};
    QVERIFY(importEntries(f, watcher, sns));
    const QString listing = f.text("TXTSN");

    // Grows by one confirmation per pass, so a lost, repeated or misplaced line fails at the
    // position where it happens.
    QString expected = listing;
    for (int p = 1; p <= 3; ++p) {
        f.click(p == 1 ? "cmdFirst" : "cmdWriteNext");
        QCOMPARE(f.text("txtObjSensorid"), QString::number(p));
        QCOMPARE(boxes(f).join(' '), sns.at(p - 1));
        const QString frame = writeFrameHex(1, p, sns.at(p - 1));
        QVERIFY(SimFixture::waitFor([&] { return f.sim.receivedFrames().contains(frame); }, 5000));
        expected += confirmation(p, sns.at(p - 1));
        QVERIFY(SimFixture::waitFor([&] { return f.text("TXTSN") == expected; }, 5000));
    }
    QVERIFY(watcher.boxes.isEmpty());

    watcher.answer = QMessageBox::Cancel; // whichever button: the same
    // The box holds 3 and only three entries exist, so this press shows the message, puts the box
    // back to 1 and sends nothing.
    f.click("cmdWriteNext");
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes.first().text, QStringLiteral("导入的序列号条数仅为3,下一个就循环操作了！"));
    QCOMPARE(watcher.boxes.first().title, frmMain::appTitle());
    QCOMPARE(watcher.boxes.first().buttons, QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(f.text("txtObjSensorid"), QStringLiteral("1"));
    // Gives an unwanted fourth request time to arrive; without the wait the count could still be 3
    // just because the frame was on its way.
    QTest::qWait(300);
    QCOMPARE(writesSeen(f), 3);

    // After the wrap the next press writes position 2.
    f.click("cmdWriteNext");
    const QString frame2 = writeFrameHex(1, 2, kSn2);
    QVERIFY(SimFixture::waitFor([&] { return writesSeen(f) == 4; }, 5000));
    QCOMPARE(f.sim.receivedFrames().last(), frame2);
    QCOMPARE(f.text("txtObjSensorid"), QStringLiteral("2"));
}

// Real timer: requests 2, 4 and 6 s after the click, then the end message.
void TestWriteSnWindow::automatic()
{
    WindowFixture f;
    QVERIFY(f.startWithSim());
    ModalWatcher watcher;
    const QStringList sns{kSn1, kSn2, kSn3};
    QVERIFY(importEntries(f, watcher, sns));
    const QString listing = f.text("TXTSN");

    bool timerStoppedAtMessage = false;
    QString boxAtMessage;
    // The lambda records the state while the message is being shown, since looking after it has
    // closed would not prove that the timer stopped first.
    watcher.onBox = [&](QMessageBox *) {
        timerStoppedAtMessage = !f.w->Timer3->isActive();
        boxAtMessage = f.text("txtObjSensorid");
    };
    // The first confirmation arrives while the box already names the next position.
    QString boxAtFirstConfirmation;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        if (boxAtFirstConfirmation.isEmpty() && f.text("TXTSN").contains(confirmation(1, kSn1)))
            boxAtFirstConfirmation = f.text("txtObjSensorid");
    });
    // Polling every 5 ms samples the box soon after the confirmation appears, long before the next
    // tick 2 s later can move it on from 2.
    probe.start(5);

    f.setText("txtObjSensorid", "9");
    f.click("cmdWriteAllSn");
    QCOMPARE(f.text("txtObjSensorid"), QStringLiteral("1"));
    QVERIFY(f.w->Timer3->isActive());
    QCOMPARE(f.w->Timer3->interval(), 2000);
    QVERIFY(SimFixture::waitFor([&] { return !watcher.boxes.isEmpty(); }, 15000));
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes.first().text, kDone);
    QCOMPARE(watcher.boxes.first().title, QStringLiteral("系统提示"));
    QCOMPARE(watcher.boxes.first().buttons, QMessageBox::Ok | QMessageBox::Cancel);
    QVERIFY(timerStoppedAtMessage);
    // The box moves on after positions 1 and 2 but stays at 3 after the last one, instead of
    // naming a fourth position.
    QCOMPARE(boxAtMessage, QStringLiteral("3"));

    QStringList frames;
    for (int p = 1; p <= 3; ++p)
        frames << writeFrameHex(1, p, sns.at(p - 1));
    // The end message may come before the simulator has recorded the last frame, so wait for three
    // and then compare the whole list, which also rules out repeats and a wrong order.
    QVERIFY(SimFixture::waitFor([&] { return f.sim.receivedFrames().size() >= 3; }, 5000));
    QCOMPARE(f.sim.receivedFrames(), frames);
    const QString expected = listing + confirmation(1, kSn1) + confirmation(2, kSn2) + confirmation(3, kSn3);
    QVERIFY(SimFixture::waitFor([&] { return f.text("TXTSN") == expected; }, 5000));
    QCOMPARE(boxAtFirstConfirmation, QStringLiteral("2"));
    QCOMPARE(f.text("txtObjSensorid"), QStringLiteral("3"));
    QVERIFY(!f.w->Timer3->isActive());

    // The module now holds what was written: read it back.
    f.setText("txtDataLength", "3");
    f.click("cmdReadSNAll");
    // The end message of the writing run is already in the list, so this looks for the reading
    // message among the texts rather than at the first one.
    QVERIFY(SimFixture::waitFor([&] { return watcher.texts().contains(QStringLiteral("读取完成")); }, 10000));
    QCOMPARE(f.st().SnTable[1], kSn1);
    QCOMPARE(f.st().SnTable[2], kSn2);
    QCOMPARE(f.st().SnTable[3], kSn3);
}

void TestWriteSnWindow::nothingImported()
{
    WindowFixture f;
    QVERIFY(f.startWithSim());
    ModalWatcher watcher;

    f.click("cmdFirst");
    QCOMPARE(watcher.texts(), QStringList{kBadEntry});
    QCOMPARE(watcher.boxes.last().title, kBadEntryTitle);
    // The cast gives both sides of the comparison the same flags type; a single button is a plain
    // enum value, unlike the Ok | Cancel used elsewhere.
    QCOMPARE(watcher.boxes.last().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

    f.click("cmdWriteNext");
    QCOMPARE(watcher.texts(), (QStringList{kBadEntry, kBadEntry}));
    QCOMPARE(f.text("txtObjSensorid"), QStringLiteral("2")); // raised before the check

    f.click("cmdWriteAllSn");
    // Three boxes in total means that the automatic run added just its end message and no
    // complaint about an entry.
    QVERIFY(SimFixture::waitFor([&] { return watcher.boxes.size() == 3; }, 8000));
    QCOMPARE(watcher.boxes.last().text, kDone);
    QVERIFY(!f.w->Timer3->isActive());
    QCOMPARE(writesSeen(f), 0);
    QCOMPARE(f.sim.receivedFrames(), QStringList{});
}

void TestWriteSnWindow::badEntry_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("address");

    // Hex 100 is 256, one more than a byte can hold.
    QTest::newRow("byte 100") << "28 FF 64 1E 02 00 00 100"
                              << "1";
    QTest::newRow("byte G1") << "28 FF 64 1E G1 00 00 5A"
                             << "1";
    // The trailing space makes split return an eighth, empty part, so the number of parts is right
    // and the value is not.
    QTest::newRow("empty byte") << "28 FF 64 1E 02 00 00 "
                                << "1";
    // The doubled space gives an empty second part and nine parts in all.
    QTest::newRow("two spaces") << "28  FF 64 1E 02 00 00 5A"
                                << "1";
    QTest::newRow("seven parts") << "28 FF 64 1E 02 00 00"
                                 << "1";
    QTest::newRow("address 256") << kSn1 << "256";
    QTest::newRow("address abc") << kSn1 << "abc";
}

// Entry 1 and entry 2 both bad: 第一个 and 下一个 show the message and send nothing.
void TestWriteSnWindow::badEntry()
{
    QFETCH(QString, entry);
    QFETCH(QString, address);

    WindowFixture f;
    QVERIFY(f.startWithSim());
    ModalWatcher watcher;
    // Entries are set directly, without the import. The count of 2 lets 下一个 go from 1 to 2 instead
    // of wrapping.
    f.w->st().SnImport[1] = entry;
    f.w->st().SnImport[2] = entry;
    f.w->st().ChennelNum = 2;
    f.setText("txtStationID", address);
    // Filled beforehand so that the later check can tell a cleared box from one that was empty all
    // along.
    f.find<MultiLineBox>("txtState")->setText(" 01 02");

    f.click("cmdFirst");
    QCOMPARE(watcher.texts(), QStringList{kBadEntry});
    QCOMPARE(watcher.boxes.last().title, kBadEntryTitle);
    f.click("cmdWriteNext");
    QCOMPARE(watcher.texts(), (QStringList{kBadEntry, kBadEntry}));
    QCOMPARE(f.text("txtObjSensorid"), QStringLiteral("2"));

    QTest::qWait(300);
    QCOMPARE(f.sim.receivedFrames(), QStringList{});
    QCOMPARE(f.text("txtCommand"), QString());
    // An entry that cuts into eight parts got as far as the frame: the request was prepared.
    if (entry.split(' ').size() >= 8) {
        // These effects stay although nothing is sent. The seven-part row is left out here because
        // it is refused before any of them happens.
        QCOMPARE(int(f.st().OpMode), 8);
        QCOMPARE(f.w->MSComm1->RThreshold(), 0);
        QCOMPARE(f.text("txtState"), QString());
        QCOMPARE(f.w->frontLamp(), QStringLiteral("ImgYellow"));
    }
}

void TestWriteSnWindow::nextWithBadPositionBox()
{
    WindowFixture f;
    QVERIFY(f.startWithSim());
    ModalWatcher watcher;
    QVERIFY(importEntries(f, watcher, {kSn1, kSn2}));
    f.setText("txtObjSensorid", "x1");
    f.click("cmdWriteNext");
    QCOMPARE(watcher.texts(), QStringList{kBadEntry});
    // A position that is not a number is left as typed, whereas a bad entry is found only after
    // the box has been raised.
    QCOMPARE(f.text("txtObjSensorid"), QStringLiteral("x1"));
    // Rounded to the nearest: 1.5 + 1 = 2.5 names entry 2, written to position 2.
    f.setText("txtObjSensorid", "1.5");
    f.click("cmdWriteNext");
    QCOMPARE(f.text("txtObjSensorid"), QStringLiteral("2.5"));
    // The tie at 2.5 goes to 2, for the entry as well as for the position in the frame.
    QCOMPARE(boxes(f).join(' '), kSn2);
    QVERIFY(SimFixture::waitFor([&] { return f.sim.receivedFrames().contains(writeFrameHex(1, 2, kSn2)); },
                                5000));
}

// A failure during a tick: the timer stops, nothing is sent for that tick, one message.
void TestWriteSnWindow::automaticStopsAtBadEntry()
{
    WindowFixture f;
    QVERIFY(f.startWithSim());
    ModalWatcher watcher;
    // The import takes the bad entry without a message; it is refused only when its turn to be
    // written comes.
    QVERIFY(importEntries(f, watcher, {kSn1, "28 FF 64 1E G1 00 00 5A", kSn3}));
    bool timerStoppedAtMessage = false;
    watcher.onBox = [&](QMessageBox *) { timerStoppedAtMessage = !f.w->Timer3->isActive(); };
    f.click("cmdWriteAllSn");
    QVERIFY(SimFixture::waitFor([&] { return !watcher.boxes.isEmpty(); }, 10000));
    QCOMPARE(watcher.boxes.first().text, kBadEntry);
    QCOMPARE(watcher.boxes.first().title, kBadEntryTitle);
    QVERIFY(timerStoppedAtMessage);
    QVERIFY(!f.w->Timer3->isActive());
    QTest::qWait(2500); // a further tick would have come by now
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(f.sim.receivedFrames(), QStringList{writeFrameHex(1, 1, kSn1)});
    // The first tick wrote position 1 and moved the box to 2. The second failed there, so the box
    // names the bad entry and the good third one is not sent.
    QCOMPARE(f.text("txtObjSensorid"), QStringLiteral("2"));
}

void TestWriteSnWindow::stopAndRestart()
{
    WindowFixture f;
    QVERIFY(f.startWithSim());
    ModalWatcher watcher;
    QVERIFY(importEntries(f, watcher, {kSn1, kSn2, kSn3}));
    f.click("cmdWriteAllSn");
    QVERIFY(SimFixture::waitFor([&] { return writesSeen(f) == 1; }, 5000));
    f.click("cmdStopWrite");
    QVERIFY(!f.w->Timer3->isActive());
    QCOMPARE(f.text("txtObjSensorid"), QStringLiteral("2")); // kept
    // Restarting doesn't resume at the kept 2: the box goes back to 1, and the first entry is sent
    // a second time.
    f.click("cmdWriteAllSn");
    QCOMPARE(f.text("txtObjSensorid"), QStringLiteral("1"));
    QVERIFY(SimFixture::waitFor([&] { return writesSeen(f) == 2; }, 5000));
    QCOMPARE(f.sim.receivedFrames().last(), writeFrameHex(1, 1, kSn1)); // from position 1 again
    f.click("cmdStopWrite");
    QVERIFY(watcher.boxes.isEmpty());
}

void TestWriteSnWindow::closedPort()
{
    WindowFixture f;
    // With no port the request is still built, shown and given its mode; only the lamp tells the
    // operator, as no message appears.
    f.startWithoutPort();
    f.w->st().SnImport[1] = kSn1;
    f.w->st().ChennelNum = 1;
    ModalWatcher watcher;
    f.click("cmdFirst");
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(f.text("txtCommand"), QStringLiteral("01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02 "));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
    QCOMPARE(int(f.st().OpMode), 8);
}

// Creates a QApplication, which the widgets need. The moc file is included below because the
// Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestWriteSnWindow)
#include "tst_writesn_window.moc"
