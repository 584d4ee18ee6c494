#include "app/multilinebox.h"

#include "app/displaybatch.h"

MultiLineBox::MultiLineBox(QWidget *parent) : QPlainTextEdit(parent)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_setting) { // typed by the operator
            m_text = toPlainText().replace(QLatin1Char('\n'), QLatin1String("\r\n"));
            m_shown = m_text;
        }
    });
}

void MultiLineBox::setText(const QString &text)
{
    m_text = text;
    m_applyPending = true;
    if (m_batch)
        m_batch->beforePaint(this, [this] {
            if (m_applyPending)
                showText();
        });
    else
        showText();
}

void MultiLineBox::showText()
{
    m_applyPending = false;
    if (m_shown != m_text) {
        m_shown = m_text;
        m_setting = true;
        QString shown = m_text;
        shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        setPlainText(shown);
        m_setting = false;
    }
    const QTextCursor c = textCursor();
    if (!c.atEnd() || c.hasSelection()) // moving it where it is would still repaint
        moveCursor(QTextCursor::End);
}

bool MultiLineBox::isInput(const QEvent *e)
{
    switch (e->type()) {
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Drop:
    case QEvent::ContextMenu:
        return true;
    default:
        return false;
    }
}

// The operator edits the text as set, not as last shown.
bool MultiLineBox::event(QEvent *e)
{
    if (m_applyPending && isInput(e))
        showText();
    return QPlainTextEdit::event(e);
}

bool MultiLineBox::viewportEvent(QEvent *e)
{
    if (m_applyPending && isInput(e))
        showText();
    return QPlainTextEdit::viewportEvent(e);
}
