/*
 * Shows what COM1 to COM16 of the program folder lead to, and changes it for one of them. A port
 * leads either through an address file to a device server or through a link to a local device, and
 * the address file is looked at first. The entry function checks the argument count and hands over
 * to the listing or to the assignment, which both find the folder through the same helper. The
 * assignment orders its writes so that a failed step leaves the previous target in force where it
 * can. Bad arguments give 2 with the usage text filled in; failures of the work itself go through
 * cli::failure with the reason filled in.
 */
#include "cli/portcommands.h"

#include "app/adapters.h"
#include "app/portpaths.h"
#include "app/safefile.h"
#include "cli/commandlogic.h"
#include "cli/session.h"
#include "line/line.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace portcmd {

namespace {

// The window's port list.
constexpr int ListedPorts = 16;

// What a latency timer above 1 ms costs and the rule that lowers it, for the adapter's line.
QString latencyAdvice(int ms)
{
    // Both %1 are filled by the single arg(ms), so 16 reads "latency timer 16 ms: every reply
    // waits up to 16 ms".
    return QStringLiteral(
               "    latency timer %1 ms: every reply waits up to %1 ms in the adapter; a udev rule "
               "lowers it to 1 ms: ATTR{latency_timer}=\"1\" (README, or --low-latency for one run)")
        .arg(ms);
}

// With json each port and each adapter is printed as an object of its own on one line, and the
// headings are left out so that the output holds nothing else. Without it the port rows are held
// back until the widest is known. A malformed address or a missing device is reported as a state
// of its port, and the result is still 0.
int listPorts(bool json)
{
    const QString folder = companionFolder();
    if (!json)
        cli::outLine(QStringLiteral("program folder: %1").arg(QDir::toNativeSeparators(folder)));
    struct Row
    {
        QString port, where, state;
    };
    // Filled for the text form only; with json it stays empty and the loop that prints the rows
    // does nothing.
    QList<Row> rows;
    int whereWidth = 0;
    for (int n = 1; n <= ListedPorts; ++n) {
        // A device server's address wins over a COMn link, as every program reads it.
        if (const std::optional<QString> address = portNetAddress(folder, n)) {
            const QString file = portAddressFile(folder, n);
            QString why;
            const bool valid = line::parseNetAddress(*address, &why).has_value();
            if (json) {
                QJsonObject o{{QStringLiteral("port"), QStringLiteral("COM%1").arg(n)},
                              {QStringLiteral("path"), file},
                              {QStringLiteral("address"), *address}};
                // The parser's explanation appears only here; the text form says just "malformed
                // address".
                if (!valid)
                    o.insert(QStringLiteral("malformed"), why);
                cli::outLine(clilogic::jsonLine(o));
                continue;
            }
            Row r{QStringLiteral("COM%1").arg(n),
                  QDir::toNativeSeparators(file) + QStringLiteral(" -> ") + *address,
                  valid ? QStringLiteral("device server") : QStringLiteral("malformed address")};
            whereWidth = std::max(whereWidth, int(r.where.size()));
            rows.append(r);
            continue;
        }
        const QString path = portDevicePath(folder, n);
        const QFileInfo info(path);
        const QString target = info.isSymLink() ? info.symLinkTarget() : QString();
        const bool exists = info.exists(); // follows a link: false for a link to nothing
        if (json) {
            QJsonObject o{{QStringLiteral("port"), QStringLiteral("COM%1").arg(n)},
                          {QStringLiteral("path"), path},
                          {QStringLiteral("exists"), exists}};
            if (info.isSymLink())
                o.insert(QStringLiteral("target"), target);
            cli::outLine(clilogic::jsonLine(o));
            continue;
        }
        Row r{QStringLiteral("COM%1").arg(n), QDir::toNativeSeparators(path),
              exists ? QStringLiteral("exists") : QStringLiteral("missing")};
        // Has to come before the width is measured, or a long target would push the state column
        // out of line.
        if (info.isSymLink())
            r.where += QStringLiteral(" -> ") + target;
        whereWidth = std::max(whereWidth, int(r.where.size()));
        rows.append(r);
    }
    // Columns by the widest entry: COM10 and up, and longer targets, keep them straight.
    for (const Row &r : rows)
        cli::outLine(r.port.leftJustified(int(QStringLiteral("COM%1").arg(ListedPorts).size()) + 1) +
                     r.where.leftJustified(whereWidth) + QStringLiteral("  ") + r.state);
    const QList<SerialAdapter> adapters = listSerialAdapters();
    if (!json)
        cli::outLine(adapters.isEmpty() ? QStringLiteral("serial adapters: none")
                                        : QStringLiteral("serial adapters:"));
    for (const SerialAdapter &a : adapters) {
        if (json) {
            QJsonObject o{{QStringLiteral("adapter"), a.byId},
                          {QStringLiteral("device"), a.device},
                          {QStringLiteral("description"), a.description},
                          {QStringLiteral("manufacturer"), a.manufacturer},
                          {QStringLiteral("serial"), a.serialNumber}};
            // A negative value means there is no timer to show. 0 and 1 are shown without advice;
            // 16 is shown and followed by the advice line.
            if (a.latencyTimerMs >= 0)
                o.insert(QStringLiteral("latency_timer_ms"), a.latencyTimerMs);
            cli::outLine(clilogic::jsonLine(o));
            continue;
        }
        QStringList about;
        for (const QString &s : {a.description, a.manufacturer, a.serialNumber}) {
            if (!s.isEmpty())
                about << s;
        }
        if (a.latencyTimerMs >= 0)
            about << QStringLiteral("latency timer %1 ms").arg(a.latencyTimerMs);
        // The three texts go in with one arg call, so a % sequence inside an adapter's name is not
        // taken for a placeholder.
        cli::outLine(
            QStringLiteral("  %1 -> %2%3")
                .arg(a.byId, a.device,
                     about.isEmpty() ? QString() : QStringLiteral("  ") + about.join(QStringLiteral(", "))));
        if (a.latencyTimerMs > 1)
            cli::outLine(latencyAdvice(a.latencyTimerMs));
    }
    return 0;
}

// Three outcomes: an address is written to the port's address file, a device gets a link, and
// remove takes away whichever of the two is there. The checks run before anything at the port is
// changed.
int assign(const QString &com, const QString &device, bool remove, QString *usage, QString *reason)
{
    static const QRegularExpression comName(QStringLiteral("^COM([0-9]+)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = comName.match(com);
    // The window lists COM1 to COM16: a higher one could never be chosen there.
    const std::optional<int> n =
        m.hasMatch() ? clilogic::parseInt(m.captured(1), 1, ListedPorts) : std::nullopt;
    if (!n) {
        *usage = QStringLiteral("assign '%1': expected COM1 to COM%2").arg(com).arg(ListedPorts);
        return 2;
    }
    // Rebuilt from the number, so com3 and COM3 name the same file on a case-sensitive file system
    // too.
    const QString name = QStringLiteral("COM%1").arg(*n);
    QString folderError;
    // Removing must not create the folder just to find nothing in it. An error is kept and
    // reported only after the address is parsed, so a malformed address gives the usage result 2
    // either way.
    const QString folder = companionFolder(&folderError, !remove);
    const QString link = QDir(folder).filePath(name);
    // Named as every other command names COMn: with the path it leads from.
    const auto fail = [&](const QString &why) {
        *reason = why;
        return cli::failure(why, cli::ModuleFailed, QStringLiteral("%1 (%2)").arg(name, link));
    };
    const QString addressFile = portAddressFile(folder, *n);
    const QFileInfo addressAt(addressFile);
    std::optional<line::NetAddress> address;
    // On remove the device is empty and there is nothing to parse.
    if (!remove && line::looksLikeNetAddress(device)) {
        QString why;
        address = line::parseNetAddress(device, &why);
        if (!address) {
            *usage = QStringLiteral("assign %1: %2").arg(name, why);
            return 2;
        }
    }
    if (!folderError.isEmpty())
        return fail(folderError);
    // Only a file of our own kind is ever replaced or removed.
    if ((addressAt.exists() || addressAt.isSymLink()) && (addressAt.isSymLink() || !addressAt.isFile()))
        return fail(QStringLiteral("%1 is not a regular file; not replacing it").arg(addressFile));
    // Taken before any change: the remove branch still needs to know, after the file is gone, that
    // there was one.
    const bool hadAddress = addressAt.isFile();
    // True also when there was no address file, so callers treat false purely as a failed removal.
    const auto removeAddress = [&] {
        if (!hadAddress)
            return true;
        if (!QFile::remove(addressFile))
            return false;
        cli::outLine(QStringLiteral("%1 (%2) removed").arg(name, addressFile));
        return true;
    };
    const QFileInfo at(link);
    if (address) {
        QString error;
        // Writes the parsed address's own text, not the argument as typed. The link is touched
        // only after this succeeds, so a failed write leaves it in place.
        if (!saveOwnFile(addressFile, address->text().toUtf8() + '\n', &error))
            return fail(QStringLiteral("cannot write %1: %2").arg(addressFile, error));
        // The address wins over the link anyway; the link goes so that nothing says otherwise.
        if (at.isSymLink() && !QFile::remove(link))
            return fail(QStringLiteral("cannot remove %1 (%2)").arg(name, link));
        cli::outLine(QStringLiteral("%1 (%2) -> %3").arg(name, addressFile, address->text()));
        return 0;
    }
    if (remove) {
        if (!removeAddress())
            return fail(QStringLiteral("cannot remove %1 (%2)").arg(name, addressFile));
        // What stands at the link's path without being a link is never deleted. It is an error
        // only if no address was removed either; with nothing there at all the port was simply not
        // assigned, and the result is 0.
        if (!at.isSymLink()) {
            if (at.exists() && !hadAddress)
                return fail(QStringLiteral("%1 (%2) is not a link; not removing it").arg(name, link));
            if (!hadAddress)
                cli::outLine(QStringLiteral("%1 (%2) was not assigned").arg(name, link));
            return 0;
        }
        if (!QFile::remove(link))
            return fail(QStringLiteral("cannot remove %1 (%2)").arg(name, link));
        cli::outLine(QStringLiteral("%1 (%2) removed").arg(name, link));
        return 0;
    }
    // The link lies in the program folder, so a relative device name, which is meant from the
    // working directory, would lead elsewhere if stored as it is.
    QString target = QFileInfo(device).absoluteFilePath();
    // A /dev/ttyUSB number changes with the order of plugging; the by-id name does not.
    if (const std::optional<SerialAdapter> a = adapterForDevice(device))
        target = a->byId;
    QString error;
    // The link comes first and the old address goes after it: if placing the link fails, the port
    // still leads to its device server.
    if (!placeLink(link, target, &error))
        return fail(QStringLiteral("%1: %2").arg(name, error));
    if (!removeAddress())
        return fail(QStringLiteral("cannot remove %1 (%2)").arg(name, addressFile));
    cli::outLine(QStringLiteral("%1 (%2) -> %3").arg(name, link, target));
    // A link to an absent device is allowed, so this is a note and the result stays 0.
    if (!QFileInfo::exists(target))
        cli::errLine(QStringLiteral("note: nothing at %1 yet: plug the adapter in").arg(target));
    return 0;
}

} // namespace

QString companionFolder(QString *error, bool create)
{
    return programFolder(executableFolder(), error, create);
}

int run(const QString &command, const QStringList &args, bool json, bool remove, QString *usage,
        QString *reason)
{
    // Any command other than ports is taken as assign. json matters only to ports, remove only to
    // assign.
    if (command == QLatin1String("ports")) {
        if (!args.isEmpty()) {
            *usage = QStringLiteral("ports takes no arguments");
            return 2;
        }
        return listPorts(json);
    }
    if (remove ? args.size() != 1 : args.size() != 2) {
        *usage = remove ? QStringLiteral("assign --remove needs COMn")
                        : QStringLiteral("assign needs COMn DEVICE");
        return 2;
    }
    return assign(args.at(0), remove ? QString() : args.at(1), remove, usage, reason);
}

bool stderrIsTerminal()
{
#ifdef Q_OS_WIN
    // _isatty promises only a nonzero value for a terminal, while POSIX isatty gives exactly 1,
    // hence the two comparisons.
    return ::_isatty(::_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

} // namespace portcmd
