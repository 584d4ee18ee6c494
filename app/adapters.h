#pragma once

#include <QList>
#include <QString>
#include <optional>

// Serial adapters present on this machine, as udev names them under /dev/serial/by-id (a name
// that stays the same across a replug), with what the USB device says of itself. Plain file
// system reads, no QSerialPortInfo, so the companion and the simulator can use it too.
// KV5826R_DEV_ROOT, when set, replaces "/" as the root of /dev and /sys (for tests).

struct SerialAdapter
{
    QString byId;   // /dev/serial/by-id/usb-FTDI_..._A1B2C3-if00-port0
    QString device; // what it leads to: /dev/ttyUSB0
    QString description, manufacturer, serialNumber;
};

// Every adapter with a by-id name, in the order of those names.
QList<SerialAdapter> listSerialAdapters();

// The adapter that path (a device, a by-id name or a link to either) leads to, if any.
std::optional<SerialAdapter> adapterForDevice(const QString &path);
