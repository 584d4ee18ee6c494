#pragma once
// A raw pseudo-terminal linked as <programDir>/COM<n>, the test playing the module on its
// master side: for replies whose exact bytes matter.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

class BarePty
{
public:
    BarePty()
    {
        termios t{};
        ::cfmakeraw(&t);
        char name[256] = {};
        if (::openpty(&m_master, &m_slave, name, &t, nullptr) != 0)
            return;
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_name = QString::fromLocal8Bit(name);
    }
    ~BarePty()
    {
        if (m_master >= 0)
            ::close(m_master);
        if (m_slave >= 0) // held open so the master never sees a hang-up
            ::close(m_slave);
    }
    BarePty(const BarePty &) = delete;
    BarePty &operator=(const BarePty &) = delete;

    bool ok() const { return !m_name.isEmpty(); }
    QString name() const { return m_name; } // the slave's, what a COMn link points to

    bool linkAs(const QString &programDir, int n) const
    {
        return !m_name.isEmpty() &&
               QFile::link(m_name, QDir(programDir).filePath(QStringLiteral("COM%1").arg(n)));
    }

    bool write(const QByteArray &bytes)
    {
        return ::write(m_master, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // Runs the event loop until n bytes came from the tool (or waitMs are over); the first n.
    QByteArray read(int n, int waitMs = 5000)
    {
        pump(n, waitMs);
        const QByteArray got = m_in.left(n);
        m_in.remove(0, got.size());
        return got;
    }

    // The same wait, but all that came, past n too.
    QByteArray readAtLeast(int n, int waitMs = 5000)
    {
        pump(n, waitMs);
        return std::exchange(m_in, {});
    }

protected:
    int m_master = -1;
    int m_slave = -1;
    QString m_name;

private:
    void pump(int n, int waitMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (m_in.size() < n && clock.elapsed() < waitMs) {
            QCoreApplication::processEvents();
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 10) == 1 && (p.revents & POLLIN)) {
                char buf[4096];
                const ssize_t r = ::read(m_master, buf, sizeof buf);
                if (r > 0)
                    m_in.append(buf, int(r));
            }
        }
    }

    QByteArray m_in;
};
