// Single and cyclic register query, and the decoding of its replies.
#include "app/frmMain.h"
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "link/numtext.h"
#include "query/registerquery.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>

using namespace registerquery;

void frmMain::comDoOnce_Click()
{
    showPanel();
    st().CmdHex.clear();

    const FrameResult request =
        buildQuery({txtStationID->text(), txtFunID->text(), txtStartID->text(), txtDataLength->text()});
    if (!request.ok()) {
        // Refused once: a running cycle stops here, before the box, instead of bringing a
        // new box at every tick. Its last values turn red: nothing reads them any more.
        if (Timer2->isActive()) {
            setTimerInterval(Timer2, 0);
            setValueColours(0, 23, Qt::red);
        }
        MsgBox(request.error);
        return;
    }

    // The reply box emptied and the values turned red (each turns black again as its value
    // arrives); on an open port only once the frame is on its way.
    const auto markAwaited = [this] {
        txtState->clear();
        setValueColours(0, 23, Qt::red);
    };

    // Unlike the other requests, a closed port is reported and stops the cyclic ticks.
    if (!MSComm1->PortOpen()) {
        markAwaited();
        MsgBox(QStringLiteral("打开串口出错，请确定串口是否已被占用") + portFailureLine());
        showLamp(imgNotConnected);
        st().PortReady = false;
        return;
    }

    st().ReplyLen = qint16(requests::replyLength(requests::RegisterQuery, request.frame));
    SendRequest(requests::RegisterQuery, request.frame);
    markAwaited();
    showLamp(ImgYellow); // unlike the other requests, the query waits in yellow for its reply
}

void frmMain::cmdOneM_Click()
{
    showPanel();
    // The counters restart even when the interval is then refused.
    lblCounter->setText(QStringLiteral("1"));
    setErrCount(1);

    const IntervalCheck interval = checkInterval(txtTimerSet->text());
    if (!interval.ok()) {
        MsgBox(interval.error);
        return;
    }
    Timer2->start(interval.ms); // no query now: the first goes out at the first tick
}

void frmMain::Timer2_Timer()
{
    if (!numtext::parse(txtDataLength->text()))
        txtDataLength->setText(QStringLiteral("1"));
    double counter = numtext::leading(lblCounter->text());
    if (counter > 65535) {
        counter = 0;
        lblCounter->setText(QStringLiteral("0"));
    }
    if (!st().PortReady)
        return;
    lblCounter->setText(numtext::decimal(numtext::wholePart(counter) + 1));
    comDoOnce_Click();
}

void frmMain::cmdStopOnce_Click()
{
    // Only the timer stops: a reply to a request already sent is still decoded.
    PictureShow->setVisible(true);
    Timer2->stop();
    TXTSN->setVisible(false);
}

void frmMain::decodeRegisterReply(const QByteArray &block)
{
    // The start address is read now, not as it was when the request went out.
    const RegisterValues values = decodeRegisters(block, st().ReplyLen, txtStartID->text());
    if (values.markers > 0)
        setErrCount(st().ErrCount + values.markers);
    for (const BoxText &v : values.boxes) {
        txtValue[v.box]->setText(v.text);
        setValueColours(v.box, v.box, Qt::black);
    }
}
