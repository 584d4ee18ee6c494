#pragma once

#include <QList>
#include <QObject>
#include <functional>

class QTimer;

// One handler at a time. A handler that opens a message box or a file dialog runs a nested
// event loop, in which timer ticks and line events still arrive: they wait here until it ends
// and then run from the event loop, each timer once however many ticks fell due.
class HandlerGate : public QObject
{
public:
    // flush runs from the event loop after the outermost handler ended with something waiting;
    // it takes what waits with the take functions.
    explicit HandlerGate(std::function<void()> flush, QObject *parent = nullptr);

    // Runs the handler now; nothing it throws gets out (it is logged).
    void run(const std::function<void()> &handler);
    // A handler is running (perhaps inside its own message box).
    bool busy() const { return m_depth > 0; }

    void deferTimer(QTimer *timer); // once per timer
    void deferReceive();            // the bytes stay buffered; the receive is raised again
    void deferCommEvent(int event); // a line or device event, in order

    QList<int> takeCommEvents();
    QList<QTimer *> takeTimers();
    bool takeReceive();

private:
    bool waiting() const;
    void flushWhenIdle();

    std::function<void()> m_flush;
    int m_depth = 0;
    QList<int> m_commEvents;
    QList<QTimer *> m_timers;
    bool m_receive = false;
};
