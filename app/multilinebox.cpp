#include "app/multilinebox.h"

MultiLineBox::MultiLineBox(QWidget *parent) : QPlainTextEdit(parent)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_setting) // typed by the operator
            m_text = toPlainText().replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    });
}

void MultiLineBox::setText(const QString &text)
{
    m_text = text;
    m_setting = true;
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    setPlainText(shown);
    m_setting = false;
    moveCursor(QTextCursor::End);
}
