// Writing imported serial numbers into the module's positions.
#include "app/frmMain.h"
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "link/numtext.h"
#include "sensors/snfile.h"
#include "sensors/writeframe.h"

#include <QLineEdit>
#include <QTimer>

namespace {

using writeframe::kBadEntry;
using writeframe::kBadEntryTitle;

constexpr int kWriteIntervalMs = 2000;

// Fills the eight byte boxes from the entry the position box names. The boxes filled before
// a failure keep their new texts.
bool fillFromEntry(frmMain &w)
{
    const std::optional<int> k = writeframe::entryIndex(w.txtObjSensorid->text());
    if (!k)
        return false;
    const snfile::EntryParts parts = snfile::splitEntry(w.st().SnImport[size_t(*k)]);
    for (int i = 0; i < parts.parts.size() && i < int(w.txtSenseSn.size()); ++i)
        w.txtSenseSn[size_t(i)]->setText(parts.parts.at(i));
    return parts.ok;
}

} // namespace

bool frmMain::WriteSensorSn()
{
    txtState->clear();
    setUpComponent();
    txtCommand->clear();
    showLamp(ImgYellow);
    st().OpMode = opmode::WriteSerial;

    std::array<QString, 8> bytes;
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = txtSenseSn[i]->text();
    const FrameResult frame = writeframe::writeFrame(txtStationID->text(), txtObjSensorid->text(), bytes);
    if (!frame.ok()) {
        holdReceive(); // as the send path would have left the port
        return false;
    }
    st().ReplyLen = st().CmdLenth = qint16(requests::replyLength(requests::WriteSerial, frame.frame));
    st().CmdHex.clear();
    SendRequest(requests::WriteSerial, frame.frame);
    return true;
}

void frmMain::cmdFirst_Click()
{
    showListing();
    txtObjSensorid->setText(QStringLiteral("1"));
    txtCommand->clear();
    if (!fillFromEntry(*this) || !WriteSensorSn())
        MsgBox(kBadEntry, kBadEntryTitle);
}

void frmMain::cmdWriteNext_Click()
{
    const std::optional<double> box = numtext::parse(txtObjSensorid->text());
    if (!box) {
        MsgBox(kBadEntry, kBadEntryTitle);
        return;
    }
    const double p = *box + 1;
    txtObjSensorid->setText(writeframe::boxText(p));
    if (st().ChennelNum == 0) {
        MsgBox(kBadEntry, kBadEntryTitle);
        return;
    }
    if (numtext::wholePart(p) > st().ChennelNum) {
        MsgBox(QStringLiteral("导入的序列号条数仅为") + QString::number(st().ChennelNum) +
                   QStringLiteral(",下一个就循环操作了！"),
               QString(), QMessageBox::Ok | QMessageBox::Cancel);
        // 下一个 raises the box before it writes: the next press writes position 2.
        txtObjSensorid->setText(QStringLiteral("1"));
        return;
    }
    showListing();
    if (!fillFromEntry(*this) || !WriteSensorSn())
        MsgBox(kBadEntry, kBadEntryTitle);
}

void frmMain::cmdWriteAllSn_Click()
{
    showListing();
    txtObjSensorid->setText(QStringLiteral("1"));
    setTimerInterval(Timer3, kWriteIntervalMs);
}

void frmMain::cmdStopWrite_Click()
{
    showListing();
    setTimerInterval(Timer3, 0);
}

void frmMain::Timer3_Timer()
{
    const auto finish = [this] {
        setTimerInterval(Timer3, 0);
        MsgBox(QStringLiteral("操作结束"), QStringLiteral("系统提示"), QMessageBox::Ok | QMessageBox::Cancel);
    };
    // A failing tick stops the writing before its message, so the message comes once.
    const auto fail = [this] {
        setTimerInterval(Timer3, 0);
        MsgBox(kBadEntry, kBadEntryTitle);
    };
    const std::optional<double> p = numtext::parse(txtObjSensorid->text());
    if (!p) {
        fail();
        return;
    }
    if (numtext::wholePart(*p) > st().ChennelNum) {
        finish();
        return;
    }
    if (!fillFromEntry(*this) || !WriteSensorSn()) {
        fail();
        return;
    }
    if (*p < st().ChennelNum)
        txtObjSensorid->setText(writeframe::boxText(*p + 1));
    else
        finish();
}

void frmMain::decodeWriteReply(const QByteArray &block)
{
    if (const std::optional<QString> line = writeframe::confirmationLine(st().LastRequest, block))
        TXTSN->append(*line);
}
