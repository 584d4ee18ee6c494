#include "sim/deviceline.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

bool openDeviceLine(DeviceLine *line, const QString &path, int baud, QString *error)
{
    struct Rate
    {
        int n;
        speed_t s;
    };
    static const Rate rates[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
                                 {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
                                 {230400, B230400}, {460800, B460800}, {921600, B921600}};
    speed_t speed = 0;
    for (const Rate &r : rates) {
        if (r.n == baud)
            speed = r.s;
    }
    if (!speed) {
        *error = QStringLiteral("--baud %1 is not a rate a serial device takes").arg(baud);
        return false;
    }
    const int f = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct termios t;
    if (tcgetattr(f, &t) != 0) {
        *error = QStringLiteral("%1 is not a terminal device").arg(path);
        ::close(f);
        return false;
    }
    cfmakeraw(&t); // 8 data bits, no parity
    t.c_cflag &= ~tcflag_t(CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(f, TCSANOW, &t) != 0) {
        *error =
            QStringLiteral("cannot set up %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(f);
        return false;
    }
    line->fd = f;
    return true;
}

void drainDeviceLine(DeviceLine *line, int)
{
    tcdrain(int(line->fd));
}

void closeDeviceLine(DeviceLine *line)
{
    if (line->fd >= 0)
        ::close(int(line->fd));
    line->fd = sockets::Invalid;
}
