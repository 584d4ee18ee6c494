#pragma once
// A serial device's lock by its canonical path. QSerialPort names its lock file after the path it
// is given, so two runs that reach one device by two paths (COM3's link and the device itself, a
// by-id name) would each take a lock of their own, and root passes TIOCEXCL as well. A run given
// any other path than the device's own therefore also takes the lock that a run given the device
// itself takes: the same file, named as QSerialPort names it.

#include <QString>
#include <memory>

class QLockFile;

class PortLock
{
public:
    PortLock();
    ~PortLock(); // releases it
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;

    enum class Result {
        Taken,  // held now, or QSerialPort's own lock is that one, or the path leads nowhere
        Busy,   // another live process holds it; *detail names it
        Failed, // the lock file could not be written; *detail says where and why
    };
    // path: as QSerialPort is given it.
    Result take(const QString &path, QString *detail);
    void release();

    // The name of the lock file QSerialPort takes for a port name ("LCK..ttyUSB0").
    static QString lockName(const QString &portName);

private:
    std::unique_ptr<QLockFile> m_lock;
};
