#pragma once

#include <QLabel>
#include <QPixmap>

// A label that changes often over a frame that does not (the counters, at every poll). It
// paints what lies beneath it, and its own frame, from a picture, so that its updates repaint
// neither the parent nor the window under it and cost the text alone. The picture holds the
// parent alone on the plain background of the first filled widget above; over anything else,
// for anything but plain text (wrapped or not) on a plain widget or an uncheckable group box,
// and under a style sheet, the label is drawn as usual.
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
