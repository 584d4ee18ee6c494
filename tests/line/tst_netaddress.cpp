// Where a port can lead over a network: the addresses taken, written back the same way, and
// the ones refused with a reason that names what is wrong.
#include "line/line.h"

#include <QTest>

// Checks which strings are taken as network addresses, how they parse, and what kind of line each
// string leads to. Each slot with a _data partner runs once per row of that partner's table, and
// the rows share no state. Accepted addresses go through the parser twice, so that what is written
// back is known to be stable. Refused ones must give a reason and no line, while device paths must
// bypass the network form altogether. No line is opened here, so neither a server nor a device is
// needed.
class tst_NetAddress : public QObject
{
    Q_OBJECT

private slots:
    void valid_data()
    {
        // The order and types of these columns must match the values streamed in each row, and the
        // names must match the QFETCH calls in valid().
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("rfc2217");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("text");
        QTest::newRow("name") << "tcp://devsrv-7.plant.example:4001" << false << "devsrv-7.plant.example"
                              << 4001 << "tcp://devsrv-7.plant.example:4001";
        QTest::newRow("IPv4") << "tcp://192.168.1.20:502" << false << "192.168.1.20" << 502
                              << "tcp://192.168.1.20:502";
        // The brackets belong to the written form only: the host is held as ::1, and text() has to
        // put them back.
        QTest::newRow("IPv6 in brackets")
            << "rfc2217://[::1]:2217" << true << "::1" << 2217 << "rfc2217://[::1]:2217";
        QTest::newRow("full IPv6") << "tcp://[fe80::1:2:3:4]:65535" << false << "fe80::1:2:3:4" << 65535
                                   << "tcp://[fe80::1:2:3:4]:65535";
        QTest::newRow("scheme in capitals")
            << "RFC2217://host:1" << true << "host" << 1 << "rfc2217://host:1";
        // The port is held as a number, so 0080 comes back as 80. This is why the expected text
        // has its own column instead of being compared with the input.
        QTest::newRow("leading zeros in the port") << "tcp://h:0080" << false << "h" << 80 << "tcp://h:80";
    }
    void valid()
    {
        QFETCH(QString, where);
        QFETCH(bool, rfc2217);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, text);
        // This recognises the form only. The rows of refused() pass it too, so it does not promise
        // that parsing succeeds.
        QVERIFY(line::looksLikeNetAddress(where));
        QString why;
        const std::optional<line::NetAddress> a = line::parseNetAddress(where, &why);
        QVERIFY2(a, qPrintable(why));
        QCOMPARE(a->scheme == line::NetAddress::Rfc2217, rfc2217);
        QCOMPARE(a->host, host);
        QCOMPARE(int(a->port), port);
        QCOMPARE(a->text(), text);
        // what is written back reads back the same
        const std::optional<line::NetAddress> again = line::parseNetAddress(a->text(), nullptr);
        QVERIFY(again);
        QCOMPARE(again->text(), text);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no port") << "tcp://host"
                                 << "no port";
        // A colon with nothing after it counts as a port out of range, whereas a missing colon is
        // reported as no port.
        QTest::newRow("colon, no port") << "tcp://host:"
                                        << "1 to 65535";
        QTest::newRow("IPv6, no port") << "tcp://[::1]"
                                       << "no port";
        QTest::newRow("IPv6 without ]") << "tcp://[::1:2000"
                                        << "']'";
        // Without brackets, the colons within ::1 cannot be told from the one before the port.
        QTest::newRow("IPv6 without brackets") << "tcp://::1:2000"
                                               << "brackets";
        QTest::newRow("port 0") << "tcp://host:0"
                                << "1 to 65535";
        QTest::newRow("port 65536") << "tcp://host:65536"
                                    << "1 to 65535";
        // This value does not fit in 32 bits, so it must be refused and not wrapped into some
        // smaller number.
        QTest::newRow("port far too big") << "tcp://host:99999999999"
                                          << "1 to 65535";
        QTest::newRow("negative port") << "tcp://host:-1"
                                       << "1 to 65535";
        // 80 is within range; the sign alone gets it refused.
        QTest::newRow("signed port") << "tcp://host:+80"
                                     << "1 to 65535";
        QTest::newRow("port with letters") << "tcp://host:80a"
                                           << "1 to 65535";
        QTest::newRow("unknown scheme") << "udp://host:502"
                                        << "unknown scheme 'udp'";
        QTest::newRow("telnet is no scheme here") << "telnet://host:23"
                                                  << "unknown scheme";
        QTest::newRow("empty scheme") << "://host:23"
                                      << "unknown scheme";
        QTest::newRow("empty host") << "tcp://:502"
                                    << "no host";
        QTest::newRow("empty brackets") << "tcp://[]:502"
                                        << "no host";
        // Host and port are both missing here, and the port is the one reported.
        QTest::newRow("nothing after the scheme") << "rfc2217://"
                                                  << "no port";
        QTest::newRow("a path after the port") << "tcp://host:502/x"
                                               << "1 to 65535";
        QTest::newRow("user in the host") << "tcp://me@host:502"
                                          << "characters";
        QTest::newRow("space in the host") << "tcp://ho st:502"
                                           << "characters";
    }
    void refused()
    {
        QFETCH(QString, where);
        QFETCH(QString, reason);
        // Even an empty or unknown scheme counts as a network address, so the user gets a reason
        // and the string is not tried as a device path.
        QVERIFY(line::looksLikeNetAddress(where));
        QString why;
        QVERIFY(!line::parseNetAddress(where, &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
        // The message has to quote the address exactly as it was given.
        QVERIFY2(why.contains(where), qPrintable(why));
        QVERIFY(!line::lineFor(where));
    }

    void devicePaths_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("device") << "/dev/ttyUSB0";
        QTest::newRow("COM name") << "COM3";
        // Colons alone do not make a network address; this path has several but no "://".
        QTest::newRow("a colon in a path") << "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
    }
    void devicePaths()
    {
        QFETCH(QString, where);
        QVERIFY(!line::looksLikeNetAddress(where));
        const std::unique_ptr<line::Line> l = line::lineFor(where);
        QVERIFY(l);
        // On a serial device a pause marks the end of a frame. TCP may split or merge bytes, so
        // kinds() expects the opposite of network lines.
        QVERIFY(l->endsBySilence());
        QCOMPARE(l->where(), where);
    }

    void kinds()
    {
        const std::unique_ptr<line::Line> tcp = line::lineFor(QStringLiteral("tcp://127.0.0.1:4001"));
        QVERIFY(tcp);
        QVERIFY(!tcp->endsBySilence());
        // Raw TCP carries bytes only, with no way to pass on a rate; RFC 2217 adds commands for
        // the port's settings, hence the opposite answer below.
        QVERIFY(!tcp->canSetBaud());
        QVERIFY(!tcp->isOpen());
        // -1 stands for no descriptor, as the line has not been opened.
        QCOMPARE(tcp->handle(), qintptr(-1));
        QCOMPARE(tcp->where(), QStringLiteral("tcp://127.0.0.1:4001"));
        const std::unique_ptr<line::Line> rfc = line::lineFor(QStringLiteral("rfc2217://[::1]:2217"));
        QVERIFY(rfc);
        QVERIFY(!rfc->endsBySilence());
        QVERIFY(rfc->canSetBaud());
        QCOMPARE(rfc->where(), QStringLiteral("rfc2217://[::1]:2217"));
    }
};

// The guiless main creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_NetAddress)
#include "tst_netaddress.moc"
