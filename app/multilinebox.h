#pragma once

#include <QPlainTextEdit>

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

private:
    QString m_text;
    bool m_setting = false;
};
