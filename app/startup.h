#pragma once
// What main() settles before the window opens.

#include <QString>
#include <QStringList>

// The message pattern used unless QT_MESSAGE_PATTERN is set: every line, the traffic log's
// frames among them, starts with the time in milliseconds.
QString defaultMessagePattern();

// The program's version, as the build gives it.
QString programVersion();

// What the command line asks of the window program. Qt's own options (-platform NAME, -style
// NAME, ...) are left to Qt; anything else is a usage error.
struct StartupChoice
{
    enum Action { Run, Help, Version, UsageError, NoDisplay };
    Action action = Run;
    QString text; // what to print: on stdout for Help and Version, on stderr otherwise
    int exitCode = 0;
};

// args as main() has them, the program's name first. hasDisplay: the environment names a
// display or a platform (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set).
StartupChoice chooseStartup(const QStringList &args, bool hasDisplay);
// Whether the environment names a display or a Qt platform.
bool environmentHasDisplay();
