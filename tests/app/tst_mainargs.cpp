// The window program's command line, run with an empty environment (no display, no platform):
// --help and --version answer without a window, a bad option is a usage error, a missing display
// is said plainly, and Qt's own options still reach Qt.
#include "app/startup.h"

#include <QDir>
#include <QProcess>
#include <QTest>

namespace {

QString windowProgram()
{
    return qEnvironmentVariable("KV5826R_WINDOW");
}

struct Run
{
    int code = -1;
    QString out, err;
};

Run run(const QStringList &args)
{
    QProcess p;
    p.setProcessEnvironment(QProcessEnvironment()); // no DISPLAY, no QT_QPA_PLATFORM, nothing
    p.start(windowProgram(), args);
    Run r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

} // namespace

class tst_MainArgs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(QFile::exists(windowProgram()), qPrintable(windowProgram())); }

    void withoutDisplay_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out"); // the start of stdout
        QTest::addColumn<QString>("err"); // a part of stderr
        const QString version = QStringLiteral("kv5826r %1\n").arg(programVersion());
        QTest::newRow("--version") << QStringList{"--version"} << 0 << version << "";
        QTest::newRow("--help") << QStringList{"--help"} << 0 << "usage: kv5826r"
                                << "";
        QTest::newRow("-h") << QStringList{"-h"} << 0 << "usage: kv5826r"
                            << "";
        QTest::newRow("after a Qt option")
            << QStringList{"-style", "Fusion", "--version"} << 0 << version << "";
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << ""
                                        << "unknown option --frobnicate\nusage: kv5826r";
        QTest::newRow("stray argument") << QStringList{"comm.set"} << 2 << ""
                                        << "unexpected argument comm.set";
        QTest::newRow("Qt option without its value") << QStringList{"-platform"} << 2 << ""
                                                     << "needs a value";
        QTest::newRow("no display")
            << QStringList{} << 1 << ""
            << "no display: set DISPLAY (or WAYLAND_DISPLAY), or run it under xvfb-run";
    }

    void withoutDisplay()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        const Run r = run(args);
        QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2%3").arg(r.code).arg(r.out, r.err)));
        if (out.isEmpty())
            QCOMPARE(r.out, QString());
        else
            QVERIFY2(r.out.startsWith(out), qPrintable(r.out));
        QVERIFY2(r.err.contains(err), qPrintable(r.err));
        QVERIFY2(!r.err.contains(QLatin1String("Reinstalling")), qPrintable(r.err));
    }

    // -platform takes the place of a display and reaches Qt: the window runs until it is ended.
    void platformOptionReachesQt()
    {
        QTemporaryDir runtime;
        QProcess p;
        QProcessEnvironment env;
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        p.setProcessEnvironment(env);
        p.start(windowProgram(), {"-platform", "offscreen"});
        QVERIFY(p.waitForStarted());
        QVERIFY2(!p.waitForFinished(1500), qPrintable(QString::fromLocal8Bit(p.readAllStandardError())));
        p.terminate();
        QVERIFY(p.waitForFinished(10000));
    }

    // An installed window (a copy with no build-tree marker beside it) started in a fresh home:
    // it makes nothing there; its folder is made by the first save.
    void startMakesNothing_data()
    {
        QTest::addColumn<bool>("xdg"); // XDG_CONFIG_HOME set (to a folder not there yet)
        QTest::newRow("HOME only") << false;
        QTest::newRow("XDG_CONFIG_HOME") << true;
    }

    void startMakesNothing()
    {
        QFETCH(bool, xdg);
        QTemporaryDir installed, home, runtime;
        const QString program = installed.filePath("kv5826r");
        QVERIFY(QFile::copy(windowProgram(), program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
        QProcessEnvironment env;
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (xdg)
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath("config"));
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(program, {});
        QVERIFY(p.waitForStarted());
        QVERIFY2(!p.waitForFinished(1500), qPrintable(QString::fromLocal8Bit(p.readAllStandardError())));
        p.terminate();
        QVERIFY(p.waitForFinished(10000));
        const QStringList made =
            QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QVERIFY2(made.isEmpty(), qPrintable(made.join(' ')));
    }
};

QTEST_GUILESS_MAIN(tst_MainArgs)
#include "tst_mainargs.moc"
