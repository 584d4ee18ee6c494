/*
 * Provides the plain Qt side of the comparison: two serial peers that exchange a fixed frame for a
 * reply of known length, and two static windows for start-up timing. Both peers gather received
 * bytes in m_in until the expected length is there, then count the reply and empty the buffer. The
 * event loop must run for bytes to arrive.
 */
#include "bench/bare.h"

#include "bench/benchsim.h"
#include "query/registerquery.h"

#include <QLabel>
#include <QLineEdit>
#include <QSerialPort>
#include <QTimer>

namespace {

bool openPort(QSerialPort *port, const QString &path)
{
    port->setPortName(path);
    port->setBaudRate(19200);
    return port->open(QIODevice::ReadWrite);
}

} // namespace

BareClient::BareClient(QObject *parent) : QObject(parent) {}

bool BareClient::open(const QString &path)
{
    // Made here and not in the constructor because close() deletes it: send() needs a port, so it
    // may only be called between the two.
    m_port = new QSerialPort(this);
    connect(m_port, &QSerialPort::readyRead, this, &BareClient::onReadyRead);
    return openPort(m_port, path);
}

void BareClient::close()
{
    delete m_port;
    m_port = nullptr;
}

void BareClient::send(const QByteArray &frame, int replyLen)
{
    // Drops what is left of an unfinished reply: 3 stale bytes would otherwise let a 7-byte reply
    // count after its first 4.
    m_in.clear();
    m_replyLen = replyLen;
    m_port->write(frame);
}

void BareClient::onReadyRead()
{
    m_in += m_port->readAll();
    // readyRead may bring a reply in pieces: a 7-byte one arriving as 3 and 4 counts on the second
    // call. Until the first send() m_replyLen is 0 and nothing counts.
    if (m_replyLen > 0 && m_in.size() >= m_replyLen) {
        m_lastReplyUs = monoUs();
        ++m_replies;
        m_in.clear();
    }
}

BarePoller::BarePoller(const QByteArray &frame, int replyLen, bool counter)
    : m_frame(frame), m_replyLen(replyLen), m_port(new QSerialPort(this)), m_timer(new QTimer(this)),
      m_value(new QLineEdit(QStringLiteral("0"), this)), m_echo(new QLineEdit(this)),
      m_reply(new QLineEdit(this))
{
    setFixedSize(646, 424);
    m_value->setGeometry(56, 44, 190, 52);
    m_echo->setGeometry(76, 320, 550, 22);
    m_reply->setGeometry(16, 350, 616, 22);
    if (counter) {
        m_counter = new QLabel(QStringLiteral("0"), this);
        m_counter->setGeometry(382, 32, 110, 20);
    }
    connect(m_timer, &QTimer::timeout, this, &BarePoller::tick);
    connect(m_port, &QSerialPort::readyRead, this, &BarePoller::onReadyRead);
}

bool BarePoller::open(const QString &path)
{
    return openPort(m_port, path);
}

void BarePoller::start(int intervalMs)
{
    m_timer->start(intervalMs);
}

void BarePoller::stop()
{
    m_timer->stop();
}

void BarePoller::tick()
{
    m_in.clear();
    m_port->write(m_frame);
    ++m_sent;
    if (m_counter)
        m_counter->setText(QString::number(m_sent));
    m_echo->setText(QString::fromLatin1(m_frame.toHex(' ').toUpper()));
}

void BarePoller::onReadyRead()
{
    m_in += m_port->readAll();
    if (m_in.size() < m_replyLen)
        return;
    m_reply->setText(QString::fromLatin1(m_in.toHex(' ').toUpper()));
    // The high byte comes first: 0x01 0x2C gives 300. Without the quint8 casts, a signed low byte
    // from 0x80 up would overwrite the high one. m_replyLen must be at least 5 for at(4).
    m_value->setText(registerquery::valueText(quint16(quint8(m_in.at(3)) << 8 | quint8(m_in.at(4)))));
    ++m_decoded;
    m_in.clear();
}

namespace {

// The same substitution the window makes for "宋体".
void substituteSong()
{
    QFont::insertSubstitutions(QStringLiteral("宋体"),
                               {QStringLiteral("SimSun"), QStringLiteral("AR PL UMing CN"),
                                QStringLiteral("AR PL UMing TW"), QStringLiteral("Noto Serif CJK SC"),
                                QStringLiteral("WenQuanYi Micro Hei")});
}

QFont song(double pt)
{
    QFont f(QStringLiteral("宋体"));
    f.setPointSizeF(pt);
    return f;
}

} // namespace

QWidget *makeBareWindow()
{
    substituteSong();
    auto *w = new QWidget;
    w->setFixedSize(646, 424);
    auto *l = new QLabel(QStringLiteral("值"), w);
    l->setFont(song(15.75));
    l->setGeometry(14, 50, 40, 40);
    return w;
}

QWidget *makeTextsWindow()
{
    substituteSong();
    auto *w = new QWidget;
    w->setFixedSize(646, 424);
    w->setFont(song(9));
    // What the window shows at start with its port open, caption by caption.
    const QStringList texts =
        QStringLiteral(
            "串口设置|串口号|COM3|波特率|19200|保存设置|运行状态指示|0|0|MODBUS设置|设备地址|1|"
            "功 能 码|3|超始地址|0|数据长度|1|观察窗|设备ID修改操作(子功能号0x0B )|将地址|1|改为|1|"
            "执行|读地址|地址值范围为：1-249|数据查询操作|定时时长(ms)|1000|单次|循环|停止|"
            "二次开发命令观察窗口|发送命令:")
            .split(QLatin1Char('|'));
    int i = 0;
    for (const QString &t : texts) {
        auto *l = new QLabel(t, w);
        // Columns of 20 rows: i = 23 gives column 1, row 3, so x = 328 and y = 65.
        l->setGeometry(8 + i / 20 * 320, 2 + i % 20 * 21, 310, 20);
        ++i;
    }
    const struct
    {
        const char *text;
        double pt;
    } large[] = {{"值", 15.75}, {"mV", 15.75}, {"0", 21.75}};
    for (const auto &t : large) {
        auto *l = new QLabel(QString::fromUtf8(t.text), w);
        l->setFont(song(t.pt));
        // i runs on from the loop above, so the three texts take different slots: 35, 36 and 37
        // land at x = 560, 440 and 500.
        l->setGeometry(440 + i % 3 * 60, 300, 56, 52);
        ++i;
    }
    return w;
}
