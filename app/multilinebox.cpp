#include "app/multilinebox.h"

#include "app/repainthold.h"

#include <QHash>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

MultiLineBox::MultiLineBox(QWidget *parent) : QPlainTextEdit(parent)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on, as from every other box: the keyboard must never be caught in here.
    setTabChangesFocus(true);
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_setting) { // typed by the operator
            m_text = toPlainText().replace(QLatin1Char('\n'), QLatin1String("\r\n"));
            m_shown = m_text;
        }
    });
}

void MultiLineBox::setRepaintHold(RepaintHold *hold)
{
    m_hold = hold;
}

void MultiLineBox::setText(const QString &text)
{
    m_text = text;
    if (m_hold)
        m_hold->changeQuietly(
            viewport(), [this] { showText(); },
            [this] { return quint64(qHash(m_shown)) ^ (quint64(verticalScrollBar()->value()) << 32); });
    else
        showText();
}

void MultiLineBox::showText()
{
    if (m_shown != m_text) {
        m_shown = m_text;
        m_setting = true;
        QString shown = m_text;
        shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        // The text replaced in place: setPlainText() also resets the formats and the
        // document's resources, which costs three times as much at every reply.
        QTextDocument *doc = document();
        doc->setUndoRedoEnabled(false); // nothing to undo past a set text, as setPlainText() leaves it
        QTextCursor c(doc);
        c.beginEditBlock(); // laid out once, at its end
        c.select(QTextCursor::Document);
        c.insertText(shown);
        c.endEditBlock();
        doc->setUndoRedoEnabled(true);
        m_setting = false;
    }
    const QTextCursor c = textCursor();
    if (!c.atEnd() || c.hasSelection()) // moving it where it is would still repaint
        moveCursor(QTextCursor::End);
}
