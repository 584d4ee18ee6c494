#include "app/frmMain.h"

#include "app/displaybatch.h"
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "app/paintcache.h"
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
#include <exception>

Q_LOGGING_CATEGORY(lcWindow, "kv5826r.window")

frmMain::frmMain(const QString &programDir, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_programDir(programDir)
{
    installQtTranslation();
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("KV5826R-20mV MODBUS电压采集模块工具软件V16.1"));
    MSComm1 = new MSComm(programDir, this);
    MSComm1->setObjectName(QStringLiteral("MSComm1"));
    m_display = new DisplayBatch(this);
    buildControls();
    setUpAccessibility(*this);
    installPortTips(*this);
    txtState->setDisplayBatch(m_display);
    TXTSN->setDisplayBatch(m_display);
    connectEvents();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    runHandler([this] { Form_Load(); });
}

frmMain::~frmMain()
{
    m_display->discard(); // its changes name controls that go before it
    // The children outlive this class's part of the object (QWidget deletes them later) and
    // still signal while they go, a combo box losing focus among them: nothing may reach a
    // handler then.
    const QList<QObject *> children = findChildren<QObject *>();
    for (QObject *child : children)
        QObject::disconnect(child, nullptr, this, nullptr);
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
    m_display->flush();
    const QWidget *top = Picture2->childAt(imgConnected->geometry().center());
    return top ? top->objectName() : QString();
}

void frmMain::Crc16(QByteArray &cmdstring, int j)
{
    ::Crc16(cmdstring, j, m_state.HiByte, m_state.LoByte);
}

void frmMain::showLamp(QLabel *lamp)
{
    describeLamp(*this, lamp);
    // Raised just before the repaint: yellow at the request and green at its reply leave
    // nothing to repaint when green was in front already.
    m_lampWanted = lamp;
    m_display->beforePaint(Picture2, [this] {
        if (m_lampWanted)
            m_lampWanted->raise();
    });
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
        setPaletteBatched(txtValue[i], p);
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
    QMessageBox box(icon, title.isEmpty() ? appTitle() : title, text, buttons, this);
    box.setObjectName(QStringLiteral("MsgBox"));
    return QMessageBox::StandardButton(box.exec());
}

QString frmMain::saveFileDialog(const QString &filter, QString *title)
{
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
    onClick(cmdCom, &frmMain::cmdCom_Click);
    onClick(comDoOnce, &frmMain::comDoOnce_Click);
    onClick(cmdOneM, &frmMain::cmdOneM_Click);
    onClick(cmdStopOnce, &frmMain::cmdStopOnce_Click);
    onClick(cmdReadAdd, &frmMain::cmdReadAdd_Click);
    onClick(cmdChangeID, &frmMain::cmdChangeID_Click);
    onClick(cmdAutoInput, &frmMain::cmdAutoInput_Click);
    onClick(cmdAutoSearch, &frmMain::cmdAutoSearch_Click);
    onClick(cmdReadSensorID, &frmMain::cmdReadSensorID_Click);
    onClick(cmdReadSNAll, &frmMain::cmdReadSNAll_Click);
    onClick(cmdSaveSn, &frmMain::cmdSaveSn_Click);
    onClick(cmdOpenFile, &frmMain::cmdOpenFile_Click);
    onClick(cmdFirst, &frmMain::cmdFirst_Click);
    onClick(cmdWriteNext, &frmMain::cmdWriteNext_Click);
    onClick(cmdWriteAllSn, &frmMain::cmdWriteAllSn_Click);
    onClick(cmdStopWrite, &frmMain::cmdStopWrite_Click);

    connect(Timer2, &QTimer::timeout, this, [this] { onTimerDue(Timer2, &frmMain::Timer2_Timer); });
    connect(Timer3, &QTimer::timeout, this, [this] { onTimerDue(Timer3, &frmMain::Timer3_Timer); });
    connect(Timer6, &QTimer::timeout, this, [this] { onTimerDue(Timer6, &frmMain::Timer6_Timer); });
    connect(MSComm1, &MSComm::OnComm, this, [this] { onCommRaised(); });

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
    // Typing into a list's edit field leaves no entry selected, the typed text in place.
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
        connect(combo->lineEdit(), &QLineEdit::textEdited, this, [combo](const QString &typed) {
            if (combo->currentIndex() >= 0 && combo->itemText(combo->currentIndex()) != typed) {
                const QSignalBlocker block(combo);
                combo->setCurrentIndex(-1);
                combo->setEditText(typed);
            }
        });
    }
}

// How long the window waits, after a request went out, for its reply before it repaints.
constexpr int ReplyRepaintWaitMs = 20;

void frmMain::runHandler(const std::function<void()> &handler)
{
    const quint64 framesBefore = MSComm1->framesOut();
    ++m_handlerDepth;
    try {
        handler();
    } catch (const std::exception &e) {
        qCWarning(lcWindow) << "handler failed:" << e.what();
    } catch (...) {
        qCWarning(lcWindow) << "handler failed";
    }
    --m_handlerDepth;
    if (m_handlerDepth == 0 && MSComm1->framesOut() != framesBefore)
        m_display->hold(ReplyRepaintWaitMs);
    if (m_handlerDepth == 0 &&
        (m_commPending || !m_pendingTimers.isEmpty() || !m_pendingCommEvents.isEmpty()))
        QTimer::singleShot(0, this, [this] { flushDeferred(); });
}

// A tick that falls due while a handler (a message box, a file dialog) is still open waits
// for it, and ticks once afterwards however many intervals passed.
void frmMain::onTimerDue(QTimer *timer, void (frmMain::*handler)())
{
    if (m_handlerDepth > 0) {
        if (!m_pendingTimers.contains(timer))
            m_pendingTimers << timer;
        return;
    }
    runHandler([this, handler] { (this->*handler)(); });
}

void frmMain::onCommRaised()
{
    if (m_handlerDepth > 0) {
        if (MSComm1->CommEvent() == MSComm::comEvReceive)
            m_commPending = true; // the bytes stay buffered; raised again afterwards
        else
            m_pendingCommEvents << MSComm1->CommEvent();
        return;
    }
    runHandler([this] {
        MSComm1_OnComm();
        m_display->release(); // the reply is in: paint the exchange
    });
}

void frmMain::flushDeferred()
{
    if (m_handlerDepth > 0)
        return; // runHandler schedules another flush when that one ends
    const QList<int> events = std::exchange(m_pendingCommEvents, {});
    for (int ev : events)
        MSComm1->raiseEvent(ev);
    const QList<QTimer *> timers = std::exchange(m_pendingTimers, {});
    for (QTimer *t : timers) {
        if (!t->isActive())
            continue; // stopped meanwhile
        if (t == Timer2)
            onTimerDue(t, &frmMain::Timer2_Timer);
        else if (t == Timer3)
            onTimerDue(t, &frmMain::Timer3_Timer);
        else if (t == Timer6)
            onTimerDue(t, &frmMain::Timer6_Timer);
    }
    if (std::exchange(m_commPending, false))
        MSComm1->pollReceive();
}
