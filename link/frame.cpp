/*
 * Holds the text shown when a device address is refused.
 */
#include "link/frame.h"

const QString kBadStationAddress = QStringLiteral("你输入的设备地址格式有误!");
