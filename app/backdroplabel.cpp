#include "app/backdroplabel.h"

#include <QEvent>
#include <QGroupBox>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>

BackdropLabel::BackdropLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (parent)
        parent->installEventFilter(this);
}

bool BackdropLabel::event(QEvent *e)
{
    if (e->type() == QEvent::ParentAboutToChange && parentWidget())
        parentWidget()->removeEventFilter(this);
    else if (e->type() == QEvent::ParentChange && parentWidget())
        parentWidget()->installEventFilter(this);
    return QLabel::event(e);
}

bool BackdropLabel::eventFilter(QObject *watched, QEvent *e)
{
    // An opaque child is left out when its parent repaints: after a change of the parent's
    // look (its style, say), this label has to ask for its own paint.
    if (watched == parentWidget() && e->type() == QEvent::Paint && !m_backdrop.isNull() &&
        !(look() == m_look))
        update();
    return false;
}

bool BackdropLabel::Look::operator==(const Look &o) const
{
    return geometry == o.geometry && parentSize == o.parentSize && parentPalette == o.parentPalette &&
           fill == o.fill && dpr == o.dpr && enabled == o.enabled && active == o.active &&
           parentStyle == o.parentStyle && parentFont == o.parentFont && title == o.title &&
           titleAlignment == o.titleAlignment && flat == o.flat && frameStyle == o.frameStyle &&
           lineWidth == o.lineWidth && midLineWidth == o.midLineWidth && palette == o.palette &&
           ownEnabled == o.ownEnabled;
}

BackdropLabel::Look BackdropLabel::look() const
{
    const QWidget *frame = parentWidget();
    // Only parents whose whole look is known here: a checkable group box follows the mouse.
    const auto *box = qobject_cast<const QGroupBox *>(frame);
    if (!frame || (box ? box->isCheckable() : frame->metaObject() != &QWidget::staticMetaObject))
        return {};
    // The first widget up the chain that fills its background gives the colour under the frame.
    const QWidget *filled = frame;
    while (filled && !filled->isWindow() && !filled->autoFillBackground())
        filled = filled->parentWidget();
    if (!filled)
        return {};
    const QBrush bg = filled->palette().brush(filled->backgroundRole());
    if (bg.style() != Qt::SolidPattern || !bg.isOpaque())
        return {};
    Look l;
    l.geometry = geometry();
    l.parentSize = frame->size();
    l.parentPalette = frame->palette().cacheKey();
    l.fill = bg.color().rgba();
    l.dpr = devicePixelRatioF();
    l.enabled = frame->isEnabled();
    l.active = frame->isActiveWindow();
    l.parentStyle = frame->style();
    l.parentFont = frame->font();
    if (const auto *box = qobject_cast<const QGroupBox *>(frame)) {
        l.title = box->title();
        l.titleAlignment = int(box->alignment());
        l.flat = box->isFlat();
    }
    l.frameStyle = frameStyle();
    l.lineWidth = lineWidth();
    l.midLineWidth = midLineWidth();
    l.palette = palette().cacheKey();
    l.ownEnabled = isEnabled();
    return l;
}

bool BackdropLabel::plainText() const
{
    // QLabel draws such a text with the style's drawItemText, and so does paintEvent below;
    // anything else takes QLabel's other ways.
    const Qt::TextFormat format = textFormat();
    const bool plain = format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text()));
    return plain && !(textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard)) &&
           pixmap().isNull() && !movie() && !buddy() &&
           // A style sheet anywhere above (its own, a parent's, the application's) draws
           // the label through the style sheet's style.
           !style()->inherits("QStyleSheetStyle") &&
           !(parentWidget() && parentWidget()->style()->inherits("QStyleSheetStyle"));
}

void BackdropLabel::paintEvent(QPaintEvent *e)
{
    const Look l = plainText() ? look() : Look();
    if (l.dpr == 0) {
        // Nothing plain to stand on: drawn as a label over its parent's own paint.
        if (testAttribute(Qt::WA_OpaquePaintEvent)) {
            setAttribute(Qt::WA_OpaquePaintEvent, false);
            parentWidget()->update(geometry());
        }
        QLabel::paintEvent(e);
        return;
    }
    setAttribute(Qt::WA_OpaquePaintEvent); // again, after plain text came back
    if (m_backdrop.isNull() || !(l == m_look)) {
        QPixmap pm(size() * l.dpr);
        pm.setDevicePixelRatio(l.dpr);
        pm.fill(QColor::fromRgba(l.fill));
        // The parent alone, as it paints this rectangle: no children, this label among them.
        parentWidget()->render(&pm, QPoint(), QRegion(geometry()), {});
        {
            QPainter p(&pm);
            drawFrame(&p);
        }
        m_backdrop = pm;
        m_look = l;
    }
    QPainter p(this);
    p.drawPixmap(0, 0, m_backdrop);
    // The text as QLabel draws a plain one.
    QRect cr = contentsRect();
    cr.adjust(margin(), margin(), -margin(), -margin());
    const QString t = text();
    const Qt::LayoutDirection dir = t.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    const int align = QStyle::visualAlignment(dir, alignment());
    int m = indent();
    if (m < 0 && frameWidth())
        m = fontMetrics().horizontalAdvance(u'x') / 2 - margin();
    if (m > 0) {
        if (align & Qt::AlignLeft)
            cr.setLeft(cr.left() + m);
        if (align & Qt::AlignRight)
            cr.setRight(cr.right() - m);
        if (align & Qt::AlignTop)
            cr.setTop(cr.top() + m);
        if (align & Qt::AlignBottom)
            cr.setBottom(cr.bottom() - m);
    }
    int flags = align | (dir == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft);
    if (wordWrap())
        flags |= Qt::TextWordWrap;
    QStyleOption opt;
    opt.initFrom(this);
    style()->drawItemText(&p, cr, flags, opt.palette, isEnabled(), t, foregroundRole());
}
