// A user's file-size limit makes a save fail with its warning; it never ends the program.
// The saves run in a child process that starts as the program does, with SIGXFSZ at its
// default: a test process that ignores the signal itself would hide the fault.
#include "app/safefile.h"
#include "tests/support/windowfixture.h"

#include <QComboBox>
#include <QDir>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const char kChildVar[] = "KV5826R_FSZ_CHILD"; // "<case>" makes this executable the child

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The window with both saves at hand; the limit is set once the program has started, as a
// user's `ulimit -f` would be in force.
int runChild(const QString &which)
{
    WindowFixture f;
    if (which == QLatin1String("settings")) {
        if (!f.startWithSim())
            return 10;
        f.find<QComboBox>("Combo2")->setCurrentIndex(0);
    } else {
        f.startWithoutPort();
        f.w->st().SnTable[1] = QStringLiteral("28 FF 64 1E 02 00 00 5A");
        f.setText("txtSensorid2", "2");
    }
    ModalWatcher watcher;
    const QString snPath = f.dir.filePath("sn.txt");
    watcher.onFileDialog = [snPath](QFileDialog *d) {
        d->selectFile(snPath);
        QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
    };
    rlimit l{};
    getrlimit(RLIMIT_FSIZE, &l);
    l.rlim_cur = 4;
    if (setrlimit(RLIMIT_FSIZE, &l) != 0)
        return 11;
    f.click(which == QLatin1String("settings") ? "cmdCom" : "cmdSaveSn");
    SimFixture::waitFor([&] { return !watcher.boxes.isEmpty(); }, 5000);
    for (const SeenBox &b : watcher.boxes)
        std::printf("box: %s\n", b.text.toUtf8().constData());
    std::printf("file: %s\n",
                readAll(which == QLatin1String("settings") ? f.dir.filePath("comm.set") : snPath)
                    .toHex()
                    .constData());
    std::fflush(stdout);
    return 0;
}

} // namespace

class tst_FileSizeSignal : public QObject
{
    Q_OBJECT

private slots:
    void saveUnderLimit_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QByteArray>("fileAfter");
        QTest::newRow("保存设置") << "settings" << QStringLiteral("串口设置保存失败")
                                  << QByteArray("3,19200\r\n");
        QTest::newRow("serial numbers") << "sn" << QStringLiteral("序列号保存失败") << QByteArray();
    }
    void saveUnderLimit()
    {
        QFETCH(QString, which);
        QFETCH(QString, warning);
        QFETCH(QByteArray, fileAfter);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildVar), which);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A group of its own: a child the signal ended leaves its simulator behind, to be ended here.
        child.setChildProcessModifier([] { ::setpgid(0, 0); });
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        const qint64 group = child.processId();
        const bool finished = child.waitForFinished(60000);
        ::kill(-pid_t(group), SIGKILL);
        QVERIFY(finished);
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit,
                 qPrintable(QStringLiteral("ended by a signal; output: ") + out));
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(out.contains(QStringLiteral("box: ") + warning), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("file: ") + QString::fromLatin1(fileAfter.toHex()) +
                              QLatin1Char('\n')),
                 qPrintable(out));
    }
};

int main(int argc, char *argv[])
{
    const QByteArray which = qgetenv(kChildVar);
    if (!which.isEmpty()) {
        std::signal(SIGXFSZ, SIG_DFL); // whatever the parent had, start as a fresh process
        ignoreFileSizeSignal();        // what the program's main() does first
        QApplication app(argc, argv);
        return runChild(QString::fromLatin1(which));
    }
    QApplication app(argc, argv);
    tst_FileSizeSignal t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}

#include "tst_filesizesignal.moc"
