#pragma once
// Where is the module: the fixed-address read (0xFA, function 0x25) at each rate, which any
// module answers with its own address, or with --scan a register read to every address at
// every rate. Each probe waits only as long as the line and the module need, not a time-out.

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

struct FoundModule
{
    int address = 0;
    int baud = 0;
};

struct FindOptions
{
    QList<int> rates{9600, 19200, 38400};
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

struct FindResult
{
    QList<FoundModule> modules; // in the order found, each confirmed by a second answer
    QList<Unconfirmed> unconfirmed;
    QList<int> collisionRates; // the fixed-address read got more than one module's answer
    QStringList notes;         // answers that did not decode, one line each
    QString error;             // the port failed; empty otherwise
    int answerMs = 0;          // the answer window the probes waited
};

// Probes with the link's port, switching its rate; the rate is left at the last one tried.
FindResult findModules(RtuLink &link, const FindOptions &options);

// The one module on the line, by the fixed-address read at every rate, with the link left at
// its rate; nothing, with the reason in *error, when none or several answer.
std::optional<FoundModule> findOne(RtuLink &link, int answerMs, QString *error);

namespace findlogic {

// Line time of a request and its reply, plus the 3.5-character silence, plus the allowance:
// what one probe waits for its answer, in whole milliseconds, rounded up.
int probeWaitMs(int baud, int requestBytes, int replyBytes, int answerMs);

// What the fixed-address read heard: the address of each whole answer, and whether anything
// else was on the line (a second answer, or a frame broken by two modules talking at once).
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

// Runs the command and prints its results (stdout) and progress (stderr, when `progress`);
// the exit code: 0 found, 1 none or the port failed, with what ended it in *reason.
int runFind(RtuLink &link, FindOptions options, const QString &port, bool json, bool progress,
            QString *reason = nullptr);
