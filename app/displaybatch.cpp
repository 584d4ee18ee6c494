/*
 * Gathers a window's repaints by filtering its UpdateRequest events. During a hold they are
 * swallowed and noted; release, called or timed out, applies the pending changes and posts one
 * request in their place. Outside a hold the filter applies the changes, then lets the request
 * through.
 */
#include "app/displaybatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

DisplayBatch::DisplayBatch(QWidget *window) : QObject(window), m_window(window)
{
    m_holdTimer.setSingleShot(true);
    connect(&m_holdTimer, &QTimer::timeout, this, &DisplayBatch::release);
    window->installEventFilter(this);
}

void DisplayBatch::hold(int ms)
{
    m_held = true;
    // A further hold restarts the timer, so the wait counts from the latest call.
    m_holdTimer.start(ms);
}

void DisplayBatch::release()
{
    if (!m_held)
        return;
    m_held = false;
    m_holdTimer.stop();
    flush();
    // The widgets' own request was taken while held; Qt posts no other until it is served.
    if (std::exchange(m_repaintDue, false))
        QCoreApplication::postEvent(m_window, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
}

void DisplayBatch::beforePaint(const QObject *key, std::function<void()> apply)
{
    for (auto &p : m_pending) {
        if (p.first == key) {
            p.second = std::move(apply);
            return;
        }
    }
    m_pending.append({key, std::move(apply)});
    // Nothing else may be dirty, so no repaint may come by itself.
    if (!m_flushPosted) {
        m_flushPosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before the flush, so that a change added by an apply posts its own.
                // During a hold, release does the flushing.
                m_flushPosted = false;
                if (!m_held)
                    flush();
            },
            Qt::QueuedConnection);
    }
}

void DisplayBatch::flush()
{
    // Taken out first: an apply that calls beforePaint then fills a new list, not the one being
    // walked.
    const auto pending = std::exchange(m_pending, {});
    for (const auto &p : pending)
        p.second();
}

void DisplayBatch::discard()
{
    m_pending.clear();
    m_held = false;
    m_holdTimer.stop();
    m_window->removeEventFilter(this);
}

bool DisplayBatch::eventFilter(QObject *watched, QEvent *e)
{
    if (watched != m_window || e->type() != QEvent::UpdateRequest)
        return false;
    if (m_held) {
        m_repaintDue = true;
        return true;
    }
    flush();
    return false;
}
