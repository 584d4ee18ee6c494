// The window paints what its controls say: repaints held for a reply are released, and the
// lamp and the reply text applied before a repaint reach the widgets that draw them.
#include "app/displaybatch.h"
#include "app/multilinebox.h"
#include "tests/support/windowfixture.h"

#include <QEvent>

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
};

QTEST_MAIN(tst_DisplayBatch)
#include "tst_displaybatch.moc"
