// Every block from the module arrives here and goes to the decoder of the outstanding request.
#include "app/frmMain.h"
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "link/crc.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcTraffic)

namespace {

using Decoder = void (frmMain::*)(const QByteArray &);

struct DispatchEntry
{
    qint16 opMode;
    Decoder decode;
};

// OpMode 0 (before the first request), 4 and 7 have no decoder: the block is only shown.
constexpr DispatchEntry kDispatch[] = {
    {opmode::RegisterQuery, &frmMain::decodeRegisterReply}, {opmode::Identify, &frmMain::decodeIdentifyReply},
    {opmode::ReadSerial, &frmMain::decodeReadSnReply},      {opmode::Address, &frmMain::decodeAddressReply},
    {opmode::Search, &frmMain::decodeSearchReply},          {opmode::WriteSerial, &frmMain::decodeWriteReply},
};

} // namespace

void frmMain::MSComm1_OnComm()
{
    setErrCount(st().ErrCount + 1); // every event of the component counts, whatever its kind
    if (MSComm1->CommEvent() != MSComm::comEvReceive)
        return;
    const QByteArray block = MSComm1->Input();
    MSComm1->setInBufferCount(0);
    qCDebug(lcTraffic).noquote() << "in" << echoHex(block);
    txtState->setText(replyHex(block));
    for (const DispatchEntry &e : kDispatch) {
        if (e.opMode == st().OpMode) {
            (this->*e.decode)(block);
            break;
        }
    }
    showLamp(imgConnected);
}
