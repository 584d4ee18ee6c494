#include "app/frmMain.h"
#include "app/portpaths.h"
#include "app/safefile.h"
#include "app/startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    ignoreFileSizeSignal();
    qSetMessagePattern(defaultMessagePattern()); // QT_MESSAGE_PATTERN, when set, wins
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv5826r"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV5826R_VERSION));
    // A folder that cannot be created shows when a save into it fails.
    frmMain w(programFolder(QCoreApplication::applicationDirPath()));
    w.show();
    return app.exec();
}
