/*
 * Finds out what a numbered port leads to and puts it into words for a tooltip. inspectPort()
 * tries the port's address file first and otherwise hands the device path to inspectDevice(),
 * which fills a PortView from the file system, the given port list and the adapter listing.
 * portTooltip() then works from that PortView, so the text shows the state at the time of the
 * inspection.
 */
#include "app/portinfo.h"

#include "app/adapters.h"
#include "line/line.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

PortView inspectDevice(int n, const QString &path, bool viaLink, const QList<QSerialPortInfo> &ports)
{
    PortView v;
    v.n = n;
    v.path = path;
    v.viaLink = viaLink;
    const QFileInfo info(path);
    // Read apart from exists(), so a link to a missing device still shows where it points.
    if (info.isSymLink())
        v.target = info.symLinkTarget();
    v.exists = info.exists(); // follows the link: false for a link to nothing
    if (v.exists) {
        // QSerialPortInfo knows USB adapters by their device name, not by a link to them.
        const QString device = info.canonicalFilePath();
        for (const QSerialPortInfo &port : ports) {
            if (port.systemLocation() != device)
                continue;
            // An entry without any USB identity is passed over, description included, so that the
            // fallback below gets its turn. The search ends at the matching device either way.
            if (port.hasVendorIdentifier() || !port.manufacturer().isEmpty() ||
                !port.serialNumber().isEmpty()) {
                v.description = port.description();
                v.manufacturer = port.manufacturer();
                v.serialNumber = port.serialNumber();
            }
            break;
        }
        // Where Qt knows nothing of it (no udev database, a test's stand-in), the by-id
        // listing and sysfs may.
        if (v.description.isEmpty() && v.manufacturer.isEmpty() && v.serialNumber.isEmpty()) {
            if (const std::optional<SerialAdapter> a = adapterForDevice(path)) {
                v.description = a->description;
                v.manufacturer = a->manufacturer;
                v.serialNumber = a->serialNumber;
            }
        }
    }
    return v;
}

PortView inspectPort(const QString &programDir, int n, const QList<QSerialPortInfo> &ports)
{
    // An address file wins over a COMn link or device of the same number. exists stays false here,
    // since no device is looked at.
    if (const std::optional<QString> address = portNetAddress(programDir, n)) {
        PortView v;
        v.n = n;
        v.path = portAddressFile(programDir, n);
        v.address = *address;
        return v;
    }
    const QString path = portDevicePath(programDir, n);
    // portDevicePath() returns this local path only when something stands there. For port 3
    // without COM3 in the folder it gives the default device, the two differ and viaLink is false.
    const QString local = QDir(programDir).absoluteFilePath(QStringLiteral("COM%1").arg(n));
    return inspectDevice(n, path, path == local, ports);
}

QString portTooltip(const PortView &v, const QString &failureTip)
{
    QStringList lines;
    const QString path = QDir::toNativeSeparators(v.path);
    if (!v.address.isEmpty()) {
        // Both texts go into one arg() call, so a %1 or %3 inside the path is not taken for a
        // placeholder.
        lines << QStringLiteral("COM%1: %2 → %3").arg(v.n).arg(path, v.address);
        const std::optional<line::NetAddress> a = line::parseNetAddress(v.address, nullptr);
        if (!a)
            lines << QStringLiteral("地址格式错误");
        else
            lines << (a->scheme == line::NetAddress::Tcp
                          ? QStringLiteral("经网络连接串口服务器（TCP）")
                          : QStringLiteral("经网络连接串口服务器（RFC 2217）"));
    } else if (v.viaLink && !v.target.isEmpty())
        lines << QStringLiteral("COM%1: %2 → %3").arg(v.n).arg(path, v.target);
    else if (v.viaLink)
        lines << QStringLiteral("COM%1: %2").arg(v.n).arg(path);
    else
        lines << QStringLiteral("COM%1: 默认设备 %2").arg(v.n).arg(path);
    // A network port has no device to report on, and its exists would wrongly read as a missing
    // one.
    if (v.address.isEmpty())
        lines << (v.exists ? QStringLiteral("设备存在") : QStringLiteral("设备不存在"));
    if (!v.description.isEmpty())
        lines << QStringLiteral("描述: %1").arg(v.description);
    if (!v.manufacturer.isEmpty())
        lines << QStringLiteral("制造商: %1").arg(v.manufacturer);
    if (!v.serialNumber.isEmpty())
        lines << QStringLiteral("序列号: %1").arg(v.serialNumber);
    if (!failureTip.isEmpty())
        lines << QStringLiteral("打开失败: %1").arg(failureTip);
    return lines.join(QLatin1Char('\n'));
}
