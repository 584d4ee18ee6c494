#pragma once
// What every command shares: the exit codes, the output lines and the session with its link.

#include "cli/portlock.h"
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
    // The device's lock by its canonical path, held while the port is open. A device that went
    // away lets it go: its name may come back as another device.
    PortLock lock;
    QString lockPath; // the path it is taken for; empty over a network
    // Opens the lost port again, with its lock; false with the reason in *why.
    bool reopen(QString *why);
    QString port;
    int address = 1;
    bool json = false;
    bool progress = false;
    bool progressShown = false; // a "k/N" line waits for its end

    // What the commands add to the run's record; the module's address as heard from it (null
    // until it answers).
    QJsonObject record{{QStringLiteral("address"), QJsonObject{{QStringLiteral("before"), QJsonValue::Null},
                                                               {QStringLiteral("after"), QJsonValue::Null}}}};
    // The rate used for the unit, for the record's baud: the port's rate once it is open.
    // Undefined: the record keeps the rate given.
    QJsonValue baud{QJsonValue::Undefined};
    // The step under way ("set-address"), named once at the head of every failure it gives.
    QString step;
    QString reason;                                // the first failure, for the record
    QString summary;                               // where a write's positions stand, once it has failed
    rtuframe::Fault fault = rtuframe::Fault::None; // the link's failure behind it, if any

    // The reason on stderr (naming the port) and, with --json, as an object on stdout; `fault`:
    // the link's failure it reports.
    int fail(const QString &what, rtuframe::Fault fault = rtuframe::Fault::None);
    // The same for a run cut short by Ctrl-C, whose text says so already.
    int failInterrupted(const QString &what);
    // One exchange; an answer that came on a retry is said on stderr, the address it came
    // from is kept as heard.
    RtuLink::Result ask(const requests::Kind &kind, const QByteArray &request);
    // One exchange with whoever answers the request's address; nothing it gives is the unit's.
    RtuLink::Result probe(const requests::Kind &kind, const QByteArray &request);
    // The unit answered from address a.
    void heard(int a);
    // Its echo confirmed the unit's change to address a, where it has not answered yet.
    void moved(int a);
    // The unit's last answer in this run came from address a, and no change followed it.
    bool heardAt(int a) const { return m_heardAt >= 0 && m_heardAt == a; }
    // One result line: the object with --json, else the text; flushed.
    void event(const QJsonObject &json, const QString &text);
    bool stopped() const { return g_stop != 0; }
    // A signal came before the request went out: nothing was asked.
    static bool cutOff(const RtuLink::Result &r)
    {
        return r.fault == rtuframe::Fault::Interrupted && r.sent == 0;
    }

    void showProgress(const QString &what, int k, int n);
    void endProgress();

private:
    int failWith(const QString &what, rtuframe::Fault fault);
    void keepAddress();
    int m_heardBefore = -1; // the record's address.before and .after; -1: not heard
    int m_heardAfter = -1;
    int m_heardAt = -1;
};

} // namespace cli
