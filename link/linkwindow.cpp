// The window's side of the link: the one send path of every request, and the reception of
// every block from the module, which goes to the decoder of the outstanding request.
#include "app/frmMain.h"
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "link/crc.h"
#include "link/requests.h"

#include <QLineEdit>
#include <QLoggingCategory>

// Every frame out and every block in, once each: QT_LOGGING_RULES="kv5826r.traffic.debug=true".
Q_LOGGING_CATEGORY(lcTraffic, "kv5826r.traffic", QtWarningMsg)

void frmMain::holdReceive()
{
    // Whatever is still buffered (the rest of an earlier reply) is dropped.
    MSComm1->setInBufferCount(0);
    MSComm1->setInputLen(0);
    MSComm1->setInputMode(MSComm::comInputModeBinary);
    MSComm1->setRThreshold(0);
}

void frmMain::SendRequest(const requests::Kind &kind, const QByteArray &frame)
{
    if (frame.size() < 3)
        return;
    holdReceive();
    st().OpMode = kind.opMode;
    st().HiByte = quint8(frame.at(frame.size() - 2)); // the CRC's low-order byte goes first
    st().LoByte = quint8(frame.at(frame.size() - 1));

    st().CmdHex += echoHex(frame);
    st().LastRequest = frame;
    MSComm1->setRThreshold(requests::threshold(kind, frame));
    txtCommand->setText(st().CmdHex);

    if (MSComm1->PortOpen()) {
        showLamp(imgConnected);
        const QByteArray out = frame + QByteArray(kind.trailing, '\0');
        qCDebug(lcTraffic).noquote() << "out" << echoHex(out);
        MSComm1->Output(out);
    } else {
        showLamp(imgNotConnected);
    }
}

namespace {

using Decoder = void (frmMain::*)(const QByteArray &);

struct DecoderEntry
{
    qint16 opMode;
    Decoder decode;
};

// OpMode 0 (before the first request), 4 and 7 have no decoder: the block is only shown.
constexpr DecoderEntry kDecoders[] = {
    {opmode::RegisterQuery, &frmMain::decodeRegisterReply}, {opmode::Identify, &frmMain::decodeIdentifyReply},
    {opmode::ReadSerial, &frmMain::decodeReadSnReply},      {opmode::Address, &frmMain::decodeAddressReply},
    {opmode::Search, &frmMain::decodeSearchReply},          {opmode::WriteSerial, &frmMain::decodeWriteReply},
};

// Length of the whole reply frame when the receive threshold waited for all of it, CRC
// included; 0 where the threshold ends before the CRC, so nothing can be checked.
int checkedLength(qint16 opMode, const QByteArray &request)
{
    const requests::Kind *kind = requests::kindFor(opMode, request);
    if (!kind || !requests::waitsForWholeReply(*kind))
        return 0;
    return requests::replyLength(*kind, request);
}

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
    qCDebug(lcTraffic).noquote() << "in" << logHex(block);
    txtState->setText(replyHex(block));
    for (const DecoderEntry &e : kDecoders) {
        if (e.opMode != st().OpMode)
            continue;
        // A frame damaged on the line is shown but never taken for a reading.
        const int n = checkedLength(st().OpMode, st().LastRequest);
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
