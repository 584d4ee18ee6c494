/*
 * Builds the frames that read or change the device address and turns reply blocks into text,
 * keeping no state: the caller holds on to the request it sent, and isChangeRequest on it decides
 * whether changedAddress or replyAddress reads the reply.
 */
#include "address/addressframes.h"

#include "link/numtext.h"
#include "link/requests.h"

namespace addressframes {

const QString kBadAddress = QStringLiteral("请指定正确的设备地址，正确值范围为0-249!");

QByteArray readAddressFrame()
{
    return requests::build(requests::ReadAddress, {}).frame;
}

QByteArray setAddressFrame(quint8 address, quint8 newAddress)
{
    // Modbus write single register: 0x0B00 holds the address.
    return requests::build(requests::ChangeAddress, {address, newAddress}).frame;
}

FrameResult changeAddressFrame(const QString &oldText, const QString &newText)
{
    const auto newAddress = numtext::wholeIn(newText, 0, 249);
    const auto oldAddress = numtext::boxByte(oldText);
    if (!newAddress || !oldAddress)
        return FrameResult::refused(kBadAddress);
    return FrameResult::built(setAddressFrame(*oldAddress, quint8(*newAddress)));
}

std::optional<QString> replyAddress(const QByteArray &block)
{
    if (block.isEmpty())
        return std::nullopt;
    // Through quint8, as char may be signed: byte F9 gives 249, not -7.
    return QString::number(quint8(block.at(0)));
}

std::optional<QString> changedAddress(const QByteArray &block)
{
    if (block.size() < 6)
        return std::nullopt;
    // High byte first: 00 05 gives 5, and 01 02 would give 258.
    return QString::number(quint8(block.at(4)) << 8 | quint8(block.at(5)));
}

bool isChangeRequest(const QByteArray &request)
{
    // The size test guards at(1).
    return request.size() > 1 && quint8(request.at(1)) == requests::ChangeAddress.covered[1];
}

QString addressListing(const QString &address)
{
    return QStringLiteral("设备当前地址为:\r\n") + address;
}

} // namespace addressframes
