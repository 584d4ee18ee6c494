#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
// Covers bytes 0 to j of the frame (j + 1 bytes); bytes past the end are never read.
quint16 crc16Modbus(const QByteArray &bytes, int j);

// The window's contract: the low-order byte goes to HiByte, the high-order one to LoByte
// (the names are the reverse of their contents). The low-order byte goes first on the line.
void Crc16(const QByteArray &cmdstring, int j, quint8 &HiByte, quint8 &LoByte);

// The bytes followed by their CRC-16, low-order byte first, as every frame goes on the line.
QByteArray withCrc(QByteArray covered);

// Whether a frame's last two bytes are the CRC-16 of the bytes before them.
bool crcMatches(const QByteArray &frame);

// Two upper-case hex digits, a leading zero below 16.
QString FormatHex(int bb);

// Kept for callers of the original interface; it does nothing.
int ReadModule(int D1, int d2, int d3, int d4);

// The request echo: each byte's two digits followed by one space ("01 03 ... 0A ").
QString echoHex(const QByteArray &bytes);

// A block for the traffic log: two digits a byte, single spaces between and none at the end,
// at most `cap` bytes; the rest is noted as "+N bytes", so that a babbling line cannot fill
// the disk.
QString logHex(const QByteArray &bytes, int cap = 256);

// The reply text: each byte preceded by one space (" 01 03 02 1F 40 B1 84").
QString replyHex(const QByteArray &bytes);
