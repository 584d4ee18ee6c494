#pragma once
// The companion's commands about ports themselves, which open none: what COM1 to COM16 lead
// to in the program folder and which serial adapters are present (ports), and leading COMn to
// a device (assign).

#include <QString>
#include <QStringList>

namespace portcmd {

// The program folder of the companion, as the window and the simulator find it. Only assign
// creates it (`create`); *error says why it could not be (then it is still the folder that
// would be used). Every other command only looks.
QString companionFolder(QString *error = nullptr, bool create = false);

// "ports" or "assign" with its positional arguments. Returns the exit code; on a usage error
// returns 2 with the reason in *usage and prints nothing; another failure is said (under --json
// as an object too) and its reason put in *reason.
int run(const QString &command, const QStringList &args, bool json, bool remove, QString *usage,
        QString *reason);

// Whether standard error is a terminal (progress lines go there only then).
bool stderrIsTerminal();

} // namespace portcmd
