#pragma once
// Debian's ser2net as the serial device server in front of a device (the simulator's pty), on
// 127.0.0.1: one raw TCP accepter and one RFC 2217 accepter, configured in a scratch file, with
// TCP_NODELAY and without the per-character delay (what a Modbus master wants of it).

#include <QProcess>
#include <QString>
#include <memory>

class Ser2NetFixture
{
public:
    Ser2NetFixture() = default;
    ~Ser2NetFixture(); // stop()
    Ser2NetFixture(const Ser2NetFixture &) = delete;
    Ser2NetFixture &operator=(const Ser2NetFixture &) = delete;

    // Starts `ser2net -n -u -c <dir>/ser2net.yaml` in front of device at baud and waits until
    // both accepters listen; false with the reason in *why (ser2net missing, a port taken, ...).
    bool start(const QString &device, const QString &dir, QString *why, int baud = 9600);
    void stop();
    // The same accepters again, on the same ports (a device server restarted).
    bool restart(QString *why);
    bool isRunning() const;

    QString rawAddress() const; // tcp://127.0.0.1:PORT
    QString rfc2217Address() const;
    int rawPort() const { return m_rawPort; }
    int rfc2217Port() const { return m_rfcPort; }

    // A TCP port on 127.0.0.1 that nothing listens on at the moment.
    static int freePort();
    // Whether something listens on 127.0.0.1:port (from /proc/net/tcp, without connecting).
    static bool listening(int port);

private:
    bool launch(QString *why);

    std::unique_ptr<QProcess> m_proc;
    QString m_config;
    int m_rawPort = 0;
    int m_rfcPort = 0;
};
