#pragma once

#include <QByteArray>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <functional>

class DisplayBatch;

// A widget's own drawing kept in a picture and repainted from it while everything that
// decides its look is the same. The window repaints what lies beneath a changing child (the
// counters in their frame at every poll) and a box whose colour went red and back (the
// value box at every exchange); the style's frames cost far more than the picture.
// The picture is drawn through render(), outside a paint event, so that its pixels are those
// of a paint on the screen; it holds the widget on the plain background its parent fills in,
// and a widget over anything else is drawn as usual.
class PaintCache
{
public:
    // look: the widget's own state that its drawing depends on; empty means "draw as usual".
    PaintCache(QWidget *w, std::function<QByteArray()> look);
    // From the widget's paintEvent: true when it was painted from the picture.
    bool paint();

private:
    QByteArray key() const; // empty: not from a picture
    void rebuild();

    QWidget *m_w;
    std::function<QByteArray()> m_look;
    QPixmap m_picture;
    QByteArray m_key;
    QByteArray m_lastDrawn; // the look of the last paint not made from the picture
    bool m_rendering = false;
    bool m_rebuildPosted = false;
};

class CachedGroupBox : public QGroupBox
{
public:
    explicit CachedGroupBox(const QString &title, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    PaintCache m_cache;
};

// Drawn as usual while it has the focus (the cursor blinks, the operator types).
class CachedLineEdit : public QLineEdit
{
public:
    explicit CachedLineEdit(const QString &text, QWidget *parent = nullptr);
    // With a batch, a palette set through setPaletteBatched() is compared with the painted one
    // just before the window repaints: red at a request and black again at its reply cost no
    // repaint.
    void setDisplayBatch(DisplayBatch *batch) { m_batch = batch; }
    void setPaletteBatched(const QPalette &p);

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    PaintCache m_cache;
    QPointer<DisplayBatch> m_batch;
    QPalette m_painted; // as at the last paint
    bool m_paintedOnce = false;
};

// A label that changes often over a frame that does not (the counters, at every poll). It
// paints what lies beneath it, and its own frame, from a picture, so that its updates repaint
// neither the parent nor the window under it and cost the text alone. The picture holds the
// parent alone on the plain background of the first filled widget above; over anything else,
// and for anything but plain text on a plain widget or an uncheckable group box, the label is
// drawn as usual.
class BackdropLabel : public QLabel
{
public:
    explicit BackdropLabel(const QString &text, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *e) override;
    bool event(QEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    // What the picture depends on; a default one means "draw as usual".
    struct Look
    {
        QRect geometry;
        QSize parentSize;
        qint64 parentPalette = 0;
        QRgb fill = 0;
        qreal dpr = 0;
        bool enabled = false;
        bool active = false;
        const QStyle *parentStyle = nullptr;
        QFont parentFont;
        QString title;
        int titleAlignment = 0;
        bool flat = false;
        int frameStyle = 0;
        int lineWidth = 0;
        int midLineWidth = 0;
        qint64 palette = 0;
        bool ownEnabled = false;
        bool operator==(const Look &o) const;
    };
    Look look() const;
    bool plainText() const;

    QPixmap m_backdrop;
    Look m_look;
};

// w's palette, through CachedLineEdit::setPaletteBatched() where w is one.
void setPaletteBatched(QWidget *w, const QPalette &p);
