#include "app/frmMain.h"

#include "app/handlergate.h"
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "app/repainthold.h"
#include "app/windowaids.h"
#include "link/crc.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTranslator>

Q_LOGGING_CATEGORY(lcWindow, "kv5826r.window")

namespace {

// Each timer and the handler of its Timer event: the connection and the deferred tick both
// read this table.
struct TimerEvent
{
    QTimer *frmMain::*timer;
    void (frmMain::*handler)();
};

constexpr TimerEvent kTimerEvents[] = {
    {&frmMain::Timer2, &frmMain::Timer2_Timer},
    {&frmMain::Timer3, &frmMain::Timer3_Timer},
    {&frmMain::Timer6, &frmMain::Timer6_Timer},
};

} // namespace

frmMain::frmMain(const QString &programDir, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_programDir(programDir), m_gate(new HandlerGate([this] { flushDeferred(); }, this))
{
    installQtTranslation();
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("KV5826R-20mV MODBUS电压采集模块工具软件V16.1"));
    setWindowIcon(programIcon());
    MSComm1 = new MSComm(programDir, this);
    MSComm1->setObjectName(QStringLiteral("MSComm1"));
    m_hold = new RepaintHold(this);
    buildControls();
    txtState->setRepaintHold(m_hold);
    TXTSN->setRepaintHold(m_hold);
    setUpAccessibility(*this);
    installPortTips(*this);
    connectEvents();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    runHandler([this] { Form_Load(); });
}

frmMain::~frmMain()
{
    // The children outlive this class's part of the object (QWidget deletes them later) and
    // still signal while they go, a combo box losing focus among them: nothing may reach a
    // handler then.
    const QList<QObject *> children = findChildren<QObject *>();
    for (QObject *child : children)
        QObject::disconnect(child, nullptr, this, nullptr);
    // The hold's looks read this class's widgets; the window's closing (an activation change)
    // would still release it after this part of the object is gone.
    delete m_hold;
    m_hold = nullptr;
}

QString frmMain::appTitle()
{
    return QStringLiteral("Tarnvel");
}

bool frmMain::installQtTranslation()
{
    static const bool installed = [] {
        auto *t = new QTranslator(QCoreApplication::instance());
        if (t->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
            QCoreApplication::installTranslator(t))
            return true;
        qCWarning(lcWindow) << "Qt's zh_CN translation not found in"
                            << QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        delete t;
        return false;
    }();
    return installed;
}

QString frmMain::frontLamp() const
{
    const QWidget *top = Picture2->childAt(imgConnected->geometry().center());
    return top ? top->objectName() : QString();
}

void frmMain::Crc16(QByteArray &cmdstring, int j)
{
    ::Crc16(cmdstring, j, m_state.HiByte, m_state.LoByte);
}

void frmMain::showLamp(QLabel *lamp)
{
    m_hold->changeQuietly(
        Picture2, [lamp] { lamp->raise(); },
        [this] { return quint64(quintptr(Picture2->childAt(imgConnected->geometry().center()))); }, lamp);
    describeLamp(*this, lamp);
}

void frmMain::setErrCount(qint32 v)
{
    m_state.ErrCount = v;
    lblErrCounter->setText(QString::number(v));
}

void frmMain::showPanel()
{
    PictureShow->setVisible(true);
    TXTSN->setVisible(false);
}

void frmMain::showListing()
{
    PictureShow->setVisible(false);
    TXTSN->setVisible(true);
}

void frmMain::setValueColours(int first, int last, const QColor &c)
{
    for (int i = std::max(first, 0); i <= last && i < int(txtValue.size()); ++i) {
        // Setting a palette costs even when nothing changes; boxes 1 to 23 mostly stay red.
        if (txtValue[i]->palette().color(QPalette::Text) == c)
            continue;
        QPalette p = txtValue[i]->palette();
        p.setColor(QPalette::Text, c);
        QLineEdit *box = txtValue[i];
        m_hold->changeQuietly(
            box, [box, &p] { box->setPalette(p); },
            [box] { return quint64(box->palette().color(QPalette::Text).rgba()); });
    }
}

void frmMain::setTimerInterval(QTimer *t, int ms)
{
    if (ms > 0)
        t->start(ms);
    else
        t->stop();
}

QMessageBox::StandardButton frmMain::MsgBox(const QString &text, const QString &title,
                                            QMessageBox::StandardButtons buttons, QMessageBox::Icon icon)
{
    m_hold->release(); // the operator reads the window beside the box
    QMessageBox box(icon, title.isEmpty() ? appTitle() : title, text, buttons, this);
    box.setObjectName(QStringLiteral("MsgBox"));
    return QMessageBox::StandardButton(box.exec());
}

QString frmMain::saveFileDialog(const QString &filter, QString *title)
{
    m_hold->release();
    QFileDialog d(this);
    d.setObjectName(QStringLiteral("CommonDialog1"));
    d.setOption(QFileDialog::DontUseNativeDialog);
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setFileMode(QFileDialog::AnyFile);
    d.setDirectory(m_programDir);
    d.setNameFilter(filter); // the overwrite prompt is on by default
    const int result = d.exec();
    if (title)
        *title = d.windowTitle();
    if (result != QDialog::Accepted || d.selectedFiles().isEmpty())
        return QString();
    return d.selectedFiles().constFirst();
}

QString frmMain::openFileDialog(const QString &title, const QString &filter)
{
    m_hold->release();
    QFileDialog d(this);
    d.setObjectName(QStringLiteral("CommonDialog1"));
    d.setOption(QFileDialog::DontUseNativeDialog);
    d.setAcceptMode(QFileDialog::AcceptOpen);
    d.setFileMode(QFileDialog::ExistingFile);
    d.setWindowTitle(title);
    d.setDirectory(m_programDir);
    d.setNameFilter(filter);
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty())
        return QString();
    return d.selectedFiles().constFirst();
}

void frmMain::connectEvents()
{
    const auto onClick = [this](QPushButton *b, void (frmMain::*handler)()) {
        connect(b, &QPushButton::clicked, this,
                [this, handler] { runHandler([this, handler] { (this->*handler)(); }); });
    };
    // A request operation first tries a port lost since it was chosen (a replugged adapter).
    const auto onRequestClick = [this](QPushButton *b, void (frmMain::*handler)()) {
        connect(b, &QPushButton::clicked, this, [this, handler] {
            runHandler([this, handler] {
                retryFailedPort();
                (this->*handler)();
            });
        });
    };
    onClick(cmdCom, &frmMain::cmdCom_Click);
    onRequestClick(comDoOnce, &frmMain::comDoOnce_Click);
    onClick(cmdOneM, &frmMain::cmdOneM_Click);
    onClick(cmdStopOnce, &frmMain::cmdStopOnce_Click);
    onRequestClick(cmdReadAdd, &frmMain::cmdReadAdd_Click);
    onRequestClick(cmdChangeID, &frmMain::cmdChangeID_Click);
    onRequestClick(cmdAutoInput, &frmMain::cmdAutoInput_Click);
    onRequestClick(cmdAutoSearch, &frmMain::cmdAutoSearch_Click);
    onRequestClick(cmdReadSensorID, &frmMain::cmdReadSensorID_Click);
    onRequestClick(cmdReadSNAll, &frmMain::cmdReadSNAll_Click);
    onClick(cmdSaveSn, &frmMain::cmdSaveSn_Click);
    onClick(cmdOpenFile, &frmMain::cmdOpenFile_Click);
    onRequestClick(cmdFirst, &frmMain::cmdFirst_Click);
    onRequestClick(cmdWriteNext, &frmMain::cmdWriteNext_Click);
    onRequestClick(cmdWriteAllSn, &frmMain::cmdWriteAllSn_Click);
    onClick(cmdStopWrite, &frmMain::cmdStopWrite_Click);

    for (const TimerEvent &e : kTimerEvents) {
        QTimer *timer = this->*e.timer;
        connect(timer, &QTimer::timeout, this, [this, timer] { onTimerDue(timer); });
    }
    connect(MSComm1, &MSComm::OnComm, this, [this] { onCommRaised(); });
    // A position typed in the box is what the save counts from.
    connect(txtSensorid2, &QLineEdit::textEdited, this, [this] { m_state.ReadLastPosition = false; });
    MSComm1->setEarlyBlock([this](const QByteArray &buffered) { return exceptionBuffered(buffered); });

    // The port list's Click: a new entry chosen by the operator or by code, or the operator
    // choosing the selected entry again (activated alone).
    connect(Combo1, &QComboBox::currentIndexChanged, this, [this] {
        m_comboJustChanged = true;
        QTimer::singleShot(0, this, [this] { m_comboJustChanged = false; });
        runHandler([this] { Combo1_Click(); });
    });
    connect(Combo1, &QComboBox::activated, this, [this] {
        if (!m_comboJustChanged)
            runHandler([this] { Combo1_Click(); });
    });
    // A typed list text selects nothing and is never used: on Enter and when the focus leaves,
    // the field shows the selected entry again, or, with none selected, what it showed before.
    for (QComboBox *combo : {Combo1, Combo2}) {
        // Qt's editable combo box selects the entry a typed text matches on Enter and when
        // the focus leaves (its private slots, as Qt 6.4 names them); here only a pick from
        // the list selects.
        const bool enter =
            QObject::disconnect(combo->lineEdit(), SIGNAL(returnPressed()), combo, SLOT(_q_returnPressed()));
        const bool focusOut = QObject::disconnect(combo->lineEdit(), SIGNAL(editingFinished()), combo,
                                                  SLOT(_q_editingFinished()));
        if (!enter || !focusOut)
            qCWarning(lcWindow) << combo->objectName() << "may still select a typed text";
        const QString unselected = combo->currentText(); // as the layout leaves it
        const auto restore = [combo, unselected] {
            const QString shown =
                combo->currentIndex() >= 0 ? combo->itemText(combo->currentIndex()) : unselected;
            if (combo->currentText() != shown)
                combo->setEditText(shown);
        };
        connect(combo->lineEdit(), &QLineEdit::returnPressed, this, restore);
        connect(combo->lineEdit(), &QLineEdit::editingFinished, this, restore);
    }
}

// How long the window waits, after a request went out, for its reply before it repaints.
constexpr int ReplyRepaintWaitMs = 20;

void frmMain::runHandler(const std::function<void()> &handler)
{
    const bool outermost = !m_gate->busy();
    const quint64 framesBefore = MSComm1->framesOut();
    // Painted once the handler is done, so that what it changes and changes back (the value
    // box red at a request, black again at its reply) costs no repaint.
    if (outermost)
        m_hold->hold(ReplyRepaintWaitMs);
    m_gate->run(handler);
    if (!outermost)
        return;
    // A request went out: its reply comes within a few milliseconds, and the exchange is
    // painted once.
    if (MSComm1->framesOut() != framesBefore)
        m_hold->hold(ReplyRepaintWaitMs);
    else
        m_hold->release();
}

// A tick that falls due while a handler (a message box, a file dialog) is still open waits
// for it, and ticks once afterwards however many intervals passed.
void frmMain::onTimerDue(QTimer *timer)
{
    if (m_gate->busy()) {
        m_gate->deferTimer(timer);
        return;
    }
    // Every tick is a request (or a query waiting for its port): a lost port is tried first.
    for (const TimerEvent &e : kTimerEvents) {
        if (this->*e.timer == timer)
            runHandler([this, handler = e.handler] {
                retryFailedPort();
                (this->*handler)();
            });
    }
}

void frmMain::onCommRaised()
{
    if (m_gate->busy()) {
        if (MSComm1->CommEvent() == MSComm::comEvReceive)
            m_gate->deferReceive(); // the bytes stay buffered; raised again afterwards
        else
            m_gate->deferCommEvent(MSComm1->CommEvent());
        return;
    }
    runHandler([this] {
        MSComm1_OnComm();
        m_hold->release(); // the reply is in: paint the exchange
    });
}

void frmMain::flushDeferred()
{
    const QList<int> events = m_gate->takeCommEvents();
    for (int ev : events)
        MSComm1->raiseEvent(ev);
    const QList<QTimer *> timers = m_gate->takeTimers();
    for (QTimer *t : timers) {
        if (t->isActive()) // not stopped meanwhile
            onTimerDue(t);
    }
    if (m_gate->takeReceive())
        MSComm1->pollReceive();
}
