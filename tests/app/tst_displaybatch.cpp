// The window paints what its controls say: repaints held for a reply are released, and the
// lamp and the reply text applied before a repaint reach the widgets that draw them.
#include "app/displaybatch.h"
#include "app/multilinebox.h"
#include "app/paintcache.h"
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

// The lamp the widgets themselves have in front, without asking the window to apply anything.
QString stackedLamp(frmMain *w)
{
    const QWidget *top = w->Picture2->childAt(w->imgConnected->geometry().center());
    return top ? top->objectName() : QString();
}

QString shownText(const MultiLineBox *box)
{
    return box->toPlainText().replace(QLatin1Char('\n'), QLatin1String("\r\n"));
}

// The window's two copies of a scene, one drawn by Qt alone and one from pictures, stacked
// half above half: alike on the screen (offscreen: the backing store) and as rendered.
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

} // namespace

class tst_DisplayBatch : public QObject
{
    Q_OBJECT

private slots:
    // A reply and a silent module both end with the widgets showing what the controls say,
    // and with the window painted after the request: nothing stays held.
    void exchangeEndsPainted_data()
    {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QString>("lamp");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("answered") << QStringList{"--reg", "0=8000"} << "imgConnected"
                                  << " 01 03 02 1F 40 B1 84" << QColor(Qt::black);
        // No reply: the hold runs out and the request's own state is painted.
        QTest::newRow("silent") << QStringList{"--silent"} << "ImgYellow" << QString() << QColor(Qt::red);
    }
    void exchangeEndsPainted()
    {
        QFETCH(QStringList, simArgs);
        QFETCH(QString, lamp);
        QFETCH(QString, reply);
        QFETCH(QColor, colour);
        WindowFixture f;
        QVERIFY(f.startWithSim(simArgs));
        ModalWatcher watcher;
        f.w->txtState->setText(QStringLiteral(" AA"));
        QTest::qWait(50);
        PaintCount valuePaints(f.w->txtValue[0]);
        PaintCount lampPaints(f.w->Picture2);

        f.click("comDoOnce");
        QVERIFY(SimFixture::waitFor([&] { return f.sim.receivedFrames().size() == 1; }, 5000));
        if (!reply.isEmpty())
            QVERIFY(SimFixture::waitFor([&] { return f.text("txtState") == reply; }, 5000));
        // Far past the hold; generous for a loaded machine.
        QVERIFY(SimFixture::waitFor([&] { return valuePaints.paints > 0 && stackedLamp(f.w.get()) == lamp; },
                                    5000));
        QTRY_COMPARE_WITH_TIMEOUT(shownText(f.w->txtState), reply, 5000);
        QCOMPARE(f.w->txtValue[0]->palette().color(QPalette::Text), colour);
        if (lamp == QLatin1String("ImgYellow"))
            QVERIFY(lampPaints.paints > 0); // the yellow lamp was drawn, not only stacked
        QCOMPARE(f.w->frontLamp(), lamp);
        QVERIFY(watcher.boxes.isEmpty());
    }

    // At every poll the counters change and are painted, and the frame under them is not.
    void countersRepaintAlone()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim());
        ModalWatcher watcher;
        f.w->txtTimerSet->setText(QStringLiteral("100"));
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

    // The box's text is what was set at once; the document follows before the next paint,
    // and an operator's key goes after the text as set, not as last shown.
    void multiLineTextFollowsBeforePaint()
    {
        QWidget window;
        window.resize(300, 200);
        DisplayBatch batch(&window);
        auto *box = new MultiLineBox(&window);
        box->setGeometry(0, 0, 300, 200);
        box->setDisplayBatch(&batch);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        box->setText(QStringLiteral("first\r\nsecond"));
        box->clear();
        box->setText(QStringLiteral("first\r\nsecond"));
        QCOMPARE(box->text(), QStringLiteral("first\r\nsecond"));
        QTRY_COMPARE(shownText(box), QStringLiteral("first\r\nsecond"));

        batch.hold(60000); // as if a request were on the line
        box->setText(QStringLiteral("new"));
        QCOMPARE(shownText(box), QStringLiteral("first\r\nsecond")); // not yet shown
        box->setFocus();
        QTest::keyClick(box, Qt::Key_X);
        QCOMPARE(box->text(), QStringLiteral("newx"));
        QCOMPARE(shownText(box), QStringLiteral("newx"));
        batch.release();
        QTest::qWait(20);
        QCOMPARE(box->text(), QStringLiteral("newx")); // the set before the key is not replayed
        QCOMPARE(shownText(box), QStringLiteral("newx"));
    }

    // A group box drawn from its picture looks as one drawn by the style each time,
    // also where a label inside it repaints it, and after its title or colours change.
    void cachedGroupBoxDrawsAsTheStyle_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("label repaints") << "";
        QTest::newRow("title") << "title";
        QTest::newRow("palette") << "palette";
    }
    void cachedGroupBoxDrawsAsTheStyle()
    {
        QFETCH(QString, change);
        QWidget window;
        window.setFixedSize(340, 200);
        window.setFont(QFont(QStringLiteral("宋体"), 9));
        QList<QGroupBox *> boxes{new QGroupBox(QStringLiteral("运行状态指示"), &window),
                                 new CachedGroupBox(QStringLiteral("运行状态指示"), &window)};
        QList<QLabel *> labels;
        for (int i = 0; i < 2; ++i) {
            boxes[i]->setGeometry(6, 2 + i * 100, 328, 76);
            auto *l = new QLabel(QStringLiteral("0"), boxes[i]);
            l->setGeometry(70, 32, 110, 20);
            l->setFrameShape(QFrame::Panel);
            l->setFrameShadow(QFrame::Sunken);
            labels << l;
        }
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (int n = 1; n <= 3; ++n) {
            if (n == 2 && change == QLatin1String("title")) {
                for (QGroupBox *b : boxes)
                    b->setTitle(QStringLiteral("串口设置"));
            } else if (n == 2 && change == QLatin1String("palette")) {
                for (QGroupBox *b : boxes) {
                    QPalette p = b->palette();
                    p.setColor(QPalette::WindowText, Qt::blue);
                    b->setPalette(p);
                }
            }
            for (QLabel *l : labels)
                l->setText(QString::number(n * 111));
            QTest::qWait(20);
        }
        // As painted on the screen (offscreen: the window's backing store), and as rendered.
        for (const QImage &shot :
             {window.screen()->grabWindow(window.winId()).toImage(), window.grab().toImage()}) {
            QVERIFY(!shot.isNull());
            QCOMPARE(shot.copy(0, 100, 340, 100), shot.copy(0, 0, 340, 100));
        }
    }

    // A counter painted over a picture of its frame looks as a label drawn over the frame
    // itself, through new numbers and changes to the frame, the panel under it and the label;
    // and a new number repaints the label alone.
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
            } else if (change == QLatin1String("rich")) {
                labels[i]->setTextFormat(Qt::RichText);
                labels[i]->setText(QStringLiteral("<b>12</b>"));
            }
        }
        QTest::qWait(20);
        QVERIFY(same());
        for (int n = 4; n <= 5; ++n) {
            for (QLabel *l : labels)
                l->setText(change == QLatin1String("rich") ? QStringLiteral("<i>%1</i>").arg(n)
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

    // A line edit drawn from its picture looks as one drawn each time, on a grey panel like
    // the value box's, through colour changes, a new text and the focus.
    void cachedLineEditDrawsAsTheStyle()
    {
        QWidget window;
        window.setFixedSize(220, 150);
        QWidget *panels[2];
        QList<QLineEdit *> edits;
        for (int i = 0; i < 2; ++i) {
            panels[i] = new QWidget(&window);
            panels[i]->setGeometry(0, i * 70, 220, 70);
            panels[i]->setAutoFillBackground(true);
            QPalette p = panels[i]->palette();
            p.setColor(QPalette::Window, QColor(0xE0, 0xE0, 0xE0));
            panels[i]->setPalette(p);
            QLineEdit *e = i == 0 ? new QLineEdit(QStringLiteral("8.000"), panels[i])
                                  : new CachedLineEdit(QStringLiteral("8.000"), panels[i]);
            e->setGeometry(10, 10, 190, 52);
            e->setAlignment(Qt::AlignCenter);
            e->setFont(QFont(QStringLiteral("宋体"), 21));
            edits << e;
        }
        auto *elsewhere = new QPushButton(QStringLiteral("OK"), &window); // holds the focus, not an edit
        elsewhere->setGeometry(0, 140, 10, 10);
        window.show();
        elsewhere->setFocus();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto colour = [&](const QColor &c) {
            for (QLineEdit *e : edits) {
                QPalette p = e->palette();
                p.setColor(QPalette::Text, c);
                e->setPalette(p);
            }
            QTest::qWait(20);
        };
        const auto same = [&] { return halvesAlike(window, 70); };
        QTest::qWait(20);
        colour(Qt::red);
        QVERIFY(same());
        colour(Qt::black);
        QVERIFY(same());
        // New palettes of the same colours: repainted as it was, then from the picture.
        for (int i = 0; i < 3; ++i) {
            colour(Qt::black);
            QVERIFY(same());
        }
        for (QLineEdit *e : edits)
            e->setText(QStringLiteral("-45.535"));
        QTest::qWait(20);
        QVERIFY(same());
        edits[1]->setFocus(); // the cursor: drawn as usual
        QTest::qWait(20);
        elsewhere->setFocus();
        QTest::qWait(20);
        QVERIFY(same());
    }

    // A box's colour set and set back before the repaint costs no repaint; a colour that
    // stays is painted, the box looking as a plain line edit given the same palette.
    void batchedPaletteIsPainted()
    {
        QWidget window;
        window.setFixedSize(220, 150);
        DisplayBatch batch(&window);
        QLineEdit *plain = new QLineEdit(QStringLiteral("8.000"), &window);
        auto *cached = new CachedLineEdit(QStringLiteral("8.000"), &window);
        cached->setDisplayBatch(&batch);
        for (QLineEdit *e : {plain, static_cast<QLineEdit *>(cached)}) {
            e->setGeometry(10, e == plain ? 10 : 80, 190, 52);
            e->setAlignment(Qt::AlignCenter);
        }
        auto *elsewhere = new QPushButton(QStringLiteral("OK"), &window);
        elsewhere->setGeometry(0, 140, 10, 10);
        window.show();
        elsewhere->setFocus();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto colour = [&](const QColor &c) {
            for (QLineEdit *e : {plain, static_cast<QLineEdit *>(cached)}) {
                QPalette p = e->palette();
                p.setColor(QPalette::Text, c);
                setPaletteBatched(e, p);
            }
        };
        colour(Qt::black); // the style's own text colour may be another
        QTest::qWait(100); // the paints, and the picture the box is then drawn from
        PaintCount count(cached);
        const auto same = [&] {
            const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
            return !shot.isNull() && shot.copy(0, 70, 220, 70) == shot.copy(0, 0, 220, 70);
        };

        batch.hold(5000);
        colour(Qt::red);
        QCOMPARE(cached->palette().color(QPalette::Text), QColor(Qt::red)); // at once
        colour(Qt::black);
        batch.release();
        QTest::qWait(20);
        QCOMPARE(count.paints, 0);
        QVERIFY(same());

        colour(Qt::red); // no exchange under way
        QTest::qWait(20);
        QVERIFY(count.paints > 0);
        QVERIFY(same());

        batch.hold(5000);
        colour(Qt::black);
        QTest::qWait(20);
        batch.release();
        QTest::qWait(20);
        QCOMPARE(cached->palette().color(QPalette::Text), QColor(Qt::black));
        QVERIFY(same());
    }
};

QTEST_MAIN(tst_DisplayBatch)
#include "tst_displaybatch.moc"
