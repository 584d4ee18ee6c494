#pragma once

#include "app/portpaths.h"

#include <QList>
#include <QSerialPortInfo>
#include <QString>
#include <QStringList>

// What port n of the list reaches on this machine, and why it may not open: the texts of the
// port list's tooltips (the warning logged when an open fails is in portpaths.h). Plain
// functions over the file system and QSerialPortInfo, no widgets.

struct PortView
{
    int n = 0;
    QString path; // what the port opens: <programDir>/COMn or the default device
    bool viaLink = false;
    QString target; // where the link points (empty for the default device or a plain file)
    bool exists = false;
    // For a USB adapter, as QSerialPortInfo gives them; empty otherwise.
    QString description, manufacturer, serialNumber;
    // A port that leads to a device server: the address as written in COMn.address (then path
    // is that file); empty otherwise.
    QString address;
};

// Port n as <programDir>/COMn or the default device resolves it now; ports is what
// QSerialPortInfo::availablePorts() lists (one scan serves all sixteen entries).
PortView inspectPort(const QString &programDir, int n, const QList<QSerialPortInfo> &ports);
// The same for a known path (the default device when viaLink is false).
PortView inspectDevice(int n, const QString &path, bool viaLink, const QList<QSerialPortInfo> &ports);

// The tooltip of port n's list entry; failureTip is the reason line of the last failed open (empty
// once the port opened).
QString portTooltip(const PortView &v, const QString &failureTip = QString());
