#include "app/startup.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

bool mayWrite(const QString &dir)
{
#ifdef Q_OS_UNIX
    // access() asks the kernel for this user, ACLs and read-only mounts included.
    return ::access(QFile::encodeName(dir).constData(), W_OK) == 0;
#else
    return QFileInfo(dir).isWritable();
#endif
}

} // namespace

QString chooseProgramFolder(const QString &appDir, const QString &configDir)
{
    if (mayWrite(appDir) || configDir.isEmpty())
        return appDir;
    QDir().mkpath(configDir); // a save creates the file in it; a failed mkpath shows then
    return configDir;
}

QString userConfigFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
}

QString defaultMessagePattern()
{
    return QStringLiteral("%{time hh:mm:ss.zzz} %{if-category}%{category}: %{endif}%{message}");
}
