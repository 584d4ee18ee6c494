// The one program folder of the window, the simulator and the companion: the executables'
// own folder when the build marked it and the user may write it, the configuration folder
// otherwise (made when needed).
#include "app/portpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

// Checks which folder programFolder() picks by giving it temporary folders and comparing the path
// it returns. Each row of rule_data() is one run of rule(), which builds the marker, sets HOME and
// XDG_CONFIG_HOME, makes one call and then compares. The environment belongs to the whole process,
// so rule() puts it back before its comparisons, which may leave the function early. The last test
// aims the configuration folder at a place where it cannot be made and expects both a path and an
// error text.
class tst_ProgramFolder : public QObject
{
    Q_OBJECT

private slots:
    void rule_data();
    void rule();
    void configFolderThatCannotBeMade();
};

// The cells hold words instead of paths because the temporary folders exist only while rule()
// runs, which turns each word into a real path.
void tst_ProgramFolder::rule_data()
{
    QTest::addColumn<QString>("marker");   // "file", "link", "folder", "" (none)
    QTest::addColumn<QString>("xdg");      // "abs", "relative", "" (unset)
    QTest::addColumn<bool>("readOnly");    // the executables' folder not writable
    QTest::addColumn<QString>("expected"); // "exe", "xdg" or "home": $HOME/.config/kv5826r

    QTest::newRow("build tree") << "file"
                                << "abs" << false << "exe";
    QTest::newRow("installed") << ""
                               << "abs" << false << "xdg";
    QTest::newRow("installed, no XDG_CONFIG_HOME") << ""
                                                   << "" << false << "home";
    // A relative value counts as unset, so this row expects the same folder as the one above.
    QTest::newRow("installed, relative XDG_CONFIG_HOME") << ""
                                                         << "relative" << false << "home";
    QTest::newRow("marker is a link") << "link"
                                      << "abs" << false << "xdg";
    QTest::newRow("marker is a folder") << "folder"
                                        << "abs" << false << "xdg";
    QTest::newRow("build tree the user may not write") << "file"
                                                       << "abs" << true << "xdg";
}

void tst_ProgramFolder::rule()
{
    QFETCH(QString, marker);
    QFETCH(QString, xdg);
    QFETCH(bool, readOnly);
    QFETCH(QString, expected);
    // Permission bits do not stop root, so mode 0555 would leave the folder writable and the row
    // could not show its case.
    if (readOnly && ::geteuid() == 0)
        QSKIP("root may write any folder");

    QTemporaryDir exe, home, config, elsewhere;
    const QString markerPath = QDir(exe.path()).filePath(programFolderMarker());
    if (marker == QLatin1String("file")) {
        QFile f(markerPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (marker == QLatin1String("link")) {
        // The link gets an existing regular file as its target, so it is refused for being a link
        // and not for dangling.
        QFile f(elsewhere.filePath("marker"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(QFile::link(f.fileName(), markerPath));
    } else if (marker == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(markerPath));
    }
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldXdg = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    if (xdg == QLatin1String("abs"))
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    else if (xdg == QLatin1String("relative"))
        qputenv("XDG_CONFIG_HOME", "relative/config");
    else
        qunsetenv("XDG_CONFIG_HOME");
    // Mode 0555 still allows reading and searching, so the marker stays visible and only the
    // missing write permission can decide.
    if (readOnly)
        QVERIFY(::chmod(QFile::encodeName(exe.path()).constData(), 0555) == 0);

    QString error;
    const QString got = programFolder(exe.path(), &error);

    ::chmod(QFile::encodeName(exe.path()).constData(), 0755);
    qputenv("HOME", oldHome);
    // A null array means the variable was not set at all, while one set to nothing gives an empty
    // array that is not null.
    if (oldXdg.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldXdg);

    QString want = exe.path();
    if (expected == QLatin1String("xdg"))
        want = config.filePath("kv5826r");
    else if (expected == QLatin1String("home"))
        want = home.filePath(".config/kv5826r");
    QCOMPARE(got, want);
    // Falling back to the configuration folder is a normal outcome and leaves no error text.
    QCOMPARE(error, QString());
    QVERIFY(QFileInfo(got).isDir()); // made when needed
    // Guards against the relative value being created below the current directory.
    QVERIFY(!QFileInfo::exists(QDir::current().filePath("relative")));
}

// The folder is still named, so that a save into it fails as any failed save does.
void tst_ProgramFolder::configFolderThatCannotBeMade()
{
    QTemporaryDir exe;
    const QByteArray oldXdg = qgetenv("XDG_CONFIG_HOME");
    // The kernel lets nobody create folders in /proc, not even root, so this test needs no skip.
    qputenv("XDG_CONFIG_HOME", "/proc/kv5826r-nowhere");
    QString error;
    const QString got = programFolder(exe.path(), &error);
    qputenv("XDG_CONFIG_HOME", oldXdg);
    QCOMPARE(got, QStringLiteral("/proc/kv5826r-nowhere/kv5826r"));
    QVERIFY2(error.contains(got), qPrintable(error));
}

// Only paths are tested, so a core application without a display is enough.
QTEST_GUILESS_MAIN(tst_ProgramFolder)
#include "tst_programfolder.moc"
