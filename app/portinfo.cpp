#include "app/portinfo.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>

#include <algorithm>

PortView inspectDevice(int n, const QString &path, bool viaLink, const QList<QSerialPortInfo> &ports)
{
    PortView v;
    v.n = n;
    v.path = path;
    v.viaLink = viaLink;
    const QFileInfo info(path);
    if (info.isSymLink())
        v.target = info.symLinkTarget();
    v.exists = info.exists(); // follows the link: false for a link to nothing
    if (v.exists) {
        // QSerialPortInfo knows USB adapters by their device name, not by a link to them.
        const QString device = info.canonicalFilePath();
        for (const QSerialPortInfo &port : ports) {
            if (port.systemLocation() != device)
                continue;
            if (port.hasVendorIdentifier() || !port.manufacturer().isEmpty() ||
                !port.serialNumber().isEmpty()) {
                v.description = port.description();
                v.manufacturer = port.manufacturer();
                v.serialNumber = port.serialNumber();
            }
            break;
        }
    }
    return v;
}

PortView inspectPort(const QString &programDir, int n, const QList<QSerialPortInfo> &ports)
{
    const QString path = portDevicePath(programDir, n);
    const QString local = QDir(programDir).absoluteFilePath(QStringLiteral("COM%1").arg(n));
    return inspectDevice(n, path, path == local, ports);
}

QStringList comLinks(const QString &programDir)
{
    static const QRegularExpression name(QStringLiteral("^COM([0-9]+)$"));
    QList<std::pair<int, QString>> found;
    const QFileInfoList entries =
        QDir(programDir).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &e : entries) {
        const QRegularExpressionMatch m = name.match(e.fileName());
        if (!m.hasMatch())
            continue;
        const QString where = e.isSymLink() ? e.symLinkTarget() : e.absoluteFilePath();
        found.append({m.captured(1).toInt(), QStringLiteral("%1 -> %2").arg(e.fileName(), where)});
    }
    std::sort(found.begin(), found.end());
    QStringList out;
    for (const auto &f : found)
        out << f.second;
    return out;
}

QString openFailureRemedy(PortFailure kind, const QString &programDir)
{
    switch (kind) {
    case PortFailure::PermissionDenied:
        return QStringLiteral("your user may not open it: add it to the dialout group "
                              "(sudo adduser $USER dialout) and log in again");
    case PortFailure::Busy:
        return QStringLiteral("another program holds it: close that program (fuser -v on the device "
                              "shows which) or choose another port");
    case PortFailure::Missing: {
        const QStringList links = comLinks(programDir);
        return QStringLiteral("nothing at that path: plug the adapter in or link COMn to "
                              "/dev/serial/by-id/...; COMn links in %1: %2")
            .arg(QDir::toNativeSeparators(programDir),
                 links.isEmpty() ? QStringLiteral("none") : links.join(QStringLiteral(", ")));
    }
    case PortFailure::NotADevice:
        return QStringLiteral("that path is no serial device: link COMn to the device instead");
    case PortFailure::Lost:
        return QStringLiteral("the device went away: plug it in again and choose the port again");
    case PortFailure::Other:
        break;
    }
    return QStringLiteral("see the system's text");
}

QString openFailureReport(int n, const QString &path, PortFailure kind, const QString &systemText,
                          const QString &programDir)
{
    return QStringLiteral("COM%1 (%2) does not open: %3 (%4); %5")
        .arg(n)
        .arg(QDir::toNativeSeparators(path), portFailureText(kind), systemText,
             openFailureRemedy(kind, programDir));
}

QString openFailureTip(PortFailure kind)
{
    switch (kind) {
    case PortFailure::PermissionDenied:
        return QStringLiteral("无权限打开：请把用户加入 dialout 组，然后重新登录");
    case PortFailure::Busy:
        return QStringLiteral("设备忙：另一个程序正在使用该串口");
    case PortFailure::Missing:
        return QStringLiteral("设备不存在：该路径下没有设备");
    case PortFailure::NotADevice:
        return QStringLiteral("不是串口设备");
    case PortFailure::Lost:
        return QStringLiteral("设备已断开");
    case PortFailure::Other:
        break;
    }
    return QStringLiteral("无法打开");
}

QString portTooltip(const PortView &v, const QString &failureTip)
{
    QStringList lines;
    const QString path = QDir::toNativeSeparators(v.path);
    if (v.viaLink && !v.target.isEmpty())
        lines << QStringLiteral("COM%1: %2 → %3").arg(v.n).arg(path, v.target);
    else if (v.viaLink)
        lines << QStringLiteral("COM%1: %2").arg(v.n).arg(path);
    else
        lines << QStringLiteral("COM%1: 默认设备 %2").arg(v.n).arg(path);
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
