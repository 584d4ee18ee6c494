// The loopback pair that stands in for socketpair(): connected both ways, never blocking, and
// an end closed reads as the end of the stream at the other.
#include "line/sockets.h"

#include <QTest>

namespace {

// What arrives at `s` within timeoutMs, up to `n` bytes.
QByteArray receive(sockets::Handle s, int n, int timeoutMs)
{
    QByteArray got;
    while (got.size() < n) {
        sockets::PollFd p = sockets::pollFd(s, POLLIN);
        if (sockets::poll(&p, 1, timeoutMs) <= 0)
            break;
        char buf[256];
        const qint64 r = sockets::recv(s, buf, sizeof buf);
        if (r <= 0)
            break;
        got.append(buf, int(r));
    }
    return got;
}

} // namespace

class tst_Sockets : public QObject
{
    Q_OBJECT

private slots:
    void loopbackPair_data()
    {
        QTest::addColumn<bool>("fromFirst");
        QTest::newRow("first to second") << true;
        QTest::newRow("second to first") << false;
    }
    void loopbackPair()
    {
        QFETCH(bool, fromFirst);
        sockets::Handle h[2];
        QVERIFY(sockets::loopbackPair(&h[0], &h[1]));
        const sockets::Handle from = fromFirst ? h[0] : h[1];
        const sockets::Handle to = fromFirst ? h[1] : h[0];

        char buf[16];
        QCOMPARE(sockets::recv(to, buf, sizeof buf), qint64(-1));
        QVERIFY(sockets::wouldBlock(sockets::lastError()));

        const QByteArray bytes("\x01\x03\x00\x00\x00\x01\x84\x0A", 8);
        QCOMPARE(sockets::send(from, bytes.constData(), size_t(bytes.size())), qint64(bytes.size()));
        QCOMPARE(receive(to, int(bytes.size()), 5000), bytes);

        sockets::close(from);
        sockets::PollFd p = sockets::pollFd(to, POLLIN);
        QCOMPARE(sockets::poll(&p, 1, 5000), 1);
        QCOMPARE(sockets::recv(to, buf, sizeof buf), qint64(0));
        sockets::close(to);
    }
};

QTEST_GUILESS_MAIN(tst_Sockets)
#include "tst_sockets.moc"
