// Every block from the module arrives here and goes to the decoder of the outstanding request.
#include "app/frmMain.h"
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "link/crc.h"
#include "sensors/sensorframes.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcTraffic)

namespace {

using Decoder = void (frmMain::*)(const QByteArray &);

// Length of the whole reply frame the receive threshold waits for, CRC included; 0 where the
// threshold ends before the CRC, so nothing can be checked.
using CheckedLength = int (*)(const FormState &);

struct DispatchEntry
{
    qint16 opMode;
    Decoder decode;
    CheckedLength checkedLength;
};

constexpr CheckedLength kUnchecked = [](const FormState &) { return 0; };

// OpMode 0 (before the first request), 4 and 7 have no decoder: the block is only shown.
constexpr DispatchEntry kDispatch[] = {
    {opmode::RegisterQuery, &frmMain::decodeRegisterReply,
     [](const FormState &s) { return int(s.ReplyLen); }},
    {opmode::Identify, &frmMain::decodeIdentifyReply, [](const FormState &s) { return int(s.CmdLenth); }},
    {opmode::ReadSerial, &frmMain::decodeReadSnReply, kUnchecked},
    {opmode::Address, &frmMain::decodeAddressReply, kUnchecked},
    {opmode::Search, &frmMain::decodeSearchReply,
     [](const FormState &) { return sensorframes::kSearchReplyLength; }},
    {opmode::WriteSerial, &frmMain::decodeWriteReply, kUnchecked},
};

} // namespace

void frmMain::MSComm1_OnComm()
{
    setErrCount(st().ErrCount + 1); // every event of the component counts, whatever its kind
    if (MSComm1->CommEvent() != MSComm::comEvReceive) {
        if (!MSComm1->PortOpen())
            showLamp(imgNotConnected); // the component closed the port: the device is gone
        return;
    }
    const QByteArray block = MSComm1->Input();
    MSComm1->setInBufferCount(0);
    qCDebug(lcTraffic).noquote() << "in" << echoHex(block);
    txtState->setText(replyHex(block));
    for (const DispatchEntry &e : kDispatch) {
        if (e.opMode != st().OpMode)
            continue;
        // A frame damaged on the line is shown but never taken for a reading.
        const int n = e.checkedLength(st());
        if (n > 0 && !crcMatches(block.left(n))) {
            qCDebug(lcTraffic).noquote()
                << "in: CRC of the first" << n << "bytes does not match; not decoded";
            return; // the lamp stays as the request left it
        }
        (this->*e.decode)(block);
        break;
    }
    showLamp(imgConnected);
}
