#pragma once
// The module simulator as a child process serving a pty linked as <programDir>/COM<n>, or a TCP
// socket as a raw device server would, with its JSON log read back for the test to inspect.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QProcess;

class SimFixture
{
public:
    SimFixture();
    ~SimFixture(); // stop()
    SimFixture(const SimFixture &) = delete;
    SimFixture &operator=(const SimFixture &) = delete;

    // Starts $KV5826R_SIM (falls back to a path next to the test) as a child process:
    // --pty <programDir>/COM<comNum> --log <programDir>/sim-COM<comNum>.log <args>;
    // waits for its "ready" line.
    bool start(const QString &programDir, int comNum = 3, const QStringList &args = {});
    // Starts it on a TCP socket instead: --tcp <listen> --log <programDir>/sim-tcp.log <args>
    // (listen "0": 127.0.0.1, a port the system picks). Returns the address it serves,
    // "tcp://127.0.0.1:PORT" (what the companion's --port takes), empty when it did not start.
    QString startTcp(const QString &programDir, const QStringList &args = {},
                     const QString &listen = QStringLiteral("0"));
    void stop();             // SIGTERM, wait; the link is removed
    QString link() const;    // empty after startTcp
    QString ptyName() const; // /dev/pts/N behind link() (for a device server in front of it)
    QString address() const; // tcp://HOST:PORT after startTcp, empty otherwise
    int port() const;        // its port, 0 otherwise
    QString logPath() const;
    bool isRunning() const;
    // Exit code once the simulator has ended by itself (-1 while running or never started).
    int exitCode() const;

    QList<QJsonObject> logEntries() const; // parsed log lines so far
    QStringList receivedFrames() const;    // "rx" entries' hex, in order
    QStringList sentReplies() const;       // "tx" entries' hex
    QByteArray receivedBytes() const;      // every byte that arrived (rx and drop), in order

    // Processes events (QTest::qWait steps) until pred() or timeout; returns pred().
    static bool waitFor(const std::function<bool()> &pred, int timeoutMs = 5000);

    // The simulator's executable as start() finds it.
    static QString program();

private:
    std::unique_ptr<QProcess> m_proc;
    QString m_link;
    QString m_ptyName;
    QString m_address;
    QString m_log;
    int m_lastExit = -1;
};

// Writes comm.set ("<n>,<rate>\r\n") into programDir.
void writeCommSet(const QString &programDir, int n, int rate);
