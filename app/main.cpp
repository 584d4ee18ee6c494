#include "app/frmMain.h"
#include "app/portpaths.h"
#include "app/safefile.h"
#include "app/startup.h"

#include <QApplication>

#include <cstdio>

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
    }
    qSetMessagePattern(defaultMessagePattern()); // QT_MESSAGE_PATTERN, when set, wins
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv5826r"));
    QCoreApplication::setApplicationVersion(programVersion());
    // A folder that cannot be created shows when a save into it fails.
    frmMain w(programFolder(QCoreApplication::applicationDirPath()));
    w.show();
    return app.exec();
}
