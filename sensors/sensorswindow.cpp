// The sensor area's handlers: identification and search, read-back, serial-number files, and
// writing serial numbers into positions.
#include "app/frmMain.h"
#include "app/multilinebox.h"
#include "app/safefile.h"
#include "link/numtext.h"
#include "sensors/sensorframes.h"
#include "sensors/snfile.h"
#include "sensors/writeframe.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>
#include <utility>

using namespace sensorframes;

// --- Identification of a new sensor into a position, and the sensor search.

void frmMain::cmdAutoInput_Click()
{
    // An address that does not fit byte 0 is refused here too: nothing is sent.
    const FrameResult request = buildIdentify(txtStationID->text(), txtSensorReadID->text());
    if (!request.ok()) {
        MsgBox(request.error);
        return;
    }

    const auto markAwaited = [this] {
        showListing();
        txtState->clear();
        setValueColours(0, 23, Qt::red);
    };
    st().OpMode = opmode::Identify;
    st().CmdHex.clear();

    // The target position box of the write frame doubles as "one sensor attached" here.
    const double target = numtext::wholePart(numtext::leading(txtObjSensorid->text()));
    if (target == 0) {
        markAwaited();
        MsgBox(kOneSensorOnly);
        return;
    }

    // The frame first, then the controls: nothing reads them in between.
    st().CmdLenth = qint16(identifyReplyLength(request.frame));
    SendRequest(requests::Identify, request.frame);
    markAwaited();
    if (target == 1)
        TXTSN->clear();

    // On to the next position whether or not the frame went out, so a batch needs only clicks.
    txtSensorReadID->setText(nextIdentifyPosition(txtSensorReadID->text(), st().SensorMax));
}

void frmMain::cmdAutoSearch_Click()
{
    st().OpMode = opmode::Search;
    // The search always goes to 250; the address box only has to hold a number.
    if (!numtext::parse(txtStationID->text())) {
        txtState->clear();
        MsgBox(kBadStationAddress);
        return;
    }
    st().CmdHex.clear();
    // The module expects one byte 0x00 after the frame; the echo shows the frame only.
    SendRequest(requests::Search, searchFrame());
    txtState->clear();
    TXTSN->setVisible(true);
    TXTSN->clear();
}

void frmMain::decodeIdentifyReply(const QByteArray &block)
{
    // The position box has moved on already: the request names the position.
    if (const auto line = identifyLine(st().LastRequest, block))
        TXTSN->append(*line);
}

void frmMain::decodeSearchReply(const QByteArray &block)
{
    if (const auto text = searchText(block))
        TXTSN->setText(*text);
}

// --- Read-back of the serial numbers stored for the positions, one at a time or as a series
// driven by Timer6.

namespace {
constexpr int kSeriesIntervalMs = 1000;
constexpr int kLastPosition = 24;
} // namespace

void frmMain::cmdReadSensorID_Click()
{
    const auto box = numtext::parse(txtSensorid2->text());
    if (!box) {
        setTimerInterval(Timer6, 0); // a running series stops here, as for a refused request
        MsgBox(kBadReadPosition);
        return;
    }
    showListing();
    st().OpMode = opmode::ReadSerial;

    const double n = numtext::wholePart(*box);
    if (n <= 0) {
        txtSensorid2->setText(QStringLiteral("1"));
        return;
    }
    if (n == 1)
        TXTSN->clear();

    // The series ends at the data-length box, not at the last sensor position.
    const double last = numtext::wholePart(numtext::leading(txtDataLength->text()));
    if (n <= last) {
        const FrameResult request = buildRead(txtStationID->text(), n);
        if (!request.ok()) {
            // Refused once: a running series stops here instead of failing at every tick.
            setTimerInterval(Timer6, 0);
            MsgBox(request.error);
            return;
        }
        ReadSensorID(int(n));
        st().ReadLastPosition = n == kLastPosition;
        if (Timer6->isActive() && !st().SeriesUnanswered.contains(int(n)))
            st().SeriesUnanswered << int(n);
        txtSensorid2->setText(numtext::decimal(n + 1));
        return;
    }

    if (*box == 25)
        txtSensorid2->setText(QStringLiteral("24"));
    const bool series = Timer6->isActive();
    setTimerInterval(Timer6, 0); // before the box opens, so no tick runs under it
    // "Done" only when every position of the series answered.
    if (series && !st().SeriesUnanswered.isEmpty()) {
        MsgBox(seriesIncomplete(std::exchange(st().SeriesUnanswered, {})), kReadDoneTitle, QMessageBox::Ok,
               QMessageBox::Warning);
        return;
    }
    MsgBox(kReadDone, kReadDoneTitle);
}

void frmMain::cmdReadSNAll_Click()
{
    const BoxNumber box = seriesPosition(txtSensorid2->text());
    if (!box.ok()) {
        MsgBox(box.error);
        return;
    }
    // Every series starts at position 1, whatever the box held. What it will read is
    // cleared, so a position that stays silent leaves no entry of an earlier module.
    txtSensorid2->setText(QStringLiteral("1"));
    const double last = numtext::wholePart(numtext::leading(txtDataLength->text()));
    for (int p = 1; p <= last && p < int(st().SnTable.size()); ++p)
        st().SnTable[size_t(p)].clear();
    st().SeriesUnanswered.clear();
    st().ReadLastPosition = false;
    TXTSN->clear();
    setTimerInterval(Timer6, kSeriesIntervalMs);
}

void frmMain::Timer6_Timer()
{
    cmdReadSensorID_Click();
}

void frmMain::ReadSensorID(int Sensorid)
{
    st().CmdHex.clear();
    const FrameResult request = buildRead(txtStationID->text(), Sensorid);
    if (!request.ok()) {
        txtState->clear();
        return; // the caller has told the operator
    }
    SendRequest(requests::ReadSerial, request.frame);
    txtState->clear();
}

void frmMain::decodeReadSnReply(const QByteArray &block)
{
    const ReadBack r = decodeReadBack(txtSensorid2->text(), block);
    // Filed, as the reply, under the position just read (the box has moved on).
    if (const auto p = numtext::asByte(numtext::wholePart(numtext::leading(txtSensorid2->text())) - 1))
        st().SeriesUnanswered.removeAll(int(*p));
    TXTSN->append(r.line);
    if (r.tableIndex >= 0)
        st().SnTable[size_t(r.tableIndex)] = r.serial;
}

// --- Saving the read-back serial numbers to a file and importing such a file.

namespace {

using snfile::kBadFile;
// Far beyond any serial-number file (a million lines fit); keeps a device or a huge file
// from filling the memory. What lies beyond counts as the end of the data.
constexpr qint64 kReadLimit = qint64(64) << 20;

void clearSnBoxes(frmMain &w)
{
    for (QLineEdit *box : w.txtSenseSn)
        box->clear();
}

} // namespace

void frmMain::cmdSaveSn_Click()
{
    const QString filter = QStringLiteral("txt (*.txt)");
    const sensorframes::BoxNumber position = sensorframes::seriesPosition(txtSensorid2->text());
    if (!position.ok()) {
        MsgBox(position.error);
        return;
    }
    const double box = position.value;
    QString dialogTitle;
    const QString chosen = saveFileDialog(filter, &dialogTitle);
    if (chosen.isEmpty())
        return; // cancelled: no file, and the count and the box stay as they were
    const QString path = snfile::withTxtSuffix(chosen);
    // The dialog asked about the name chosen, not about the one with the suffix.
    if (path != chosen && QFileInfo::exists(path)) {
        const QString question =
            QCoreApplication::translate("QFileDialog", "%1 already exists.\nDo you want to replace it?")
                .arg(QFileInfo(path).fileName());
        if (MsgBox(question, dialogTitle, QMessageBox::Yes | QMessageBox::No, QMessageBox::Warning) !=
            QMessageBox::Yes)
            return;
    }

    // The read-back leaves the box one above the last position read, except after position
    // 24, where the box stops at 24.
    const bool readLast = st().ReadLastPosition && txtSensorid2->text() == QString::number(kLastPosition);
    const double lowered = box > 1 ? box - 1 : box;
    const double value = readLast ? box : lowered;
    const auto count = qint16(numtext::wholePart(value)); // 0 to 24

    QStringList entries;
    for (int i = 1; i <= count && i < int(st().SnTable.size()); ++i)
        entries << st().SnTable[i];
    QString why;
    if (!saveFileAtomically(path, snfile::formatSnFile(count, entries), &why)) {
        // Nothing changes, so a retry writes the same entries.
        MsgBox(QStringLiteral("序列号保存失败: ") + why, QString(), QMessageBox::Ok, QMessageBox::Warning);
        return;
    }
    if (box > 1)
        txtSensorid2->setText(writeframe::boxText(lowered));
    st().ChennelNum = count;
    st().ReadLastPosition = false;
}

void frmMain::cmdOpenFile_Click()
{
    showListing();
    const QString path =
        openFileDialog(QStringLiteral("打开文件"), QStringLiteral("序列号文件 (*.txt);;所有文件 (*)"));
    if (path.isEmpty()) {
        MsgBox(kBadFile);
        return;
    }
    TXTSN->clear();
    // Nothing of an earlier file stays to be written.
    st().SnImport.fill(QString());
    QFile f;
    if (!openRegularFile(f, path)) {
        clearSnBoxes(*this);
        MsgBox(kBadFile);
        return;
    }
    const snfile::ImportResult r = snfile::readSnFile(f.read(kReadLimit));
    f.close();

    if (r.count)
        st().ChennelNum = *r.count;
    for (int i = 0; i < r.entries.size() && i + 1 < int(st().SnImport.size()); ++i)
        st().SnImport[i + 1] = r.entries.at(i);
    TXTSN->setText(r.listing);
    // No entry 1: the boxes would still show an earlier one.
    if (st().SnImport[1].isEmpty())
        clearSnBoxes(*this);
    if (r.failed) {
        MsgBox(kBadFile);
        return;
    }

    const snfile::EntryParts preview = snfile::splitEntry(st().SnImport[1]);
    for (int i = 0; i < preview.parts.size() && i < int(txtSenseSn.size()); ++i)
        txtSenseSn[i]->setText(preview.parts.at(i));
    if (!preview.ok)
        MsgBox(kBadFile);
}

// --- Writing imported serial numbers into the module's positions.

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
