#pragma once
// The commands, each on an open session; each returns its exit code.

#include "cli/commandlogic.h"
#include "cli/session.h"

#include <optional>

namespace cli {

struct PollOptions
{
    int fn = 3, start = 0, count = 1;
    int intervalMs = 1000;
    qint64 samples = 0; // 0: until Ctrl-C
    int giveUp = 0;     // end after this many failed samples in a row; 0: never
};

int runRead(Session &s, int fn, int start, int count);
int runPoll(Session &s, const PollOptions &o);
int runAddress(Session &s);
int runSetAddress(Session &s, int newAddress);
int runCount(Session &s);
int runIdentify(Session &s, int position);
int runSerials(Session &s, const clilogic::Range &range, const QString &outFile);
// skipped: the positions of the file's empty entries, left as they are.
int runWriteSerials(Session &s, const clilogic::WritePlan &plan, const QList<int> &skipped);

// The steps that provision shares with the commands of their own.
int changeAddress(Session &s, int newAddress);
int writeAndVerify(Session &s, const clilogic::WritePlan &plan);

struct ProvisionOptions
{
    bool find = false;
    int answerMs = -1; // --find: the answer time allowed beyond the line time; -1: the adapter's timer
    std::optional<int> setAddress;
    bool serials = false;
    QStringList entries; // --serials FILE, planned once the address is known
    int first = 1;
    QList<int> skipped;
    std::optional<double> expectMv;
    double toleranceMv = 0;
    int samples = 5;
};

int runProvision(Session &s, ProvisionOptions o);

} // namespace cli
