#pragma once
// The simulator's command line: the module's state, the line to serve and the faults to show.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class ModuleEngine;

struct SimOptions
{
    QString ptyLink;      // --pty LINK
    bool replace = false; // --replace: take over LINK though it leads elsewhere, put it back at the end
    QString device;       // --device PATH
    bool tcp = false;     // --tcp [HOST:]PORT: the module behind a raw TCP device server
    QString tcpHost;      // a name or an address; IPv6 without its brackets
    int tcpPort = -1;     // 0: the system picks one
    int baud = 19200;     // --baud N (line time for --pace; the line setting for --device)
    QString logFile;      // --log FILE

    int address = -1;        // --addr, -1: keep the module's default
    QList<int> modules;      // --module A: more modules on the same line, each a copy at address A
    bool collide = false;    // --collide: replies to one frame overlaid as one broken frame
    bool strictBaud = false; // --strict-baud: on a pty, bytes sent at another rate are garbled
    QList<QPair<int, quint16>> regs;
    QList<QPair<int, QByteArray>> sensors;
    int attached = -1; // -1: the number of --sensor positions
    QByteArray newSerial;

    int delayMs = 0;
    bool pace = false;
    bool badCrc = false;
    int shortBy = 0;
    bool split = false;
    QByteArray extra;
    QByteArray junk;       // --junk: bytes sent just before every reply
    int exceptionCode = 0; // --exception: every reply becomes this exception, 0: off
    QByteArray reply;      // --reply: every reply becomes these bytes and their CRC
    bool forgetWrites = false;
    bool silent = false;
    QList<int> skipReplies; // --skip-reply N: the N-th reply (from 1) is left out
    int hangupAfter = 0;    // 0: never
    int noiseMs = 0;        // --noise-ms: a babbling line for that long after start
    int burst = 0;          // --burst: one block of that many bytes at start

    bool help = false;
    bool version = false;
};

// False with a one-line reason in *error for anything it cannot use.
bool parseSimOptions(const QStringList &args, SimOptions *opts, QString *error);
void applySimOptions(const SimOptions &opts, ModuleEngine *engine);
QString simUsage();

// A reply as the faults leave it: --reply, --exception, then --bad-crc, --short, --extra and --junk.
QByteArray shapeReply(const QByteArray &reply, const SimOptions &opts);
