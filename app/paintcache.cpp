/*
 * Spares widgets the cost of drawing themselves by keeping finished drawings in pixmaps and
 * copying them to the screen while a key of the state behind the look stays the same. The group
 * box and the line edit ask PaintCache first in their paintEvent and let the base class draw when
 * it says no; a look drawn that way twice running posts a rebuild, which renders the widget
 * through the same paintEvent. BackdropLabel keeps just what lies under its text, renews that
 * inside its own paint and draws the text afresh. Palette changes of a line edit can wait for a
 * display batch, which then compares them with the palette last painted.
 */
#include "app/paintcache.h"

#include "app/displaybatch.h"

#include <QApplication>
#include <QDataStream>
#include <QEvent>
#include <QIODevice>
#include <QMovie>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>
#include <QTimer>

PaintCache::PaintCache(QWidget *w, std::function<QByteArray()> look) : m_w(w), m_look(std::move(look)) {}

// Serialises the state into bytes, so that comparing two looks is one comparison of byte arrays.
// An empty array means that no picture may be used or made now.
QByteArray PaintCache::key() const
{
    const QWidget *under = m_w->parentWidget();
    if (!under || !(under->isWindow() || under->autoFillBackground()))
        return {};
    // rebuild() flattens the widget onto one colour, so a gradient, a texture or a translucent
    // brush beneath it rules the picture out.
    const QBrush bg = under->palette().brush(under->backgroundRole());
    if (bg.style() != Qt::SolidPattern || !bg.isOpaque())
        return {};
    const QByteArray look = m_look();
    if (look.isEmpty())
        return {};
    QByteArray k;
    QDataStream s(&k, QIODevice::WriteOnly);
    s << look << bg.color().rgba() << m_w->size() << m_w->devicePixelRatioF() << m_w->font().key()
      << m_w->isEnabled() << m_w->isActiveWindow() << m_w->underMouse();
    // The colours go in by value, for the widget's current colour group. A palette that went from
    // black to red and back therefore gives the first key again, which QPalette::cacheKey() would
    // not promise.
    const QPalette &pal = m_w->palette();
    for (int role = 0; role < QPalette::NColorRoles; ++role)
        s << pal.color(QPalette::ColorRole(role)).rgba();
    return k;
}

bool PaintCache::paint()
{
    // rebuild() is rendering the widget through its paintEvent: returning false makes it really
    // draw itself, instead of copying the old picture or posting another rebuild.
    if (m_rendering)
        return false;
    const QByteArray k = key();
    if (k.isEmpty())
        return false;
    if (!m_picture.isNull() && k == m_key) {
        QPainter p(m_w);
        p.drawPixmap(0, 0, m_picture);
        return true;
    }
    // Only a widget repainted with the look it had gets a picture: most are painted once.
    const bool again = k == m_lastDrawn;
    // Paints from the picture return above and leave m_lastDrawn alone. With A in the picture, the
    // looks B, A, B count as B drawn twice, and the picture is then rebuilt for B.
    m_lastDrawn = k;
    if (again && !m_rebuildPosted) {
        m_rebuildPosted = true;
        // Runs from the event loop once the current paint is over. With m_w as the context the
        // call is dropped if the widget dies first, which matters because the cache is a member of
        // that widget.
        QTimer::singleShot(0, m_w, [this] {
            m_rebuildPosted = false;
            rebuild();
        });
    }
    return false;
}

void PaintCache::rebuild()
{
    // Taken again, not passed on from paint(): the state may have changed before the timer fired,
    // and the picture has to be filed under the look it really shows.
    const QByteArray k = key();
    if (k.isEmpty() || !m_w->isVisible())
        return;
    const QWidget *under = m_w->parentWidget();
    const qreal dpr = m_w->devicePixelRatioF();
    // The pixmap is sized in device pixels: a widget of 100 x 20 at ratio 1.5 gets 150 x 30.
    // Setting the ratio on it lets the drawing go on in widget coordinates.
    QPixmap pm(m_w->size() * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(under->palette().color(under->backgroundRole()));
    m_rendering = true;
    m_w->render(&pm, QPoint(), QRegion(), {}); // the widget alone: no background, no children
    m_rendering = false;
    m_picture = pm;
    m_key = k;
}

CachedGroupBox::CachedGroupBox(const QString &title, QWidget *parent)
    : QGroupBox(title, parent), m_cache(this, [this] {
          if (isCheckable()) // follows the mouse and the focus
              return QByteArray();
          QByteArray look;
          QDataStream s(&look, QIODevice::WriteOnly);
          // Just what a group box adds to its look; size, font, colours and window state come from
          // PaintCache::key().
          s << this->title() << int(alignment()) << isFlat();
          return look;
      })
{
}

void CachedGroupBox::paintEvent(QPaintEvent *e)
{
    if (!m_cache.paint())
        QGroupBox::paintEvent(e);
}

BackdropLabel::BackdropLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    // Tells Qt that the label fills its whole rectangle, so its updates do not bring on a paint of
    // what lies beneath.
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (parent)
        parent->installEventFilter(this);
}

bool BackdropLabel::event(QEvent *e)
{
    // At ParentAboutToChange parentWidget() is still the old parent, at ParentChange it is the new
    // one, so the filter moves along with the label.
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
    // The filter just watches: the parent still gets its event.
    return false;
}

// Palettes are compared by their cacheKey(), so setting an equal palette anew may cost one
// needless rebuild of the picture.
bool BackdropLabel::Look::operator==(const Look &o) const
{
    return geometry == o.geometry && parentSize == o.parentSize && parentPalette == o.parentPalette &&
           fill == o.fill && dpr == o.dpr && enabled == o.enabled && active == o.active &&
           parentStyle == o.parentStyle && parentFont == o.parentFont && title == o.title &&
           titleAlignment == o.titleAlignment && flat == o.flat && frameStyle == o.frameStyle &&
           lineWidth == o.lineWidth && midLineWidth == o.midLineWidth && palette == o.palette &&
           ownEnabled == o.ownEnabled;
}

// Gives a default Look, known by its dpr of 0, when the backdrop cannot be foretold from the
// values gathered here.
BackdropLabel::Look BackdropLabel::look() const
{
    const QWidget *frame = parentWidget();
    // Only parents whose whole look is known here: a checkable group box follows the mouse.
    const auto *box = qobject_cast<const QGroupBox *>(frame);
    // Comparing the meta object keeps out classes such as QPushButton, which a cast to QWidget
    // would let through although they draw themselves.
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
    // Position counts as well as size: the picture is the piece of the parent that lies under this
    // rectangle.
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
           pixmap().isNull() && !movie() && !buddy() && styleSheet().isEmpty() &&
           qApp->styleSheet().isEmpty();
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
        // Built from the bottom up: the fill colour, the parent's own drawing over it, then the
        // label's frame. A new text alone changes nothing in Look and so reuses the picture.
        QPixmap pm(size() * l.dpr);
        pm.setDevicePixelRatio(l.dpr);
        pm.fill(QColor::fromRgba(l.fill));
        // The parent alone, as it paints this rectangle: no children, this label among them.
        parentWidget()->render(&pm, QPoint(), QRegion(geometry()), {});
        {
            // The inner scope ends this painter before the pixmap is copied into m_backdrop.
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
    // The direction comes from the text, not from the widget, and visualAlignment() mirrors left
    // and right for a right-to-left text unless the alignment is absolute.
    const Qt::LayoutDirection dir = t.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    const int align = QStyle::visualAlignment(dir, alignment());
    int m = indent();
    // A negative indent means a default one, given to framed labels alone. With an x 8 wide and a
    // margin of 1 it is 8 / 2 - 1 = 3, so left-aligned text starts 3 further in; a result of 0 or
    // less moves nothing.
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
    const int flags = align | (dir == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft);
    QStyleOption opt;
    opt.initFrom(this);
    style()->drawItemText(&p, cr, flags, opt.palette, isEnabled(), t, foregroundRole());
}

CachedLineEdit::CachedLineEdit(const QString &text, QWidget *parent)
    : QLineEdit(text, parent), m_cache(this, [this] {
          if (hasFocus() || !placeholderText().isEmpty() || echoMode() != Normal)
              return QByteArray();
          QByteArray look;
          QDataStream s(&look, QIODevice::WriteOnly);
          // The cursor position counts even without focus, as a text longer than the box is
          // scrolled to keep the cursor in view.
          s << displayText() << cursorPosition() << selectionStart() << selectedText() << int(alignment())
            << isReadOnly() << hasFrame() << textMargins().left() << textMargins().top()
            << textMargins().right() << textMargins().bottom() << isModified();
          return look;
      })
{
}

void CachedLineEdit::paintEvent(QPaintEvent *e)
{
    // Noted whether the picture or QLineEdit does the drawing, because setPaletteBatched()
    // compares against it.
    m_painted = palette();
    m_paintedOnce = true;
    if (!m_cache.paint())
        QLineEdit::paintEvent(e);
}

void CachedLineEdit::setPaletteBatched(const QPalette &p)
{
    // With no batch, or nothing painted to compare with, the palette is set directly. A widget
    // whose updates are already off goes this way too, as the code below would switch them on
    // again.
    if (!m_batch || !m_paintedOnce || !isVisible() || testAttribute(Qt::WA_UpdatesDisabled)) {
        setPalette(p);
        return;
    }
    // The flag alone, not setUpdatesEnabled(), which would repaint when set back.
    setAttribute(Qt::WA_UpdatesDisabled, true);
    // With updates off, the repaint that setPalette() asks for is dropped; the callback below
    // makes up for it if needed.
    setPalette(p);
    setAttribute(Qt::WA_UpdatesDisabled, false);
    // If black was painted and the palette went to red and back to black before this runs, the two
    // are equal and nothing is repainted; if it is still red, update() is called.
    m_batch->beforePaint(this, [this] {
        if (palette() != m_painted)
            update();
    });
}

void setPaletteBatched(QWidget *w, const QPalette &p)
{
    // CachedLineEdit has no Q_OBJECT, so qobject_cast cannot pick it out; dynamic_cast can.
    if (auto *box = dynamic_cast<CachedLineEdit *>(w))
        box->setPaletteBatched(p);
    else
        w->setPalette(p);
}
