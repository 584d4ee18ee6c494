#pragma once

#include <QList>
#include <QObject>
#include <QTimer>
#include <functional>
#include <utility>

class QWidget;

// The window's repaints, gathered. While a request is on the line (written, its reply not yet
// handled, at most the hold time) the window does not repaint, so that the reply, which
// mostly follows within a millisecond or two, is painted together with the request's own
// changes: one repaint per exchange instead of two. Changes that can come back to where they
// were within one exchange (the lamp in front, the reply text) are applied just before the
// next repaint, so that an unchanged one costs nothing.
class DisplayBatch : public QObject
{
public:
    explicit DisplayBatch(QWidget *window);

    // Repaints wait until release() or until ms have passed.
    void hold(int ms);
    void release();

    // apply runs before the window's next repaint; a later call with the same key replaces it.
    void beforePaint(const QObject *key, std::function<void()> apply);
    // The pending changes, applied now.
    void flush();
    // Drops the pending changes (the window is going).
    void discard();

protected:
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    QWidget *m_window;
    QTimer m_holdTimer;
    bool m_held = false;
    bool m_repaintDue = false;
    bool m_flushPosted = false;
    QList<std::pair<const QObject *, std::function<void()>>> m_pending;
};
