#pragma once

#include "app/displaybatch.h"

#include <QPlainTextEdit>
#include <QPointer>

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
    // With a batch, the shown text follows the text just before the window repaints: a text
    // emptied and set again as it was costs no layout and no repaint.
    void setDisplayBatch(DisplayBatch *batch) { m_batch = batch; }

protected:
    bool event(QEvent *e) override;
    bool viewportEvent(QEvent *e) override;

private:
    void showText(); // the document made to hold m_text, the cursor at its end
    static bool isInput(const QEvent *e);

    QString m_text;
    QString m_shown; // what the document holds, as m_text
    bool m_setting = false;
    bool m_applyPending = false; // m_text set since last shown
    QPointer<DisplayBatch> m_batch;
};
