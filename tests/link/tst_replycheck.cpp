// A block is decoded only as the answer to the outstanding request: its CRC where the receive
// threshold covers the whole frame, from the module asked, the function code (and the address
// change's register) it repeats, the registers asked, what a write or change confirms, and no
// exception reply. The window plays against a bare pty, so the test writes the exact bytes.
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "link/crc.h"
#include "tests/support/windowfixture.h"

#include <QLoggingCategory>

namespace {

QStringList g_traffic;

void keepTraffic(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    if (QByteArray(context.category ? context.category : "") == "kv5826r.traffic")
        g_traffic << message;
}

// The traffic log, kept for as long as it lives.
struct TrafficCapture
{
    QtMessageHandler previous;
    TrafficCapture()
    {
        g_traffic.clear();
        QLoggingCategory::setFilterRules(QStringLiteral("kv5826r.traffic.debug=true"));
        previous = qInstallMessageHandler(keepTraffic);
    }
    ~TrafficCapture()
    {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
    }
    static bool logged(const QString &part)
    {
        for (const QString &line : std::as_const(g_traffic)) {
            if (line.contains(part))
                return true;
        }
        return false;
    }
};

const QString kSn = QStringLiteral("28 FF 64 1E 02 00 00 5A");

// Boxes as every request of these tests reads them.
void fillBoxes(WindowFixture &f)
{
    f.setText("txtStationID", "1");
    f.setText("txtSensorReadID", "1");
    f.setText("txtObjSensorid", "1");
    f.setText("txtSensorid2", "1");
    f.setText("txtSetID_0", "2");
    f.setText("txtSetID_1", "5");
    f.w->st().SnImport[1] = kSn;
}

// Every text txtValue(0) is given from now on.
QStringList *recordValueBox(WindowFixture &f, QObject *owner)
{
    auto *shown = new QStringList;
    QObject::connect(f.find<QLineEdit>("txtValue_0"), &QLineEdit::textChanged, owner,
                     [shown](const QString &t) { *shown << t; });
    QObject::connect(owner, &QObject::destroyed, [shown] { delete shown; });
    return shown;
}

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
    void lateReplyOfAnotherKind_data();
    void lateReplyOfAnotherKind();
    void notFromItsRequest_data();
    void notFromItsRequest();
    void exceptionReply_data();
    void exceptionReply();
    void queryOfFunction4();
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
    QTest::newRow("search 01 25 01 03")
        << "cmdAutoSearch" << 9 << withCrc(QByteArray::fromHex("01250103")) << "TXTSN"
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

void tst_ReplyCheck::lateReplyOfAnotherKind_data()
{
    QTest::addColumn<QString>("first");  // the request whose reply comes late
    QTest::addColumn<int>("firstBytes"); // what it puts on the line
    QTest::addColumn<QString>("second"); // the outstanding request when it comes
    QTest::addColumn<int>("secondBytes");
    QTest::addColumn<QByteArray>("late"); // a whole, sound reply to the first
    QTest::addColumn<QString>("control"); // where the second's decoder writes
    QTest::addColumn<QByteArray>("good"); // the second's own reply
    QTest::addColumn<QString>("decoded"); // what the control ends with then

    const QByteArray queryReply = QByteArray::fromHex("0103021F40B184");
    const QByteArray serialReply = withCrc(QByteArray::fromHex("012308 28FF641E0200005A"));
    const QByteArray identifyReply = withCrc(QByteArray::fromHex("012208 28FF641E0200005A"));
    // Decoded as a reading, the address reply of the module at 9 would show 2.304.
    QTest::newRow("query, the address reply 09 25 02 09 00 54 9D")
        << "cmdReadAdd" << 8 << "comDoOnce" << 8 << QByteArray::fromHex("092502090054 9D") << "txtValue_0"
        << queryReply << "8.000";
    QTest::newRow("identification, a read-back reply")
        << "cmdReadSensorID" << 8 << "cmdAutoInput" << 8 << serialReply << "TXTSN"
        << withCrc(QByteArray::fromHex("012208 2801020304050607"))
        << QStringLiteral("传感器编号:1序列号为：28 01 02 03 04 05 06 07 \r\n");
    QTest::newRow("read-back, an identification reply")
        << "cmdAutoInput" << 8 << "cmdReadSensorID" << 8 << identifyReply << "TXTSN"
        << withCrc(QByteArray::fromHex("012308 2801020304050607"))
        << QStringLiteral("01:   28 01 02 03 04 05 06 07\r\n");
    QTest::newRow("read address, a query reply")
        << "comDoOnce" << 8 << "cmdReadAdd" << 8 << queryReply << "txtSetID_0"
        << withCrc(QByteArray::fromHex("07250207 00")) << "7";
    // Decoded as the change's echo, bytes 4 and 5 of the address reply would make 178.
    QTest::newRow("change address, the address reply")
        << "cmdReadAdd" << 8 << "cmdChangeID" << 8 << withCrc(QByteArray::fromHex("0125020100"))
        << "txtSetID_0" << QByteArray::fromHex("02060B0000054BDE") << "5";
    QTest::newRow("search, a query reply")
        << "comDoOnce" << 8 << "cmdAutoSearch" << 9 << queryReply << "TXTSN"
        << withCrc(QByteArray::fromHex("01250103")) << QStringLiteral("当前设备搜索到的传感器个数为:\r\n3");
    QTest::newRow("write, a read-back reply")
        << "cmdReadSensorID" << 8 << "cmdFirst" << 14 << serialReply << "TXTSN"
        << withCrc(QByteArray::fromHex("01220C 28FF641E0200005A 01"))
        << QStringLiteral("成功将编号为:1的传感器序列号写为：28 FF 64 1E 02 00 00 5A \r\n");
}

// The reply to an earlier request comes after the next one went out, whole and with its CRC
// right: shown and counted, but never decoded as the outstanding one's, which still is.
void tst_ReplyCheck::lateReplyOfAnotherKind()
{
    QFETCH(QString, first);
    QFETCH(int, firstBytes);
    QFETCH(QString, second);
    QFETCH(int, secondBytes);
    QFETCH(QByteArray, late);
    QFETCH(QString, control);
    QFETCH(QByteArray, good);
    QFETCH(QString, decoded);

    BarePty pty;
    WindowFixture f;
    QVERIFY(f.startWithPty(pty));
    ModalWatcher watcher;
    TrafficCapture capture;
    fillBoxes(f);
    QObject owner;
    const QStringList *shown = recordValueBox(f, &owner);

    f.click(first);
    QCOMPARE(pty.read(firstBytes).size(), firstBytes);
    f.click(second);
    QCOMPARE(pty.read(secondBytes).size(), secondBytes);
    const QString lamp = f.w->frontLamp();
    const QString before = f.text(control);
    const qint32 count = f.st().ErrCount;

    QVERIFY(pty.write(late));
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtState") == replyHex(late); }));
    QTest::qWait(20); // nothing else may follow
    QCOMPARE(f.st().ErrCount, count + 1);
    QCOMPARE(f.text(control), before);
    QCOMPARE(*shown, QStringList{});
    QCOMPARE(f.w->frontLamp(), lamp);
    QVERIFY2(TrafficCapture::logged(QStringLiteral("; not decoded")), qPrintable(g_traffic.join('\n')));

    QVERIFY(pty.write(good));
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtState") == replyHex(good); }));
    QVERIFY2(f.text(control).endsWith(decoded), qPrintable(f.text(control)));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    if (control == QLatin1String("txtValue_0"))
        QCOMPARE(*shown, QStringList{decoded});
    else
        QCOMPARE(*shown, QStringList{});
    QVERIFY(watcher.boxes.isEmpty());
}

void tst_ReplyCheck::notFromItsRequest_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("requestBytes");
    QTest::addColumn<QString>("registers"); // txtDataLength
    QTest::addColumn<QByteArray>("stray");  // whole, its CRC right, but not the answer asked
    QTest::addColumn<QString>("control");
    QTest::addColumn<QByteArray>("good");
    QTest::addColumn<QString>("decoded");

    // The threshold of 11 ends before the CRC; the address is there all the same.
    QTest::newRow("read-back, a reply from address 2")
        << "cmdReadSensorID" << 8 << "1" << withCrc(QByteArray::fromHex("022308 28FF641E0200005A")) << "TXTSN"
        << withCrc(QByteArray::fromHex("012308 2801020304050607"))
        << QStringLiteral("01:   28 01 02 03 04 05 06 07\r\n");
    // Nine bytes, the threshold of a read of two: the CRC of the whole is 00 00.
    QTest::newRow("query of two, a reply of one and 00 00")
        << "comDoOnce" << 8 << "2" << QByteArray::fromHex("0103021F40B184 0000") << "txtValue_0"
        << withCrc(QByteArray::fromHex("0103041F400FA0")) << "8.000";
    QTest::newRow("search, from the fixed address")
        << "cmdAutoSearch" << 9 << "1" << withCrc(QByteArray::fromHex("FA250103")) << "TXTSN"
        << withCrc(QByteArray::fromHex("01250102")) << QStringLiteral("当前设备搜索到的传感器个数为:\r\n2");
}

// A block its request's module did not send, or that holds other than what was asked, is shown
// and counted like a late reply of another request, and the request is still outstanding.
void tst_ReplyCheck::notFromItsRequest()
{
    QFETCH(QString, button);
    QFETCH(int, requestBytes);
    QFETCH(QString, registers);
    QFETCH(QByteArray, stray);
    QFETCH(QString, control);
    QFETCH(QByteArray, good);
    QFETCH(QString, decoded);

    BarePty pty;
    WindowFixture f;
    QVERIFY(f.startWithPty(pty));
    ModalWatcher watcher;
    TrafficCapture capture;
    fillBoxes(f);
    f.setText("txtDataLength", registers);
    QObject owner;
    const QStringList *shown = recordValueBox(f, &owner);

    f.click(button);
    QCOMPARE(pty.read(requestBytes).size(), requestBytes);
    const QString lamp = f.w->frontLamp();
    const QString before = f.text(control);
    const qint32 count = f.st().ErrCount;

    QVERIFY(pty.write(stray));
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtState") == replyHex(stray); }));
    QTest::qWait(20);
    QCOMPARE(f.st().ErrCount, count + 1);
    QCOMPARE(f.text(control), before);
    QCOMPARE(*shown, QStringList{});
    QCOMPARE(f.w->frontLamp(), lamp);
    QVERIFY2(TrafficCapture::logged(QStringLiteral("; not decoded")), qPrintable(g_traffic.join('\n')));

    QVERIFY(pty.write(good));
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtState") == replyHex(good); }));
    QVERIFY2(f.text(control).endsWith(decoded), qPrintable(f.text(control)));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    QVERIFY(watcher.boxes.isEmpty());
}

void tst_ReplyCheck::exceptionReply_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("requestBytes");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("logged"); // why it was not decoded
    QTest::addColumn<bool>("answered");  // the module asked refused: the lamp turns green

    // 61 A0 is not its CRC (C3 A1): no exception reply, and not the change's echo either.
    QTest::newRow("执行, 01 86 02 61 A0 00") << "cmdChangeID" << 8 << QByteArray::fromHex("01860261A000")
                                             << "CRC of the first 5 bytes does not match" << false;
    QTest::newRow("执行, exception 02 and a stray byte")
        << "cmdChangeID" << 8 << withCrc(QByteArray::fromHex("028602")) + QByteArray(1, '\0')
        << "exception 02 (illegal data address) to function 06" << true;
    // Five bytes, below the threshold of 6: taken at once all the same.
    QTest::newRow("执行, exception 02 alone") << "cmdChangeID" << 8 << withCrc(QByteArray::fromHex("028602"))
                                              << "exception 02 (illegal data address) to function 06" << true;
    QTest::newRow("执行, another module's exception")
        << "cmdChangeID" << 8 << QByteArray::fromHex("018602C3A1") << "exception from address 01, not 02"
        << false;
    QTest::newRow("单次, exception 02") << "comDoOnce" << 8 << withCrc(QByteArray::fromHex("038302"))
                                        << "exception 02 (illegal data address) to function 03" << true;
    QTest::newRow("单次, another module's exception")
        << "comDoOnce" << 8 << withCrc(QByteArray::fromHex("018302")) << "exception from address 01, not 03"
        << false;
    QTest::newRow("读单个, exception 04") << "cmdReadSensorID" << 8 << withCrc(QByteArray::fromHex("03A304"))
                                          << "exception 04 (server device failure) to function 23" << true;
    QTest::newRow("读单个, the exception of module 2")
        << "cmdReadSensorID" << 8 << withCrc(QByteArray::fromHex("02A304"))
        << "exception from address 02, not 03" << false;
}

// An exception reply is taken as a block of its own as soon as its five bytes are in; nothing
// of it is decoded, and the traffic log names the exception.
void tst_ReplyCheck::exceptionReply()
{
    QFETCH(QString, button);
    QFETCH(int, requestBytes);
    QFETCH(QByteArray, reply);
    QFETCH(QString, logged);
    QFETCH(bool, answered);

    BarePty pty;
    WindowFixture f;
    QVERIFY(f.startWithPty(pty));
    ModalWatcher watcher;
    TrafficCapture capture;
    fillBoxes(f);
    f.setText("txtStationID", "3");
    QObject owner;
    const QStringList *shown = recordValueBox(f, &owner);
    f.click(button);
    QCOMPARE(pty.read(requestBytes).size(), requestBytes);
    const qint32 count = f.st().ErrCount;
    const QString lamp = f.w->frontLamp();

    QVERIFY(pty.write(reply));
    QVERIFY(SimFixture::waitFor([&] { return f.text("txtState") == replyHex(reply); }));
    QTest::qWait(20);
    QCOMPARE(f.st().ErrCount, count + 1);
    QVERIFY2(TrafficCapture::logged(QStringLiteral("in: ") + logged + QStringLiteral("; not decoded")),
             qPrintable(g_traffic.join('\n')));
    QCOMPARE(f.text("txtStationID"), QStringLiteral("3")); // 40960 if bytes 4 and 5 were taken
    QCOMPARE(f.text("txtSetID_0"), QStringLiteral("2"));
    QCOMPARE(f.st().SnTable[1], QString());
    QCOMPARE(*shown, QStringList{});
    QCOMPARE(f.w->frontLamp(), answered ? QStringLiteral("imgConnected") : lamp);
    QVERIFY(watcher.boxes.isEmpty());
}

// The module refuses function 4 with exception 01: the five bytes never reach the query's
// threshold of 7, yet they are taken at once; the boxes stay red, and the module answered.
void tst_ReplyCheck::queryOfFunction4()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    ModalWatcher watcher;
    TrafficCapture capture;
    QObject owner;
    const QStringList *shown = recordValueBox(f, &owner);
    f.setText("txtFunID", "4");
    const qint32 count = f.st().ErrCount;
    f.click("comDoOnce");
    QCOMPARE(f.text("txtCommand"), QStringLiteral("01 04 00 00 00 01 31 CA "));
    QVERIFY(SimFixture::waitFor([&] { return !f.text("txtState").isEmpty(); }));
    QCOMPARE(f.text("txtState"), QStringLiteral(" 01 84 01 82 C0"));
    QCOMPARE(f.st().ErrCount, count + 1);
    QVERIFY2(TrafficCapture::logged(QStringLiteral("in: exception 01 (illegal function) to function 04")),
             qPrintable(g_traffic.join('\n')));
    QCOMPARE(*shown, QStringList{});
    QCOMPARE(f.find<QLineEdit>("txtValue_0")->palette().color(QPalette::Text), QColor(Qt::red));
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    QVERIFY(watcher.boxes.isEmpty());
}

QTEST_MAIN(tst_ReplyCheck)
#include "tst_replycheck.moc"
