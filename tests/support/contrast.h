#pragma once
// Contrast as WCAG 2 measures it, and the focus ring of a button as the window draws it.

#include <QApplication>
#include <QHash>
#include <QImage>
#include <QPushButton>
#include <QString>
#include <QTest>

#include <algorithm>
#include <cmath>

inline double luminance(QRgb c)
{
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

inline double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

inline QRgb mostCommon(const QHash<QRgb, int> &counts)
{
    QRgb best = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    }
    return best;
}

// The button grabbed without the focus and with it, reached by Tab: the pixels
// that change are the ring; its colour is the most common of them, the face the most common
// colour of the button without the focus. The window must be active. *detail names both.
inline double focusRingContrast(QPushButton *b, QString *detail)
{
    b->clearFocus();
    QApplication::processEvents();
    const QImage plain = b->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // A real Tab: the style draws the ring only after a key moved the focus.
    for (int i = 0; i < 80 && !b->hasFocus(); ++i) {
        QWidget *from = QApplication::focusWidget() ? QApplication::focusWidget() : b->window();
        QTest::keyClick(from, Qt::Key_Tab);
    }
    QApplication::processEvents();
    const QImage focused = b->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> face, ring;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            ++face[plain.pixel(x, y)];
            if (focused.pixel(x, y) != plain.pixel(x, y))
                ++ring[focused.pixel(x, y)];
        }
    }
    if (ring.isEmpty() || !b->hasFocus()) {
        *detail = QStringLiteral("%1: no ring drawn").arg(b->objectName());
        return 1;
    }
    const QRgb faceColour = mostCommon(face), ringColour = mostCommon(ring);
    const double c = contrast(faceColour, ringColour);
    *detail = QStringLiteral("%1: ring %2 on face %3, %4:1")
                  .arg(b->objectName(), QColor(ringColour).name(), QColor(faceColour).name())
                  .arg(c, 0, 'f', 2);
    return c;
}
