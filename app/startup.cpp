/*
 * Decides from the command line and the display environment whether the start goes on or ends with
 * a text and an exit code. chooseStartup() walks the arguments once and returns at the first help
 * or version request or the first argument it cannot place, so their order matters. Qt's own
 * options are looked up in two tables and stepped over, not applied. The display is checked last,
 * so that help, version and usage errors are answered without one.
 */
#include "app/startup.h"

#include <QtGlobal>

#ifndef KV5826R_VERSION
// Must expand to a string literal, because programVersion() hands it to QStringLiteral.
#define KV5826R_VERSION "unknown"
#endif

namespace {

// Qt's options that take a value (also written -name=value), and those that take none.
const QStringList kQtValueOptions{QStringLiteral("platform"),
                                  QStringLiteral("platformpluginpath"),
                                  QStringLiteral("platformtheme"),
                                  QStringLiteral("plugin"),
                                  QStringLiteral("qwindowgeometry"),
                                  QStringLiteral("geometry"),
                                  QStringLiteral("qwindowicon"),
                                  QStringLiteral("icon"),
                                  QStringLiteral("qwindowtitle"),
                                  QStringLiteral("title"),
                                  QStringLiteral("session"),
                                  QStringLiteral("display"),
                                  QStringLiteral("name"),
                                  QStringLiteral("style"),
                                  QStringLiteral("stylesheet"),
                                  QStringLiteral("visual"),
                                  QStringLiteral("qmljsdebugger")};
// Accepted only without a value: -sync passes, while -sync=1 is reported as an unknown option.
const QStringList kQtFlags{QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("nograb"),
                           QStringLiteral("dograb"), QStringLiteral("sync")};

QString usageText()
{
    return QStringLiteral(
        "usage: kv5826r [--help] [--version] [Qt options]\n"
        "The window of the KV5826R-20mV Modbus voltage acquisition module: choose the serial\n"
        "port and rate, read the values once or cyclically, read and change the device address.\n"
        "The port and rate are kept in comm.set in the configuration folder\n"
        "(~/.config/kv5826r, or the folder of a build's programs).\n"
        "\n"
        "  -h, --help       this text\n"
        "  --version        the version\n"
        "  -platform NAME   Qt's platform (xcb, wayland, offscreen); -style NAME and Qt's other\n"
        "                   options are passed to Qt\n"
        "Without a display set DISPLAY, or run it under xvfb-run.\n");
}

} // namespace

// The category and its colon appear only for messages logged under a category other than Qt's
// default one.
QString defaultMessagePattern()
{
    return QStringLiteral("%{time hh:mm:ss.zzz} %{if-category}%{category}: %{endif}%{message}");
}

QString programVersion()
{
    return QStringLiteral(KV5826R_VERSION);
}

// A variable that is set but empty counts as missing. QT_QPA_PLATFORM is enough alone, since it
// may name a platform that needs no display, such as offscreen.
bool environmentHasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

StartupChoice chooseStartup(const QStringList &args, bool hasDisplay)
{
    StartupChoice c;
    bool platformGiven = false;
    // Entry 0 is the program's own name.
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--help") || a == QLatin1String("-h") || a == QLatin1String("-help")) {
            c.action = StartupChoice::Help;
            c.text = usageText();
            return c;
        }
        if (a == QLatin1String("--version")) {
            c.action = StartupChoice::Version;
            c.text = QStringLiteral("kv5826r %1\n").arg(programVersion());
            return c;
        }
#ifdef Q_OS_MACOS
        if (a.startsWith(QLatin1String("-psn_"))) // added by the Finder
            continue;
#endif
        // Qt takes its options with one dash or two.
        QString name = a.startsWith(QLatin1String("--")) ? a.mid(2)
                       : a.startsWith(QLatin1Char('-'))  ? a.mid(1)
                                                         : QString();
        // For "--platform=xcb" the name is "platform=xcb" and eq is 8, which cuts it to
        // "platform". An argument without a dash has an empty name, matches neither table and ends
        // below as unexpected.
        const qsizetype eq = name.indexOf(QLatin1Char('='));
        const bool inlineValue = eq >= 0;
        if (inlineValue)
            name.truncate(eq);
        if (kQtValueOptions.contains(name)) {
            // Without "=" the value is the next argument, stepped over unread: in "-style --help"
            // the second word is the style's value, not a request for help. When the option stands
            // last, i reaches args.size() and the value is missing. "-style=" passes, as an empty
            // inline value is still one.
            if (!inlineValue && ++i >= args.size()) {
                c.action = StartupChoice::UsageError;
                c.text = QStringLiteral("kv5826r: %1 needs a value\n").arg(a) + usageText();
                c.exitCode = 2;
                return c;
            }
            // Any platform named here turns off the display check below, even one that needs a
            // display; whether it can start is then left to Qt.
            if (name == QLatin1String("platform"))
                platformGiven = true;
            continue;
        }
        if (!inlineValue && kQtFlags.contains(name))
            continue;
        c.action = StartupChoice::UsageError;
        c.text = (name.isEmpty() ? QStringLiteral("kv5826r: unexpected argument %1\n")
                                 : QStringLiteral("kv5826r: unknown option %1\n"))
                     .arg(a) +
                 usageText();
        // Usage errors exit with 2, a missing display with 1, so a calling script can tell them
        // apart.
        c.exitCode = 2;
        return c;
    }
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS) && !defined(Q_OS_ANDROID)
    // Qt would abort with advice about reinstalling; this says what is missing.
    if (!hasDisplay && !platformGiven) {
        c.action = StartupChoice::NoDisplay;
        c.text = QStringLiteral("kv5826r: no display: set DISPLAY (or WAYLAND_DISPLAY), or run it under "
                                "xvfb-run; kv5826r-cli works without one\n");
        c.exitCode = 1;
    }
#else
    Q_UNUSED(hasDisplay);
    Q_UNUSED(platformGiven);
#endif
    return c;
}
