// Saving and importing serial-number files through the window and the real file dialog.
#include "app/multilinebox.h"
#include "tests/support/windowfixture.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTest>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const QString kSn1 = QStringLiteral("28 FF 64 1E 02 00 00 5A");
const QString kSn2 = QStringLiteral("28 FF 9C 07 03 00 00 8B");
const QString kBadFile = QStringLiteral("输入的文件数据格式有误！请检查");
const QString kNotNumber = QStringLiteral("你输入的编程格式有误，正确值为1-24!");
const QString kOutOfRange = QStringLiteral("你输入的传感器编号格式有误,正确的值应该为1-24!");
// The texts in the eight byte boxes when the window starts. Finding them after an import means
// that it did not touch the boxes.
const QStringList kDefaultBoxes{"40", "0", "0", "0", "0", "0", "0", "0"};
// What the boxes hold after an import that gave no entry 1, as opposed to the start texts above.
const QStringList kEmptyBoxes{"", "", "", "", "", "", "", ""};

// The two-entry file written out byte for byte, as an independent reference.
const QByteArray kExample = QByteArray::fromHex("320D0A"
                                                "22323820464620363420314520303220303020303020354122"
                                                "0D0A"
                                                "22323820464620394320303720303320303020303020384222"
                                                "0D0A");

// What a test saw of the file dialog.
struct SeenDialog
{
    // Goes up with each dialog and is not reset, so 0 proves that none was opened and 2 that a
    // second one was.
    int count = 0;
    QString title;
    QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptOpen;
    QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    QStringList filters;
    QStringList shownFilters; // as the dialog's list of file types shows them
    QString folder;
    bool confirmsOverwrite = false;
    QString name;
};

// The next file dialogs choose `path` (an empty path cancels them).
void choose(ModalWatcher &watcher, const QString &path, SeenDialog *seen = nullptr)
{
    // The handler stays in place for later dialogs until choose() is called again. It copies the
    // path but keeps just a pointer to seen, so that object must live as long as dialogs can open.
    watcher.onFileDialog = [path, seen](QFileDialog *d) {
        if (seen) {
            ++seen->count;
            seen->title = d->windowTitle();
            seen->acceptMode = d->acceptMode();
            seen->fileMode = d->fileMode();
            seen->filters = d->nameFilters();
            // This list is appended to below, unlike the other fields, so a second dialog would
            // otherwise add to the first one's entries.
            seen->shownFilters.clear();
            // fileTypeCombo is the combo box inside Qt's own file dialog. If it is not found, the
            // list stays empty and the comparison in importDialog() fails.
            if (const auto *types = d->findChild<QComboBox *>(QStringLiteral("fileTypeCombo")))
                for (int i = 0; i < types->count(); ++i)
                    seen->shownFilters << types->itemText(i);
            seen->folder = QDir(d->directory()).absolutePath();
            seen->confirmsOverwrite = !d->testOption(QFileDialog::DontConfirmOverwrite);
            seen->name = d->objectName();
        }
        if (path.isEmpty()) {
            d->reject();
            return;
        }
        d->selectFile(path);
        // accept() may open the overwrite prompt: let the watcher return to answer it.
        QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
    };
}

// A file that cannot be opened reads as empty, so tests that care about the difference ask
// QFile::exists.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opening with WriteOnly truncates an existing file. The result is false when the open fails or
// fewer bytes are accepted, so callers wrap it in QVERIFY.
bool writeAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QStringList boxes(const WindowFixture &f)
{
    QStringList l;
    for (int i = 0; i < 8; ++i)
        l << f.text(QStringLiteral("txtSenseSn_%1").arg(i));
    return l;
}

// The last byte is the index in two hex digits, 23 giving 17, so each position has its own text
// and a shift by one shows up in the saved file.
QString snText(int i)
{
    return QStringLiteral("28 00 00 00 00 00 00 %1").arg(i, 2, 16, QLatin1Char('0')).toUpper();
}

// Keeps files from growing past `limit` bytes while it lives; writes beyond fail with EFBIG.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        // The signal has to be ignored before the limit is set: its default action ends the
        // process, and only when it is ignored does the write return EFBIG.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        // Just the soft limit is lowered. The hard limit stays as it was, because a process
        // without privileges could not raise it again in the destructor.
        rlimit small = m_old;
        small.rlim_cur = limit;
        m_ok = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit()
    {
        // The limit goes first and the handler second, so at no moment is the small limit in force
        // with the default signal action.
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    // A test must check this before it relies on a failing write; if the limit was not set, the
    // save would simply succeed.
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};

} // namespace

// Each test builds its own WindowFixture with its own folder, so no file, count or table entry
// passes from one test to the next. The tests work through the named controls and compare the
// window's state, the files and the message boxes collected by ModalWatcher.
class TestSnFileWindow : public QObject
{
    Q_OBJECT

private slots:
    void exampleFromReadBack();
    void save_data();
    void save();
    void saveNames_data();
    void saveNames();
    void saveSuffixedNameExists_data();
    void saveSuffixedNameExists();
    void saveOverwritesAfterPrompt();
    void saveCancelled();
    void saveFailureKeepsOldFile();
    void neverReadPosition();
    void import_data();
    void import();
    void importCancelled();
    void importAfterGood_data();
    void importAfterGood();
    void importDialog();
    void saveAfterImportReplacesCount();
    void hugeFiles_data();
    void hugeFiles();
    void notARegularFile_data();
    void notARegularFile();
};

// Two positions really read back from the simulator, saved, then imported again.
void TestSnFileWindow::exampleFromReadBack()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({"--sensor", "1=28FF641E0200005A", "--sensor", "2=28FF9C070300008B"}));
    ModalWatcher watcher;
    f.setText("txtDataLength", "2");
    f.click("cmdReadSNAll");
    // Reading runs on after the click; the test waits up to eight seconds for the message that
    // ends it before it looks at the table.
    const bool done =
        SimFixture::waitFor([&] { return watcher.texts().contains(QStringLiteral("读取完成")); }, 8000);
    QVERIFY(done);
    // The table is used from index 1, so index and sensor position are the same number.
    QCOMPARE(f.st().SnTable[1], kSn1);
    QCOMPARE(f.st().SnTable[2], kSn2);
    // After the last reply the box stands one past the last position read. The save relies on this
    // when it takes the box less 1 as its count.
    QCOMPARE(f.text("txtSensorid2"), QStringLiteral("3"));

    const QString path = f.dir.filePath("sn.txt");
    choose(watcher, path);
    f.click("cmdSaveSn");
    QVERIFY(SimFixture::waitFor([&] { return QFile::exists(path); }, 5000));
    QCOMPARE(readAll(path), kExample);
    QCOMPARE(readAll(path).size(), 57);
    // The save writes the reduced number back, so box and count agree afterwards.
    QCOMPARE(f.text("txtSensorid2"), QStringLiteral("2"));
    QCOMPARE(int(f.st().ChennelNum), 2);

    // Reading has already shown a message, so the import is judged by whether the number grows.
    const int boxesBefore = int(watcher.boxes.size());
    // The save left the count at 2. Without this reset the wait below would be satisfied before
    // the import had done anything.
    f.w->st().ChennelNum = 0;
    f.click("cmdOpenFile");
    QVERIFY(SimFixture::waitFor([&] { return f.st().ChennelNum == 2; }, 5000));
    QCOMPARE(int(watcher.boxes.size()), boxesBefore); // no message
    QCOMPARE(f.st().SnImport[1], kSn1);
    QCOMPARE(f.st().SnImport[2], kSn2);
    QCOMPARE(boxes(f), (QStringList{"28", "FF", "64", "1E", "02", "00", "00", "5A"}));
    QCOMPARE(f.text("TXTSN"), QStringLiteral("该设备共有2个通道\r\n01#: ") + kSn1 +
                                  QStringLiteral("\r\n02#: ") + kSn2 + QStringLiteral("\r\n"));
    QVERIFY(f.find<QWidget>("TXTSN")->isVisibleTo(f.w.get()));
}

void TestSnFileWindow::save_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("message"); // empty: none, the file is written
    QTest::addColumn<QString>("boxAfter");
    QTest::addColumn<int>("count");

    // The count is the box less 1, since the box names the next position: 5 writes entries 1 to 4.
    QTest::newRow("5 saves 4") << "5" << QString() << "4" << 4;
    // One less would be 0 entries, so a box of 1 is left as it is and one entry is saved.
    QTest::newRow("1 stays 1") << "1" << QString() << "1" << 1;
    QTest::newRow("24 saves 23") << "24" << QString() << "23" << 23;
    // The subtraction keeps the fraction and the count drops it: 24.9 becomes 23.9 in the box and
    // 23 in the file.
    QTest::newRow("24.9 saves 23") << "24.9" << QString() << "23.9" << 23;
    QTest::newRow("2.5 saves 1") << "2.5" << QString() << "1.5" << 1;
    // The box is rewritten as a number, which loses the leading zero.
    QTest::newRow("leading zero") << "03" << QString() << "2" << 2;
    QTest::newRow("-3") << "-3" << kOutOfRange << "-3" << 0;
    QTest::newRow("25") << "25" << kOutOfRange << "25" << 0;
    QTest::newRow("0") << "0" << kOutOfRange << "0" << 0;
    // 0.5 is a number but rounds down to 0, so it gets the range message; abc below is no number
    // and gets the other one.
    QTest::newRow("0.5") << "0.5" << kOutOfRange << "0.5" << 0;
    QTest::newRow("abc") << "abc" << kNotNumber << "abc" << 0;
    QTest::newRow("empty") << "" << kNotNumber << "" << 0;
}

void TestSnFileWindow::save()
{
    QFETCH(QString, box);
    QFETCH(QString, message);
    QFETCH(QString, boxAfter);
    QFETCH(int, count);

    WindowFixture f;
    f.startWithoutPort();
    // All 24 entries are filled, one more than any row saves, so a count that is too high adds a
    // visible line.
    for (int i = 1; i <= 24; ++i)
        f.w->st().SnTable[size_t(i)] = snText(i);
    // 99 is not the count of any row: it must survive a refusal and be replaced by a save.
    f.w->st().ChennelNum = 99;
    ModalWatcher watcher;
    SeenDialog seen;
    const QString path = f.dir.filePath("sn.txt");
    choose(watcher, path, &seen);
    f.setText("txtSensorid2", box);
    f.click("cmdSaveSn");

    // A refusal comes before the file dialog, which is why no dialog may have been seen. File,
    // count and box all stay as they were.
    if (!message.isEmpty()) {
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes.first().text, message);
        QCOMPARE(watcher.boxes.first().title, frmMain::appTitle());
        QCOMPARE(watcher.boxes.first().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(seen.count, 0);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(int(f.st().ChennelNum), 99);
        QCOMPARE(f.text("txtSensorid2"), boxAfter);
        return;
    }
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(seen.count, 1);
    // The expected bytes are put together here and not with the code under test, so a wrong format
    // cannot confirm itself.
    QByteArray expected = QByteArray::number(count) + "\r\n";
    for (int i = 1; i <= count; ++i)
        expected += '"' + snText(i).toLatin1() + "\"\r\n";
    QCOMPARE(readAll(path), expected);
    QCOMPARE(int(f.st().ChennelNum), count);
    QCOMPARE(f.text("txtSensorid2"), boxAfter);

    // The save's own dialog: program folder, one filter, overwrite prompt, no title of its own.
    QCOMPARE(seen.name, QStringLiteral("CommonDialog1"));
    QCOMPARE(seen.acceptMode, QFileDialog::AcceptSave);
    QCOMPARE(seen.filters, QStringList{QStringLiteral("txt (*.txt)")});
    QCOMPARE(seen.folder, QDir(f.dir.path()).absolutePath());
    QVERIFY(seen.confirmsOverwrite);
    // A title left over from the import's dialog would show here.
    QVERIFY(seen.title != QStringLiteral("打开文件"));
}

void TestSnFileWindow::saveNames_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("written");
    QTest::newRow("list") << "list"
                          << "list.txt";
    QTest::newRow("list.txt") << "list.txt"
                              << "list.txt";
    QTest::newRow("LIST.TXT") << "LIST.TXT"
                              << "LIST.TXT.txt";
    QTest::newRow("sn.dat") << "sn.dat"
                            << "sn.dat.txt";
}

void TestSnFileWindow::saveNames()
{
    QFETCH(QString, chosen);
    QFETCH(QString, written);

    WindowFixture f;
    f.startWithoutPort();
    f.w->st().SnTable[1] = kSn1;
    ModalWatcher watcher;
    choose(watcher, f.dir.filePath(chosen));
    f.click("cmdSaveSn"); // the box's default "01": one entry
    QVERIFY(watcher.boxes.isEmpty());
    const QString path = f.dir.filePath(written);
    QCOMPARE(readAll(path), QByteArray("1\r\n\"" + kSn1.toLatin1() + "\"\r\n"));
    // When the suffix changes the name, nothing may be left under the name picked in the dialog.
    if (chosen != written)
        QVERIFY(!QFile::exists(f.dir.filePath(chosen)));
}

// The suffix makes another name than the dialog asked about: an existing file of that
// name is replaced only after a question of our own.
void TestSnFileWindow::saveSuffixedNameExists_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("written");
    // The same answer goes to each question of the run, both the dialog's and the window's.
    QTest::addColumn<bool>("replace"); // the answer
    QTest::newRow("list, list.txt exists, No") << "list"
                                               << "list.txt" << false;
    QTest::newRow("list, list.txt exists, Yes") << "list"
                                                << "list.txt" << true;
    QTest::newRow("LIST.TXT, LIST.TXT.txt exists, No") << "LIST.TXT"
                                                       << "LIST.TXT.txt" << false;
    QTest::newRow("LIST.TXT and LIST.TXT.txt exist, Yes twice") << "LIST.TXT"
                                                                << "LIST.TXT.txt" << true;
}

void TestSnFileWindow::saveSuffixedNameExists()
{
    QFETCH(QString, chosen);
    QFETCH(QString, written);
    QFETCH(bool, replace);

    WindowFixture f;
    f.startWithoutPort();
    f.w->st().SnTable[1] = kSn1;
    f.w->st().SnTable[2] = kSn2;
    f.w->st().ChennelNum = 7;
    const QByteArray old = "1\r\n\"old\"\r\n";
    QVERIFY(writeAll(f.dir.filePath(written), old));
    // The chosen name exists as well in just one of the rows. There the dialog asks about LIST.TXT
    // and then the window about LIST.TXT.txt, two questions in all; in the others the window's is
    // the single one.
    const bool chosenExists = replace && chosen == QLatin1String("LIST.TXT");
    if (chosenExists)
        QVERIFY(writeAll(f.dir.filePath(chosen), old)); // the dialog asks about this one itself
    ModalWatcher watcher;
    watcher.answer = replace ? QMessageBox::Yes : QMessageBox::No;
    SeenDialog seen;
    choose(watcher, f.dir.filePath(chosen), &seen);
    f.setText("txtSensorid2", "3");
    f.click("cmdSaveSn");

    QCOMPARE(watcher.boxes.size(), chosenExists ? 2 : 1);
    // The window's question is the last box, because it follows the dialog's own when there are
    // two.
    const SeenBox &q = watcher.boxes.last();
    QVERIFY2(q.text.contains(written), qPrintable(q.text));
    // English words here would mean that the dialog's built-in question was shown in place of the
    // window's.
    QVERIFY2(!q.text.contains(QLatin1String("already exists")),
             qPrintable(q.text)); // Qt's question, in Chinese
    QCOMPARE(q.title, seen.title);
    QCOMPARE(q.buttons, QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No));
    if (replace) {
        QCOMPARE(readAll(f.dir.filePath(written)), kExample);
        QCOMPARE(f.text("txtSensorid2"), QStringLiteral("2"));
        QCOMPARE(int(f.st().ChennelNum), 2);
    } else {
        // With No the save must end before it changes anything: the old bytes, the box at 3 and
        // the count at 7 remain.
        QCOMPARE(readAll(f.dir.filePath(written)), old);
        QCOMPARE(f.text("txtSensorid2"), QStringLiteral("3"));
        QCOMPARE(int(f.st().ChennelNum), 7);
    }
    if (chosenExists)
        QCOMPARE(readAll(f.dir.filePath(chosen)), old); // only ever the suffixed name is written
}

void TestSnFileWindow::saveOverwritesAfterPrompt()
{
    WindowFixture f;
    f.startWithoutPort();
    f.w->st().SnTable[1] = kSn1;
    f.w->st().SnTable[2] = kSn2;
    const QString path = f.dir.filePath("sn.txt");
    // 500 bytes are more than the 57 of the new file, so any old content left at the end would
    // fail the comparison.
    QVERIFY(writeAll(path, QByteArray(500, 'x')));
    ModalWatcher watcher;
    watcher.answer = QMessageBox::Yes; // the dialog's "replace it?"
    choose(watcher, path);
    f.setText("txtSensorid2", "3");
    f.click("cmdSaveSn");
    QCOMPARE(readAll(path), kExample);
    // The chosen name already has the suffix, so the dialog has asked about the right file and the
    // window must not ask again.
    QCOMPARE(watcher.boxes.size(), 1); // the prompt only
}

void TestSnFileWindow::saveCancelled()
{
    WindowFixture f;
    f.startWithoutPort();
    f.w->st().SnTable[1] = kSn1;
    f.w->st().ChennelNum = 7;
    ModalWatcher watcher;
    SeenDialog seen;
    choose(watcher, QString(), &seen);
    f.setText("txtSensorid2", "5");
    f.click("cmdSaveSn");
    QCOMPARE(seen.count, 1);
    QVERIFY(watcher.boxes.isEmpty());
    // Cancelling is silent, and the box is not lowered: the reduced number belongs to a save that
    // was carried out.
    QCOMPARE(f.text("txtSensorid2"), QStringLiteral("5"));
    QCOMPARE(int(f.st().ChennelNum), 7);
    QCOMPARE(QDir(f.dir.path()).entryList({"*.txt"}, QDir::Files), QStringList{});
}

void TestSnFileWindow::saveFailureKeepsOldFile()
{
    WindowFixture f;
    f.startWithoutPort();
    f.w->st().SnTable[1] = kSn1;
    f.w->st().SnTable[2] = kSn2;
    f.w->st().ChennelNum = 7;
    const QString path = f.dir.filePath("sn.txt");
    QByteArray old;
    // Nine lines of 15 bytes make 135, longer than both the limit of 20 and the new file, so a
    // file cut short or partly overwritten cannot pass for the old one.
    for (int i = 0; i < 9; ++i)
        old += "\"old entry " + QByteArray::number(i) + "\"\r\n";
    QVERIFY(writeAll(path, old));

    ModalWatcher watcher;
    watcher.answer = QMessageBox::Yes; // replace it: yes
    choose(watcher, path);
    f.setText("txtSensorid2", "3");
    {
        // The limit holds for the click alone. It has to be gone before the second save below,
        // which must have room for its 57 bytes.
        FileSizeLimit limit(20); // the 57 bytes cannot be written
        QVERIFY(limit.ok());
        f.click("cmdSaveSn");
    }
    QCOMPARE(readAll(path), old);
    // Hidden files are listed too, since a temporary file may have a name that begins with a dot.
    // What remains is the old file and comm.set.
    QCOMPARE(QDir(f.dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{QStringLiteral("comm.set"), QStringLiteral("sn.txt")})); // no temporary left

    // The overwrite prompt came first, so the failure is the last box. The reference points into
    // the watcher's list, and it is used up before the next save adds another box.
    const SeenBox &failure = watcher.boxes.last();
    QVERIFY2(failure.text.startsWith(QStringLiteral("序列号保存失败")), qPrintable(failure.text));
    QVERIFY(failure.text.size() > QStringLiteral("序列号保存失败: ").size()); // the reason follows
    QCOMPARE(failure.title, frmMain::appTitle());
    QCOMPARE(failure.icon, QMessageBox::Warning);
    QCOMPARE(failure.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

    // Nothing changed, so the retry with room again writes both entries, not one fewer.
    QCOMPARE(f.text("txtSensorid2"), QStringLiteral("3"));
    QCOMPARE(int(f.st().ChennelNum), 7);
    // Had the failed save already lowered the box from 3 to 2, this one would write a single
    // entry.
    f.click("cmdSaveSn");
    QCOMPARE(readAll(path), kExample);
    QCOMPARE(f.text("txtSensorid2"), QStringLiteral("2"));
    QCOMPARE(int(f.st().ChennelNum), 2);
}

// A position never read back is saved as "", and as entry 1 it fails the preview after the
// whole file was listed.
void TestSnFileWindow::neverReadPosition()
{
    WindowFixture f;
    f.startWithoutPort();
    // Just position 2 is filled; position 1 stays empty, and the box at 3 still makes the save
    // write both.
    f.w->st().SnTable[2] = kSn2;
    const QString path = f.dir.filePath("gap.txt");
    ModalWatcher watcher;
    choose(watcher, path);
    f.setText("txtSensorid2", "3");
    f.click("cmdSaveSn");
    QCOMPARE(readAll(path), QByteArray("2\r\n\"\"\r\n\"" + kSn2.toLatin1() + "\"\r\n"));

    QString listedAtMessage;
    // The listing is copied while the message is open, which proves that it was complete before
    // the message and not filled in afterwards.
    watcher.onBox = [&](QMessageBox *) { listedAtMessage = f.text("TXTSN"); };
    f.click("cmdOpenFile");
    QCOMPARE(watcher.texts(), QStringList{kBadFile});
    const QString listing =
        QStringLiteral("该设备共有2个通道\r\n01#: \r\n02#: ") + kSn2 + QStringLiteral("\r\n");
    QCOMPARE(listedAtMessage, listing);
    QCOMPARE(f.text("TXTSN"), listing);
    // The read itself succeeded, so the count is taken over; the message comes from splitting the
    // empty entry 1.
    QCOMPARE(int(f.st().ChennelNum), 2);
    QCOMPARE(f.st().SnImport[1], QString());
    QCOMPARE(f.st().SnImport[2], kSn2);
    QCOMPARE(boxes(f), kEmptyBoxes); // an empty entry 1 is none: nothing to write from
}

void TestSnFileWindow::import_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("import1Before"); // SnImport(1) left by an earlier import
    QTest::addColumn<int>("count");             // ChennelNum after; it was 77 before
    QTest::addColumn<QString>("listing");
    // Three outcomes are possible. A good entry 1 is split into the boxes, a failed read that
    // still has an entry 1 leaves the start texts, and an import without entry 1 empties them.
    QTest::addColumn<QStringList>("boxesAfter");
    QTest::addColumn<bool>("message");

    // The header gives the count from the file, not the number of entries listed below it; the row
    // with count 3 and two entries keeps them apart.
    const QString head2 = QStringLiteral("该设备共有2个通道\r\n");
    const QStringList sn1Boxes{"28", "FF", "64", "1E", "02", "00", "00", "5A"};
    const QStringList sn2Boxes{"28", "FF", "9C", "07", "03", "00", "00", "8B"};
    const QByteArray q1 = '"' + kSn1.toLatin1() + '"';
    const QByteArray q2 = '"' + kSn2.toLatin1() + '"';

    QTest::newRow("example") << kExample << QString() << 2
                             << head2 + "01#: " + kSn1 + "\r\n02#: " + kSn2 + "\r\n"
                             << sn1Boxes << false;
    // An import starts from an empty table: no entry 1 of an earlier file is previewed.
    QTest::newRow("count line only, earlier entry 1")
        << QByteArray("0\r\n") << kSn2 << 0 << QStringLiteral("该设备共有0个通道\r\n") << kEmptyBoxes << true;
    QTest::newRow("count line only, nothing before")
        << QByteArray("0\r\n") << QString() << 0 << QStringLiteral("该设备共有0个通道\r\n") << kEmptyBoxes
        << true;
    // Entry 1 is good, but the read fails at the third, so it is listed and not put into the
    // boxes.
    QTest::newRow("count 3 with two entries")
        << QByteArray("3\r\n" + q1 + "\r\n" + q2 + "\r\n") << QString() << 3
        << QStringLiteral("该设备共有3个通道\r\n01#: ") + kSn1 + "\r\n02#: " + kSn2 + "\r\n"
        << kDefaultBoxes << true;
    QTest::newRow("unquoted entries")
        << QByteArray("2\r\n" + kSn1.toLatin1() + "\r\n" + kSn2.toLatin1() + "\r\n") << QString() << 2
        << head2 + "01#: " + kSn1 + "\r\n02#: " + kSn2 + "\r\n"
        << sn1Boxes << false;
    // The comma splits the serial in two. The read succeeds with two entries, but entry 1 has four
    // parts: they go into the first four boxes, the others keep their 0, and the message appears.
    QTest::newRow("unquoted entry with a comma")
        << QByteArray("2\r\n28 FF 64 1E,02 00 00 5A\r\n") << QString() << 2
        << head2 + "01#: 28 FF 64 1E\r\n02#: 02 00 00 5A\r\n"
        << QStringList{"28", "FF", "64", "1E", "0", "0", "0", "0"} << true;
    // The empty part counts as one of the eight, so the second box is emptied and no message
    // follows, although the last byte no longer fits.
    QTest::newRow("two spaces in entry 1")
        << QByteArray("1\r\n\"28  FF 64 1E 02 00 00 5A\"\r\n") << QString() << 1
        << QStringLiteral("该设备共有1个通道\r\n01#: 28  FF 64 1E 02 00 00 5A\r\n")
        << QStringList{"28", "", "FF", "64", "1E", "02", "00", "00"} << false;
    QByteArray file200 = "200\r\n";
    QString listing200 = QStringLiteral("该设备共有200个通道\r\n");
    for (int i = 1; i <= 200; ++i) {
        file200 += q2 + "\r\n";
        // The file has 200 entries and the listing stops at 128, the end of the table, whose
        // position is shown as 80.
        if (i <= 128)
            listing200 += QStringLiteral("%1#: ").arg(i, 2, 16, QLatin1Char('0')).toUpper() + kSn2 + "\r\n";
    }
    QTest::newRow("count 200") << file200 << QString() << 200 << listing200 << kDefaultBoxes << true;
    // Reading a negative count does not fail, but it leaves no entry 1, and that alone brings the
    // message.
    QTest::newRow("count -5") << QByteArray("-5\r\n" + q1) << kSn2 << -5
                              << QStringLiteral("该设备共有-5个通道\r\n") << kEmptyBoxes << true;
    // A number that does not fit gives no count, so the 77 from before stays, whereas text that is
    // no number sets 0.
    QTest::newRow("count 32768") << QByteArray("32768\r\n" + q1) << kSn2 << 77 << QString() << kEmptyBoxes
                                 << true;
    QTest::newRow("empty file") << QByteArray() << kSn2 << 77 << QString() << kEmptyBoxes << true;
    // The byte 2C is a comma, so the first field is 00 FF. That is no number, and the count
    // becomes 0.
    QTest::newRow("binary") << QByteArray::fromHex("00FF2C0D0A22FE8081") << QString() << 0 << QString()
                            << kEmptyBoxes << true;
}

void TestSnFileWindow::import()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, import1Before);
    QFETCH(int, count);
    QFETCH(QString, listing);
    QFETCH(QStringList, boxesAfter);
    QFETCH(bool, message);

    WindowFixture f;
    f.startWithoutPort();
    // Values from an earlier import are set on purpose: each must be replaced or cleared, or else
    // stay by a rule, so stale data cannot look like a result.
    f.w->st().SnImport[1] = import1Before;
    f.w->st().ChennelNum = 77;
    f.find<MultiLineBox>("TXTSN")->setText("earlier listing");
    const QString path = f.dir.filePath("in.txt");
    QVERIFY(writeAll(path, file));
    ModalWatcher watcher;
    choose(watcher, path);
    f.click("cmdOpenFile");

    QCOMPARE(watcher.texts(), message ? QStringList{kBadFile} : QStringList{});
    if (message)
        QCOMPARE(watcher.boxes.first().title, frmMain::appTitle());
    QCOMPARE(int(f.st().ChennelNum), count);
    QCOMPARE(f.text("TXTSN"), listing);
    QCOMPARE(boxes(f), boxesAfter);
    QVERIFY(f.find<QWidget>("TXTSN")->isVisibleTo(f.w.get()));
    // The listing and the picture share the window: after an import the listing is visible and the
    // picture is hidden.
    QVERIFY(!f.find<QWidget>("PictureShow")->isVisibleTo(f.w.get()));
}

void TestSnFileWindow::importAfterGood_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("count"); // ChennelNum after; the good file left 2
    QTest::addColumn<QString>("listing");

    // The good file's text as another editor would have saved it: its count is no number.
    const QString text = QString::fromLatin1(kExample);
    // The text has two bytes per character, hence the size times 2. The first field becomes the
    // digit 2 with a zero byte behind it, which is no number.
    QByteArray utf16(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    QTest::newRow("UTF-16 with a byte-order mark") << QByteArray("\xFF\xFE", 2) + utf16 << 0 << QString();
    QTest::newRow("UTF-16 without") << utf16 << 0 << QString();
    QTest::newRow("binary") << QByteArray::fromHex("7F454C4602010100000000000000000002003E00") << 0
                            << QString();
    QTest::newRow("count 0") << QByteArray("0\r\n") << 0 << QStringLiteral("该设备共有0个通道\r\n");
    // An empty file has no count, so the 2 of the good file stays although its entries are
    // cleared.
    QTest::newRow("empty file") << QByteArray() << 2 << QString();
}

// An import that yields no entry 1 leaves nothing of the earlier file to write: the table
// and the byte boxes are empty, and "第一个" refuses by its own check.
void TestSnFileWindow::importAfterGood()
{
    QFETCH(QByteArray, file);
    QFETCH(int, count);
    QFETCH(QString, listing);

    WindowFixture f;
    f.startWithoutPort();
    const QString good = f.dir.filePath("good.txt");
    const QString bad = f.dir.filePath("bad.txt");
    QVERIFY(writeAll(good, kExample));
    QVERIFY(writeAll(bad, file));
    ModalWatcher watcher;
    choose(watcher, good);
    f.click("cmdOpenFile");
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(f.st().SnImport[2], kSn2);
    // The first import has to fill the boxes, or finding them empty after the second would prove
    // nothing.
    QCOMPARE(boxes(f).join(' '), kSn1);

    choose(watcher, bad);
    f.click("cmdOpenFile");
    // The list holds the messages of both imports; a single one means that the good file gave
    // none.
    QCOMPARE(watcher.texts(), QStringList{kBadFile});
    QCOMPARE(int(f.st().ChennelNum), count);
    QCOMPARE(f.text("TXTSN"), listing);
    // Every entry of the table is checked, so the second serial of the good file may not survive
    // either.
    for (const QString &entry : f.st().SnImport)
        QVERIFY2(entry.isEmpty(), qPrintable(entry));
    QCOMPARE(boxes(f), kEmptyBoxes);

    // The button is tried as well, since empty boxes alone do not show that nothing can be sent.
    // It adds its own message and leaves the command box empty.
    f.click("cmdFirst");
    QCOMPARE(watcher.texts(), (QStringList{kBadFile, QStringLiteral("请先导入按正确的传感器序列号格式")}));
    QCOMPARE(f.text("txtCommand"), QString()); // no frame built
}

void TestSnFileWindow::importCancelled()
{
    WindowFixture f;
    f.startWithoutPort();
    f.w->st().ChennelNum = 5;
    f.w->st().SnImport[1] = kSn1;
    f.find<MultiLineBox>("TXTSN")->setText("kept");
    ModalWatcher watcher;
    choose(watcher, QString());
    f.click("cmdOpenFile");
    // Cancelling gives the same message as a bad file, but it keeps the listing, the count and the
    // boxes, which a bad file clears or replaces.
    QCOMPARE(watcher.texts(), QStringList{kBadFile});
    QCOMPARE(watcher.boxes.first().title, frmMain::appTitle());
    QCOMPARE(f.text("TXTSN"), QStringLiteral("kept"));
    QCOMPARE(int(f.st().ChennelNum), 5);
    QCOMPARE(boxes(f), kDefaultBoxes);
    QVERIFY(f.find<QWidget>("TXTSN")->isVisibleTo(f.w.get())); // shown all the same
}

void TestSnFileWindow::importDialog()
{
    WindowFixture f;
    f.startWithoutPort();
    ModalWatcher watcher;
    SeenDialog seen;
    choose(watcher, QString(), &seen);
    f.click("cmdOpenFile");
    QCOMPARE(seen.count, 1);
    // The save's dialog has the same object name, so tests tell the two apart by title, mode and
    // filters.
    QCOMPARE(seen.name, QStringLiteral("CommonDialog1"));
    QCOMPARE(seen.title, QStringLiteral("打开文件"));
    QCOMPARE(seen.acceptMode, QFileDialog::AcceptOpen);
    QCOMPARE(seen.fileMode, QFileDialog::ExistingFile);
    // Each pattern shows once: the dialog adds none of its own to a filter that has one.
    QCOMPARE(seen.filters,
             (QStringList{QStringLiteral("序列号文件 (*.txt)"), QStringLiteral("所有文件 (*)")}));
    // Compares what the combo box shows with the filters that were set; a pattern added to the
    // shown text would make them differ.
    QCOMPARE(seen.shownFilters, seen.filters);
    QCOMPARE(seen.folder, QDir(f.dir.path()).absolutePath());

    // The save dialog takes over nothing of it.
    f.setText("txtSensorid2", "2");
    // The handler is still the one that cancels, so nothing is written and seen now describes the
    // save's dialog.
    f.click("cmdSaveSn");
    QCOMPARE(seen.count, 2);
    QVERIFY(seen.title != QStringLiteral("打开文件"));
    QCOMPARE(seen.filters, QStringList{QStringLiteral("txt (*.txt)")});
}

// The count is shared: a save after an import replaces the imported one.
void TestSnFileWindow::saveAfterImportReplacesCount()
{
    WindowFixture f;
    f.startWithoutPort();
    const QString in = f.dir.filePath("in.txt");
    QVERIFY(writeAll(in, kExample));
    ModalWatcher watcher;
    choose(watcher, in);
    f.click("cmdOpenFile");
    QCOMPARE(int(f.st().ChennelNum), 2);

    // The table gets another serial than entry 1 of the import, so the saved file shows which of
    // the two tables it was written from.
    f.w->st().SnTable[1] = kSn2;
    choose(watcher, f.dir.filePath("out.txt"));
    f.click("cmdSaveSn"); // box "01": one entry
    // Import and save use the same variable: the 2 of the import gives way to the 1 of the save.
    QCOMPARE(int(f.st().ChennelNum), 1);
    QCOMPARE(readAll(f.dir.filePath("out.txt")), QByteArray("1\r\n\"" + kSn2.toLatin1() + "\"\r\n"));
    QCOMPARE(f.st().SnImport[2], kSn2); // the import table is untouched
    QVERIFY(watcher.boxes.isEmpty());
}

void TestSnFileWindow::hugeFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("message");

    QByteArray lines;
    for (int i = 0; i < 1000000; ++i)
        lines += '"' + kSn1.toLatin1() + "\"\r\n";
    // The count ends the reading after 128 entries and the rest of the lines do not matter, so
    // there is no message.
    QTest::newRow("a million lines") << QByteArray("128\r\n" + lines) << 128 << false;
    // This count fails before the first entry, so the size of the file adds nothing to the
    // listing.
    QTest::newRow("a million lines, count 32767") << QByteArray("32767\r\n" + lines) << 32767 << true;
    // The entry is far too long and is dropped, yet the count 1 read before it is still taken
    // over.
    QTest::newRow("a 20 MB line") << QByteArray("1\r\n\"" + QByteArray(20000000, 'A') + "\"") << 1 << true;
}

// Ends at once with the data or with the message; the listing stays small enough to show.
void TestSnFileWindow::hugeFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(int, count);
    QFETCH(bool, message);

    WindowFixture f;
    f.startWithoutPort();
    const QString path = f.dir.filePath("in.txt");
    QVERIFY(writeAll(path, file));
    ModalWatcher watcher;
    choose(watcher, path);
    f.click("cmdOpenFile");
    QCOMPARE(watcher.texts(), message ? QStringList{kBadFile} : QStringList{});
    QCOMPARE(int(f.st().ChennelNum), count);
    // 128 lines of 30 characters are 3840, well below the bound; a listing that followed the
    // file's size would run into millions.
    QVERIFY(f.text("TXTSN").size() < 10000);
}

// Anything but a regular file is refused without being opened: a pipe nobody writes to
// would block the window for good, a device may never end.
void TestSnFileWindow::notARegularFile_data()
{
    QTest::addColumn<QString>("path"); // "fifo": a named pipe made in the program folder
    QTest::newRow("named pipe") << "fifo";
    QTest::newRow("device /dev/zero") << "/dev/zero";
}

void TestSnFileWindow::notARegularFile()
{
    QFETCH(QString, path);
    WindowFixture f;
    f.startWithoutPort();
    if (path == QLatin1String("fifo")) {
        path = f.dir.filePath("sn.txt");
        // The pipe is made with the name a real file would have, so the window can tell it apart
        // by its kind alone. The mode lets the owner read and write, so a refusal cannot come from
        // the permissions.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (!QFile::exists(path)) {
        // Skipped and not failed, because a system without this device says nothing about the
        // window.
        QSKIP("no such device here");
    }
    ModalWatcher watcher;
    choose(watcher, path);
    // Both values are set so that the outcome can be seen: the listing is cleared as for an
    // unreadable file, and the count stays because none was read.
    f.w->st().ChennelNum = 3;
    f.w->TXTSN->setText(QStringLiteral("earlier"));
    f.click("cmdOpenFile"); // returns: nothing waits for a writer
    QCOMPARE(watcher.texts(), QStringList{kBadFile});
    QCOMPARE(f.text("TXTSN"), QString());
    QCOMPARE(int(f.st().ChennelNum), 3);
}

// Windows and dialogs need a full QApplication, which the mains of the other two tests do not
// create.
QTEST_MAIN(TestSnFileWindow)
#include "tst_snfile_window.moc"
