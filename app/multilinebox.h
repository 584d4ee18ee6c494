#pragma once

#include <QPlainTextEdit>
#include <QPointer>

class RepaintHold;

// A multi-line text box whose text is kept exactly as set, CR LF line ends included
// (QPlainTextEdit itself would hand back LF only). The property "text" reads it.
class MultiLineBox : public QPlainTextEdit
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)

public:
    explicit MultiLineBox(QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    void append(const QString &more) { setText(m_text + more); }
    void clear() { setText(QString()); }
    // With a hold, a text emptied and set again as it was costs no repaint.
    void setRepaintHold(RepaintHold *hold);

private:
    void showText(); // the document made to hold m_text, the cursor at its end

    QString m_text;
    QString m_shown; // what the document holds, as m_text
    bool m_setting = false;
    QPointer<RepaintHold> m_hold;
};
