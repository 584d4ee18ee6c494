#pragma once

#include "link/frame.h"

#include <QByteArray>
#include <QString>
#include <optional>

// Reading and changing the module's device address as plain functions.
namespace addressframes {

// What the operator sees when either address box of the change holds no usable address.
extern const QString kBadAddress;

// FA 25 02 00 00 01 and the CRC. 0xFA is fixed: any module answers it.
QByteArray readAddressFrame();

// [address] 06 0B 00 00 [newAddress] and the CRC: the module at `address` takes `newAddress`.
QByteArray setAddressFrame(quint8 address, quint8 newAddress);

// [old] 06 0B 00 00 [new] and the CRC, from the texts of txtSetID(0) (old address) and
// txtSetID(1) (new address, 0 to 249). An old address that is no number or does not fit its
// byte is refused the same way.
FrameResult changeAddressFrame(const QString &oldText, const QString &newText);

// The module's address as the reply's first byte says it; nothing for an empty block.
std::optional<QString> replyAddress(const QByteArray &block);

// The address now in force after a change: the register value the reply echoes (bytes 4
// and 5), whether the module answered from its old or its new address; nothing for a
// block without both bytes.
std::optional<QString> changedAddress(const QByteArray &block);

// Whether a request is the address change (a write of a single register).
bool isChangeRequest(const QByteArray &request);

// What TXTSN shows for that address.
QString addressListing(const QString &address);

} // namespace addressframes
