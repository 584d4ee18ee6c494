// The window's controls, laid out to the pixel: 646 x 424, the sensor area below the lower
// edge, the temperature boxes below the value panel's visible part, TXTSN to the right of
// its frame's visible area. Children are clipped to their parents, which hides those.
#include "app/backdroplabel.h"
#include "app/frmMain.h"
#include "app/multilinebox.h"
#include "app/windowaids.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QStandardItemModel>
#include <QTimer>

namespace {

QString arrayName(const char *name, int i)
{
    return QStringLiteral("%1_%2").arg(QLatin1String(name)).arg(i);
}

template <class T> T *place(T *w, const QString &name, int x, int y, int width, int height)
{
    w->setObjectName(name);
    w->setGeometry(x, y, width, height);
    return w;
}

QGroupBox *frame(QWidget *parent, const char *name, const QString &caption, QRect r)
{
    return place(new QGroupBox(caption, parent), QLatin1String(name), r.x(), r.y(), r.width(), r.height());
}

QLabel *label(QWidget *parent, const QString &name, const QString &caption, QRect r)
{
    return place(new QLabel(caption, parent), name, r.x(), r.y(), r.width(), r.height());
}

QLineEdit *box(QWidget *parent, const QString &name, const QString &text, QRect r, bool centred = false)
{
    // Built empty, then given its text: a new QLineEdit lays its text out in the application's
    // font before it takes its parent's, which shapes every box twice and loads that font's
    // glyphs. Empty, both layouts are trivial and the text is shaped once, in its own font.
    // setText() leaves the box as the constructor would: cursor at the end, nothing to undo.
    auto *e = place(new QLineEdit(QString(), parent), name, r.x(), r.y(), r.width(), r.height());
    e->setText(text);
    if (centred)
        e->setAlignment(Qt::AlignCenter);
    return e;
}

QPushButton *button(QWidget *parent, const char *name, const QString &caption, QRect r)
{
    return place(new WindowButton(caption, parent), QLatin1String(name), r.x(), r.y(), r.width(), r.height());
}

// A lamp drawn here: a shaded disc of the given colour on a transparent 16 x 16 square.
QPixmap lampPixmap(const QColor &colour)
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient g(QPointF(6, 6), 9);
    g.setColorAt(0, colour.lighter(170));
    g.setColorAt(1, colour.darker(130));
    p.setBrush(g);
    p.setPen(QPen(colour.darker(200), 1));
    p.drawEllipse(QRectF(1, 1, 14, 14));
    return pm;
}

QFont songFont(double pt)
{
    // fontconfig does not know "宋体": resolve it to an installed Song/Ming face.
    static const bool substituted = [] {
        QFont::insertSubstitutions(QStringLiteral("宋体"),
                                   {QStringLiteral("SimSun"), QStringLiteral("AR PL UMing CN"),
                                    QStringLiteral("AR PL UMing TW"), QStringLiteral("Noto Serif CJK SC"),
                                    QStringLiteral("WenQuanYi Micro Hei")});
        return true;
    }();
    Q_UNUSED(substituted);
    QFont f(QStringLiteral("宋体"));
    f.setPointSizeF(pt);
    return f;
}

} // namespace

void frmMain::buildControls()
{
    setFixedSize(646, 424);
    QFont base = songFont(9);
    setFont(base);

    // --- 串口设置 ---
    Frame5 = frame(this, "Frame5", QStringLiteral("串口设置"), {6, 2, 300, 76});
    Label3 = label(Frame5, QStringLiteral("Label3"), QStringLiteral("串口号"), {12, 22, 48, 20});
    Combo1 = place(new QComboBox(Frame5), QStringLiteral("Combo1"), 62, 20, 90, 22);
    Label5[2] = label(Frame5, arrayName("Label5", 2), QStringLiteral("波特率"), {12, 48, 48, 20});
    Combo2 = place(new QComboBox(Frame5), QStringLiteral("Combo2"), 62, 46, 90, 22);
    Combo1->setModel(newPortListModel(Combo1));
    for (QComboBox *c : {Combo1, Combo2}) {
        c->setEditable(true);
        c->setInsertPolicy(QComboBox::NoInsert);
    }
    for (int n = 1; n <= 16; ++n)
        Combo1->addItem(QStringLiteral("COM%1").arg(n));
    Combo2->addItems({QStringLiteral("9600"), QStringLiteral("19200"), QStringLiteral("38400")});
    for (auto [c, text] :
         {std::pair{Combo1, QStringLiteral("COM4")}, std::pair{Combo2, QStringLiteral("19200")}}) {
        const QSignalBlocker block(c);
        c->setCurrentIndex(-1);
        c->setEditText(text);
    }
    cmdCom = button(Frame5, "cmdCom", QStringLiteral("保存设置"), {176, 28, 106, 32});

    // --- 运行状态指示 ---
    Frame6 = frame(this, "Frame6", QStringLiteral("运行状态指示"), {312, 2, 328, 76});
    Picture2 = place(new QWidget(Frame6), QStringLiteral("Picture2"), 20, 30, 24, 24);
    const auto lamp = [this](const char *name, const QColor &c) {
        auto *img = place(new QLabel(Picture2), QLatin1String(name), 4, 4, 16, 16);
        img->setPixmap(lampPixmap(c));
        img->setScaledContents(true);
        img->setToolTip(QStringLiteral("数据采集通讯状态指示"));
        return img;
    };
    imgNotConnected = lamp("imgNotConnected", QColor(220, 0, 0));
    ImgYellow = lamp("ImgYellow", QColor(240, 200, 0));
    imgConnected = lamp("imgConnected", QColor(0, 190, 0));
    // They change at every poll: painted over a picture of the frame, not over the frame.
    lblCounter =
        place(new BackdropLabel(QStringLiteral("0"), Frame6), QStringLiteral("lblCounter"), 70, 32, 110, 20);
    lblCounter->setToolTip(QStringLiteral("测试统计"));
    lblErrCounter = place(new BackdropLabel(QStringLiteral("0"), Frame6), QStringLiteral("lblErrCounter"),
                          200, 32, 110, 20);
    lblErrCounter->setToolTip(QStringLiteral("误码率"));
    for (QLabel *l : {lblCounter, lblErrCounter}) {
        l->setFixedSize(l->size()); // a new text then asks its parent for no new layout
        l->setAlignment(Qt::AlignCenter);
        l->setFrameShape(QFrame::Panel);
        l->setFrameShadow(QFrame::Sunken);
    }

    // --- MODBUS设置 ---
    Frame10 = frame(this, "Frame10", QStringLiteral("MODBUS设置"), {6, 80, 634, 50});
    const auto requestBox = [this](int labelIndex, const QString &caption, const char *name,
                                   const QString &text, int x) {
        Label8[labelIndex] = label(Frame10, arrayName("Label8", labelIndex), caption, {x, 22, 58, 20});
        return box(Frame10, QLatin1String(name), text, {x + 60, 20, 84, 22}, true);
    };
    txtStationID = requestBox(0, QStringLiteral("设备地址"), "txtStationID", QStringLiteral("2"), 10);
    txtFunID = requestBox(3, QStringLiteral("功 能 码"), "txtFunID", QStringLiteral("3"), 166);
    txtStartID = requestBox(1, QStringLiteral("超始地址"), "txtStartID", QStringLiteral("0"), 322);
    txtDataLength = requestBox(2, QStringLiteral("数据长度"), "txtDataLength", QStringLiteral("1"), 478);

    // --- 观察窗: the panel shows box 0 only; boxes 1 to 23 sit below its lower edge ---
    Frame2 = frame(this, "Frame2", QStringLiteral("观察窗"), {6, 132, 330, 170});
    PictureShow = place(new QWidget(Frame2), QStringLiteral("PictureShow"), 8, 20, 314, 142);
    PictureShow->setAutoFillBackground(true);
    {
        // Its grey is fixed, so is everything on it: dark labels, black and red values on
        // white, whatever the desktop's theme.
        QPalette p = PictureShow->palette();
        p.setColor(QPalette::Window, QColor(0xE0, 0xE0, 0xE0));
        p.setColor(QPalette::WindowText, Qt::black);
        p.setColor(QPalette::Text, Qt::black);
        p.setColor(QPalette::Base, Qt::white);
        PictureShow->setPalette(p);
    }
    lblValue[0] = label(PictureShow, arrayName("lblValue", 0), QStringLiteral("值"), {14, 50, 40, 40});
    txtValue[0] = box(PictureShow, arrayName("txtValue", 0), QStringLiteral("0"), {56, 44, 190, 52}, true);
    txtValue[0]->setFont(songFont(21.75));
    lblDanWei[0] = label(PictureShow, arrayName("lblDanWei", 0), QStringLiteral("mV"), {254, 50, 54, 40});
    for (QLabel *l : {lblValue[0], lblDanWei[0]})
        l->setFont(songFont(15.75));
    for (int i = 1; i < 24; ++i) {
        const int y = 150 + (i - 1) * 26;
        lblValue[i] = label(PictureShow, arrayName("lblValue", i), QStringLiteral("%1#温度值").arg(i + 1),
                            {14, y, 80, 22});
        txtValue[i] = box(PictureShow, arrayName("txtValue", i), QStringLiteral("0"), {96, y, 110, 22});
        lblDanWei[i] = label(PictureShow, arrayName("lblDanWei", i), QStringLiteral("℃"), {212, y, 30, 22});
    }
    for (QLabel *l : lblValue)
        l->setAttribute(Qt::WA_TranslucentBackground);
    for (QLabel *l : lblDanWei)
        l->setAttribute(Qt::WA_TranslucentBackground);
    TXTSN = place(new MultiLineBox(Frame2), QStringLiteral("TXTSN"), 340, 20, 300, 142);
    {
        QPalette p = TXTSN->palette();
        p.setColor(QPalette::Base, QColor(0xE0, 0xE0, 0xE0));
        p.setColor(QPalette::Text, Qt::black);
        TXTSN->setPalette(p);
    }
    TXTSN->setVisible(false);

    // --- 设备ID修改操作 ---
    Frame12 = frame(this, "Frame12", QStringLiteral("设备ID修改操作(子功能号0x0B )"), {342, 132, 298, 80});
    Label2[7] =
        label(Frame12, arrayName("Label2", 7), QStringLiteral("将地址       改为"), {10, 24, 150, 20});
    // The old-address box covers the label's seven spaces; the new one follows "改为".
    txtSetID[0] = box(Frame12, arrayName("txtSetID", 0), QStringLiteral("1"), {48, 22, 38, 22}, true);
    txtSetID[1] = box(Frame12, arrayName("txtSetID", 1), QStringLiteral("1"), {116, 22, 44, 22}, true);
    cmdChangeID = button(Frame12, "cmdChangeID", QStringLiteral("执行"), {184, 18, 50, 28});
    cmdReadAdd = button(Frame12, "cmdReadAdd", QStringLiteral("读地址"), {238, 18, 54, 28});
    Label2[13] =
        label(Frame12, arrayName("Label2", 13), QStringLiteral("地址值范围为：1-249"), {10, 52, 220, 20});
    {
        // Red text on its frame's own background, whatever the theme: a fill of its own would
        // show as a bar under a dark one. Pure red on dark grey is hard to read, a light red is not.
        QPalette p = Label2[13]->palette();
        const bool dark = p.color(QPalette::Window).lightness() < 128;
        p.setColor(QPalette::WindowText, dark ? QColor(0xFF, 0xA0, 0xA0) : QColor(Qt::red));
        Label2[13]->setPalette(p);
    }
    Label2[7]->lower(); // under the boxes that sit on its spaces

    // --- 数据查询操作 ---
    Frame11 = frame(this, "Frame11", QStringLiteral("数据查询操作"), {342, 214, 298, 88});
    Label8[4] = label(Frame11, arrayName("Label8", 4), QStringLiteral("定时时长(ms)"), {10, 24, 86, 20});
    txtTimerSet = box(Frame11, "txtTimerSet", QStringLiteral("1000"), {98, 22, 90, 22});
    comDoOnce = button(Frame11, "comDoOnce", QStringLiteral("单次"), {10, 52, 84, 28});
    cmdOneM = button(Frame11, "cmdOneM", QStringLiteral("循环"), {106, 52, 84, 28});
    cmdStopOnce = button(Frame11, "cmdStopOnce", QStringLiteral("停止"), {202, 52, 84, 28});
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));

    // --- 二次开发命令观察窗口 ---
    Frame1 = frame(this, "Frame1", QStringLiteral("二次开发命令观察窗口"), {6, 304, 634, 116});
    Label7 = label(Frame1, QStringLiteral("Label7"), QStringLiteral("发送命令:"), {10, 22, 64, 20});
    txtCommand = box(Frame1, "txtCommand", QString(), {76, 20, 550, 22});
    txtState = place(new MultiLineBox(Frame1), QStringLiteral("txtState"), 10, 48, 616, 62);

    // --- 传感器操作区: hidden, below the window's lower edge ---
    Frame4 = frame(this, "Frame4", QStringLiteral("传感器操作区"), {6, 430, 634, 260});
    Frame4->setVisible(false);
    Frame14 = frame(Frame4, "Frame14", QStringLiteral("将新传感器识别到指定位置"), {8, 20, 200, 72});
    Label1 = label(Frame14, QStringLiteral("Label1"), QStringLiteral("传感器编号"), {8, 24, 66, 20});
    txtSensorReadID = box(Frame14, "txtSensorReadID", QStringLiteral("1"), {76, 22, 50, 22});
    cmdAutoInput = button(Frame14, "cmdAutoInput", QStringLiteral("识别"), {134, 20, 56, 28});

    Frame3 = frame(Frame4, "Frame3", QStringLiteral("传感器序列号操作"), {8, 96, 200, 156});
    Frame3->setVisible(false);
    Label2[0] = label(Frame3, arrayName("Label2", 0), QStringLiteral("编号"), {8, 24, 40, 20});
    txtSensorid2 = box(Frame3, "txtSensorid2", QStringLiteral("01"), {50, 22, 60, 22});
    cmdReadSensorID = button(Frame3, "cmdReadSensorID", QStringLiteral("读单个"), {8, 54, 88, 28});
    cmdReadSNAll = button(Frame3, "cmdReadSNAll", QStringLiteral("读全部"), {102, 54, 88, 28});
    cmdSaveSn = button(Frame3, "cmdSaveSn", QStringLiteral("保存序列号"), {8, 90, 182, 28});
    Timer6 = new QTimer(this);
    Timer6->setObjectName(QStringLiteral("Timer6"));

    Frame15 =
        frame(Frame4, "Frame15", QStringLiteral("写入序列号到远程指定设备指定位置"), {214, 20, 412, 232});
    Frame15->setVisible(false);
    Label2[5] = label(Frame15, arrayName("Label2", 5), QStringLiteral("传感器编号"), {8, 24, 70, 20});
    txtObjSensorid = box(Frame15, "txtObjSensorid", QStringLiteral("01"), {80, 22, 50, 22});
    Label2[4] = label(Frame15, arrayName("Label2", 4), QStringLiteral("64位唯一序列号"), {8, 54, 100, 20});
    Label6 = label(Frame15, QStringLiteral("Label6"), QStringLiteral("十六进制"), {110, 54, 70, 20});
    for (int i = 0; i < 8; ++i)
        txtSenseSn[i] =
            box(Frame15, arrayName("txtSenseSn", i), i == 0 ? QStringLiteral("40") : QStringLiteral("0"),
                {8 + i * 48, 80, 42, 22}, true);
    cmdFirst = button(Frame15, "cmdFirst", QStringLiteral("第一个"), {8, 116, 90, 28});
    cmdWriteNext = button(Frame15, "cmdWriteNext", QStringLiteral("下一个"), {106, 116, 90, 28});
    cmdOpenFile = button(Frame15, "cmdOpenFile", QStringLiteral("从文件导入序列号"), {204, 116, 196, 28});
    cmdWriteAllSn = button(Frame15, "cmdWriteAllSn", QStringLiteral("自动写入"), {8, 152, 90, 28});
    cmdStopWrite = button(Frame15, "cmdStopWrite", QStringLiteral("停止写入"), {106, 152, 90, 28});
    cmdAutoSearch = button(Frame15, "cmdAutoSearch", QStringLiteral("自动搜索"), {204, 152, 90, 28});
    cmdAutoSearch->setVisible(false);
    Timer3 = new QTimer(this);
    Timer3->setObjectName(QStringLiteral("Timer3"));
}
