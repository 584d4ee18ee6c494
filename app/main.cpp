#include "app/frmMain.h"
#include "app/startup.h"
#include "app/safefile.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    qSetMessagePattern(defaultMessagePattern()); // QT_MESSAGE_PATTERN, when set, wins
    ignoreFileSizeSignal();
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv5826r"));
    frmMain w(chooseProgramFolder(QCoreApplication::applicationDirPath(), userConfigFolder()));
    w.show();
    return app.exec();
}
