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

    // The frame first, the controls after: nothing can read them in between (one thread, one
    // handler), and the wire does not wait for the echo's layout.
    const bool open = MSComm1->PortOpen();
    if (open) {
        const QByteArray out = frame + QByteArray(kind.trailing, '\0');
        MSComm1->Output(out);
        qCDebug(lcTraffic).noquote() << "out" << logHex(out);
    }
    txtCommand->setText(st().CmdHex);
    showLamp(open ? imgConnected : imgNotConnected);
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

} // namespace

bool frmMain::exceptionBuffered(const QByteArray &buffered) const
{
    const requests::Kind *kind = requests::kindFor(m_state.OpMode, m_state.LastRequest);
    if (!kind)
        return false;
    const std::optional<quint8> function = requests::functionOf(*kind, m_state.LastRequest);
    return function && requests::isExceptionReply(buffered, *function);
}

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
        // Every OpMode with a decoder names a kind of request.
        const requests::Kind &kind = *requests::kindFor(st().OpMode, st().LastRequest);
        const requests::ReplyCheck check = requests::checkReply(kind, st().LastRequest, block);
        if (check.verdict != requests::ReplyCheck::Decode)
            qCDebug(lcTraffic).noquote() << QStringLiteral("in: %1; not decoded").arg(check.reason);
        // An exception is the module's answer, a refusal: nothing to decode, but answered.
        if (check.verdict == requests::ReplyCheck::Exception)
            break;
        // A damaged frame, another module's, or the answer to another request: shown, never
        // taken for this one.
        if (check.verdict == requests::ReplyCheck::Rejected)
            return; // the lamp stays as the request left it
        (this->*e.decode)(block);
        break;
    }
    showLamp(imgConnected);
}
