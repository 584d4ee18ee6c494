#include "app/frmMain.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    frmMain w(QCoreApplication::applicationDirPath());
    w.show();
    return app.exec();
}
