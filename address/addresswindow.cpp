// Reading and changing the module's device address.
#include "address/addressframes.h"
#include "app/frmMain.h"
#include "app/multilinebox.h"

#include <QLineEdit>

using namespace addressframes;

// Both send their frame before they change the controls: nothing reads them in between.
void frmMain::cmdReadAdd_Click()
{
    st().OpMode = opmode::Address;
    st().CmdHex.clear();
    SendRequest(requests::ReadAddress, readAddressFrame());
    txtState->clear();
    setValueColours(0, 19, Qt::red); // boxes 20 to 23 keep their colour
    TXTSN->setVisible(true);
    TXTSN->clear();
}

void frmMain::cmdChangeID_Click()
{
    st().OpMode = opmode::Address;
    st().CmdHex.clear();

    const FrameResult request = changeAddressFrame(txtSetID[0]->text(), txtSetID[1]->text());
    if (!request.ok()) {
        setValueColours(0, 1, Qt::red); // turned red before the check, as a refusal leaves them
        MsgBox(request.error);
        return;
    }

    SendRequest(requests::ChangeAddress, request.frame);
    setValueColours(0, 1, Qt::red);
    TXTSN->setVisible(true); // the earlier listing stays
    txtState->clear();
}

void frmMain::decodeAddressReply(const QByteArray &block)
{
    // The change is echoed from the old address, so its new one is the echoed value; a read
    // names the address in its first byte. The receive has checked the function code, and
    // for the change the register 0B 00, before this runs.
    const auto address = isChangeRequest(st().LastRequest) ? changedAddress(block) : replyAddress(block);
    if (!address)
        return;
    txtSetID[0]->setText(*address);
    txtStationID->setText(*address);
    TXTSN->setText(addressListing(*address));
}
