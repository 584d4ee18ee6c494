// The traffic log: every frame out and every block in appears once in kv5826r.traffic, the
// register query's too; kv5826r.comm holds no frames. Over a pty to the simulator.
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "tests/support/windowfixture.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTest>

namespace {

QStringList g_traffic;
QStringList g_comm;

void keep(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    const QByteArray category(context.category ? context.category : "");
    if (category == "kv5826r.traffic")
        g_traffic << message;
    else if (category == "kv5826r.comm")
        g_comm << message;
}

// Installs the handler with both categories on for as long as it lives.
struct Capture
{
    QtMessageHandler previous;
    Capture()
    {
        g_traffic.clear();
        g_comm.clear();
        QLoggingCategory::setFilterRules(
            QStringLiteral("kv5826r.traffic.debug=true\nkv5826r.comm.debug=true"));
        previous = qInstallMessageHandler(keep);
    }
    ~Capture()
    {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
    }
};

} // namespace

class tst_Traffic : public QObject
{
    Q_OBJECT

private slots:
    void eachFrameOnce();
};

void tst_Traffic::eachFrameOnce()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({QStringLiteral("--reg"), QStringLiteral("0=8000")}));
    ModalWatcher watcher;

    // A serial-number file for the write, imported before the capture starts.
    const QString path = f.dir.filePath(QStringLiteral("import.txt"));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("1\r\n\"28 FF 64 1E 02 00 00 5A\"\r\n");
    out.close();
    watcher.onFileDialog = [path](QFileDialog *d) {
        d->selectFile(path);
        QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
    };
    f.click(QStringLiteral("cmdOpenFile"));
    QCOMPARE(int(f.st().ChennelNum), 1);

    Capture capture;
    const auto settle = [&](int lines) {
        const bool reached = SimFixture::waitFor([&] { return g_traffic.size() >= lines; }, 10000);
        QTest::qWait(300); // a second copy of a frame would come within this
        return reached;
    };

    f.click(QStringLiteral("comDoOnce"));
    QVERIFY2(settle(2), qPrintable(g_traffic.join('\n')));
    QCOMPARE(f.text(QStringLiteral("txtValue_0")), QStringLiteral("8.000"));

    f.click(QStringLiteral("cmdReadAdd"));
    QVERIFY2(settle(4), qPrintable(g_traffic.join('\n')));
    QCOMPARE(f.text(QStringLiteral("txtSetID_0")), QStringLiteral("1"));

    f.click(QStringLiteral("cmdFirst"));
    QVERIFY2(settle(6), qPrintable(g_traffic.join('\n')));
    QVERIFY(f.text(QStringLiteral("TXTSN")).contains(QStringLiteral("成功将编号为:1")));

    // A block is what was buffered at the receive event, which may come before the reply's
    // last bytes; so a reply line is checked as far as the event's threshold. No line ends in
    // a blank.
    const QStringList expected{
        QStringLiteral("out 01 03 00 00 00 01 84 0A"),
        QStringLiteral("in 01 03 02 1F 40 B1 84"),
        QStringLiteral("out FA 25 02 00 00 01 99 FE"),
        QStringLiteral("in 01 25 02 01 00 B2"), // the event comes at 6 of its 7 bytes
        QStringLiteral("out 01 22 0C 01 28 FF 64 1E 02 00 00 5A D9 02"),
        QStringLiteral("in 01 22 0C 28 FF 64 1E 02 00 00 5A 01"), // at 13 of its 14 bytes
    };
    QCOMPARE(g_traffic.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QRegularExpression line('^' + QRegularExpression::escape(expected.at(i)) + "( [0-9A-F]{2})*$");
        QVERIFY2(line.match(g_traffic.at(i)).hasMatch(), qPrintable(g_traffic.join('\n')));
    }

    // The other category keeps the port's own story; no frame is told twice there.
    for (const QString &line : std::as_const(g_comm))
        QVERIFY2(!line.contains(QStringLiteral("01 03 00 00")) &&
                     !line.contains(QStringLiteral("fa 25 02")) && !line.contains(QStringLiteral("01 22 0c")),
                 qPrintable(line));
}

QTEST_MAIN(tst_Traffic)
#include "tst_traffic.moc"
