#pragma once
// Record lines made in a test: a JSON object as the companion writes it, and read back as the
// records commands read it.

#include "cli/recordsdata.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <optional>

inline QByteArray line(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

inline records::Run parsed(const QJsonObject &o)
{
    QString why;
    const std::optional<records::Run> r = records::parseLine(line(o), &why);
    if (!r)
        qFatal("fixture is no record: %s", qPrintable(why));
    return *r;
}
