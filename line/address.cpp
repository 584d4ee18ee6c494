#include "line/line.h"

namespace line {

QString NetAddress::text() const
{
    const QString h = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1://%2:%3")
        .arg(scheme == Tcp ? QStringLiteral("tcp") : QStringLiteral("rfc2217"), h)
        .arg(port);
}

bool looksLikeNetAddress(const QString &where)
{
    return where.contains(QLatin1String("://"));
}

std::optional<NetAddress> parseNetAddress(const QString &where, QString *why)
{
    const auto refuse = [&](const QString &reason) -> std::optional<NetAddress> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    const qsizetype sep = where.indexOf(QLatin1String("://"));
    if (sep < 0)
        return refuse(QStringLiteral("'%1': expected tcp://HOST:PORT or rfc2217://HOST:PORT").arg(where));
    NetAddress a;
    const QString scheme = where.left(sep).toLower();
    if (scheme == QLatin1String("tcp"))
        a.scheme = NetAddress::Tcp;
    else if (scheme == QLatin1String("rfc2217"))
        a.scheme = NetAddress::Rfc2217;
    else
        return refuse(
            QStringLiteral("'%1': unknown scheme '%2' (expected tcp:// or rfc2217://)").arg(where, scheme));
    QString rest = where.mid(sep + 3);
    QString port;
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return refuse(QStringLiteral("'%1': an IPv6 address without its ']'").arg(where));
        // In [::1]:2000 the bracket closes at index 4, so the host is the 3 characters from index
        // 1 and the port starts at index 6.
        a.host = rest.mid(1, close - 1);
        if (!rest.mid(close + 1).startsWith(QLatin1Char(':')))
            return refuse(QStringLiteral("'%1': no port (expected HOST:PORT)").arg(where));
        port = rest.mid(close + 2);
    } else {
        // The last colon ends the host. Another one before it means IPv6 without brackets, where
        // ::1:2000 could be read two ways.
        const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return refuse(QStringLiteral("'%1': no port (expected HOST:PORT)").arg(where));
        a.host = rest.left(colon);
        if (a.host.contains(QLatin1Char(':')))
            return refuse(QStringLiteral("'%1': an IPv6 address goes in brackets ([::1]:PORT)").arg(where));
        port = rest.mid(colon + 1);
    }
    if (a.host.isEmpty())
        return refuse(QStringLiteral("'%1': no host").arg(where));
    for (const QChar c : a.host) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F || c == QLatin1Char('/') || c == QLatin1Char('@'))
            return refuse(
                QStringLiteral("'%1': the host holds characters no host name or address has").arg(where));
    }
    bool ok = false;
    const uint n = port.toUInt(&ok);
    // toUInt takes a leading plus, so +80 is turned down separately. The range check also keeps
    // the cast to quint16 from cutting anything off.
    if (port.isEmpty() || !ok || n < 1 || n > 65535 || port.startsWith(QLatin1Char('+')))
        return refuse(QStringLiteral("'%1': the port must be a number from 1 to 65535").arg(where));
    a.port = quint16(n);
    return a;
}

} // namespace line
