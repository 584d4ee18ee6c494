// Start-up, the port switch and the saving of the port settings.
#include "app/commset.h"
#include "app/frmMain.h"
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "app/portinfo.h"
#include "app/safefile.h"
#include "app/windowaids.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>

#include <cerrno>
#include <optional>

namespace {

QString settingsText(qint32 rate)
{
    return QString::number(rate) + QStringLiteral(",N,8,1");
}

QString commSetPath(const QString &programDir)
{
    return QDir(programDir).filePath(QStringLiteral("comm.set"));
}

// The first steps of both operations: close the port, take the chosen entry's number.
// False (after its message) when no entry is chosen.
bool takeChosenPort(frmMain &w)
{
    // Also when it is closed already: a port lost before is then no longer tried again.
    w.MSComm1->setPortOpen(false);
    if (w.Combo1->currentIndex() < 0) {
        w.MsgBox(QStringLiteral("请选择端口"));
        return false;
    }
    w.MSComm1->setCommPort(w.Combo1->currentIndex() + 1);
    w.st().CommNum = qint16(w.MSComm1->CommPort());
    return true;
}

// A failed open is passed over without a message: the next request finds the port
// closed, and the red lamp says so at once.
void openChosenPort(frmMain &w)
{
    w.MSComm1->setPortOpen(true);
    w.showLamp(w.MSComm1->PortOpen() ? w.imgConnected : w.imgNotConnected);
    notePortOpenAttempt(w);
    w.OpenOnComm();
    w.st().PortReady = true;
}

// comm.set written into its folder, which is made first: starting the window makes nothing.
// What failed and where, or nothing.
std::optional<SaveFailure> saveSettings(const QString &programDir, qint16 commNum, qint32 commRate)
{
    int errnum = 0;
    if (!makeProgramFolder(programDir, &errnum))
        return SaveFailure{programDir, true, errnum};
    const QString path = commSetPath(programDir);
    // QSaveFile says so in a text of its own, in whatever language Qt's translation gives.
    if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
        return SaveFailure{path, false, EISDIR};
    QString why;
    if (!saveOwnFile(path, formatCommSet(commNum, commRate), &why, &errnum))
        return SaveFailure{path, false, errnum};
    return std::nullopt;
}

} // namespace

void frmMain::Form_Load()
{
    showPanel();
    st().SensorMax = 24;

    // Anything but a regular file (a pipe would block here) counts as no file.
    QFile f;
    const CommSetValues stored =
        openRegularFile(f, commSetPath(m_programDir)) ? readCommSet(f.read(4096)) : CommSetValues{};
    f.close();
    st().CommNum = stored.CommNum;
    st().CommRate = stored.CommRate;

    txtStationID->setText(QStringLiteral("1"));

    MSComm1->setCommPort(st().CommNum); // a number outside 1 to 255 is refused; the port stays closed
    setUpComponent();

    if (st().CommRate == 0)
        st().CommRate = 9600;
    MSComm1->setSettings(settingsText(st().CommRate));

    const int rateEntry = Combo2->findText(QString::number(st().CommRate), Qt::MatchExactly);
    if (rateEntry >= 0)
        Combo2->setCurrentIndex(rateEntry);

    const int portEntry = Combo1->findText(QStringLiteral("COM%1").arg(st().CommNum), Qt::MatchExactly);
    if (portEntry >= 0) {
        {
            const QSignalBlocker block(Combo1);
            Combo1->setCurrentIndex(portEntry);
        }
        Combo1_Click();
    }
    showLamp(MSComm1->PortOpen() ? imgConnected : imgNotConnected);
}

void frmMain::setUpComponent()
{
    MSComm1->setInputMode(MSComm::comInputModeBinary);
    MSComm1->setInputLen(0);
    MSComm1->setInBufferCount(0);
    MSComm1->setOutBufferCount(0);
    MSComm1->setSThreshold(0);
    MSComm1->setRThreshold(1);
    MSComm1->setInputMode(MSComm::comInputModeBinary);
}

void frmMain::OpenOnComm()
{
    MSComm1->setRThreshold(1);
    MSComm1->setInputMode(MSComm::comInputModeBinary);
}

void frmMain::CloseOnComm()
{
    MSComm1->setRThreshold(0);
    MSComm1->setInputMode(MSComm::comInputModeBinary);
}

void frmMain::Combo1_Click()
{
    if (!takeChosenPort(*this))
        return;
    MSComm1->setSettings(settingsText(st().CommRate));
    if (MSComm1->PortOpen())
        return;
    openChosenPort(*this);
}

void frmMain::cmdCom_Click()
{
    if (!takeChosenPort(*this))
        return;
    // A typed rate is never used: no entry selected means the first entry.
    const int entry = Combo2->currentIndex() >= 0 ? Combo2->currentIndex() : 0;
    st().CommRate = Combo2->itemText(entry).toInt();
    MSComm1->setSettings(settingsText(st().CommRate));
    if (MSComm1->PortOpen()) {
        MsgBox(QStringLiteral("所选的串行端口已被其他设备所使用!"), QStringLiteral("系统信息"),
               QMessageBox::Ok, QMessageBox::Warning);
        return;
    }
    openChosenPort(*this);

    const std::optional<SaveFailure> failed = saveSettings(m_programDir, st().CommNum, st().CommRate);
    if (failed) {
        MsgBox(QStringLiteral("串口设置保存失败\n") + saveFailureLine(*failed, TextLanguage::Chinese),
               QStringLiteral("系统信息"), QMessageBox::Ok, QMessageBox::Warning);
        return;
    }
    MsgBox(QStringLiteral("串口设置保存成功") + portFailureLine(), QStringLiteral("系统提示"));
}

QString frmMain::portFailureLine() const
{
    // A port never chosen (no comm.set, or one naming no listed port) has no open to explain.
    if (!MSComm1->closedBecause())
        return Combo1->currentIndex() < 0 ? QStringLiteral("\n") + noPortChosenLine(TextLanguage::Chinese)
                                          : QString();
    return QStringLiteral("\n") +
           ::portFailureLine(MSComm1->lastFailure(), TextLanguage::Chinese, m_programDir);
}

void frmMain::retryFailedPort()
{
    if (!MSComm1->closedBecause() || !MSComm1->reopenAfterFailure())
        return;
    OpenOnComm();
    st().PortReady = true;
    showLamp(imgConnected);
    notePortOpenAttempt(*this);
}
