#include "app/frmMain.h"
#include "app/safefile.h"
#include "app/startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    ignoreFileSizeSignal();
    qSetMessagePattern(defaultMessagePattern()); // QT_MESSAGE_PATTERN, when set, wins
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv5826r"));
    frmMain w(chooseProgramFolder(QCoreApplication::applicationDirPath(), userConfigFolder()));
    w.show();
    return app.exec();
}
