// The one send path of every request.
#include "app/frmMain.h"
#include "app/mscomm.h"
#include "link/crc.h"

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
