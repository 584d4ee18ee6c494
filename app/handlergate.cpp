/*
 * Counts how deeply handlers are nested and stores what callers defer meanwhile; once the depth is
 * back at zero with something stored, a zero-delay timer calls the flush callback.
 */
#include "app/handlergate.h"

#include <QLoggingCategory>
#include <QTimer>
#include <exception>
#include <utility>

Q_DECLARE_LOGGING_CATEGORY(lcWindow)

HandlerGate::HandlerGate(std::function<void()> flush, QObject *parent)
    : QObject(parent), m_flush(std::move(flush))
{
}

void HandlerGate::run(const std::function<void()> &handler)
{
    // busy() is not checked here: a nested call runs at once, taking the depth from 1 to 2.
    ++m_depth;
    try {
        handler();
    } catch (const std::exception &e) {
        qCWarning(lcWindow) << "handler failed:" << e.what();
    } catch (...) {
        qCWarning(lcWindow) << "handler failed";
    }
    // Reached after a throw too, so a failed handler cannot leave the gate busy.
    --m_depth;
    if (m_depth == 0 && waiting())
        QTimer::singleShot(0, this, [this] { flushWhenIdle(); });
}

void HandlerGate::deferTimer(QTimer *timer)
{
    if (!m_timers.contains(timer))
        m_timers << timer;
}

void HandlerGate::deferReceive()
{
    m_receive = true;
}

void HandlerGate::deferCommEvent(int event)
{
    m_commEvents << event;
}

QList<int> HandlerGate::takeCommEvents()
{
    // The member is emptied before the caller acts, so events deferred meanwhile start a new list.
    return std::exchange(m_commEvents, {});
}

QList<QTimer *> HandlerGate::takeTimers()
{
    return std::exchange(m_timers, {});
}

bool HandlerGate::takeReceive()
{
    return std::exchange(m_receive, false);
}

bool HandlerGate::waiting() const
{
    return m_receive || !m_timers.isEmpty() || !m_commEvents.isEmpty();
}

void HandlerGate::flushWhenIdle()
{
    // Another handler may have started, and be in a nested event loop, since this was scheduled.
    if (busy())
        return; // the running handler schedules another flush when it ends
    m_flush();
}
