#pragma once

#include <QByteArray>
#include <QString>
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

enum class TextLanguage;

// The reason line of a query that finds no port chosen (no comm.set, or one naming no listed
// port): what to do about it.
QString noPortChosenLine(TextLanguage lang);

// Why a save of the settings failed, with the path it tried: the folder that could not be
// made (folder true) or comm.set itself; errnum is the system's error number (0: unknown).
struct SaveFailure
{
    QString path;
    bool folder = false;
    int errnum = 0;
};
QString saveFailureLine(const SaveFailure &f, TextLanguage lang);
