#pragma once
// The commands, each on an open session; each returns its exit code.

#include "cli/commandlogic.h"
#include "cli/session.h"

namespace cli {

int runRead(Session &s, int fn, int start, int count);
int runPoll(Session &s, int fn, int start, int count, int intervalMs, qint64 samples);
int runAddress(Session &s);
int runSetAddress(Session &s, int newAddress);
int runCount(Session &s);
int runIdentify(Session &s, int position);
int runSerials(Session &s, const clilogic::Range &range, const QString &outFile);
int runWriteSerials(Session &s, const clilogic::WritePlan &plan);

} // namespace cli
