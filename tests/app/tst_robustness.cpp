// Nothing the operator types or the line delivers brings the window down: every decoder
// takes any block, and random box texts with random clicks leave a working window behind.
// Run under the sanitizers, this also catches any read outside a buffer.
#include "app/mscomm.h"
#include "tests/support/windowfixture.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>

class tst_Robustness : public QObject
{
    Q_OBJECT

private slots:
    void everyDecoderTakesAnyBlock_data()
    {
        QTest::addColumn<int>("opMode");
        for (int mode : {1, 2, 3, 5, 6, 8})
            QTest::newRow(qPrintable(QStringLiteral("OpMode %1").arg(mode))) << mode;
    }
    void everyDecoderTakesAnyBlock()
    {
        QFETCH(int, opMode);
        WindowFixture f;
        f.startWithoutPort();
        using Decoder = void (frmMain::*)(const QByteArray &);
        const QMap<int, Decoder> decoders = {
            {1, &frmMain::decodeRegisterReply}, {2, &frmMain::decodeIdentifyReply},
            {3, &frmMain::decodeReadSnReply},   {5, &frmMain::decodeAddressReply},
            {6, &frmMain::decodeSearchReply},   {8, &frmMain::decodeWriteReply},
        };
        const Decoder decode = decoders.value(opMode);
        QRandomGenerator rng(quint32(opMode) * 7919u);
        const QStringList starts = {"0", "1", "12", "13", "-5", "abc", "1e999", "300"};
        for (int round = 0; round < 400; ++round) {
            QByteArray block(int(rng.bounded(40)), Qt::Uninitialized);
            for (char &c : block)
                c = char(rng.bounded(256));
            if (round % 3 == 0 && block.size() > 3)
                block[3] = char(0x28); // the family code some decoders look for
            f.setText("txtStartID", starts[round % starts.size()]);
            f.setText("txtSensorid2", starts[(round / 3) % starts.size()]);
            (f.w.get()->*decode)(block);
        }
        (f.w.get()->*decode)(QByteArray());
        QVERIFY(f.w->isVisible());
    }

    void randomTextsAndClicks()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim({"--sensor", "1=28FF641E0200005A"}));
        ModalWatcher watcher; // answers every box, cancels every file dialog
        const QStringList texts = {"",      "abc",  "-1",          "0",    "1",     "2.5",  "24",
                                   "25",    "255",  "256",         "1e9",  "1e999", "0x10", " 7 ",
                                   "FF",    "G1",   "100",         "50",   "3",     "-0.5", "60001",
                                   "65536", "１２", "99999999999", "28 FF"};
        QList<QLineEdit *> boxes = f.w->findChildren<QLineEdit *>();
        boxes.removeIf([](QLineEdit *e) { return !e->objectName().startsWith(QLatin1String("txt")); });
        QList<QPushButton *> buttons = f.w->findChildren<QPushButton *>();
        buttons.removeIf([](QPushButton *b) {
            return !b->objectName().startsWith(QLatin1String("cmd")) &&
                   b->objectName() != QLatin1String("comDoOnce");
        });
        QVERIFY(boxes.size() > 30);
        QVERIFY(buttons.size() > 15);
        QRandomGenerator rng(20261231);
        for (int round = 0; round < 300; ++round) {
            QLineEdit *box = boxes[int(rng.bounded(boxes.size()))];
            box->setText(texts[int(rng.bounded(texts.size()))]);
            buttons[int(rng.bounded(buttons.size()))]->click();
            if (round % 10 == 0)
                QTest::qWait(5);
        }
        for (QTimer *t : {f.w->Timer2, f.w->Timer3, f.w->Timer6})
            t->stop();

        // Still a working tool: it finds the module (a random "执行" may have moved it) and
        // reads it once more.
        QTest::qWait(50);
        f.find<QComboBox>("Combo1")->setCurrentIndex(2);
        emit f.find<QComboBox>("Combo1")->activated(2);
        QVERIFY(f.sim.isRunning());
        // A module moved to 0 would answer the fixed address from 0, which is no module's own
        // address: the reply would be refused. Moved back first, as an operator would.
        f.setText("txtSetID_0", "0");
        f.setText("txtSetID_1", "1");
        f.click("cmdChangeID");
        QTest::qWait(100);
        f.click("cmdReadAdd");
        QVERIFY(SimFixture::waitFor(
            [&] { return f.text("TXTSN").startsWith(QStringLiteral("设备当前地址为:")); }));
        for (const auto &[name, text] :
             {std::pair{"txtFunID", "3"}, std::pair{"txtStartID", "0"}, std::pair{"txtDataLength", "1"}})
            f.setText(QLatin1String(name), QLatin1String(text));
        f.click("comDoOnce");
        const QString reply = QStringLiteral(" %1 03 02")
                                  .arg(f.text("txtStationID").toInt(), 2, 16, QLatin1Char('0'))
                                  .toUpper();
        QVERIFY(SimFixture::waitFor([&] { return f.text("txtState").startsWith(reply); }));
    }
};

QTEST_MAIN(tst_Robustness)
#include "tst_robustness.moc"
