#include "app/safefile.h"

#include <QSaveFile>

#include <csignal>

bool saveFileAtomically(const QString &path, const QByteArray &data, QString *error)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        if (error)
            *error = f.errorString();
        return false;
    }
    // QSaveFile::commit() does not report a failing final flush (Qt 6.4): flush first and
    // cancel on any short write, so that a full disk never replaces the old file.
    const qint64 written = f.write(data);
    if (written != data.size() || !f.flush()) {
        if (error)
            *error = f.errorString();
        f.cancelWriting();
        f.commit();
        return false;
    }
    if (!f.commit()) {
        if (error)
            *error = f.errorString();
        return false;
    }
    return true;
}

void ignoreFileSizeSignal()
{
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}
