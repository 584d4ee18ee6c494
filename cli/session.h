#pragma once
// What every command shares: the exit codes, the output lines and the session with its link.

#include "cli/rtulink.h"

#include <QJsonObject>
#include <QString>
#include <csignal>

namespace cli {

enum Exit { Done = 0, ModuleFailed = 1, BadUsage = 2 };

extern const char *const UsageLine;

// The last of SIGINT, SIGTERM, SIGHUP and SIGPIPE that came once the handler is in place (each
// ends a run after the exchange on the line), and how many came.
extern volatile std::sig_atomic_t g_stop;
extern volatile std::sig_atomic_t g_signals;
void onInterrupt(int);
// "SIGTERM" for g_stop's value; empty for none.
QString signalName(int signal);

// --json: every failure is also one JSON object on stdout.
extern bool g_json;

// One line on stdout, flushed.
void outLine(const QString &s);
// "kv5826r-cli: <s>" on stderr.
void errLine(const QString &s);
// The reason, the usage line and the hint; BadUsage.
int usageError(const QString &why);
// A failure that ends the command: the line and, with --json, the object (error, exit and the
// port when one is given); returns code.
int failure(const QString &why, int code, const QString &port = QString());

// Everything a command needs: the settings, the open link, the output form and the record.
struct Session
{
    RtuLink link;
    QString port;
    int address = 1;
    bool json = false;
    bool progress = false;
    bool progressShown = false; // a "k/N" line waits for its end

    QJsonObject record; // what the commands add to the run's record
    QString reason;     // the first failure, for the record

    // The reason on stderr (naming the port) and, with --json, as an object on stdout.
    int fail(const QString &what);
    // One exchange; an answer that came on a retry is said on stderr.
    RtuLink::Result ask(const QByteArray &request, int replyLength);
    // One result line: the object with --json, else the text; flushed.
    void event(const QJsonObject &json, const QString &text);
    bool stopped() const { return g_stop != 0; }

    void showProgress(const QString &what, int k, int n);
    void endProgress();
};

} // namespace cli
