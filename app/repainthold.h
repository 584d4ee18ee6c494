#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>

class QWidget;

// The window's repaints while a request is on the line (written, its reply not yet handled,
// at most the hold time): the reply mostly follows within a millisecond or two and is painted
// together with the request's own changes, once. The controls change when they are set; only
// their painting waits, and anything the operator does (a key, the mouse, the focus) ends the
// wait at once.
class RepaintHold : public QObject
{
public:
    explicit RepaintHold(QWidget *window);

    void hold(int ms);
    void release();
    bool held() const { return m_held; }

    // Runs change, which alters w (through its child source, when given). While held, that
    // asks for no repaint: at the release w is repainted only if look() then differs from its
    // look at its last paint (the lamp raised yellow and green again, a box red and black
    // again, cost nothing).
    void changeQuietly(QWidget *w, const std::function<void()> &change, std::function<quint64()> look,
                       QWidget *source = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    struct Watched
    {
        QPointer<QWidget> widget;
        std::function<quint64()> look;
        quint64 painted = 0;
        bool pending = false;
    };

    QWidget *m_window;
    QTimer m_holdTimer;
    bool m_held = false;
    bool m_repaintDue = false;
    QList<Watched> m_watched;
};
