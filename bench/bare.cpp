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
    m_in.clear();
    m_replyLen = replyLen;
    m_port->write(frame);
}

void BareClient::onReadyRead()
{
    m_in += m_port->readAll();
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
    m_value->setText(registerquery::valueText(quint16(quint8(m_in.at(3)) << 8 | quint8(m_in.at(4)))));
    ++m_decoded;
    m_in.clear();
}

QWidget *makeBareWindow()
{
    // The same substitution the window makes for "宋体".
    QFont::insertSubstitutions(QStringLiteral("宋体"),
                               {QStringLiteral("SimSun"), QStringLiteral("AR PL UMing CN"),
                                QStringLiteral("AR PL UMing TW"), QStringLiteral("Noto Serif CJK SC"),
                                QStringLiteral("WenQuanYi Micro Hei")});
    auto *w = new QWidget;
    w->setFixedSize(646, 424);
    QFont f(QStringLiteral("宋体"));
    f.setPointSizeF(15.75);
    auto *l = new QLabel(QStringLiteral("值"), w);
    l->setFont(f);
    l->setGeometry(14, 50, 40, 40);
    return w;
}
