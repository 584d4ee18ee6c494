#include "app/frmMain.h"
#include "app/portpaths.h"
#include "app/safefile.h"
#include "app/startup.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>

#include <cstdio>

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS) && !defined(Q_OS_ANDROID)
namespace {

// Whether one of the folders Qt looks in for platform plugins holds a Wayland one
// (libqwayland-generic.so, libqwayland-egl.so: Debian's qt6-wayland, recommended only).
bool waylandPluginInstalled()
{
    QStringList folders;
    for (const QString &p :
         qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << p;
    for (const QString &p :
         qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << p + QLatin1String("/platforms");
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QLatin1String("/platforms");
    for (const QString &f : folders) {
        if (!QDir(f).entryList({QStringLiteral("libqwayland-*.so")}, QDir::Files).isEmpty())
            return true;
    }
    return false;
}

// A session with Wayland only: Qt would try X11 (its default) and abort, or abort asking for a
// plugin it cannot find. With the plugin, Wayland; without it, X11 where there is a display,
// else a plain message. Returns false when the window cannot start.
bool settleWayland(const QStringList &args)
{
    for (const QString &a : args) {
        if (a == QLatin1String("-platform") || a == QLatin1String("--platform") ||
            a.startsWith(QLatin1String("-platform=")) || a.startsWith(QLatin1String("--platform=")))
            return true; // the user's choice, left to Qt
    }
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    const bool asksWayland =
        platform == QLatin1String("wayland") || platform.startsWith(QLatin1String("wayland-"));
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    if (!(asksWayland || (platform.isEmpty() && wayland && !x11)))
        return true;
    if (waylandPluginInstalled()) {
        if (platform.isEmpty())
            qputenv("QT_QPA_PLATFORM", "wayland");
        return true;
    }
    if (x11) {
        std::fputs(
            "kv5826r: Qt's Wayland plugin is not installed (package qt6-wayland): using X11 (DISPLAY)\n",
            stderr);
        qputenv("QT_QPA_PLATFORM", "xcb");
        return true;
    }
    std::fputs(
        "kv5826r: Qt's Wayland plugin is not installed: install the package qt6-wayland, or set DISPLAY "
        "for X11\n",
        stderr);
    return false;
}

} // namespace
#endif

int main(int argc, char *argv[])
{
    ignoreFileSizeSignal();
    // Before QApplication: --help and --version need no display, and a missing display is
    // said plainly instead of Qt's abort.
    {
        QStringList args;
        for (int i = 0; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        const StartupChoice choice = chooseStartup(args, environmentHasDisplay());
        if (choice.action != StartupChoice::Run) {
            const QByteArray text = choice.text.toLocal8Bit();
            std::fputs(text.constData(), choice.exitCode == 0 ? stdout : stderr);
            return choice.exitCode;
        }
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS) && !defined(Q_OS_ANDROID)
        if (!settleWayland(args))
            return 1;
#endif
    }
    qSetMessagePattern(defaultMessagePattern()); // QT_MESSAGE_PATTERN, when set, wins
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv5826r"));
    QCoreApplication::setApplicationVersion(programVersion());
    QGuiApplication::setDesktopFileName(QStringLiteral(KV5826R_APP_ID));
    // Named, not made: the first save makes it, and says so when it cannot.
    frmMain w(programFolder(QCoreApplication::applicationDirPath(), nullptr, false));
    w.show();
    return app.exec();
}
