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
    int latencyTimerMs = -1; // the USB serial driver's latency timer; -1 where it has none
};

// Every adapter with a by-id name, in the order of those names.
QList<SerialAdapter> listSerialAdapters();

// The adapter that path (a device, a by-id name or a link to either) leads to, if any.
std::optional<SerialAdapter> adapterForDevice(const QString &path);

// The latency timer of the USB serial port behind tty device path (a link to it is followed),
// from /sys/class/tty/<tty>/device/latency_timer; -1 where there is none (not an FTDI-like
// adapter, a pty, an unreadable value). A reply waits in the adapter up to this long.
int latencyTimerMs(const QString &devicePath);

// The answer window find allows a module beyond the line time on this port: the adapter's
// latency timer plus 4 ms where it is known, 20 ms (a 16 ms timer and the module's answer
// time) where it is not.
int defaultAnswerMs(const QString &portPath);

// Whether path is a terminal device a serial port can be opened on. A character device that
// is no tty (/dev/null) is not; where it cannot be told (no access), it counts as one.
bool isSerialDevice(const QString &path);

// Asks the driver for low latency on the open port (ASYNC_LOW_LATENCY, which the FTDI driver
// turns into a 1 ms latency timer). False with the reason in *why where the device or the
// platform does not support it; the port stays usable either way.
bool setLowLatency(qintptr handle, QString *why);
