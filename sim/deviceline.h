#pragma once
// The real serial line the simulator serves on (--device), 8N1 at --baud. On Linux the main
// loop polls the device itself. WSAPoll cannot wait on a COM port, so on Windows a bridge
// moves the port's bytes over a loopback socket pair, and the main loop sees a socket.

#include "line/sockets.h"

#include <QString>

#include <memory>

struct DeviceLine
{
    // What the main loop polls, reads and writes: the device, or the bridge's socket.
    sockets::Handle fd = sockets::Invalid;
    struct Bridge;
    std::shared_ptr<Bridge> bridge; // Windows only
};

// `path`: /dev/ttyUSB0 on Linux; COM3 or \\.\COM10 on Windows. The handle is non-blocking
// and not inherited.
bool openDeviceLine(DeviceLine *line, const QString &path, int baud, QString *error);
// Until what was written has left the line (on Windows at most timeoutMs).
void drainDeviceLine(DeviceLine *line, int timeoutMs);
void closeDeviceLine(DeviceLine *line);
