#pragma once
// What main() settles before the window opens.

#include <QString>

// The folder for comm.set and the COMn links: the program's own folder whenever the user may
// write it; otherwise (an installed tool in /usr/bin) configDir, created if need be.
QString chooseProgramFolder(const QString &appDir, const QString &configDir);

// The user's configuration folder of the tool (~/.config/kv5826r on Linux).
QString userConfigFolder();

// The message pattern used unless QT_MESSAGE_PATTERN is set: every line, the traffic log's
// frames among them, starts with the time in milliseconds.
QString defaultMessagePattern();
