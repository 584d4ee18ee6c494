#pragma once
// What main() settles before the window opens.

#include <QString>

// The message pattern used unless QT_MESSAGE_PATTERN is set: every line, the traffic log's
// frames among them, starts with the time in milliseconds.
QString defaultMessagePattern();
