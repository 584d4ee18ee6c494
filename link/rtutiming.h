#pragma once
// Modbus RTU timing on a line of 10-bit characters (start, 8 data, stop; no parity, as this
// module's line is set): the silence that ends a frame and the line time of bytes. The
// companion, its module search and the simulator all time the line by these.

#include <QtGlobal>

namespace rtutiming {

// A frame ends when the line falls silent for 3.5 character times. Ptys and USB adapters hand
// bytes over in bursts a few milliseconds apart, so a reader never takes the silence shorter
// than this.
constexpr int SilenceFloorMs = 20;

// Microseconds the bytes take on the line at the rate.
constexpr qint64 lineTimeUs(int bytes, int baud)
{
    return baud <= 0 ? 0 : (qint64(bytes) * 10000000 + baud - 1) / baud;
}

// The gap that must separate two frames: 3.5 characters, fixed at 1750 us above 19200 baud as
// the standard fixes it, in microseconds (rounded up).
constexpr int frameGapUs(int baud)
{
    return baud <= 0 || baud > 19200 ? 1750 : int((35000000LL + baud - 1) / baud);
}

// The 3.5-character silence in whole milliseconds, never below SilenceFloorMs.
constexpr int silenceMs(int baud)
{
    const int ms = baud <= 0 ? 0 : int((35000LL + baud - 1) / baud);
    return ms < SilenceFloorMs ? SilenceFloorMs : ms;
}

} // namespace rtutiming
