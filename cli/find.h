#pragma once
// Where is the module: the fixed-address read (0xFA, function 0x25) at each rate, which any
// module answers with its own address, or with --scan a register read to every address at
// every rate. Each probe waits only as long as the line and the module need, not a time-out.

#include "cli/rtuframe.h"

#include <QByteArray>
#include <QCommandLineOption>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <utility>

class QCommandLineParser;
class RtuLink;
namespace cli {
struct Session;
}

struct FoundModule
{
    int address = 0;
    int baud = 0;
};

struct FindOptions
{
    QList<int> rates{9600, 19200, 38400};
    bool ratesGiven = false; // --rates was given
    bool scan = false;
    int firstAddress = 1; // --scan only
    int lastAddress = 249;
    int answerMs = -1; // beyond the line time; -1: defaultAnswerMs() of the port (its adapter's timer)
    // --scan: called before each probe (rate, probes done, probes in all).
    std::function<void(int baud, int done, int total)> progress;
    // Each module as it is found (the results are also in FindResult).
    std::function<void(const FoundModule &)> found;
};

// An answer that did not hold: it came after its probe's window, or the same probe asked again
// at that rate got none.
struct Unconfirmed
{
    int baud = 0;
    int address = 0;   // --scan: the address asked; 0 for the fixed-address read
    int suggestMs = 0; // an --answer-ms that would wait for it
};

// One probe heard more than one module: two whole answers, or one broken by both talking at once.
struct Collision
{
    int baud = 0;
    int address = 0; // --scan: the address asked; 0 for the fixed-address read
};

struct FindResult
{
    QList<FoundModule> modules; // in the order found, each confirmed by a second answer
    QList<Unconfirmed> unconfirmed;
    QList<Collision> collisions;
    QStringList notes;                             // answers that did not decode, one line each
    QString error;                                 // the port failed or a signal came; empty otherwise
    rtuframe::Fault fault = rtuframe::Fault::None; // what `error` is
    int answerMs = 0;                              // the answer window the probes waited
};

// Probes with the link's port, switching its rate; the rate is left at the last one tried.
FindResult findModules(RtuLink &link, const FindOptions &options);

// The one module on the line, by the fixed-address read at every rate, with the link left at
// its rate; nothing, with the reason in *error and its kind in *fault, when none or several answer.
std::optional<FoundModule> findOne(RtuLink &link, int answerMs, QString *error,
                                   rtuframe::Fault *fault = nullptr);

namespace findlogic {

// Line time of a request and its reply, plus the 3.5-character silence, plus the allowance:
// what one probe waits for its answer, in whole milliseconds, rounded up.
int probeWaitMs(int baud, int requestBytes, int replyBytes, int answerMs);

// The last probe of a run listens this much beyond the line time, so that an answer too late
// for its window is still heard and gets its --answer-ms hint.
int lastProbeAllowanceMs(int answerMs);

// What one probe heard: the address of each whole answer (a reply or an exception with a right
// CRC), and whether a frame-sized block with a wrong CRC was among the rest (answers broken by
// two modules talking at once). A lone byte or a fragment is noise and counts for nothing.
struct ProbeAnswer
{
    QList<int> addresses;
    bool broken = false;
    bool collision() const { return addresses.size() > 1 || broken; }
};
ProbeAnswer readAnswer(const QByteArray &block, const rtuframe::Expect &e);

// The same for the fixed-address read.
struct FixedAnswer
{
    QList<int> addresses;
    bool collision = false;
};
FixedAnswer readFixedAnswer(const QByteArray &block);

// An --answer-ms that would have waited for an answer whose first byte came `sinceUs` after
// its probe went out: the module's time, with half of it again to spare, in tens of ms.
int suggestAnswerMs(qint64 sinceUs, int baud, int requestBytes, int answerMs);

// The line for an answer that did not hold.
QString unconfirmedText(const Unconfirmed &u, int answerMs);

// "9600,19200": rates of this module, each once, in the order given.
std::optional<QList<int>> parseRates(const QString &text);

// "1-249" or "7": addresses 1 to 249, first not above last.
std::optional<std::pair<int, int>> parseAddresses(const QString &text);

} // namespace findlogic

// The command's own options (scan, rates, addrs, answer-ms), by name.
std::map<QString, QCommandLineOption> findCommandOptions();

// The command: options from the parser (scan, rates, addrs, answer-ms); false with the usage
// error in *error.
bool findOptionsFrom(const QCommandLineParser &parser, FindOptions *options, QString *error);

// Runs the command on the session's link and prints its results (stdout) and progress (stderr,
// when the session shows it); the exit code: 0 found, 1 none, a collision alone, or the port
// failed. The record gets the rate found (null when none), and the reason and fault of a failure.
int runFind(cli::Session &s, FindOptions options);
