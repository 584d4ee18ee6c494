// What the window tells beyond its captions: the port list's tooltips, Tab over the visible
// controls only, Return and Enter on a button, its focus ring, accessible names and the lamp's
// state for screen readers.
#include "app/mscomm.h"
#include "app/startup.h"
#include "tests/support/contrast.h"
#include "tests/support/windowfixture.h"

#include <QAccessible>
#include <QComboBox>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSignalSpy>

namespace {

// The named control a focus widget belongs to (an editable list's own line edit, a
// multi-line box's viewport).
QWidget *namedControl(QWidget *w, const QWidget *window)
{
    // Climbs out of unnamed inner widgets to the nearest named ancestor. The window itself ends
    // the climb, so a focus widget with no named ancestor yields the window, or null if the
    // parents run out first.
    while (w && w != window && w->objectName().isEmpty())
        w = w->parentWidget();
    // A direct child of a list counts as the list even when the child has a name of its own, which
    // would have ended the climb above too early.
    if (w && qobject_cast<QComboBox *>(w->parentWidget()))
        return w->parentWidget();
    return w;
}

// Filled by keepFormatted and read by trafficLogIsTimed. It has to live outside the class because
// a Qt message handler is a plain function and can carry no object with it.
QStringList g_logged;

void keepFormatted(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Messages of other categories are dropped while this handler is installed. The text is
    // formatted with the message pattern in force at that moment, so the pattern must be set
    // before the first frame is sent.
    if (qstrcmp(context.category, "kv5826r.traffic") == 0)
        g_logged << qFormatLogMessage(type, context, message);
}

QString accessibleText(QWidget *w, QAccessible::Text t)
{
    // Qt owns the interface, so it is not deleted here. A widget without one gives an empty text,
    // which fails the caller's comparison instead of crashing.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(t) : QString();
}

} // namespace

// Each test builds its own WindowFixture, so no window or port is carried from one to the next.
// What outlives a test is process-wide: the log handler, filter rules and message pattern, which
// trafficLogIsTimed has to put back itself.
class tst_WindowAids : public QObject
{
    Q_OBJECT

private slots:
    void portTooltipShowsReasonUntilOpen();
    void tabVisitsVisibleControlsOnly();
    void returnPressesButton_data();
    void returnPressesButton();
    void focusRingStandsOut();
    void accessibleNames_data();
    void accessibleNames();
    void lampStateIsDescribed();
    void trafficLogIsTimed();
};

void tst_WindowAids::portTooltipShowsReasonUntilOpen()
{
    WindowFixture f;
    writeCommSet(f.dir.path(), 3, 19200);
    QVERIFY(f.sim.start(f.dir.path(), 3));
    // QSerialPort opens a device for exclusive use, so holding the simulator's link here makes the
    // window's own attempt fail as busy. The holder must be open before f.open(), since the window
    // tries the saved port as it starts.
    auto holder = std::make_unique<QSerialPort>(f.sim.link());
    QVERIFY2(holder->open(QIODevice::ReadWrite), qPrintable(holder->errorString()));
    f.open();
    QComboBox *list = f.w->Combo1;
    QVERIFY(!f.w->MSComm1->PortOpen());
    // Entries count from 0 and ports from 1: index 2 is COM3, index 3 is COM4 and index 6 is COM7.
    const QString busy = list->itemData(2, Qt::ToolTipRole).toString();
    // The pseudo-terminal's number differs from run to run, so only the text up to /dev/pts/ is
    // compared.
    QVERIFY2(busy.startsWith(QStringLiteral("COM3: %1/COM3 → /dev/pts/").arg(f.dir.path())),
             qPrintable(busy));
    QVERIFY2(busy.endsWith(
                 QStringLiteral("\n打开失败: 设备忙：COM3 (%1/COM3)；另一个程序正在使用该串口：请关闭那个"
                                "程序，或选择其他端口")
                     .arg(f.dir.path())),
             qPrintable(busy));
    // The closed list shows the tooltip of its selected entry, so the reason can be read without
    // dropping it down.
    QCOMPARE(list->toolTip(), busy);
    // Other entries name their own device, without the reason.
    QVERIFY(!list->itemData(3, Qt::ToolTipRole).toString().contains(QStringLiteral("打开失败")));

    // Released before the pick; otherwise the new attempt would meet the same busy device.
    holder.reset();
    // Index 2 is already current and setting an index in code does not emit activated, so the
    // signal is sent by hand.
    emit list->activated(2); // the operator picks COM3 again
    QTRY_VERIFY(f.w->MSComm1->PortOpen());
    const QString open = list->itemData(2, Qt::ToolTipRole).toString();
    QVERIFY2(!open.contains(QStringLiteral("打开失败")), qPrintable(open));
    QVERIFY(open.contains(QStringLiteral("设备存在")));

    // A link made while the window is open shows when the list drops down.
    QVERIFY(QFile::link(f.sim.link(), f.dir.path() + "/COM7"));
    list->showPopup();
    QVERIFY(list->itemData(6, Qt::ToolTipRole)
                .toString()
                .startsWith(QStringLiteral("COM7: %1/COM7 → ").arg(f.dir.path())));
    list->hidePopup();
}

void tst_WindowAids::tabVisitsVisibleControlsOnly()
{
    WindowFixture f;
    QVERIFY(f.startWithSim());
    // Without an active window there is no focus widget, and Tab would have nowhere to start.
    f.w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.w.get()));
    f.w->Combo1->setFocus(Qt::TabFocusReason);
    // An editable list may pass the focus to its inner line edit, so focus anywhere inside the
    // list is accepted.
    QTRY_VERIFY(f.w->Combo1->hasFocus() || f.w->Combo1->isAncestorOf(QApplication::focusWidget()));

    const QRect window = f.w->rect();
    QStringList visited;
    // The focus chain is a ring, so 80 presses can pass the same control several times; visited
    // keeps its first occurrence. The bound must stay well above the number of Tab stops, or the
    // later ones are never reached.
    for (int i = 0; i < 80; ++i) {
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        QWidget *control = namedControl(focus, f.w.get());
        QVERIFY(control);
        const QString name = control->objectName();
        if (!visited.contains(name))
            visited << name;
        // isVisible() stays true for a control that its container clips away or that lies outside
        // the window, hence the two geometric checks after it.
        QVERIFY2(control->isVisible(), qPrintable(name));
        // Not clipped away by its container, and inside the window.
        QVERIFY2(!control->visibleRegion().isEmpty(), qPrintable(name));
        const QRect onWindow(control->mapTo(f.w.get(), QPoint(0, 0)), control->size());
        QVERIFY2(window.intersects(onWindow), qPrintable(name));
        // The key goes to the widget that really has the focus, not to the named control found for
        // it, as a real key press would.
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    // The least that Tab must reach. Further stops are allowed, but they have to pass the same
    // visibility checks in the loop.
    const QStringList inputs{"Combo1",      "Combo2",        "cmdCom",      "txtStationID", "txtFunID",
                             "txtStartID",  "txtDataLength", "txtValue_0",  "txtSetID_0",   "txtSetID_1",
                             "cmdChangeID", "cmdReadAdd",    "txtTimerSet", "comDoOnce",    "cmdOneM",
                             "cmdStopOnce", "txtCommand"};
    for (const QString &name : inputs)
        QVERIFY2(visited.contains(name),
                 qPrintable(QStringLiteral("%1 not reached: %2").arg(name, visited.join(' '))));
}

namespace {

// Must match the push buttons visible in the window exactly: returnPressesButton compares the two
// sets, so a button added to or hidden in the window changes this list too. It also supplies the
// data rows and the buttons whose focus ring is measured.
const QStringList kVisibleButtons{"cmdCom",    "cmdChangeID", "cmdReadAdd",
                                  "comDoOnce", "cmdOneM",     "cmdStopOnce"};

} // namespace

void tst_WindowAids::returnPressesButton_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    // Six buttons with two keys each give twelve rows. Keypad Enter arrives with KeypadModifier
    // set, so a handler that accepts only unmodified keys would pass the Return rows and fail the
    // Enter ones.
    for (const QString &b : kVisibleButtons) {
        QTest::newRow(qPrintable(b + " Return")) << b << int(Qt::Key_Return) << int(Qt::NoModifier);
        QTest::newRow(qPrintable(b + " Enter")) << b << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    }
}

// The focused button is pressed once by Return or Enter, as by Space; a key held down (its
// repeats) presses it once, and Ctrl+Return not at all.
void tst_WindowAids::returnPressesButton()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    WindowFixture f;
    f.startWithoutPort();
    ModalWatcher watcher; // the boxes the handlers bring
    f.w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.w.get()));
    QStringList visible;
    for (QPushButton *b : f.w->findChildren<QPushButton *>()) {
        if (b->isVisibleTo(f.w.get()) && !b->visibleRegion().isEmpty())
            visible << b->objectName();
    }
    // findChildren follows the object tree, not the order of the list above, so both sides are
    // sorted before they are compared.
    visible.sort();
    QStringList expected = kVisibleButtons;
    expected.sort();
    QCOMPARE(visible, expected);

    auto *b = f.find<QPushButton>(button);
    b->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(b->hasFocus());
    // The count runs through the whole sequence: 1 after the first key, 2 after the held key with
    // its repeat, still 2 after the Ctrl combination, 3 after Space.
    QSignalSpy clicked(b, &QPushButton::clicked);
    const auto mods = Qt::KeyboardModifiers(modifiers);
    QTest::keyClick(b, Qt::Key(key), mods);
    QCOMPARE(clicked.size(), 1);
    QTest::keyPress(b, Qt::Key(key), mods);
    // QTest's key functions send no auto-repeat, so the event is built by hand; its last argument
    // marks it as a repeat. It falls between press and release, as with a key held down.
    QKeyEvent repeat(QEvent::KeyPress, key, mods, QString(), true);
    QApplication::sendEvent(b, &repeat);
    QTest::keyRelease(b, Qt::Key(key), mods);
    QCOMPARE(clicked.size(), 2);
    QTest::keyClick(b, Qt::Key(key), mods | Qt::ControlModifier);
    QCOMPARE(clicked.size(), 2);
    QTest::keyClick(b, Qt::Key_Space);
    QCOMPARE(clicked.size(), 3);
    // A cycle started by one of these presses must not tick on while the fixture is taken down.
    f.w->Timer2->stop();
}

// In the light theme too, the ring stands out from the face by 3:1 at least.
void tst_WindowAids::focusRingStandsOut()
{
    WindowFixture f;
    f.startWithoutPort();
    f.w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.w.get()));
    // Lightness runs from 0 to 255, so 128 and above means a light window colour. Under a dark
    // palette the measurement would say nothing about the light theme.
    QVERIFY(QApplication::palette().color(QPalette::Window).lightness() >= 128);
    // Failing buttons are collected rather than checked one by one, so a single run reports them
    // all.
    QStringList low;
    for (const QString &name : kVisibleButtons) {
        QString detail;
        if (focusRingContrast(f.find<QPushButton>(name), &detail) < 3.0)
            low << detail;
    }
    QVERIFY2(low.isEmpty(), qPrintable(low.join(QLatin1String("; "))));
}

// Names are compared character for character, including inner spaces and a trailing colon, so a
// changed caption needs its row changed. Numbered boxes count from 0 while their names count from
// 1: txtValue_23 is 24# and txtSenseSn_7 ends in 8.
void tst_WindowAids::accessibleNames_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    QTest::newRow("Combo1") << "Combo1"
                            << "串口号";
    QTest::newRow("Combo2") << "Combo2"
                            << "波特率";
    QTest::newRow("txtStationID") << "txtStationID"
                                  << "设备地址";
    QTest::newRow("txtFunID") << "txtFunID"
                              << "功 能 码";
    QTest::newRow("txtStartID") << "txtStartID"
                                << "超始地址";
    QTest::newRow("txtDataLength") << "txtDataLength"
                                   << "数据长度";
    QTest::newRow("txtTimerSet") << "txtTimerSet"
                                 << "定时时长(ms)";
    QTest::newRow("txtSetID_0") << "txtSetID_0"
                                << "将地址";
    QTest::newRow("txtSetID_1") << "txtSetID_1"
                                << "改为";
    QTest::newRow("txtCommand") << "txtCommand"
                                << "发送命令:";
    QTest::newRow("txtValue_0") << "txtValue_0"
                                << "值 (mV)";
    QTest::newRow("txtValue_23") << "txtValue_23"
                                 << "24#温度值 (℃)";
    QTest::newRow("txtSensorReadID") << "txtSensorReadID"
                                     << "传感器编号";
    QTest::newRow("txtSensorid2") << "txtSensorid2"
                                  << "编号";
    QTest::newRow("txtSenseSn_7") << "txtSenseSn_7"
                                  << "64位唯一序列号 8";
}

void tst_WindowAids::accessibleNames()
{
    QFETCH(QString, control);
    QFETCH(QString, name);
    WindowFixture f;
    f.startWithoutPort();
    auto *w = f.find<QWidget>(control);
    QVERIFY(w);
    if (qobject_cast<QComboBox *>(w)) {
        // On Linux a list's accessible name is its text; its label reaches the screen reader
        // as the "labelled by" relation.
        QCOMPARE(w->accessibleName(), name);
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
        QVERIFY(iface);
        QStringList labels;
        // Each relation pairs another object's interface with its kind; for Label, the first
        // member is the label, whose own name is the caption. A list may have several, so one
        // match is enough.
        for (const auto &rel : iface->relations(QAccessible::Label))
            labels << rel.first->text(QAccessible::Name);
        QVERIFY2(labels.contains(name), qPrintable(labels.join(' ')));
    } else {
        QCOMPARE(accessibleText(w, QAccessible::Name), name);
    }
    if (control == QLatin1String("txtValue_0"))
        QCOMPARE(accessibleText(w, QAccessible::Description), QStringLiteral("毫伏值"));
}

void tst_WindowAids::lampStateIsDescribed()
{
    WindowFixture f;
    f.startWithoutPort();
    ModalWatcher watcher;
    QWidget *lamp = f.w->Picture2;
    QCOMPARE(accessibleText(lamp, QAccessible::Name), QStringLiteral("数据采集通讯状态指示"));
    // The description follows the lamp in front, as the lamp is raised: before the next paint.
    QTRY_VERIFY(accessibleText(lamp, QAccessible::Description).startsWith(QStringLiteral("红色")));
    f.w->showLamp(f.w->ImgYellow);
    QTRY_VERIFY(accessibleText(lamp, QAccessible::Description).startsWith(QStringLiteral("黄色")));
    f.w->showLamp(f.w->imgConnected);
    QTRY_VERIFY(accessibleText(lamp, QAccessible::Description).startsWith(QStringLiteral("绿色")));
    // Yellow and green again before any paint, as at every poll: green stays described.
    f.w->showLamp(f.w->ImgYellow);
    f.w->showLamp(f.w->imgConnected);
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgConnected"));
    // Checked without waiting: the description must be right as soon as showLamp returns, with no
    // pass of the event loop between.
    QVERIFY(accessibleText(lamp, QAccessible::Description).startsWith(QStringLiteral("绿色")));
    f.w->showLamp(f.w->imgNotConnected);
    QCOMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
    QVERIFY(accessibleText(lamp, QAccessible::Description).startsWith(QStringLiteral("红色")));
    // The port is closed: the single query shows its message and the red lamp again.
    f.click(QStringLiteral("comDoOnce"));
    QTRY_COMPARE(f.w->frontLamp(), QStringLiteral("imgNotConnected"));
    QVERIFY(accessibleText(lamp, QAccessible::Description).startsWith(QStringLiteral("红色")));
}

// Every frame of the traffic log, the register query's too, carries the time in milliseconds
// and ends with its last byte.
void tst_WindowAids::trafficLogIsTimed()
{
    WindowFixture f;
    QVERIFY(f.startWithSim({QStringLiteral("--reg"), QStringLiteral("0=8000")}));
    ModalWatcher watcher;
    qSetMessagePattern(defaultMessagePattern());
    QLoggingCategory::setFilterRules(QStringLiteral("kv5826r.traffic.debug=true"));
    g_logged.clear();
    // From here until everything is restored, outcomes are kept in variables. A failing QVERIFY
    // returns from the test at once and would leave this handler and the filter rule in place for
    // whatever runs next.
    const QtMessageHandler previous = qInstallMessageHandler(keepFormatted);
    f.click(QStringLiteral("comDoOnce"));
    // Waiting for the decoded value before the second button keeps the two exchanges apart, so the
    // log holds query, reply, query, reply in that order.
    const bool decoded = SimFixture::waitFor([&] { return f.text(QStringLiteral("txtValue_0")) == "8.000"; });
    f.setText(QStringLiteral("txtStationID"), QStringLiteral("1"));
    f.click(QStringLiteral("cmdReadAdd"));
    const bool answered = SimFixture::waitFor([&] { return g_logged.size() >= 4; });
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    // Qt's own default pattern, written out.
    qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
    QVERIFY(decoded);
    QVERIFY2(answered, qPrintable(g_logged.join('\n')));

    // Checks the form of the time, not its value. The category follows it directly, so a line
    // without milliseconds fails.
    const QString time = QStringLiteral("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3} kv5826r\\.traffic: ");
    // No line ends in a blank.
    const QStringList expected{time + "out 01 03 00 00 00 01 84 0A$", time + "in 01 03 02 1F 40 B1 84$",
                               time + "out FA 25 02 00 00 01 99 FE$",
                               time + "in [0-9A-F]{2}( [0-9A-F]{2})*$"};
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(QRegularExpression(expected[i]).match(g_logged.value(i)).hasMatch(),
                 qPrintable(QStringLiteral("line %1: %2").arg(i).arg(g_logged.join('\n'))));
}

// The class is declared in a .cpp file, so its moc output has to be included after it, or its
// meta-object would be missing at link time.
QTEST_MAIN(tst_WindowAids)
#include "tst_windowaids.moc"
