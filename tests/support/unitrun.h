#pragma once
// One unit on a production line, as the companion's tests set it up: the simulator on a pty in a
// scratch folder, a serial-number file and a record file there. FILE and LOG in a command line
// stand for those two.

#include "tests/support/childrun.h"
#include "tests/support/simfixture.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace childrun {

struct UnitRun
{
    QTemporaryDir dir;
    const QString file = dir.filePath("sn.txt");
    const QString log = dir.filePath("units.jsonl");
    SimFixture sim;

    // The simulator with these arguments, and the serial-number file when one is given.
    bool start(const QStringList &simArgs, const QByteArray &serials = QByteArray())
    {
        return dir.isValid() && (serials.isEmpty() || writeFile(file, serials)) &&
               sim.start(dir.path(), 3, simArgs);
    }
    // --port and the arguments, FILE and LOG replaced.
    QStringList command(QStringList cliArgs) const
    {
        cliArgs.replaceInStrings(QRegularExpression("^FILE$"), file);
        cliArgs.replaceInStrings(QRegularExpression("^LOG$"), log);
        return QStringList{"--port", sim.link()} + cliArgs;
    }
    Run run(const QStringList &cliArgs) const { return runCli(command(cliArgs)); }
    QList<QJsonObject> records() const { return childrun::records(log); }
};

} // namespace childrun
