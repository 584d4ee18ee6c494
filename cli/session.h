#pragma once
// What every command shares: the exit codes, the output lines and the session with its link.

#include "cli/rtulink.h"

#include <QString>
#include <csignal>

namespace cli {

enum Exit { Done = 0, ModuleFailed = 1, BadUsage = 2 };

extern const char *const UsageLine;

// Set by SIGINT and SIGTERM once the handler is in place.
extern volatile std::sig_atomic_t g_stop;
void onInterrupt(int);

// One line on stdout, flushed.
void outLine(const QString &s);
// "kv5826r-cli: <s>" on stderr.
void errLine(const QString &s);
// The reason, the usage line and the hint; BadUsage.
int usageError(const QString &why);

// Everything a command needs: the settings, the open link and the output form.
struct Session
{
    RtuLink link;
    QString port;
    int address = 1;
    bool json = false;
    bool progress = false;
    bool progressShown = false; // a "k/N" line waits for its end

    int fail(const QString &what);
    void showProgress(const QString &what, int k, int n);
    void endProgress();
};

} // namespace cli
