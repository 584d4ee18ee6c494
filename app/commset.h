#pragma once

#include <QByteArray>
#include <QtGlobal>

// comm.set: one line "<port>,<rate>" ended by CR LF, in the program's folder.
struct CommSetValues
{
    qint16 CommNum = 0;
    qint32 CommRate = 0;
};

// The first two numbers of the file, past a UTF-8 byte-order mark; a comma or a line end
// separates them, spaces before a number are skipped. Anything else (missing, empty,
// truncated, garbage, too large for the variables) gives 0 and 0: no port selected, and a
// rate that start-up turns into 9600.
CommSetValues readCommSet(const QByteArray &content);

QByteArray formatCommSet(qint16 commNum, qint32 commRate);
