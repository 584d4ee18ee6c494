// Reading and changing the device address in the real window, over a pseudo-terminal to
// the simulator.
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "tests/support/windowfixture.h"

namespace {

const QString kBad = QStringLiteral("请指定正确的设备地址，正确值范围为0-249!");

QColor textColour(const WindowFixture &f, int box)
{
    return f.find<QLineEdit>(QStringLiteral("txtValue_%1").arg(box))->palette().color(QPalette::Text);
}

bool listingShown(const WindowFixture &f)
{
    return f.find<QWidget>("TXTSN")->isVisibleTo(f.w.get());
}

} // namespace

class tst_AddressWindow : public QObject
{
    Q_OBJECT

private slots:
    void readAddress();
    void changeAddress();
    void changeThenQuery();
    void newAddress_data();
    void newAddress();
    void oldAddressRefused_data();
    void oldAddressRefused();
    void portClosed_data();
    void portClosed();
};

void tst_AddressWindow::readAddress()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--addr", "7", "--reg", "0=8000"}));
    ModalWatcher watcher;
    f.w->setValueColours(0, 23, Qt::black);
    f.w->TXTSN->setText(QStringLiteral("earlier\r\n"));
    f.w->txtState->setText(QStringLiteral(" AA"));

    f.click("cmdReadAdd");
    QCOMPARE(f.st().OpMode, qint16(5));
    QCOMPARE(f.w->MSComm1->RThreshold(), 6);
    QCOMPARE(f.text("txtCommand"), QStringLiteral("FA 25 02 00 00 01 99 FE "));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    QCOMPARE(f.text("txtState"), QString());
    QCOMPARE(f.text("TXTSN"), QString());
    QVERIFY(listingShown(f));
    QVERIFY(f.find<QWidget>("PictureShow")->isVisibleTo(f.w.get())); // only the listing is shown
    for (int i = 0; i < 24; ++i)
        QCOMPARE(textColour(f, i), QColor(i < 20 ? Qt::red : Qt::black));

    QVERIFY(SimFixture::waitFor([&] { return f.text("txtStationID") == "7"; }, 5000));
    QCOMPARE(f.sim.receivedFrames(), QStringList{"FA 25 02 00 00 01 99 FE"});
    QCOMPARE(f.text("txtSetID_0"), QStringLiteral("7"));
    QCOMPARE(f.text("TXTSN"), QStringLiteral("设备当前地址为:\r\n7"));
    QCOMPARE(textColour(f, 0), QColor(Qt::red)); // the decoder leaves the value boxes alone
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));

    // The next query goes to the module just found.
    f.click("comDoOnce");
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == "8.000"; }, 5000));
    QVERIFY(f.sim.receivedFrames().constLast().startsWith("07 03 00 00 00 01"));
    QVERIFY(watcher.boxes.isEmpty());
}

void tst_AddressWindow::changeAddress()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--addr", "2"}));
    ModalWatcher watcher;
    f.w->TXTSN->setText(QStringLiteral("earlier"));
    f.w->TXTSN->setVisible(false);
    f.w->txtStationID->setText("9"); // the change goes to the old address, not to this one
    f.setText("txtSetID_0", "2");
    f.setText("txtSetID_1", "5");

    f.click("cmdChangeID");
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(f.st().OpMode, qint16(5));
    QCOMPARE(f.w->MSComm1->RThreshold(), 6);
    QCOMPARE(f.text("txtCommand"), QStringLiteral("02 06 0B 00 00 05 4B DE "));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    QVERIFY(listingShown(f));
    QCOMPARE(f.text("TXTSN"), QStringLiteral("earlier")); // shown, not emptied
    QCOMPARE(textColour(f, 0), QColor(Qt::red));
    QCOMPARE(textColour(f, 1), QColor(Qt::red));
    QVERIFY(SimFixture::waitFor([&] { return !f.text("txtState").isEmpty(); }, 5000));
    QCOMPARE(f.sim.receivedFrames(), QStringList{"02 06 0B 00 00 05 4B DE"});

    // The module now answers at 5 (the boxes already say so after the change).
    f.click("cmdReadAdd");
    QVERIFY(SimFixture::waitFor([&] { return f.sim.sentReplies().size() == 2; }, 5000));
    QVERIFY(SimFixture::waitFor([&] { return !f.text("TXTSN").isEmpty(); }, 5000));
    QCOMPARE(f.text("txtSetID_0"), QStringLiteral("5"));
    QCOMPARE(f.text("txtStationID"), QStringLiteral("5"));
    QCOMPARE(f.text("TXTSN"), QStringLiteral("设备当前地址为:\r\n5"));
}

// Read 9, change it to 5: the boxes name 5, not the 9 the echo came from, and the next
// query reaches the module.
void tst_AddressWindow::changeThenQuery()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--addr", "9", "--reg", "0=8000"}));
    ModalWatcher watcher;
    f.click("cmdReadAdd");
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtSetID_0") == "9"; }, 5000));
    QCOMPARE(f.text("txtStationID"), QStringLiteral("9"));

    f.setText("txtSetID_1", "5");
    f.click("cmdChangeID");
    QCOMPARE(f.text("txtCommand"), QStringLiteral("09 06 0B 00 00 05 4A A5 "));
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtState") == " 09 06 0B 00 00 05 4A A5"; }, 5000));
    QCOMPARE(f.text("txtSetID_0"), QStringLiteral("5"));
    QCOMPARE(f.text("txtStationID"), QStringLiteral("5"));
    QCOMPARE(f.text("TXTSN"), QStringLiteral("设备当前地址为:\r\n5"));

    f.click("comDoOnce");
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == "8.000"; }, 5000));
    QVERIFY(f.sim.receivedFrames().constLast().startsWith("05 03 00 00 00 01"));
    QCOMPARE(f.sim.sentReplies().size(), 3);
    QVERIFY(watcher.boxes.isEmpty());
}

void tst_AddressWindow::newAddress_data()
{
    QTest::addColumn<QString>("newText");
    QTest::addColumn<QString>("frame"); // empty: refused

    QTest::newRow("249") << "249"
                         << "01 06 0B 00 00 F9 4B AC";
    QTest::newRow("249.9 sent as 249") << "249.9"
                                       << "01 06 0B 00 00 F9 4B AC";
    QTest::newRow("0") << "0"
                       << "01 06 0B 00 00 00 8B EE";
    QTest::newRow("250") << "250" << QString();
    QTest::newRow("-1") << "-1" << QString();
    QTest::newRow("abc") << "abc" << QString();
}

void tst_AddressWindow::newAddress()
{
    QFETCH(QString, newText);
    QFETCH(QString, frame);

    WindowFixture f;
    QVERIFY(f.startWithSim({"--addr", "1"}));
    ModalWatcher watcher;
    f.w->setValueColours(0, 23, Qt::black);
    f.w->txtCommand->setText(QStringLiteral("earlier"));
    f.w->txtState->setText(QStringLiteral(" AA"));
    f.setText("txtSetID_1", newText);

    f.click("cmdChangeID");
    QCOMPARE(f.st().OpMode, qint16(5));
    QCOMPARE(textColour(f, 0), QColor(Qt::red));
    QCOMPARE(textColour(f, 1), QColor(Qt::red));
    QCOMPARE(textColour(f, 2), QColor(Qt::black));
    if (frame.isEmpty()) {
        QCOMPARE(watcher.texts(), QStringList{kBad});
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("Tarnvel"));
        QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(f.text("txtCommand"), QStringLiteral("earlier"));
        QCOMPARE(f.text("txtState"), QStringLiteral(" AA"));
        QCOMPARE(f.st().CmdHex, QString());
        // Nothing went out: the next request is the first frame the module sees.
        f.click("cmdReadAdd");
        QVERIFY(SimFixture::waitFor([&] { return !f.sim.receivedFrames().isEmpty(); }, 5000));
        QCOMPARE(f.sim.receivedFrames().constFirst(), QStringLiteral("FA 25 02 00 00 01 99 FE"));
    } else {
        QVERIFY(watcher.boxes.isEmpty());
        QCOMPARE(f.text("txtCommand"), frame + ' ');
        QVERIFY(SimFixture::waitFor([&] { return !f.sim.receivedFrames().isEmpty(); }, 5000));
        QCOMPARE(f.sim.receivedFrames().constFirst(), frame);
    }
}

void tst_AddressWindow::oldAddressRefused_data()
{
    QTest::addColumn<QString>("oldText");
    QTest::newRow("256") << "256";
    QTest::newRow("-1") << "-1";
    QTest::newRow("abc") << "abc";
}

// An old address that cannot be a frame byte is refused like a bad new one.
void tst_AddressWindow::oldAddressRefused()
{
    QFETCH(QString, oldText);

    WindowFixture f;
    QVERIFY(f.startWithSim({"--addr", "1"}));
    ModalWatcher watcher;
    f.setText("txtSetID_0", oldText);
    f.setText("txtSetID_1", "5");
    f.click("cmdChangeID");
    QCOMPARE(watcher.texts(), QStringList{kBad});
    QCOMPARE(f.st().OpMode, qint16(5));
    QCOMPARE(f.text("txtCommand"), QString());

    f.click("cmdReadAdd");
    QVERIFY(SimFixture::waitFor([&] { return !f.sim.receivedFrames().isEmpty(); }, 5000));
    QCOMPARE(f.sim.receivedFrames(), QStringList{"FA 25 02 00 00 01 99 FE"});
}

void tst_AddressWindow::portClosed_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("echo");

    QTest::newRow("read address") << "cmdReadAdd"
                                  << "FA 25 02 00 00 01 99 FE ";
    QTest::newRow("change address") << "cmdChangeID"
                                    << "01 06 0B 00 00 01 4A 2E ";
}

// With the port closed: red lamp, the echo shown, no message, PortReady untouched.
void tst_AddressWindow::portClosed()
{
    QFETCH(QString, button);
    QFETCH(QString, echo);

    WindowFixture f;
    f.startWithoutPort();
    ModalWatcher watcher;
    QVERIFY(!f.w->MSComm1->PortOpen());
    f.w->st().PortReady = true;
    f.click(button);
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
    QCOMPARE(f.text("txtCommand"), echo);
    QCOMPARE(f.st().OpMode, qint16(5));
    QCOMPARE(f.w->MSComm1->RThreshold(), 6);
    QVERIFY(f.st().PortReady);
}

QTEST_MAIN(tst_AddressWindow)
#include "tst_addresswindow.moc"
