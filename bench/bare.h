#pragma once
// The bare Qt peers the window is measured against: what a plain Qt program needs for the
// same work on the line, and nothing more.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QWidget>

class QLabel;
class QLineEdit;
class QSerialPort;
class QTimer;

// A serial client without widgets: writes a request, reads the reply.
class BareClient : public QObject
{
public:
    explicit BareClient(QObject *parent = nullptr);
    bool open(const QString &path);
    void close();
    // Writes the frame and returns at once; the reply of replyLen bytes is awaited in the loop.
    void send(const QByteArray &frame, int replyLen);
    int replies() const { return m_replies; }
    qint64 lastReplyUs() const { return m_lastReplyUs; }

private:
    void onReadyRead();

    QSerialPort *m_port = nullptr;
    QByteArray m_in;
    int m_replyLen = 0;
    int m_replies = 0;
    qint64 m_lastReplyUs = 0;
};

// One window with a value box and two hex text boxes, a serial port and a timer: the same
// request at each tick, the same reply decoded into the box. With a counter, also a label
// showing the number of ticks, as the window's counters do: a repaint at every poll, which
// the plain poller mostly goes without (its texts repeat).
class BarePoller : public QWidget
{
public:
    explicit BarePoller(const QByteArray &frame, int replyLen, bool counter = false);
    bool open(const QString &path);
    void start(int intervalMs);
    void stop();
    int sent() const { return m_sent; }
    int decoded() const { return m_decoded; }

private:
    void tick();
    void onReadyRead();

    QByteArray m_frame;
    int m_replyLen;
    QSerialPort *m_port;
    QTimer *m_timer;
    QLineEdit *m_value, *m_echo, *m_reply;
    QLabel *m_counter = nullptr;
    QByteArray m_in;
    int m_sent = 0;
    int m_decoded = 0;
};

// The window's size with one Chinese label in the window's font "宋体".
QWidget *makeBareWindow();
// The floor of the window's start: every text it shows at start, in its fonts, as plain labels
// (no frames, boxes, buttons or lists).
QWidget *makeTextsWindow();
