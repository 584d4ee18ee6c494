#include "app/adapters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

QString rootFolder()
{
    const QString root = qEnvironmentVariable("KV5826R_DEV_ROOT");
    return root.isEmpty() ? QStringLiteral("/") : root;
}

QString underRoot(const QString &path)
{
    return QDir::cleanPath(rootFolder() + QLatin1Char('/') + path);
}

// One line of a sysfs attribute; sysfs files are small, a cap keeps a strange one harmless.
QString attribute(const QDir &dir, const QString &name)
{
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.read(256)).trimmed();
}

// What the USB device behind tty `name` says of itself. The tty's device link leads to its
// USB interface (ttyACM) or to a port below that interface (ttyUSB): the device is the first
// folder above it with an idVendor.
void describe(SerialAdapter &a)
{
    const QString name = QFileInfo(a.device).fileName();
    QString dir =
        QFileInfo(underRoot(QStringLiteral("/sys/class/tty/%1/device").arg(name))).canonicalFilePath();
    for (int up = 0; up < 4 && !dir.isEmpty(); ++up) {
        const QDir d(dir);
        if (QFileInfo::exists(d.filePath(QStringLiteral("idVendor")))) {
            a.description = attribute(d, QStringLiteral("product"));
            a.manufacturer = attribute(d, QStringLiteral("manufacturer"));
            a.serialNumber = attribute(d, QStringLiteral("serial"));
            return;
        }
        const QString parent = QFileInfo(dir).absolutePath();
        if (parent == dir)
            break;
        dir = parent;
    }
}

} // namespace

QList<SerialAdapter> listSerialAdapters()
{
    QList<SerialAdapter> out;
    const QDir byId(underRoot(QStringLiteral("/dev/serial/by-id")));
    const QFileInfoList entries =
        byId.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &e : entries) {
        const QString device = e.canonicalFilePath(); // empty for a link to nothing
        if (device.isEmpty())
            continue;
        SerialAdapter a;
        a.byId = e.absoluteFilePath();
        a.device = device;
        describe(a);
        out.append(a);
    }
    return out;
}

std::optional<SerialAdapter> adapterForDevice(const QString &path)
{
    const QString wanted = QFileInfo(path).canonicalFilePath();
    const QString asGiven = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QList<SerialAdapter> all = listSerialAdapters();
    const auto it = std::find_if(all.begin(), all.end(), [&](const SerialAdapter &a) {
        return a.byId == asGiven || (!wanted.isEmpty() && a.device == wanted);
    });
    if (it == all.end())
        return std::nullopt;
    return *it;
}
