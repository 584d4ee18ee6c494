#pragma once
// The records command: a line of stations' record files into one PostgreSQL database
// (push), and the questions asked of them, from the files or from the database (find,
// summary).

#include "cli/recordsdata.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace records {

// args: what follows "records" on the command line, its options --db URL and --since TIME
// among them. Returns the exit code.
int run(const QStringList &args, bool json);

// Pushes one record line (just appended to the log) to the database at url, and gives up after
// 2 s whatever the network does; a failure is said on stderr and changes nothing else.
void pushRecordLine(const QString &url, const QByteArray &line);

} // namespace records
