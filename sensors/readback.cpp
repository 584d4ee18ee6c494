// Read-back of the serial numbers stored for the positions, one at a time or as a series
// driven by Timer6.
#include "app/frmMain.h"
#include "app/multilinebox.h"
#include "link/numtext.h"
#include "sensors/sensorframes.h"

#include <QLineEdit>
#include <QTimer>
#include <utility>

using namespace sensorframes;

namespace {
constexpr int kSeriesIntervalMs = 1000;
}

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
    TXTSN->clear();
    setTimerInterval(Timer6, kSeriesIntervalMs);
}

void frmMain::Timer6_Timer()
{
    cmdReadSensorID_Click();
}

void frmMain::ReadSensorID(int Sensorid)
{
    txtState->clear();
    st().CmdHex.clear();
    const FrameResult request = buildRead(txtStationID->text(), Sensorid);
    if (!request.ok())
        return; // the caller has told the operator
    SendRequest(requests::ReadSerial, request.frame);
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
