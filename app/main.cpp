#include "app/frmMain.h"
#include "app/safefile.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    ignoreFileSizeSignal();
    QApplication app(argc, argv);
    frmMain w(QCoreApplication::applicationDirPath());
    w.show();
    return app.exec();
}
