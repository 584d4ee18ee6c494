// A file that kv5826r-cli saves is imported by the window as its own.

#include "tests/support/childrun.h"
#include "tests/support/windowfixture.h"

#include <QDir>
#include <QProcess>

using childrun::cliProgram;

// Drives both programs in turn: the command-line one saves the serial numbers of a simulated
// module, then the window opens that file through its own button and dialog.
class TestCliWindow : public QObject
{
    Q_OBJECT
private slots:
    void windowImportsSavedSerials();
};

void TestCliWindow::windowImportsSavedSerials()
{
    WindowFixture f;
    const QString file = f.dir.filePath("sn.txt");
    {
        // The simulated module lives in this block alone, so it is gone before the window starts
        // and the import can draw on nothing but the file.
        SimFixture module;
        QVERIFY(module.start(f.dir.path(), 4,
                             {"--sensor", "1=28FF641E0200005A", "--sensor", "2=28FF9C070300008B"}));
        QProcess cli;
        // Position 3 is asked for although no sensor sits there, so the file has to carry an entry
        // for it and the count becomes 3, not 2.
        cli.start(cliProgram(), {"--port", module.link(), "serials", "--positions", "1-3", "-o", file});
        QVERIFY(cli.waitForFinished(120000));
        QVERIFY2(cli.exitCode() == 0, cli.readAllStandardError().constData());
    }

    f.startWithoutPort();
    ModalWatcher watcher;
    watcher.onFileDialog = [file](QFileDialog *d) {
        d->selectFile(file);
        // Queued, so the dialog closes after this handler has returned, not from inside it.
        QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
    };
    f.click("cmdOpenFile");
    QVERIFY(SimFixture::waitFor([&] { return f.st().ChennelNum == 3; }, 10000));
    QCOMPARE(watcher.texts(), QStringList{}); // no complaint about the file
    QCOMPARE(f.st().SnImport[1], QStringLiteral("28 FF 64 1E 02 00 00 5A"));
    QCOMPARE(f.st().SnImport[2], QStringLiteral("28 FF 9C 07 03 00 00 8B"));
    QCOMPARE(f.st().SnImport[3], QStringLiteral("00 00 00 00 00 00 00 00")); // no sensor there
    // The preview of entry 1 in the byte boxes, from which the window writes.
    QStringList boxes;
    for (int i = 0; i < 8; ++i)
        boxes << f.text(QStringLiteral("txtSenseSn_%1").arg(i));
    QCOMPARE(boxes, (QStringList{"28", "FF", "64", "1E", "02", "00", "00", "5A"}));
    QVERIFY(f.text("TXTSN").startsWith(QStringLiteral("该设备共有3个通道\r\n")));
}

QTEST_MAIN(TestCliWindow)
#include "tst_cliwindow.moc"
