#include "app/windowaids.h"

#include "app/frmMain.h"
#include "app/mscomm.h"
#include "app/multilinebox.h"
#include "app/portinfo.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QStandardItemModel>
#include <QStyleOptionButton>

#include <algorithm>
#include <cmath>

#include <functional>
#include <iterator>

namespace {

// The reason the entry's last open failed; empty when it opened or was never tried.
constexpr int kFailureRole = Qt::UserRole + 1;

// The port list's entries. Their tooltips are worked out when first asked for after a change,
// not at once: a scan of the system's serial ports costs milliseconds, and nobody reads them
// before the list drops down or a tooltip shows.
class PortListModel : public QStandardItemModel
{
public:
    using QStandardItemModel::QStandardItemModel;

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role == Qt::ToolTipRole && m_stale && m_refresh) {
            m_stale = false;
            m_refresh();
        }
        return QStandardItemModel::data(index, role);
    }

    std::function<void()> m_refresh;
    mutable bool m_stale = false;
};

PortListModel *portListModel(frmMain &w)
{
    return dynamic_cast<PortListModel *>(w.Combo1->model());
}

int shownEntry(frmMain &w)
{
    const QComboBox *list = w.Combo1;
    const int shown = list->currentIndex() >= 0 ? list->currentIndex() : w.MSComm1->CommPort() - 1;
    return shown >= 0 && shown < list->count() ? shown : -1;
}

// Entry i's tooltip now. A pseudo-terminal is never among the ports QSerialPortInfo lists,
// and neither is a path with nothing behind it: those need no scan.
QString entryTip(frmMain &w, int i)
{
    PortView v = inspectPort(w.programDir(), i + 1, {});
    if (v.exists && !QFileInfo(v.path).canonicalFilePath().startsWith(QLatin1String("/dev/pts/")))
        v = inspectPort(w.programDir(), i + 1, QSerialPortInfo::availablePorts());
    return portTooltip(v, w.Combo1->itemData(i, kFailureRole).toString());
}

// The list's own tooltip now; the entries' when they are next read.
void portTipsChanged(frmMain &w)
{
    PortListModel *model = portListModel(w);
    if (!model) {
        refreshPortTips(w);
        return;
    }
    model->m_stale = true;
    const int shown = shownEntry(w);
    w.Combo1->setToolTip(shown >= 0 ? entryTip(w, shown) : QString());
}

class PortTipsFilter : public QObject
{
public:
    PortTipsFilter(frmMain &w, QObject *parent) : QObject(parent), m_w(w) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A device plugged in or a link made since: read the file system again.
        if ((event->type() == QEvent::Show && watched != m_w.Combo1) || event->type() == QEvent::ToolTip)
            refreshPortTips(m_w);
        return QObject::eventFilter(watched, event);
    }

private:
    frmMain &m_w;
};

void name(QWidget *w, const QString &accessibleName, const QString &description = QString())
{
    w->setAccessibleName(accessibleName);
    if (!description.isEmpty())
        w->setAccessibleDescription(description);
}

void nameByLabel(QLineEdit *box, QLabel *label)
{
    name(box, label->text());
    label->setBuddy(box);
}

} // namespace

QStandardItemModel *newPortListModel(QObject *parent)
{
    return new PortListModel(parent);
}

void installPortTips(frmMain &w)
{
    if (PortListModel *model = portListModel(w))
        model->m_refresh = [&w] { refreshPortTips(w); };
    // The list's tooltip and its drop-down; not the list's own Show, which comes with the
    // window's and would scan before the first paint.
    auto *filter = new PortTipsFilter(w, w.Combo1);
    w.Combo1->installEventFilter(filter);
    w.Combo1->view()->installEventFilter(filter);
    // The list's own tooltip follows with the first open; a tooltip shown refreshes it.
    if (PortListModel *model = portListModel(w))
        model->m_stale = true;
    else
        refreshPortTips(w);
}

void notePortOpenAttempt(frmMain &w)
{
    const int entry = w.MSComm1->CommPort() - 1;
    if (entry < 0 || entry >= w.Combo1->count())
        return;
    const QString why = w.MSComm1->PortOpen() ? QString()
                                              : portFailureLine(w.MSComm1->lastFailure(),
                                                                TextLanguage::Chinese, w.programDir());
    w.Combo1->setItemData(entry, why, kFailureRole);
    portTipsChanged(w);
}

void refreshPortTips(frmMain &w)
{
    QComboBox *list = w.Combo1;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (int i = 0; i < list->count(); ++i) {
        const QString tip = portTooltip(inspectPort(w.programDir(), i + 1, ports),
                                        list->itemData(i, kFailureRole).toString());
        list->setItemData(i, tip, Qt::ToolTipRole);
    }
    if (PortListModel *model = portListModel(w))
        model->m_stale = false;
    const int shown = shownEntry(w);
    list->setToolTip(shown >= 0 ? list->itemData(shown, Qt::ToolTipRole).toString() : QString());
}

void setUpAccessibility(frmMain &w)
{
    // Boxes 1 to 23 lie below the value panel's visible part and TXTSN to the right of its
    // frame's: Tab must not land on them. The sensor area is hidden and takes no focus anyway.
    for (int i = 1; i < int(w.txtValue.size()); ++i)
        w.txtValue[i]->setFocusPolicy(Qt::NoFocus);
    w.TXTSN->setFocusPolicy(Qt::NoFocus);
    for (QWidget *child : w.TXTSN->findChildren<QWidget *>())
        child->setFocusPolicy(Qt::NoFocus);

    name(w.Combo1, w.Label3->text());
    name(w.Combo2, w.Label5[2]->text());
    w.Label3->setBuddy(w.Combo1);
    w.Label5[2]->setBuddy(w.Combo2);
    nameByLabel(w.txtStationID, w.Label8[0]);
    nameByLabel(w.txtFunID, w.Label8[3]);
    nameByLabel(w.txtStartID, w.Label8[1]);
    nameByLabel(w.txtDataLength, w.Label8[2]);
    nameByLabel(w.txtTimerSet, w.Label8[4]);
    // "将地址       改为": the old address sits in its gap, the new one after "改为".
    name(w.txtSetID[0], QStringLiteral("将地址"));
    name(w.txtSetID[1], QStringLiteral("改为"));
    nameByLabel(w.txtCommand, w.Label7);
    name(w.txtState, w.Frame1->title());
    name(w.TXTSN, w.Frame2->title());

    name(w.txtValue[0], QStringLiteral("%1 (%2)").arg(w.lblValue[0]->text(), w.lblDanWei[0]->text()),
         QStringLiteral("毫伏值"));
    for (int i = 1; i < int(w.txtValue.size()); ++i)
        name(w.txtValue[i], QStringLiteral("%1 (%2)").arg(w.lblValue[i]->text(), w.lblDanWei[i]->text()));

    nameByLabel(w.txtSensorReadID, w.Label1);
    nameByLabel(w.txtSensorid2, w.Label2[0]);
    nameByLabel(w.txtObjSensorid, w.Label2[5]);
    for (int i = 0; i < int(w.txtSenseSn.size()); ++i)
        name(w.txtSenseSn[i], QStringLiteral("%1 %2").arg(w.Label2[4]->text()).arg(i + 1));

    name(w.Picture2, w.imgConnected->toolTip());
    for (QLabel *lamp : {w.imgNotConnected, w.ImgYellow, w.imgConnected})
        name(lamp, w.imgConnected->toolTip());
}

void describeLamp(frmMain &w, const QLabel *front)
{
    QString state;
    if (front == w.imgConnected)
        state = QStringLiteral("绿色：请求已发出或应答已处理");
    else if (front == w.ImgYellow)
        state = QStringLiteral("黄色：正在准备请求");
    else if (front == w.imgNotConnected)
        state = QStringLiteral("红色：串口未打开，未能发送");
    if (w.Picture2->accessibleDescription() == state)
        return; // twice per poll: most calls change nothing
    w.Picture2->setAccessibleDescription(state);
    for (QLabel *lamp : {w.imgNotConnected, w.ImgYellow, w.imgConnected})
        lamp->setAccessibleDescription(state);
}

QIcon programIcon()
{
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / 64.0, size / 64.0); // drawn on the SVG's 64 x 64 view box
        const QColor frame(0x4a, 0x50, 0x58);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x7a, 0x7f, 0x87));
        p.drawRoundedRect(QRectF(6, 52, 52, 6), 1, 1); // the rail
        p.setPen(QPen(frame, 2));
        p.setBrush(QColor(0xd9, 0xdd, 0xe2));
        p.drawRoundedRect(QRectF(10, 6, 44, 48), 4, 4); // the module
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1f, 0x2a, 0x33));
        p.drawRoundedRect(QRectF(15, 12, 34, 20), 2, 2); // its display
        p.setPen(QPen(QColor(0x5f, 0xe0, 0x8a), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF trace[] = {{17, 26}, {22, 26}, {25, 17}, {29, 29},
                                 {33, 20}, {36, 24}, {40, 22}, {47, 22}};
        p.drawPolyline(trace, int(std::size(trace)));
        p.setPen(QPen(QColor(0x0f, 0x5c, 0x26), 1));
        p.setBrush(QColor(0x21, 0xb2, 0x4b));
        p.drawEllipse(QPointF(20, 42), 4, 4); // the green lamp
        p.setPen(Qt::NoPen);
        p.setBrush(frame);
        for (const qreal x : {29.0, 36.0, 43.0})
            p.drawRoundedRect(QRectF(x, 38, 4, 8), 1, 1); // the terminals
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

namespace {

double luminance(const QColor &c)
{
    const auto channel = [](double s) {
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor mix(const QColor &a, const QColor &b, double t)
{
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

} // namespace

QColor WindowButton::focusRingColour(const QPalette &palette)
{
    const QColor face = palette.color(QPalette::Button);
    const QColor highlight = palette.color(QPalette::Highlight);
    // A margin over 3:1: the face is a gradient around its palette colour, lighter under
    // the mouse.
    constexpr double wanted = 4.5;
    const QColor towards = luminance(face) < 0.18 ? QColor(Qt::white) : QColor(Qt::black);
    for (int step = 0; step <= 20; ++step) {
        const QColor c = mix(highlight, towards, step / 20.0);
        if (contrast(c, face) >= wanted)
            return c;
    }
    return towards;
}

void WindowButton::keyPressEvent(QKeyEvent *e)
{
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    if (enter && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // Held down, it presses once, as Space does.
        if (!e->isAutoRepeat() && isEnabled())
            click();
        e->accept();
        return;
    }
    QPushButton::keyPressEvent(e);
}

void WindowButton::paintEvent(QPaintEvent *e)
{
    QPushButton::paintEvent(e);
    QStyleOptionButton opt;
    initStyleOption(&opt);
    // As the style shows its own ring: with the focus, after a key moved it.
    if (!(opt.state & QStyle::State_HasFocus) || !(opt.state & QStyle::State_KeyboardFocusChange))
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(focusRingColour(palette()), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 2, 2);
}
