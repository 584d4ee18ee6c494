// The window: its controls and layout, start-up from comm.set, the port switch and the save.
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "tests/support/windowfixture.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFontInfo>
#include <QGlyphRun>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextLayout>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Reads the visible text of any control. Group boxes and combo boxes have no "text" property, so
// they are cast first; for them property() would give an invalid value that turns into an empty
// string.
QString captionOf(const QObject *o)
{
    if (auto *g = qobject_cast<const QGroupBox *>(o))
        return g->title();
    if (auto *c = qobject_cast<const QComboBox *>(o))
        return c->currentText();
    return o->property("text").toString();
}

// A file that is missing or cannot be opened reads as empty, so comparing the result with
// non-empty content also proves that the file exists.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QVERIFY returns only from this helper: when the open fails the test is marked as failed, yet the
// caller runs on. The file closes as the helper returns, so the bytes are on disk for whatever
// reads them next.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Makes every file write of this process beyond `bytes` fail, as a full disk does.
class FileSizeLimit
{
public:
    // Only the soft limit is lowered, because an unprivileged process may raise it again up to the
    // untouched hard limit. SIGXFSZ is ignored first: its default action ends the process, whereas
    // with the signal ignored the write just returns an error.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit l = m_old;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    // Undoes the steps in reverse, so that the default signal action is never back while the small
    // limit still holds.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

// Notes how many frames had gone out when each watched control first changed.
class FramesAtChange : public QObject
{
public:
    explicit FramesAtChange(frmMain *w) : m_w(w) {}
    // A palette has no change signal, so the change is caught as the event that setPalette() sends
    // to the box.
    void watchPalette(QWidget *box) { box->installEventFilter(this); }
    void watchText(MultiLineBox *box)
    {
        connect(box, &QPlainTextEdit::textChanged, this, [this, box] { note(box); });
    }
    // Keyed by object name, so watched controls need distinct names. A control that never changed
    // has no entry.
    QHash<QString, quint64> seen;

protected:
    // Returning false lets the event go on to the box, which still has to repaint itself.
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::PaletteChange)
            note(o);
        return false;
    }

private:
    // Keeps the first count only. A handler that emptied a box before sending would store the old
    // count, and a later change of the same box could not hide that.
    void note(QObject *o)
    {
        if (!seen.contains(o->objectName()))
            seen.insert(o->objectName(), m_w->MSComm1->framesOut());
    }
    frmMain *m_w;
};

} // namespace

// Each test builds its own WindowFixture, whose folder holds comm.set and the COM links, so no
// window state passes from one test to the next. There are three ways to start: open() after the
// test has written its own comm.set, startWithoutPort(), where the stored port 20 is in no list,
// and startWithSim(), where the simulator answers as COM3. A ModalWatcher has to exist before a
// click that raises a message box or file dialog, and it records what was shown.
class tst_Window : public QObject
{
    Q_OBJECT

private slots:
    void captions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        // Pairs of object name and expected text. Numbered controls count from 0 while their
        // captions count from 1, so lblValue_23 reads 24#.
        const QList<std::pair<const char *, const char *>> rows = {
            {"Frame5", "串口设置"},
            {"Frame6", "运行状态指示"},
            {"Frame10", "MODBUS设置"},
            {"Frame2", "观察窗"},
            {"Frame12", "设备ID修改操作(子功能号0x0B )"},
            {"Frame11", "数据查询操作"},
            {"Frame1", "二次开发命令观察窗口"},
            {"Frame4", "传感器操作区"},
            {"Frame14", "将新传感器识别到指定位置"},
            {"Frame3", "传感器序列号操作"},
            {"Frame15", "写入序列号到远程指定设备指定位置"},
            {"Label3", "串口号"},
            {"Combo1", "COM4"},
            {"Label5_2", "波特率"},
            {"Combo2", "19200"},
            {"cmdCom", "保存设置"},
            {"lblErrCounter", "0"},
            {"lblCounter", "0"},
            {"Label8_0", "设备地址"},
            {"txtStationID", "1"},
            {"Label8_3", "功 能 码"},
            {"txtFunID", "3"},
            {"Label8_1", "超始地址"},
            {"txtStartID", "0"},
            {"Label8_2", "数据长度"},
            {"txtDataLength", "1"},
            {"txtValue_0", "0"},
            {"txtValue_23", "0"},
            {"lblValue_0", "值"},
            {"lblDanWei_0", "mV"},
            {"lblValue_1", "2#温度值"},
            {"lblValue_23", "24#温度值"},
            {"lblDanWei_23", "℃"},
            {"TXTSN", ""},
            {"Label2_7", "将地址       改为"},
            {"txtSetID_0", "1"},
            {"txtSetID_1", "1"},
            {"cmdChangeID", "执行"},
            {"cmdReadAdd", "读地址"},
            {"Label2_13", "地址值范围为：1-249"},
            {"Label8_4", "定时时长(ms)"},
            {"txtTimerSet", "1000"},
            {"comDoOnce", "单次"},
            {"cmdOneM", "循环"},
            {"cmdStopOnce", "停止"},
            {"Label7", "发送命令:"},
            {"txtCommand", ""},
            {"txtState", ""},
            {"Label1", "传感器编号"},
            {"txtSensorReadID", "1"},
            {"cmdAutoInput", "识别"},
            {"Label2_0", "编号"},
            {"txtSensorid2", "01"},
            {"cmdReadSensorID", "读单个"},
            {"cmdReadSNAll", "读全部"},
            {"cmdSaveSn", "保存序列号"},
            {"Label2_5", "传感器编号"},
            {"txtObjSensorid", "01"},
            {"Label2_4", "64位唯一序列号"},
            {"Label6", "十六进制"},
            {"txtSenseSn_0", "40"},
            {"txtSenseSn_1", "0"},
            {"txtSenseSn_7", "0"},
            {"cmdFirst", "第一个"},
            {"cmdWriteNext", "下一个"},
            {"cmdOpenFile", "从文件导入序列号"},
            {"cmdWriteAllSn", "自动写入"},
            {"cmdStopWrite", "停止写入"},
            {"cmdAutoSearch", "自动搜索"},
        };
        // The control's name is also the row's name, so a failure names the control at once.
        for (const auto &[name, caption] : rows)
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromUtf8(caption);
    }
    void captions()
    {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        WindowFixture f;
        writeCommSet(f.dir.path(), 20, 1200); // selects neither list's entry: the layout's texts stay
        f.open();
        // Looked up as a plain QObject because the rows mix labels, buttons, boxes, lists and
        // frames.
        const QObject *o = f.w->findChild<QObject *>(name);
        QVERIFY2(o, qPrintable(name));
        QCOMPARE(captionOf(o), caption);
    }

    void everyNamedPartExists()
    {
        WindowFixture f;
        f.startWithoutPort();
        for (const char *name : {"frmMain", "MSComm1", "Timer2", "Timer3", "Timer6", "Picture2",
                                 "PictureShow", "imgConnected", "ImgYellow", "imgNotConnected"}) {
            // findChild() searches only below the window, so the window's own name needs the
            // separate comparison.
            QVERIFY2(f.w->objectName() == QLatin1String(name) || f.w->findChild<QObject *>(name), name);
        }
        for (int i = 0; i < 24; ++i) {
            QVERIFY(f.find(QStringLiteral("txtValue_%1").arg(i)));
            QVERIFY(f.find(QStringLiteral("lblValue_%1").arg(i)));
            QVERIFY(f.find(QStringLiteral("lblDanWei_%1").arg(i)));
        }
        for (int i = 0; i < 8; ++i)
            QVERIFY(f.find(QStringLiteral("txtSenseSn_%1").arg(i)));
        // The three lamps cover each other, so each carries the same tip and the one shown never
        // depends on which is in front.
        for (const char *lamp : {"imgConnected", "ImgYellow", "imgNotConnected"})
            QCOMPARE(f.find(QLatin1String(lamp))->toolTip(), QStringLiteral("数据采集通讯状态指示"));
        QCOMPARE(f.find("lblErrCounter")->toolTip(), QStringLiteral("误码率"));
        QCOMPARE(f.find("lblCounter")->toolTip(), QStringLiteral("测试统计"));
        auto *combo1 = f.find<QComboBox>("Combo1");
        // The entry index is the port number less one: COM1 is entry 0 and COM16 is entry 15.
        // Other tests count on this when they select entry 2 for COM3.
        QCOMPARE(combo1->count(), 16);
        QCOMPARE(combo1->itemText(0), QStringLiteral("COM1"));
        QCOMPARE(combo1->itemText(15), QStringLiteral("COM16"));
        auto *combo2 = f.find<QComboBox>("Combo2");
        QCOMPARE(combo2->count(), 3);
        QVERIFY(combo1->isEditable() && combo2->isEditable());
    }

    // What is seen, hidden and outside the visible area.
    void layout()
    {
        WindowFixture f;
        f.startWithoutPort();
        frmMain *w = f.w.get();
        QCOMPARE(w->windowTitle(), QStringLiteral("KV5826R-20mV MODBUS电压采集模块工具软件V16.1"));
        // The window's own icon, not Qt's default: the module's green lamp on its grey face.
        const QImage icon = w->windowIcon().pixmap(64, 64).toImage();
        // The colours are compared exactly, so the sampled points have to lie inside flat areas; a
        // point on a smoothed edge would give a blend.
        QCOMPARE(icon.size(), QSize(64, 64));
        QCOMPARE(icon.pixelColor(20, 42), QColor(0x21, 0xb2, 0x4b));
        QCOMPARE(icon.pixelColor(30, 50), QColor(0xd9, 0xdd, 0xe2));
        // The corner is fully transparent, so the picture does not fill its square.
        QCOMPARE(icon.pixelColor(2, 2).alpha(), 0);
        QCOMPARE(w->size(), QSize(646, 424));
        QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
        // Equal minimum and maximum sizes are what keep the user from resizing the window.
        QCOMPARE(w->minimumSize(), w->maximumSize());

        const QWidget *panel = f.find("PictureShow");
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->palette().color(QPalette::Window), QColor(0xE0, 0xE0, 0xE0));
        QVERIFY(panel->rect().contains(f.find("txtValue_0")->geometry()));
        for (int i = 1; i < 24; ++i) {
            // geometry() is relative to the parent, and a parent clips its children. A top at or
            // beyond the panel's height therefore keeps the control out of sight although it was
            // never hidden.
            QVERIFY(f.find(QStringLiteral("txtValue_%1").arg(i))->geometry().top() >= panel->height());
            QVERIFY(f.find(QStringLiteral("lblValue_%1").arg(i))->geometry().top() >= panel->height());
        }
        const QFont big = f.find("txtValue_0")->font();
        // QFont gives back the family that was asked for, even where it is not installed.
        // chineseTextRenders() looks at the font really used.
        QCOMPARE(big.family(), QStringLiteral("宋体"));
        QCOMPARE(big.pointSizeF(), 21.75);
        QCOMPARE(f.find("lblDanWei_0")->font().pointSizeF(), 15.75);
        QCOMPARE(f.find<QLineEdit>("txtValue_0")->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);

        const QWidget *txtsn = f.find("TXTSN");
        // isHidden() tells whether the control itself is hidden, while isVisible() also depends on
        // every parent. Frame14 below is not hidden and yet not visible, because Frame4 around it
        // is hidden.
        QVERIFY(txtsn->isHidden());
        QCOMPARE(txtsn->parentWidget(), f.find("Frame2"));
        // Past the right edge of Frame2, so even when shown it would be clipped at this position.
        QVERIFY(txtsn->geometry().left() >= f.find("Frame2")->width());

        const QWidget *sensors = f.find("Frame4");
        QVERIFY(sensors->isHidden());
        QVERIFY(sensors->geometry().top() >= w->height());
        QVERIFY(f.find("Frame3")->isHidden());
        QVERIFY(f.find("Frame15")->isHidden());
        QVERIFY(f.find("cmdAutoSearch")->isHidden());
        QVERIFY(!f.find("Frame14")->isHidden()); // shown in its own right, inside the hidden area

        for (const char *name : {"Frame5", "Frame6", "Frame10", "Frame2", "Frame12", "Frame11", "Frame1"}) {
            const QWidget *fr = f.find(QLatin1String(name));
            QVERIFY2(fr->isVisible(), name);
            QVERIFY2(w->rect().contains(fr->geometry()), name);
        }
        const QWidget *red = f.find("imgNotConnected");
        // With equal geometry the stacking order alone decides which lamp is seen, which is what
        // showLamp() changes and frontLamp() reports.
        for (const char *lamp : {"imgConnected", "ImgYellow"})
            QCOMPARE(f.find(QLatin1String(lamp))->geometry(), red->geometry());
        QCOMPARE(red->size(), QSize(16, 16));
        QCOMPARE(red->parentWidget(), f.find("Picture2"));
        const QPalette hint = f.find("Label2_13")->palette();
        QCOMPARE(hint.color(QPalette::WindowText), QColor(Qt::red));
    }

    // With the packaged CJK font every caption has a glyph for each character.
    void chineseTextRenders()
    {
        WindowFixture f;
        f.startWithoutPort();
        for (const char *name : {"Frame2", "Label8_0", "comDoOnce", "lblValue_0", "Label2_13", "Frame12"}) {
            const QWidget *w = f.find(QLatin1String(name));
            // The text is laid out directly because a widget does not give out its glyphs. Without
            // createLine() there would be no glyph runs, and the loop below would pass without
            // checking anything.
            QTextLayout layout(captionOf(w), w->font());
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            // Text that falls back to a second font is split into several runs, so each run is
            // checked. Glyph index 0 is the font's sign for a missing character.
            for (const QGlyphRun &run : layout.glyphRuns())
                QVERIFY2(!run.glyphIndexes().contains(0), name);
        }
        // QFontInfo names the font that was matched, not the one requested.
        QVERIFY(QFontInfo(f.find("txtValue_0")->font()).family() != QLatin1String("DejaVu Sans"));
    }

    // The boxes are built empty and then given their text: each must start as a box built with
    // it would, with its cursor at the end, nothing to undo (Ctrl+Z must not empty it) and the
    // same pixels.
    void boxesStartAsBuiltWithTheirText()
    {
        WindowFixture f;
        f.startWithoutPort();
        const QList<QLineEdit *> boxes = f.w->findChildren<QLineEdit *>();
        // Counts the pixel comparisons, so that a loop that skipped nearly all boxes cannot pass
        // unnoticed.
        int compared = 0;
        for (QLineEdit *box : boxes) {
            if (box->objectName().isEmpty() || qobject_cast<QComboBox *>(box->parentWidget()))
                continue; // a list's own edit field
            const QByteArray name = box->objectName().toUtf8();
            const QString text = box->text();
            // The reference box shares the parent and copies the geometry, alignment, font and
            // palette, so any remaining difference comes from how the text got in. It is never
            // shown; grab() also renders a hidden widget.
            QLineEdit plain(text, box->parentWidget());
            plain.setGeometry(box->geometry());
            plain.setAlignment(box->alignment());
            plain.setFont(box->font());
            plain.setPalette(box->palette());
            // Checks the reference itself first, since matching a box that was already modified
            // would prove nothing.
            QVERIFY2(!plain.isModified() && !plain.isUndoAvailable(), name); // what "as built" means

            QCOMPARE(box->cursorPosition(), plain.cursorPosition());
            QVERIFY2(!box->hasSelectedText(), name);
            QVERIFY2(!box->isModified(), name);
            QVERIFY2(!box->isUndoAvailable() && !box->isRedoAvailable(), name);
            // The focused box may draw a cursor and a focus frame that the reference lacks, so its
            // pixels are not compared.
            if (!box->hasFocus()) {
                QVERIFY2(box->grab().toImage() == plain.grab().toImage(), name);
                ++compared;
            }
            // Called although undo was just reported as unavailable: the text has to survive the
            // call itself.
            box->undo();
            QVERIFY2(box->text() == text, name);
        }
        QVERIFY(compared >= 40);

        // The same through the keyboard, in the box that has the focus first.
        auto *station = f.find<QLineEdit>("txtStationID");
        // Ctrl+Z must leave the text at "1" with the cursor behind its single character, at
        // position 1.
        station->setFocus();
        QTest::keyClick(station, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(station->text(), QStringLiteral("1"));
        QCOMPARE(station->cursorPosition(), 1);
    }

    // Tab and Shift+Tab leave a multi-line box, as any other box, and type nothing into it.
    void tabLeavesMultiLineBox_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("back");
        for (const char *box : {"txtState", "TXTSN"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, Tab").arg(box)))
                << QString::fromLatin1(box) << false;
            QTest::newRow(qPrintable(QStringLiteral("%1, Shift+Tab").arg(box)))
                << QString::fromLatin1(box) << true;
        }
    }

    void tabLeavesMultiLineBox()
    {
        QFETCH(QString, name);
        QFETCH(bool, back);
        WindowFixture f;
        f.startWithoutPort();
        auto *box = f.find<MultiLineBox>(name);
        box->setVisible(true); // TXTSN shows with the sensor listings
        box->setText(QStringLiteral(" 01 03"));
        // A widget reports focus only while its window is the active one, so activation has to be
        // complete before setFocus() is checked.
        QApplication::setActiveWindow(f.w.get());
        QVERIFY(QTest::qWaitForWindowActive(f.w.get()));
        box->setFocus(Qt::OtherFocusReason);
        QVERIFY(box->hasFocus());
        // Each key goes to whichever widget has the focus by then. The first must leave the box,
        // and the second, sent from the neighbour, must not lead back into it.
        for (int i = 0; i < 2; ++i) {
            // Qt treats Tab with Shift as a step backwards, the same as the Backtab key.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab,
                            back ? Qt::ShiftModifier : Qt::NoModifier);
            QVERIFY2(!box->hasFocus(), qPrintable(QStringLiteral("still in after %1 keys").arg(i + 1)));
        }
        QCOMPARE(box->text(), QStringLiteral(" 01 03"));
    }

    // A request handler writes its frame before it empties the reply box and recolours the
    // value boxes: the wire does not wait for the window.
    void frameGoesOutBeforeTheControlsChange_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("watched");
        QTest::newRow("单次") << "comDoOnce" << QStringList{"txtState", "txtValue_0", "txtValue_23"};
        QTest::newRow("读地址") << "cmdReadAdd" << QStringList{"txtState", "TXTSN", "txtValue_0"};
        QTest::newRow("执行") << "cmdChangeID" << QStringList{"txtState", "txtValue_1"};
        QTest::newRow("识别") << "cmdAutoInput" << QStringList{"txtState", "txtValue_0"};
        QTest::newRow("自动搜索") << "cmdAutoSearch" << QStringList{"txtState", "TXTSN"};
    }

    // Compares the frame count at each control's first change with the count after the click. If 5
    // frames were out before, each watched control must have changed at 6; a 5 means that it
    // changed before the write, and a 0 that it never changed.
    void frameGoesOutBeforeTheControlsChange()
    {
        QFETCH(QString, button);
        QFETCH(QStringList, watched);
        WindowFixture f;
        QVERIFY(f.startWithSim({"--reg", "0=8000"}));
        FramesAtChange changes(f.w.get());
        for (const QString &name : watched) {
            // The typed lookup gives null for a name that belongs to a line edit, and that selects
            // the palette branch.
            if (auto *box = f.find<MultiLineBox>(name)) {
                // Filled before the watch begins, so that this change is not noted and the handler
                // has something to empty.
                box->setText(QStringLiteral("earlier"));
                changes.watchText(box);
            } else {
                auto *value = f.find<QLineEdit>(name);
                QVERIFY(value);
                QPalette p = value->palette();
                // Starts from a known black, because setting an equal palette sends no event and
                // the recolouring would go unseen.
                p.setColor(QPalette::Text, Qt::black);
                value->setPalette(p);
                changes.watchPalette(value);
            }
        }
        const quint64 before = f.w->MSComm1->framesOut();
        f.click(button);
        // One click sends exactly one frame, so a second one, such as a repeat, fails here.
        QCOMPARE(f.w->MSComm1->framesOut(), before + 1);
        // A control without an entry reads as 0, which can never equal before + 1, so a missing
        // change fails as well.
        for (const QString &name : watched)
            QVERIFY2(changes.seen.value(name, 0) == before + 1,
                     qPrintable(QStringLiteral("%1 changed with %2 frames out of %3")
                                    .arg(name)
                                    .arg(changes.seen.value(name, 0))
                                    .arg(before + 1)));
        // The simulator may not have read the frame yet, so an empty list is accepted, but more
        // than one frame is not.
        QVERIFY(f.sim.receivedFrames().size() <= 1);
    }

    // Goes through all three lamps, since raising one has to cover whichever was in front before.
    void lampInFrontIsTheOneLastRaised()
    {
        WindowFixture f;
        f.startWithoutPort();
        QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
        f.w->showLamp(f.w->ImgYellow);
        QCOMPARE(f.w->frontLamp(), QStringLiteral("ImgYellow"));
        f.w->showLamp(f.w->imgConnected);
        QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    }

    // comm.set contents against what start-up leaves. The COM links point nowhere, so every
    // open fails: the port switch still sets PortReady.
    void startup_data()
    {
        // An entry of -1 means that the list selects nothing. portReady follows from whether the
        // port is listed, not from whether it opened.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<int>("commNum");
        QTest::addColumn<int>("commRate");
        QTest::addColumn<int>("portEntry");
        QTest::addColumn<int>("rateEntry");
        QTest::addColumn<bool>("portReady");
        QTest::newRow("3,38400") << QByteArray("3,38400\r\n") << true << 3 << 38400 << 2 << 2 << true;
        // A stored rate of 0 gives way to the default 9600, which is entry 0 of the rate list.
        QTest::newRow("4,0") << QByteArray("4,0\r\n") << true << 4 << 9600 << 3 << 0 << true;
        QTest::newRow("16,19200") << QByteArray("16,19200\r\n") << true << 16 << 19200 << 15 << 1 << true;
        // An unlisted rate is still kept and used for the port settings; only the list has nothing
        // to select.
        QTest::newRow("3,1200 rate not listed")
            << QByteArray("3,1200\r\n") << true << 3 << 1200 << 2 << -1 << true;
        // Port 20 is remembered as the number but has no list entry, so no port switch runs and
        // PortReady stays false.
        QTest::newRow("20,9600") << QByteArray("20,9600\r\n") << true << 20 << 9600 << -1 << 0 << false;
        QTest::newRow("0,9600") << QByteArray("0,9600\r\n") << true << 0 << 9600 << -1 << 0 << false;
        QTest::newRow("missing") << QByteArray() << false << 0 << 9600 << -1 << 0 << false;
        QTest::newRow("empty") << QByteArray() << true << 0 << 9600 << -1 << 0 << false;
        QTest::newRow("garbage") << QByteArray("\xff\xfe\x00zz,,") << true << 0 << 9600 << -1 << 0 << false;
        // The port number does not fit into 32 bits. The whole content is then dropped: the rate
        // is the default 9600 and not the 1 behind the comma.
        QTest::newRow("99999999999,1")
            << QByteArray("99999999999,1\r\n") << true << 0 << 9600 << -1 << 0 << false;
    }
    void startup()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, fileExists);
        QFETCH(int, commNum);
        QFETCH(int, commRate);
        QFETCH(int, portEntry);
        QFETCH(int, rateEntry);
        QFETCH(bool, portReady);
        WindowFixture f;
        // The links exist but lead nowhere, so the result does not depend on the serial ports of
        // the machine running the test.
        for (const char *n : {"COM3", "COM4", "COM16", "COM20"})
            QFile::link(QStringLiteral("/nonexistent/tty"), QDir(f.dir.path()).filePath(QLatin1String(n)));
        if (fileExists)
            writeAll(QDir(f.dir.path()).filePath("comm.set"), content);
        ModalWatcher watcher;
        f.open();
        QCOMPARE(int(f.st().CommNum), commNum);
        QCOMPARE(int(f.st().CommRate), commRate);
        QCOMPARE(f.find<QComboBox>("Combo1")->currentIndex(), portEntry);
        QCOMPARE(f.find<QComboBox>("Combo2")->currentIndex(), rateEntry);
        // A list with nothing selected keeps the text it was laid out with, so this text says
        // nothing about the port in use.
        if (portEntry < 0)
            QCOMPARE(f.find<QComboBox>("Combo1")->currentText(), QStringLiteral("COM4"));
        if (rateEntry < 0)
            QCOMPARE(f.find<QComboBox>("Combo2")->currentText(), QStringLiteral("19200"));
        QCOMPARE(f.st().PortReady, portReady);
        QVERIFY(!f.w->MSComm1->PortOpen());
        QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
        // The settings follow the stored rate even where the list lacks it: 1200 gives
        // "1200,N,8,1".
        QCOMPARE(f.w->MSComm1->Settings(), QString::number(commRate) + ",N,8,1");
        QCOMPARE(int(f.st().SensorMax), 24);
        QCOMPARE(int(f.st().OpMode), 0);
        QVERIFY(watcher.boxes.isEmpty()); // start-up shows nothing of its own
        QVERIFY(f.find("PictureShow")->isVisible());
    }

    void startupOpensAPseudoTerminal()
    {
        WindowFixture f;
        writeCommSet(f.dir.path(), 3, 38400);
        // The simulator has to be up before open(), because start-up itself opens the port and
        // does not wait for one to appear.
        QVERIFY(f.sim.start(f.dir.path(), 3));
        f.open();
        QCOMPARE(f.find<QComboBox>("Combo1")->currentText(), QStringLiteral("COM3"));
        QCOMPARE(f.find<QComboBox>("Combo2")->currentText(), QStringLiteral("38400"));
        QVERIFY(f.w->MSComm1->PortOpen());
        QCOMPARE(f.w->MSComm1->Settings(), QStringLiteral("38400,N,8,1"));
        // Settings() is only the text that was asked for; this checks the rate of the port that is
        // really open.
        QCOMPARE(f.w->MSComm1->openBaudRate(), 38400);
        QVERIFY(f.st().PortReady);
        QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
        // Both boxes are empty, so start-up has shown neither a command nor a reply.
        QCOMPARE(f.text("txtCommand"), QString());
        QCOMPARE(f.text("txtState"), QString());

        // A Modbus request to station 1 with function 3, reading one register from address 0. The
        // last two bytes are the CRC, low byte first.
        f.w->MSComm1->Output(QByteArray::fromHex("0103000000018"
                                                 "40A"));
        // The bytes reach the simulator some time after Output() returns, so the check has to wait
        // for them.
        QVERIFY(
            SimFixture::waitFor([&] { return f.sim.receivedFrames().contains("01 03 00 00 00 01 84 0A"); }));
    }

    void portSwitch()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim());
        QVERIFY(f.w->MSComm1->PortOpen());
        auto *combo = f.find<QComboBox>("Combo1");
        // Taken before any switching, to be compared byte for byte at the end.
        const QByteArray before = readAll(QDir(f.dir.path()).filePath("comm.set"));

        combo->setCurrentIndex(15); // COM16: nothing there
        QCOMPARE(f.w->MSComm1->CommPort(), 16);
        QCOMPARE(int(f.st().CommNum), 16);
        QVERIFY(!f.w->MSComm1->PortOpen());
        // PortReady tells that a port has been chosen, not that it is open: it stays true although
        // the open just failed.
        QVERIFY(f.st().PortReady);
        QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));

        combo->setCurrentIndex(2); // back to the simulator
        QVERIFY(f.w->MSComm1->PortOpen());
        QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
        QCOMPARE(int(f.st().CommNum), 3);
        // Setting the current index again would emit no change signal, so the test emits what the
        // list sends when a user picks the same entry.
        emit combo->activated(2); // the same entry chosen again reopens it
        QVERIFY(f.w->MSComm1->PortOpen());
        QCOMPARE(readAll(QDir(f.dir.path()).filePath("comm.set")), before); // only the save writes
    }

    // Entry 1 of the rate list is 19200 and entry 2 is 38400. In the last row the typed character
    // must not count, so the rate selected at start-up is stored.
    void save_data()
    {
        QTest::addColumn<int>("baudEntry"); // -1: the operator typed into the edit field
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("COM3 19200") << 1 << QByteArray::fromHex("332C31393230300D0A");
        QTest::newRow("COM3 38400") << 2 << QByteArray("3,38400\r\n");
        QTest::newRow("typed rate, still in the field") << -1 << QByteArray("3,19200\r\n");
    }
    void save()
    {
        QFETCH(int, baudEntry);
        QFETCH(QByteArray, stored);
        WindowFixture f;
        QVERIFY(f.startWithSim());
        auto *baud = f.find<QComboBox>("Combo2");
        if (baudEntry >= 0) {
            baud->setCurrentIndex(baudEntry);
        } else {
            // Typing into an editable list changes its text but not its current index, and the
            // save goes by the index.
            QTest::keyClicks(baud->lineEdit(), "4");
            QCOMPARE(baud->currentIndex(), 1); // a typed text is never used
        }
        ModalWatcher watcher;
        f.click("cmdCom");
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].text, QStringLiteral("串口设置保存成功"));
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("系统提示"));
        QCOMPARE(readAll(QDir(f.dir.path()).filePath("comm.set")), stored);
        QVERIFY(f.w->MSComm1->PortOpen());
        QVERIFY(f.st().PortReady);

        // The next start selects what was saved.
        f.w.reset();
        // The first window is destroyed before this one opens in the same folder, so the two never
        // hold the port at the same time.
        f.open();
        QCOMPARE(f.find<QComboBox>("Combo1")->currentText(), QStringLiteral("COM3"));
        // Cuts the rate out of the stored line by dropping the port digit and comma in front and
        // the line end behind: "3,38400\r\n" has 9 bytes, so 5 are taken from position 2, giving
        // "38400".
        QCOMPARE(f.find<QComboBox>("Combo2")->currentText(),
                 QString::fromLatin1(stored.mid(2, stored.size() - 4)));
    }

    // A save whose open fails still confirms, as before, with the reason; the lamp turns red.
    void saveWhoseOpenFails()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim());
        QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
        {
            // Blocks the list's signals so that choosing COM16 runs no port switch. The old port
            // stays open with its lamp in front, and the save is the first to try the new one.
            const QSignalBlocker block(f.find<QComboBox>("Combo1"));
            f.find<QComboBox>("Combo1")->setCurrentIndex(15); // COM16: nothing there
        }
        ModalWatcher watcher;
        f.click("cmdCom");
        // One box carries both parts: the settings were stored, and the line below gives the
        // reason why the port did not open.
        QCOMPARE(watcher.texts(), QStringList{QStringLiteral(
                                      "串口设置保存成功\n设备不存在：COM16 (/dev/ttyS15)；请插好适配器，或把 "
                                      "COM16 指向设备（kv5826r-cli assign COM16 /dev/ttyUSB0）")});
        QVERIFY(!f.w->MSComm1->PortOpen());
        QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
    }

    // A typed list text selects nothing and runs no port switch; on Enter or when the focus
    // leaves, the list shows the selected entry again (or, with none selected, what it showed
    // before), and the save stores what the lists show.
    void typedListText_data()
    {
        // With a port the window starts on COM3 and 19200; without one no port is selected and the
        // port list still reads COM4. The shown column holds the text that must come back after
        // the typing.
        QTest::addColumn<bool>("withPort"); // else comm.set names no listed port
        QTest::addColumn<QString>("combo");
        QTest::addColumn<int>("selected"); // entry selected before the typing; -1: as start-up left it
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enter"); // else the focus leaves
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("saveSays");

        const QString saved = QStringLiteral("串口设置保存成功");
        const QString choose = QStringLiteral("请选择端口");
        QTest::newRow("rate 38400, Enter") << true << "Combo2" << -1 << "38400" << true << "19200" << saved;
        QTest::newRow("rate 38400, focus out")
            << true << "Combo2" << -1 << "38400" << false << "19200" << saved;
        // Qt completes 1920 to 19200 as it is typed: still no pick.
        QTest::newRow("rate 1920 with 9600 selected, Enter")
            << true << "Combo2" << 0 << "1920" << true << "9600" << saved;
        QTest::newRow("rate 1920 with 9600 selected, focus out")
            << true << "Combo2" << 0 << "1920" << false << "9600" << saved;
        QTest::newRow("port COM4, Enter") << true << "Combo1" << -1 << "COM4" << true << "COM3" << saved;
        QTest::newRow("port com4, focus out") << true << "Combo1" << -1 << "com4" << false << "COM3" << saved;
        QTest::newRow("port COM3 as selected, Enter")
            << true << "Combo1" << -1 << "COM3" << true << "COM3" << saved;
        // Start-up selected no port: the list shows what it showed before the typing.
        QTest::newRow("no port selected, COM7, Enter")
            << false << "Combo1" << -1 << "COM7" << true << "COM4" << choose;
        QTest::newRow("no port selected, COM3, focus out")
            << false << "Combo1" << -1 << "COM3" << false << "COM4" << choose;
    }
    void typedListText()
    {
        QFETCH(bool, withPort);
        QFETCH(QString, combo);
        QFETCH(int, selected);
        QFETCH(QString, typed);
        QFETCH(bool, enter);
        QFETCH(QString, shown);
        QFETCH(QString, saveSays);

        WindowFixture f;
        if (withPort)
            QVERIFY(f.startWithSim());
        else
            f.startWithoutPort();
        f.w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.w.get()));
        auto *list = f.find<QComboBox>(combo);
        if (selected >= 0)
            list->setCurrentIndex(selected);
        // Remembered before the typing. It is -1 in the rows without a port, and that must stay so
        // too.
        const int index = list->currentIndex();
        list->setFocus();
        QTRY_VERIFY(list->hasFocus());
        // Selecting the old text first makes the typed characters replace it instead of joining
        // it.
        list->lineEdit()->selectAll();
        QTest::keyClicks(list->lineEdit(), typed);
        // Only the beginning is compared, and without case, because completion may lengthen or
        // recase the text: 1920 already reads 19200 at this point.
        QVERIFY2(list->currentText().startsWith(typed, Qt::CaseInsensitive), qPrintable(list->currentText()));
        QCOMPARE(list->currentIndex(), index);
        ModalWatcher watcher;
        if (enter) {
            QTest::keyClick(list->lineEdit(), Qt::Key_Return);
        } else {
            f.w->txtStationID->setFocus();
            QTRY_VERIFY(!list->hasFocus());
        }
        // Leaves time for a delayed port switch or message box to appear, so that the checks below
        // would catch it.
        QTest::qWait(50);
        QCOMPARE(list->currentIndex(), index);
        QCOMPARE(list->currentText(), shown);
        QVERIFY(watcher.boxes.isEmpty()); // no port switch ran
        QCOMPARE(f.w->MSComm1->PortOpen(), withPort);
        // Both numbers are the ones start-up read from comm.set, 20 being the unlisted port.
        QCOMPARE(int(f.st().CommNum), withPort ? 3 : 20);

        f.click("cmdCom");
        QCOMPARE(watcher.texts(), QStringList{saveSays});
        // With no port selected the save is refused, so there is no stored line to compare.
        if (saveSays == QStringLiteral("串口设置保存成功")) {
            const QByteArray stored = readAll(QDir(f.dir.path()).filePath("comm.set"));
            // Builds the expected line from what the lists show. Dropping the three letters of
            // "COM3" leaves "3", which with the rate gives "3,19200\r\n".
            QCOMPARE(stored, (QStringLiteral("%1,%2\r\n")
                                  .arg(f.find<QComboBox>("Combo1")->currentText().mid(3),
                                       f.find<QComboBox>("Combo2")->currentText())
                                  .toLatin1()));
        }
    }

    // A comm.set saved by an editor that puts a UTF-8 byte-order mark first is read past it.
    void commSetWithByteOrderMark()
    {
        WindowFixture f;
        QVERIFY(f.sim.start(f.dir.path(), 3));
        // The literal is split because a hex escape takes in every hex digit that follows: written
        // in one piece, the 3 would become part of the last escape.
        writeAll(QDir(f.dir.path()).filePath("comm.set"), QByteArray("\xEF\xBB\xBF"
                                                                     "3,38400\r\n"));
        f.open();
        QCOMPARE(int(f.st().CommNum), 3);
        QCOMPARE(int(f.st().CommRate), 38400);
        QCOMPARE(f.find<QComboBox>("Combo1")->currentText(), QStringLiteral("COM3"));
        QCOMPARE(f.find<QComboBox>("Combo2")->currentText(), QStringLiteral("38400"));
        QVERIFY(f.w->MSComm1->PortOpen());
        QCOMPARE(f.w->MSComm1->openBaudRate(), 38400);
    }

    // A comm.set that is no regular file counts as none: start-up neither blocks on a pipe
    // nor reads a folder.
    void commSetNotAFile_data()
    {
        QTest::addColumn<bool>("fifo"); // else a folder
        QTest::newRow("named pipe") << true;
        QTest::newRow("folder") << false;
    }
    void commSetNotAFile()
    {
        QFETCH(bool, fifo);
        WindowFixture f;
        const QByteArray path = QFile::encodeName(QDir(f.dir.path()).filePath("comm.set"));
        // Opening a pipe for reading normally blocks until a writer comes, and none ever does
        // here, so a start-up that opened it would hang the test.
        QVERIFY(fifo ? ::mkfifo(path.constData(), 0600) == 0 : QDir(f.dir.path()).mkdir("comm.set"));
        ModalWatcher watcher;
        f.open(); // returns: nothing waits for a writer
        // The same values as for a missing file in startup_data().
        QCOMPARE(int(f.st().CommNum), 0);
        QCOMPARE(int(f.st().CommRate), 9600);
        QCOMPARE(f.find<QComboBox>("Combo1")->currentIndex(), -1);
        QVERIFY(!f.w->MSComm1->PortOpen());
        QVERIFY(watcher.boxes.isEmpty());
    }

    // Qt's own texts are Chinese too: the buttons of a box and of the file dialog.
    void qtTextsInChinese()
    {
        // The translation has to be in place before the box and the dialog are built, since they
        // fetch their button texts then.
        QVERIFY(frmMain::installQtTranslation());
        WindowFixture f;
        f.startWithoutPort();
        ModalWatcher watcher;
        QString okText;
        // The callback runs while the box is still up. The text is copied out because the box may
        // be gone once the click returns; without an OK button it stays empty and the comparison
        // fails.
        watcher.onBox = [&](QMessageBox *box) {
            if (QAbstractButton *b = box->button(QMessageBox::Ok))
                okText = b->text();
        };
        f.click("cmdCom"); // "请选择端口"
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(okText, QStringLiteral("确定"));

        QString cancelText, title;
        watcher.onFileDialog = [&](QFileDialog *d) {
            title = d->windowTitle();
            if (auto *bb = d->findChild<QDialogButtonBox *>())
                if (QPushButton *b = bb->button(QDialogButtonBox::Cancel))
                    cancelText = b->text();
            // The dialog is modal, so it has to be closed from in here or the click below would
            // not return.
            d->reject();
        };
        f.click("cmdSaveSn");
        // Looks for the word inside the text, as a button may carry a shortcut letter beside it.
        QVERIFY2(cancelText.contains(QStringLiteral("取消")), qPrintable(cancelText));
        QVERIFY2(!title.contains(QLatin1String("Save")), qPrintable(title));
    }

    void saveWithNoPortSelected()
    {
        WindowFixture f;
        f.startWithoutPort();
        ModalWatcher watcher;
        f.click("cmdCom");
        QCOMPARE(watcher.texts(), QStringList{QStringLiteral("请选择端口")});
        QCOMPARE(watcher.boxes[0].title, frmMain::appTitle());
        // The refused save leaves the file as the fixture wrote it, with its unlisted port 20.
        QCOMPARE(readAll(QDir(f.dir.path()).filePath("comm.set")), QByteArray("20,9600\r\n"));
    }

    // A save that cannot write tells so and keeps the old file byte for byte.
    void saveThatCannotWrite()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim());
        const QString path = QDir(f.dir.path()).filePath("comm.set");
        // Known content, so that the last comparison can tell an untouched file from one that was
        // rewritten.
        writeAll(path, QByteArray("3,38400\r\n"));
        // Selects 9600, which differs from the stored 38400, so a write that got through would
        // show in the file.
        f.find<QComboBox>("Combo2")->setCurrentIndex(0);
        ModalWatcher watcher;
        {
            // The new line "3,9600\r\n" needs 8 bytes, so a limit of 4 makes the write fail
            // partway. The inner scope ends the limit right after the click, before anything else
            // has to write a file.
            FileSizeLimit limit(4);
            f.click("cmdCom");
        }
        QCOMPARE(watcher.boxes.size(), 1);
        QVERIFY2(watcher.boxes[0].text.startsWith(QStringLiteral("串口设置保存失败")),
                 qPrintable(watcher.boxes[0].text));
        // A text longer than the bare prefix shows that a reason follows, without tying the test
        // to the system's wording.
        QVERIFY(watcher.boxes[0].text.size() > QStringLiteral("串口设置保存失败: ").size()); // the reason
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("系统信息"));
        QCOMPARE(watcher.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(readAll(path), QByteArray("3,38400\r\n"));
        // Hidden files are listed too, so that a leftover starting with a dot is part of the list.
        const QStringList left = QDir(f.dir.path()).entryList(QDir::Files | QDir::Hidden);
        // The trailing dot in the prefix leaves comm.set itself out and matches names with a
        // suffix, the form QSaveFile gives its temporary files.
        for (const QString &name : left)
            QVERIFY2(!name.startsWith(QStringLiteral("comm.set.")),
                     qPrintable(name)); // no temporary left behind
    }
};

// Widgets need a full QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(tst_Window)
#include "tst_window.moc"
