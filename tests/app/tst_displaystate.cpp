// What the controls hold, read the moment a handler returns, as an accessibility client or
// an operator's eyes would read it: the lamp in front and its description, the texts of
// txtState and TXTSN as shown, the value boxes' colours. Nothing may wait for a repaint; and
// the counters, painted over a picture of their frame, look as plain labels would.
#include "app/backdroplabel.h"
#include "app/multilinebox.h"
#include "tests/support/windowfixture.h"

#include <QEvent>
#include <QGroupBox>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>

#include <memory>

namespace {

// Counts the paint events of one widget.
class PaintCount : public QObject
{
public:
    explicit PaintCount(QWidget *w) { w->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
    int paints = 0;
};

// The lamp the widgets have in front, as drawn on top.
QString stackedLamp(const frmMain *w)
{
    const QWidget *top = w->Picture2->childAt(w->imgConnected->geometry().center());
    return top ? top->objectName() : QString();
}

QString description(const QString &lamp)
{
    if (lamp == QLatin1String("imgConnected"))
        return QStringLiteral("绿色：请求已发出或应答已处理");
    if (lamp == QLatin1String("ImgYellow"))
        return QStringLiteral("黄色：正在准备请求");
    return QStringLiteral("红色：串口未打开，未能发送");
}

// The document's text, as a screen reader reads it, in the box's own CR LF form.
QString shownText(const QWidget *box)
{
    return static_cast<const MultiLineBox *>(box)->toPlainText().replace(QLatin1Char('\n'),
                                                                         QLatin1String("\r\n"));
}

// Which of the 24 value boxes are red, as a string of r and b (the rest).
QString valueColours(const frmMain *w)
{
    QString s;
    for (const QLineEdit *b : w->txtValue)
        s += b->palette().color(QPalette::Text) == QColor(Qt::red) ? u'r' : u'b';
    return s;
}

QString colours(int firstRed, int lastRed)
{
    QString s;
    for (int i = 0; i < 24; ++i)
        s += i >= firstRed && i <= lastRed ? u'r' : u'b';
    return s;
}

// The window's two copies of a scene, one drawn by Qt alone and one by the class under test,
// stacked half above half: alike on the screen (offscreen: the backing store) and as rendered.
bool halvesAlike(QWidget &window, int half)
{
    const int w = window.width();
    for (const QImage &shot :
         {window.screen()->grabWindow(window.winId()).toImage(), window.grab().toImage()}) {
        if (shot.isNull() || shot.copy(0, half, w, half) != shot.copy(0, 0, w, half))
            return false;
    }
    return true;
}

const QString kOld = QStringLiteral("old\r\nlisting");

} // namespace

class tst_DisplayState : public QObject
{
    Q_OBJECT

private slots:
    // Each request operation, read straight after its click (its reply cannot have been
    // handled yet), and straight after its reply was handled.
    void requestOperations_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QString>("lamp");        // in front after the click
        QTest::addColumn<bool>("listing");        // TXTSN shown, the panel hidden
        QTest::addColumn<QString>("listingText"); // TXTSN as shown after the click
        QTest::addColumn<QString>("colours");     // after the click
        QTest::addColumn<QString>("reply");       // txtState after the reply; empty: none comes
        QTest::addColumn<bool>("listingFilled");  // TXTSN holds the reply's listing

        const QStringList answer{"--reg", "0=8000", "--attached", "1", "--sensor", "1=28FF641E0200005A"};
        QTest::newRow("单次") << "comDoOnce" << answer << "ImgYellow" << false << kOld << colours(0, 23)
                              << " 01 03 02 1F 40 B1 84" << false;
        QTest::newRow("单次, silent module") << "comDoOnce" << QStringList{"--silent"} << "ImgYellow" << false
                                             << kOld << colours(0, 23) << QString() << false;
        QTest::newRow("读地址") << "cmdReadAdd" << answer << "imgConnected" << true << QString()
                                << colours(0, 19) << "*" << true;
        QTest::newRow("执行") << "cmdChangeID" << answer << "imgConnected" << true << kOld << colours(0, 1)
                              << "*" << true;
        QTest::newRow("识别") << "cmdAutoInput" << answer << "imgConnected" << true << QString()
                              << colours(0, 23) << "*" << true;
        QTest::newRow("读单个") << "cmdReadSensorID" << answer << "imgConnected" << true << QString()
                                << colours(24, 24) << "*" << true;
        // The series' first request waits for its timer: the click itself empties the listing.
        QTest::newRow("读全部") << "cmdReadSNAll" << answer << "imgConnected" << false << QString()
                                << colours(24, 24) << QString() << false;
    }
    void requestOperations()
    {
        QFETCH(QString, button);
        QFETCH(QStringList, simArgs);
        QFETCH(QString, lamp);
        QFETCH(bool, listing);
        QFETCH(QString, listingText);
        QFETCH(QString, colours);
        QFETCH(QString, reply);
        QFETCH(bool, listingFilled);

        WindowFixture f;
        QVERIFY(f.startWithSim(simArgs));
        ModalWatcher watcher;
        f.setText("txtSetID_1", "1"); // "执行" changes the address to the one it has
        f.w->TXTSN->setText(kOld);
        f.w->txtState->setText(QStringLiteral(" AA"));
        QTest::qWait(50);
        const qint32 events = f.st().ErrCount;
        PaintCount lampPaints(f.w->Picture2);

        f.click(button);
        QVERIFY(watcher.boxes.isEmpty());
        QCOMPARE(stackedLamp(f.w.get()), lamp);
        QCOMPARE(f.w->Picture2->accessibleDescription(), description(lamp));
        QCOMPARE(f.w->ImgYellow->accessibleDescription(), description(lamp));
        if (button != QLatin1String("cmdReadSNAll")) {
            QCOMPARE(shownText(f.w->txtState), QString());
            QCOMPARE(f.w->TXTSN->isVisibleTo(f.w.get()), listing);
            if (button == QLatin1String("comDoOnce"))
                QVERIFY(f.w->PictureShow->isVisibleTo(f.w.get()));
        }
        QCOMPARE(shownText(f.w->TXTSN), listingText);
        QCOMPARE(valueColours(f.w.get()), colours);

        if (reply.isEmpty()) {
            QTest::qWait(300); // no reply: what the request set stays, and is painted
            QCOMPARE(stackedLamp(f.w.get()), lamp);
            QCOMPARE(valueColours(f.w.get()), colours);
            if (lamp == QLatin1String("ImgYellow")) {
                QVERIFY(lampPaints.paints > 0);
                // On the screen (offscreen: the backing store), as the yellow lamp draws itself.
                const QImage screen = f.w->screen()->grabWindow(f.w->winId()).toImage();
                const QImage yellow = f.w->ImgYellow->grab().toImage();
                const QPoint centre = f.w->ImgYellow->rect().center();
                QCOMPARE(screen.pixelColor(f.w->ImgYellow->mapTo(f.w.get(), centre)).name(),
                         yellow.pixelColor(centre).name());
            }
            return;
        }
        // The reply counted: read at once, without waiting for anything else.
        QVERIFY(SimFixture::waitFor([&] { return f.st().ErrCount > events; }, 5000));
        QCOMPARE(stackedLamp(f.w.get()), QStringLiteral("imgConnected"));
        QCOMPARE(f.w->Picture2->accessibleDescription(), description(QStringLiteral("imgConnected")));
        if (reply != QLatin1String("*"))
            QCOMPARE(shownText(f.w->txtState), reply);
        QCOMPARE(shownText(f.w->txtState), f.w->txtState->text());
        QVERIFY(!shownText(f.w->txtState).isEmpty());
        QCOMPARE(shownText(f.w->TXTSN), f.w->TXTSN->text());
        if (listingFilled)
            QVERIFY(!shownText(f.w->TXTSN).isEmpty());
        else
            QCOMPARE(shownText(f.w->TXTSN), listingText);
        if (button == QLatin1String("comDoOnce")) {
            QCOMPARE(f.text("txtValue_0"), QStringLiteral("8.000"));
            QCOMPARE(valueColours(f.w.get()), QStringLiteral("b") + QString(23, u'r'));
        }
        QVERIFY(watcher.boxes.isEmpty());
    }

    // With a request on the line the window's repaint waits for the reply, but not the
    // operator: a key's echo and a button's press are painted at the event loop's next turn.
    void operatorInputIsNotHeld_data()
    {
        QTest::addColumn<QString>("input");
        QTest::newRow("key into a box") << "key";
        QTest::newRow("press on a button") << "press";
    }
    void operatorInputIsNotHeld()
    {
        QFETCH(QString, input);
        WindowFixture f;
        QVERIFY(f.startWithSim({"--silent"}));
        ModalWatcher watcher;
        auto *box = f.find<QLineEdit>("txtSetID_0");
        auto *button = f.find<QPushButton>("cmdStopOnce");
        box->setFocus();
        QTest::qWait(50);
        QWidget *target = input == QLatin1String("key") ? static_cast<QWidget *>(box) : button;
        PaintCount paints(target);

        f.click("comDoOnce"); // nobody answers: the hold would run its full time
        QCoreApplication::sendPostedEvents();
        if (input == QLatin1String("key"))
            QTest::keyClick(box, Qt::Key_5);
        else
            QTest::mousePress(button, Qt::LeftButton);
        QCoreApplication::sendPostedEvents(); // the window's repaint, nothing waited for
        QVERIFY(paints.paints > 0);
        if (input == QLatin1String("key"))
            QCOMPARE(box->text(), QStringLiteral("15"));
        else
            QTest::mouseRelease(button, Qt::LeftButton);
        QVERIFY(watcher.boxes.isEmpty());
    }

    // A query against a closed port: the red lamp and its description are there when the
    // message box is up, as the operator reads it.
    void closedPortShowsRedAtOnce()
    {
        WindowFixture f;
        f.startWithoutPort();
        ModalWatcher watcher;
        f.w->showLamp(f.w->imgConnected);
        QString lampAtBox;
        watcher.onBox = [&](QMessageBox *) { lampAtBox = stackedLamp(f.w.get()); };
        f.click("comDoOnce");
        QCOMPARE(
            watcher.texts(),
            QStringList{QStringLiteral("打开串口出错，请确定串口是否已被占用") +
                        QStringLiteral("\n尚未选择串口：请在“串口号”中选择一个端口，然后点“保存设置”保存")});
        QCOMPARE(valueColours(f.w.get()), colours(0, 23));
        QCOMPARE(stackedLamp(f.w.get()), QStringLiteral("imgNotConnected"));
        QCOMPARE(f.w->Picture2->accessibleDescription(), description(QStringLiteral("imgNotConnected")));
    }

    // An import shows its listing when the click returns.
    void importListingAtOnce()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim());
        ModalWatcher watcher;
        const QString path = f.dir.filePath(QStringLiteral("import.txt"));
        {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("1\r\n\"28 FF 64 1E 02 00 00 5A\"\r\n");
        }
        watcher.onFileDialog = [path](QFileDialog *d) {
            d->selectFile(path);
            QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
        };
        f.w->TXTSN->setText(kOld);
        f.click("cmdOpenFile");
        QVERIFY(watcher.boxes.isEmpty());
        QVERIFY(f.w->TXTSN->isVisibleTo(f.w.get()));
        QVERIFY(f.w->TXTSN->text().contains(QStringLiteral("28 FF 64 1E 02 00 00 5A")));
        QCOMPARE(shownText(f.w->TXTSN), f.w->TXTSN->text());
        QCOMPARE(f.text("txtSenseSn_0"), QStringLiteral("28"));
    }

    // The box shows the text as set, through an empty text and back, and a key the operator
    // types goes after it.
    void multiLineTextShownAsSet()
    {
        QWidget window;
        window.resize(300, 200);
        auto *box = new MultiLineBox(&window);
        box->setGeometry(0, 0, 300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        box->setText(QStringLiteral("first\r\nsecond"));
        QCOMPARE(shownText(box), QStringLiteral("first\r\nsecond"));
        box->clear();
        QCOMPARE(shownText(box), QString());
        box->setText(QStringLiteral("first\r\nsecond"));
        box->append(QStringLiteral("\r\nthird"));
        QCOMPARE(box->text(), QStringLiteral("first\r\nsecond\r\nthird"));
        QCOMPARE(shownText(box), box->text());
        box->setText(QStringLiteral("new"));
        box->setFocus();
        QTest::keyClick(box, Qt::Key_X);
        QCOMPARE(box->text(), QStringLiteral("newx"));
        QCOMPARE(shownText(box), QStringLiteral("newx"));
    }

    // At every poll the counters change and are painted, and the frame under them is not.
    void countersRepaintAlone()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim());
        ModalWatcher watcher;
        f.setText("txtTimerSet", "100");
        f.click("cmdOneM");
        QVERIFY(SimFixture::waitFor([&] { return f.text("lblErrCounter").toInt() >= 3; }, 10000));
        PaintCount framePaints(f.w->Frame6);
        PaintCount counterPaints(f.w->lblCounter);
        PaintCount errPaints(f.w->lblErrCounter);
        const int from = f.text("lblErrCounter").toInt();
        QVERIFY(SimFixture::waitFor([&] { return f.text("lblErrCounter").toInt() >= from + 5; }, 10000));
        f.click("cmdStopOnce");
        QVERIFY(counterPaints.paints >= 4);
        QVERIFY(errPaints.paints >= 4);
        QCOMPARE(framePaints.paints, 0);
        QVERIFY(watcher.boxes.isEmpty());
    }

    void backdropLabelDrawsAsALabel_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("numbers") << "";
        QTest::newRow("frame title") << "title";
        QTest::newRow("frame palette") << "frame palette";
        QTest::newRow("frame style") << "frame style";
        QTest::newRow("frame font") << "frame font";
        QTest::newRow("frame flat") << "flat";
        QTest::newRow("panel colour") << "panel";
        QTest::newRow("label colour") << "label palette";
        QTest::newRow("label disabled") << "disabled";
        QTest::newRow("label moved and resized") << "geometry";
        QTest::newRow("label left-aligned") << "alignment";
        QTest::newRow("rich text") << "rich";
        QTest::newRow("word wrap") << "wrap";
        QTest::newRow("label style sheet") << "label style sheet";
        QTest::newRow("frame style sheet") << "frame style sheet";
    }
    void backdropLabelDrawsAsALabel()
    {
        QFETCH(QString, change);
        const std::unique_ptr<QStyle> windows(QStyleFactory::create(QStringLiteral("Windows")));
        QVERIFY(windows);
        QWidget window;
        window.setFixedSize(340, 200);
        window.setFont(QFont(QStringLiteral("宋体"), 9));
        QList<QWidget *> panels;
        QList<QGroupBox *> frames;
        QList<QLabel *> labels;
        for (int i = 0; i < 2; ++i) {
            auto *panel = new QWidget(&window);
            panel->setGeometry(0, i * 100, 340, 100);
            panel->setAutoFillBackground(true); // what the label stands on, through its frame
            auto *frame = new QGroupBox(QStringLiteral("运行状态指示"), panel);
            frame->setGeometry(6, 2, 328, 76);
            QLabel *l = i == 0 ? new QLabel(QStringLiteral("0"), frame)
                               : new BackdropLabel(QStringLiteral("0"), frame);
            l->setGeometry(70, 32, 110, 20);
            l->setAlignment(Qt::AlignCenter); // and the text format left automatic, as the window's
            l->setFrameShape(QFrame::Panel);
            l->setFrameShadow(QFrame::Sunken);
            panels << panel;
            frames << frame;
            labels << l;
        }
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const PaintCount framePaints(frames[1]);
        int framePaintsOnScreen = 0; // grab() below paints it too
        const auto same = [&] { return halvesAlike(window, 100); };
        QTest::qWait(20);
        QVERIFY(same());
        for (int n = 1; n <= 3; ++n) {
            const int before = framePaints.paints;
            for (QLabel *l : labels)
                l->setText(QString::number(n * 1111));
            QTest::qWait(20);
            framePaintsOnScreen += framePaints.paints - before;
            QVERIFY2(same(), qPrintable(QStringLiteral("number %1").arg(n)));
        }
        QCOMPARE(framePaintsOnScreen, 0);

        for (int i = 0; i < 2; ++i) {
            if (change == QLatin1String("title")) {
                frames[i]->setTitle(QStringLiteral("串口设置"));
            } else if (change == QLatin1String("frame palette")) {
                QPalette p = frames[i]->palette();
                p.setColor(QPalette::Window, QColor(0xC8, 0xD8, 0xE8));
                frames[i]->setPalette(p);
            } else if (change == QLatin1String("frame style")) {
                frames[i]->setStyle(windows.get()); // the label keeps the application's
            } else if (change == QLatin1String("frame font")) {
                frames[i]->setFont(QFont(QStringLiteral("宋体"), 15));
            } else if (change == QLatin1String("flat")) {
                frames[i]->setFlat(true);
            } else if (change == QLatin1String("panel")) {
                QPalette p = panels[i]->palette();
                p.setColor(QPalette::Window, QColor(0xE0, 0xE0, 0xE0));
                panels[i]->setPalette(p);
            } else if (change == QLatin1String("label palette")) {
                QPalette p = labels[i]->palette();
                p.setColor(QPalette::WindowText, Qt::red);
                p.setColor(QPalette::Light, Qt::green);
                labels[i]->setPalette(p);
            } else if (change == QLatin1String("disabled")) {
                labels[i]->setEnabled(false);
            } else if (change == QLatin1String("geometry")) {
                labels[i]->setGeometry(40, 28, 150, 30);
            } else if (change == QLatin1String("alignment")) {
                labels[i]->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            } else if (change == QLatin1String("wrap")) {
                labels[i]->setGeometry(70, 24, 110, 40);
                labels[i]->setWordWrap(true);
                labels[i]->setText(QStringLiteral("1111 2222 3333 4444"));
            } else if (change == QLatin1String("label style sheet")) {
                labels[i]->setStyleSheet(QStringLiteral("color: blue"));
            } else if (change == QLatin1String("frame style sheet")) {
                frames[i]->setStyleSheet(QStringLiteral("QLabel { color: green }"));
            } else if (change == QLatin1String("rich")) {
                labels[i]->setTextFormat(Qt::RichText);
                labels[i]->setText(QStringLiteral("<b>12</b>"));
            }
        }
        QTest::qWait(20);
        QVERIFY(same());
        for (int n = 4; n <= 5; ++n) {
            for (QLabel *l : labels)
                l->setText(change == QLatin1String("rich")   ? QStringLiteral("<i>%1</i>").arg(n)
                           : change == QLatin1String("wrap") ? QStringLiteral("%1 2222 3333 4444").arg(n)
                                                             : QString::number(n));
            QTest::qWait(20);
            QVERIFY2(same(), qPrintable(QStringLiteral("number %1 after the change").arg(n)));
        }
        if (change == QLatin1String("rich")) {
            // Plain again: painted over its picture once more, the frame left alone.
            for (QLabel *l : labels) {
                l->setTextFormat(Qt::AutoText);
                l->setText(QStringLiteral("6"));
            }
            QTest::qWait(20);
            const int before = framePaints.paints;
            for (QLabel *l : labels)
                l->setText(QStringLiteral("7"));
            QTest::qWait(20);
            QCOMPARE(framePaints.paints, before);
            QVERIFY(same());
        }
    }
};

QTEST_MAIN(tst_DisplayState)
#include "tst_displaystate.moc"
