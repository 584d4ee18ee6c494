#pragma once

#include "app/portpaths.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QSerialPort;
class QSocketNotifier;
namespace line {
class Line;
}

// The window's serial port component. A COMn that leads to a device server (COMn.address)
// runs on the line seam, watched by a socket notifier; a serial device stays on QSerialPort
// with its own notifier, which would race a second one on the same descriptor. Property
// writes are accepted while the port is closed and take effect at the next open. OnComm is
// always raised from the event loop, never inside the caller's handler.
class MSComm : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int CommPort READ CommPort WRITE setCommPort)
    Q_PROPERTY(QString Settings READ Settings WRITE setSettings)
    Q_PROPERTY(bool PortOpen READ PortOpen WRITE setPortOpen)
    Q_PROPERTY(int InputMode READ InputMode WRITE setInputMode)
    Q_PROPERTY(int InputLen READ InputLen WRITE setInputLen)
    Q_PROPERTY(int InBufferCount READ InBufferCount WRITE setInBufferCount)
    Q_PROPERTY(int OutBufferCount READ OutBufferCount WRITE setOutBufferCount)
    Q_PROPERTY(int SThreshold READ SThreshold WRITE setSThreshold)
    Q_PROPERTY(int RThreshold READ RThreshold WRITE setRThreshold)
    Q_PROPERTY(int CommEvent READ CommEvent)

public:
    enum InputModes { comInputModeText = 0, comInputModeBinary = 1 };
    // CommEvent values. Receive is 2; the others are line and device errors.
    enum Events {
        comEvReceive = 2,
        comEventBreak = 1001,
        comEventFrame = 1004,
        comEventOverrun = 1006,
        comEventRxOver = 1008,
        comEventRxParity = 1009,
        comEventDeviceLost = 1011, // device vanished or unreadable; the port is closed
    };

    // Port numbers are resolved to devices inside programDir (see portpaths.h).
    explicit MSComm(const QString &programDir, QObject *parent = nullptr);
    ~MSComm() override;

    int CommPort() const;
    void setCommPort(int n); // refused (kept) outside 1 to 255
    QString Settings() const;
    void setSettings(const QString &s); // "9600,N,8,1"; an unreadable text is refused (kept)
    bool PortOpen() const;
    void setPortOpen(bool open);
    int InputMode() const;
    void setInputMode(int m);
    int InputLen() const;
    void setInputLen(int n);
    int InBufferCount() const;
    void setInBufferCount(int n); // 0 empties the receive buffer
    int OutBufferCount() const;
    void setOutBufferCount(int n); // 0 drops pending output
    int SThreshold() const;
    void setSThreshold(int n);
    int RThreshold() const;
    void setRThreshold(int n);
    int CommEvent() const;

    void Output(const QByteArray &bytes);
    QByteArray Input(); // InputLen 0: everything buffered, taken out of the buffer

    // Why the last open (or the last line error) failed, as the system says it.
    QString lastError() const;
    // The kind of the last failed open; Other after an open that succeeded.
    PortFailure lastOpenFailure() const { return m_failure.kind; }
    // The last failed open (or loss) with the path it concerned, for the operator's texts.
    const PortFailureInfo &lastFailure() const { return m_failure; }
    // Why the port is closed when an open failed or the device was lost since the port was
    // last opened or closed on purpose; nothing otherwise.
    std::optional<PortFailure> closedBecause() const;
    // After such a failure, opens the port again with the stored settings (a device plugged in
    // again). A lost port is opened on the COMn link or device it was open on, never on COMn's
    // fallback device, even when that link is gone. True when the port is open now.
    bool reopenAfterFailure();
    // What port n leads to now: the address in COMn.address, else the device path.
    QString devicePath(int n) const;
    // The baud rate the open port runs at (0 when closed); for checks of the line settings.
    qint32 openBaudRate() const;

    // Frames handed to the driver since the component was made.
    quint64 framesOut() const { return m_framesOut; }

    // Raise a receive event again if the threshold is met (used after a deferred event).
    void pollReceive();
    // Raise an event of the given kind now (used to deliver a deferred line error).
    void raiseEvent(int commEvent);
    // A receive event also comes before the threshold is met once the buffered bytes pass this
    // test: a short block that is complete in itself (an exception reply) is not left waiting.
    void setEarlyBlock(std::function<bool(const QByteArray &)> test) { m_earlyBlock = std::move(test); }
    // Bytes taken as if they had just come in on the line, open port or not: how tests and
    // fuzzers drive the receive path without a device.
    void feedInput(const QByteArray &bytes);

    // At most this many bytes are buffered for Input(); a babbling line's surplus is dropped,
    // so that one receive event stays cheap. Replies are a few dozen bytes.
    static constexpr int InputLimit = 1024;

signals:
    void OnComm();

private:
    void onReadyRead();
    void onError(int error);
    void scheduleReceive();
    bool receiveDue() const;
    void deliverReceive();
    void closeOnError(const QString &why);
    void drain();
    void take(const QByteArray &chunk);
    void openPath(const QString &path);
    void openLine(const QString &address);
    void noteOpenFailure(const PortFailureInfo &f, const QString &systemText);
    void onLineReadable();
    void closeLine();

    QString m_programDir;
    QSerialPort *m_port = nullptr;
    std::unique_ptr<line::Line> m_line; // open on a device server instead of m_port
    QSocketNotifier *m_lineNotifier = nullptr;
    QString m_path;      // what the open port was opened as
    QString m_retryPath; // where a lost port is tried again; empty: COMn resolved anew
    int m_commPort = 1;
    QString m_settings = QStringLiteral("9600,N,8,1");
    qint32 m_baud = 9600;
    int m_inputMode = comInputModeText;
    int m_inputLen = 0;
    int m_sThreshold = 0;
    int m_rThreshold = 0;
    int m_commEvent = 0;
    bool m_receivePosted = false;
    quint64 m_framesOut = 0;
    QByteArray m_in;
    std::function<bool(const QByteArray &)> m_earlyBlock;
    QString m_lastError;
    PortFailureInfo m_failure;
    bool m_failed = false; // closed by a failed open or a lost device, not on purpose
    bool m_quiet = false;  // a retry's failure is no news for the terminal
};
