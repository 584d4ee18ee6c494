// Identification of a new sensor into a position, and the sensor search.
#include "app/frmMain.h"
#include "app/multilinebox.h"
#include "link/numtext.h"
#include "sensors/sensorframes.h"

#include <QLineEdit>

using namespace sensorframes;

void frmMain::cmdAutoInput_Click()
{
    // An address that does not fit byte 0 is refused here too: nothing is sent.
    const FrameResult request = buildIdentify(txtStationID->text(), txtSensorReadID->text());
    if (!request.ok()) {
        MsgBox(request.error);
        return;
    }

    showListing();
    txtState->clear();
    setValueColours(0, 23, Qt::red);
    st().OpMode = opmode::Identify;
    st().CmdHex.clear();

    // The target position box of the write frame doubles as "one sensor attached" here.
    const double target = numtext::wholePart(numtext::leading(txtObjSensorid->text()));
    if (target == 0) {
        MsgBox(kOneSensorOnly);
        return;
    }
    if (target == 1)
        TXTSN->clear();

    st().CmdLenth = qint16(identifyReplyLength(request.frame));
    SendRequest(requests::Identify, request.frame);

    // On to the next position whether or not the frame went out, so a batch needs only clicks.
    txtSensorReadID->setText(nextIdentifyPosition(txtSensorReadID->text(), st().SensorMax));
}

void frmMain::cmdAutoSearch_Click()
{
    txtState->clear();
    st().OpMode = opmode::Search;
    // The search always goes to 250; the address box only has to hold a number.
    if (!numtext::parse(txtStationID->text())) {
        MsgBox(kBadStationAddress);
        return;
    }
    st().CmdHex.clear();
    TXTSN->setVisible(true);
    TXTSN->clear();
    // The module expects one byte 0x00 after the frame; the echo shows the frame only.
    SendRequest(requests::Search, searchFrame());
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
