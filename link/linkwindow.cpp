// The common send sequence of every request but the register query.
#include "app/frmMain.h"
#include "app/mscomm.h"
#include "link/crc.h"

#include <QLineEdit>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcTraffic, "kv5826r.traffic", QtWarningMsg)

void frmMain::SendRequest(QByteArray frame, int threshold, int trailing)
{
    if (frame.size() < 3)
        return;
    // Whatever is still buffered (the rest of an earlier reply) is dropped; no event while
    // the request is built.
    MSComm1->setInBufferCount(0);
    MSComm1->setInputLen(0);
    MSComm1->setInputMode(MSComm::comInputModeBinary);
    MSComm1->setRThreshold(0);

    const int last = int(frame.size()) - 3;
    Crc16(frame, last);
    frame[last + 1] = char(st().HiByte); // the CRC's low-order byte goes first
    frame[last + 2] = char(st().LoByte);

    st().CmdHex += echoHex(frame);
    st().LastRequest = frame;
    MSComm1->setRThreshold(threshold);
    txtCommand->setText(st().CmdHex);

    if (MSComm1->PortOpen()) {
        showLamp(imgConnected);
        const QByteArray out = frame + QByteArray(std::max(trailing, 0), '\0');
        qCDebug(lcTraffic).noquote() << "out" << echoHex(out);
        MSComm1->Output(out);
    } else {
        showLamp(imgNotConnected);
    }
}
