#include "address/addressframes.h"

#include "link/numtext.h"

namespace addressframes {
namespace {

const QString kBadAddress = QStringLiteral("请指定正确的设备地址，正确值范围为0-249!");

} // namespace

QByteArray readAddressFrame()
{
    return QByteArray::fromHex("FA2502000001") + QByteArray(2, '\0');
}

ChangeRequest changeAddressFrame(const QString &oldText, const QString &newText)
{
    ChangeRequest r;
    const auto newAddress = numtext::wholeIn(newText, 0, 249);
    const auto oldAddress = numtext::wholeIn(oldText, 0, 255);
    if (!newAddress || !oldAddress) {
        r.error = kBadAddress;
        return r;
    }
    // Modbus write single register: 0x0B00 holds the address.
    r.frame = QByteArray::fromHex("00060B000000") + QByteArray(2, '\0');
    r.frame[0] = char(*oldAddress);
    r.frame[5] = char(*newAddress);
    return r;
}

std::optional<QString> replyAddress(const QByteArray &block)
{
    if (block.isEmpty())
        return std::nullopt;
    return QString::number(quint8(block.at(0)));
}

std::optional<QString> changedAddress(const QByteArray &block)
{
    if (block.size() < 6)
        return std::nullopt;
    return QString::number(quint8(block.at(4)) << 8 | quint8(block.at(5)));
}

bool isChangeRequest(const QByteArray &request)
{
    return request.size() > 1 && quint8(request.at(1)) == 0x06;
}

QString addressListing(const QString &address)
{
    return QStringLiteral("设备当前地址为:\r\n") + address;
}

} // namespace addressframes
