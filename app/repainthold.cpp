/*
 * Holds back the painting of one window for a limited time by swallowing its UpdateRequest events
 * in an application-wide event filter. hold() starts the wait, and the timer, the operator's input
 * or a direct call ends it through release(). Changes made meanwhile through changeQuietly() only
 * mark their widget as pending; release() then compares its look with the one noted at its last
 * paint to decide whether it needs an update.
 */
#include "app/repainthold.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <algorithm>
#include <utility>

namespace {

bool isOperatorInput(QEvent::Type t)
{
    switch (t) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::HoverMove:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
        return true;
    default:
        return false;
    }
}

} // namespace

RepaintHold::RepaintHold(QWidget *window) : QObject(window), m_window(window)
{
    m_holdTimer.setSingleShot(true);
    connect(&m_holdTimer, &QTimer::timeout, this, &RepaintHold::release);
    QCoreApplication::instance()->installEventFilter(this); // the operator's input anywhere
}

// A call while already held restarts the timer, so the wait runs ms from the latest call.
void RepaintHold::hold(int ms)
{
    m_held = true;
    m_holdTimer.start(ms);
}

void RepaintHold::release()
{
    if (!m_held)
        return;
    m_held = false;
    m_holdTimer.stop();
    for (Watched &w : m_watched) {
        // A lamp that went green, yellow, green again has look() equal to painted and is skipped.
        // The mark is cleared even when the widget has been deleted since.
        if (std::exchange(w.pending, false) && w.widget && w.look() != w.painted)
            w.widget->update();
    }
    // The window's own request was taken while held; Qt posts no other until it is served.
    if (std::exchange(m_repaintDue, false))
        QCoreApplication::postEvent(m_window, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
}

void RepaintHold::changeQuietly(QWidget *w, const std::function<void()> &change,
                                std::function<quint64()> look, QWidget *source)
{
    // The first call for a widget fixes its look function; the one passed by later calls is
    // ignored.
    auto it =
        std::find_if(m_watched.begin(), m_watched.end(), [w](const Watched &x) { return x.widget == w; });
    if (it == m_watched.end()) {
        m_watched.append({w, std::move(look), 0, false});
        it = m_watched.end() - 1;
        it->painted = it->look(); // as it stands, painted or about to be
    }
    QWidget *quiet = source ? source : w;
    // Where the flag is already set it belongs to someone else, and clearing it afterwards would
    // switch their updates back on.
    if (!m_held || !w->isVisible() || quiet->testAttribute(Qt::WA_UpdatesDisabled)) {
        change();
        return;
    }
    // The flag alone, not setUpdatesEnabled(), which would repaint when set back.
    quiet->setAttribute(Qt::WA_UpdatesDisabled, true);
    change();
    quiet->setAttribute(Qt::WA_UpdatesDisabled, false);
    it->pending = true;
}

bool RepaintHold::eventFilter(QObject *watched, QEvent *e)
{
    if (watched == m_window && e->type() == QEvent::UpdateRequest) {
        if (m_held) {
            m_repaintDue = true;
            return true;
        }
        return false;
    }
    if (e->type() == QEvent::Paint) {
        // The filter runs before the widget draws, so look() gives the state about to be painted.
        for (Watched &w : m_watched) {
            if (w.widget == watched)
                w.painted = w.look();
        }
        return false;
    }
    if (m_held && isOperatorInput(e->type()))
        release();
    return false;
}
