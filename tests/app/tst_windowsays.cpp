// The window says what went wrong: a query with no port chosen, a save that cannot be made,
// a cycle stopped by a refused box. Each box keeps its first line and, where it has one, gives
// its reason on the second, in the window's Chinese.
#include "app/mscomm.h"
#include "app/portpaths.h"
#include "tests/support/windowfixture.h"

#include <QComboBox>
#include <QDir>
#include <QRegularExpression>

namespace {

const QString kPortError = QStringLiteral("打开串口出错，请确定串口是否已被占用");
const QString kNoPort = QStringLiteral("尚未选择串口：请在“串口号”中选择一个端口，然后点“保存设置”保存");
const QString kSaveFailed = QStringLiteral("串口设置保存失败");

QColor textColour(const WindowFixture &f, int box)
{
    return f.find<QLineEdit>(QStringLiteral("txtValue_%1").arg(box))->palette().color(QPalette::Text);
}

// Sets an environment variable for the life of the object.
class EnvVar
{
public:
    EnvVar(const char *name, const QByteArray &value) : m_name(name), m_old(qgetenv(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvVar()
    {
        if (m_old.isNull())
            qunsetenv(m_name);
        else
            qputenv(m_name, m_old);
    }

private:
    const char *m_name;
    QByteArray m_old;
};

} // namespace

class tst_WindowSays : public QObject
{
    Q_OBJECT

private slots:
    void boxes_data();
    void boxes();
    void cycleStoppedByRefusedBox();
};

void tst_WindowSays::boxes_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("first");
    // The second line; {dir} stands for the program folder. Empty: the box has one line.
    QTest::addColumn<QString>("second");

    QTest::newRow("no comm.set") << "no comm.set"
                                 << "comDoOnce" << kPortError << kNoPort;
    QTest::newRow("comm.set naming COM20") << "COM20"
                                           << "comDoOnce" << kPortError << kNoPort;
    QTest::newRow("HOME that cannot be made")
        << "home"
        << "cmdCom" << kSaveFailed << QStringLiteral("无法创建文件夹：{dir}；路径中有一项不是文件夹");
    QTest::newRow("comm.set is a folder")
        << "folder"
        << "cmdCom" << kSaveFailed
        << QStringLiteral("无法写入：{dir}/comm.set；那里是一个文件夹：请把它删除或改名");
    // A port chosen that did not open says why, as before, not that none was chosen.
    QTest::newRow("chosen port missing")
        << "COM3 missing"
        << "comDoOnce" << kPortError
        << QStringLiteral("设备不存在：COM3 ({dir}/COM3)；请插好适配器，或把 COM3 "
                          "指向设备（kv5826r-cli assign COM3 /dev/ttyUSB0）");
}

void tst_WindowSays::boxes()
{
    QFETCH(QString, situation);
    QFETCH(QString, button);
    QFETCH(QString, first);
    QFETCH(QString, second);

    WindowFixture f;
    QTemporaryDir scratch;
    QString dir = f.dir.path();
    std::unique_ptr<EnvVar> home, xdg;
    if (situation == QLatin1String("COM20")) {
        writeCommSet(dir, 20, 9600);
    } else if (situation == QLatin1String("COM3 missing")) {
        writeCommSet(dir, 3, 19200);
        QVERIFY(QFile::link(dir + "/nowhere", dir + "/COM3")); // an adapter unplugged
    } else if (situation == QLatin1String("home")) {
        // An installed tool's folder under a HOME whose parent is a file: it cannot be made.
        QFile blocker(scratch.filePath("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        home = std::make_unique<EnvVar>("HOME", QFile::encodeName(scratch.filePath("file/home")));
        xdg = std::make_unique<EnvVar>("XDG_CONFIG_HOME", QByteArray());
        dir = programFolder(scratch.path(), nullptr, false);
        QCOMPARE(dir, scratch.filePath("file/home/.config/kv5826r"));
    } else if (situation == QLatin1String("folder")) {
        QVERIFY(QDir(dir).mkdir("comm.set"));
    }
    f.w = std::make_unique<frmMain>(dir);
    f.w->show();
    QTest::qWait(1);
    QVERIFY(!f.w->MSComm1->PortOpen());
    if (button == QLatin1String("cmdCom"))
        f.w->Combo1->setCurrentIndex(2); // COM3, not there: the save goes on all the same

    ModalWatcher watcher;
    f.click(button);
    QCOMPARE(watcher.boxes.size(), 1);
    const QStringList lines = watcher.boxes[0].text.split(QLatin1Char('\n'));
    QCOMPARE(lines.value(0), first);
    second.replace(QLatin1String("{dir}"), dir);
    QCOMPARE(lines.mid(1).join(QLatin1Char('\n')), second);
    // The reason in the box's language: nothing English in it beyond the paths and commands.
    QString words = lines.mid(1).join(QLatin1Char('\n'));
    words.remove(dir + "/comm.set")
        .remove(dir)
        .remove(QRegularExpression(QStringLiteral("COM3|kv5826r-cli assign|/dev/ttyUSB0")));
    QVERIFY2(!words.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))), qPrintable(words));
    if (button == QLatin1String("cmdCom")) {
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("系统信息"));
        QCOMPARE(watcher.boxes[0].icon, QMessageBox::Warning);
    }
}

// Once a refused box has stopped the cycle, its last value no longer looks fresh; a new cycle
// sends again and looks live at its first reply.
void tst_WindowSays::cycleStoppedByRefusedBox()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--reg", "0=8000"}));
    ModalWatcher watcher;
    f.setText("txtTimerSet", "50");
    f.click("cmdOneM");
    QVERIFY(SimFixture::waitFor(
        [&] { return f.text("txtValue_0") == "8.000" && textColour(f, 0) == QColor(Qt::black); }, 5000));
    f.setText("txtStationID", "abc");
    QVERIFY(SimFixture::waitFor([&] { return !watcher.boxes.isEmpty(); }, 5000));
    QCOMPARE(watcher.texts(), QStringList{QStringLiteral("你输入的设备地址格式有误!")});
    QVERIFY(!f.w->Timer2->isActive());
    QTest::qWait(100);
    QCOMPARE(f.text("txtValue_0"), QStringLiteral("8.000")); // the last value, shown as stale
    QCOMPARE(textColour(f, 0), QColor(Qt::red));

    const int frames = int(f.sim.receivedFrames().size());
    f.setText("txtStationID", "1");
    f.click("cmdOneM");
    QVERIFY(SimFixture::waitFor([&] { return int(f.sim.receivedFrames().size()) > frames; }, 5000));
    QVERIFY(SimFixture::waitFor([&] { return textColour(f, 0) == QColor(Qt::black); }, 5000));
    QCOMPARE(f.text("txtValue_0"), QStringLiteral("8.000"));
    f.click("cmdStopOnce");
    QCOMPARE(watcher.boxes.size(), 1);

    // Stop itself leaves the values as they are.
    QVERIFY(SimFixture::waitFor([&] { return f.w->frontLamp() == QLatin1String("imgConnected"); }, 5000));
    QTest::qWait(100);
    QCOMPARE(textColour(f, 0), QColor(Qt::black));
}

QTEST_MAIN(tst_WindowSays)
#include "tst_windowsays.moc"
