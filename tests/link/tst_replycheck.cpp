// The CRC of a reply whose whole frame the receive threshold covers is checked before its
// decoder runs; the window plays against a bare pty, so the test writes the exact bytes.
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "link/crc.h"
#include "tests/support/windowfixture.h"

namespace {

QByteArray damaged(QByteArray frame)
{
    frame[frame.size() - 1] = char(quint8(frame.at(frame.size() - 1)) ^ 0x01);
    return frame;
}

} // namespace

class tst_ReplyCheck : public QObject
{
    Q_OBJECT

private slots:
    void badCrcNotDecoded_data();
    void badCrcNotDecoded();
    void uncheckedKinds_data();
    void uncheckedKinds();
};

void tst_ReplyCheck::badCrcNotDecoded_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("requestBytes"); // what goes out on the line
    QTest::addColumn<QByteArray>("reply"); // a good reply; the test damages its CRC first
    QTest::addColumn<QString>("control");  // where the decoder writes
    QTest::addColumn<QString>("decoded");  // what it writes there
    QTest::addColumn<QByteArray>("after"); // bytes after the damaged frame

    QTest::newRow("register query 01 03 02 1F 40")
        << "comDoOnce" << 8 << QByteArray::fromHex("0103021F40B184") << "txtValue_0"
        << "8.000" << QByteArray();
    QTest::newRow("identification 01 22 08 28 ..")
        << "cmdAutoInput" << 8 << withCrc(QByteArray::fromHex("012208 2801020304050607")) << "TXTSN"
        << QStringLiteral("传感器编号:1序列号为：28 01 02 03 04 05 06 07 \r\n") << QByteArray();
    QTest::newRow("search FA 25 01 03")
        << "cmdAutoSearch" << 9 << withCrc(QByteArray::fromHex("FA250103")) << "TXTSN"
        << QStringLiteral("当前设备搜索到的传感器个数为:\r\n3") << QByteArray();
    // Bytes after the frame are not part of it: the check covers the threshold's bytes only.
    QTest::newRow("register query, a byte after the frame")
        << "comDoOnce" << 8 << QByteArray::fromHex("0103021F40B184") << "txtValue_0"
        << "8.000" << QByteArray::fromHex("B184");
}

void tst_ReplyCheck::badCrcNotDecoded()
{
    QFETCH(QString, button);
    QFETCH(int, requestBytes);
    QFETCH(QByteArray, reply);
    QFETCH(QString, control);
    QFETCH(QString, decoded);
    QFETCH(QByteArray, after);

    BarePty pty;
    WindowFixture f;
    QVERIFY(f.startWithPty(pty));
    ModalWatcher watcher;
    f.setText("txtSensorReadID", "1");
    f.setText("txtObjSensorid", "1");
    f.click(button);
    QCOMPARE(pty.read(requestBytes).size(), requestBytes);
    const QString lamp = f.w->frontLamp();
    const QString before = f.text(control);
    const qint32 count = f.st().ErrCount;

    const QByteArray bad = damaged(reply) + after;
    QVERIFY(pty.write(bad));
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtState") == replyHex(bad); }));
    QCOMPARE(f.st().ErrCount, count + 1);
    QCOMPARE(f.text(control), before);
    QCOMPARE(f.w->frontLamp(), lamp);

    // The request is still outstanding: a good reply right after it is decoded.
    QVERIFY(pty.write(reply));
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtState") == replyHex(reply); }));
    QCOMPARE(f.st().ErrCount, count + 2);
    QCOMPARE(f.text(control), decoded);
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    QVERIFY(watcher.boxes.isEmpty());
}

void tst_ReplyCheck::uncheckedKinds_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("decoded");

    QTest::newRow("read address") << "cmdReadAdd"
                                  << "txtSetID_0"
                                  << "7";
    QTest::newRow("read-back") << "cmdReadSensorID"
                               << "TXTSN" << QStringLiteral("01:   28 FF 64 1E 02 00 00 5A\r\n");
}

// The threshold of these ends before their CRC: they decode as before, whatever it says.
void tst_ReplyCheck::uncheckedKinds()
{
    QFETCH(QString, button);
    QFETCH(QString, control);
    QFETCH(QString, decoded);

    WindowFixture f;
    QVERIFY(f.startWithSim({"--addr", "7", "--sensor", "1=28FF641E0200005A", "--bad-crc"}));
    ModalWatcher watcher;
    f.setText("txtStationID", "7");
    f.setText("txtSensorid2", "1");
    f.click(button);
    QVERIFY(SimFixture::waitFor([&] { return f.text(control) == decoded; }));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    QVERIFY(watcher.boxes.isEmpty());
}

QTEST_MAIN(tst_ReplyCheck)
#include "tst_replycheck.moc"
