#include "sensors/snfile.h"

#include "link/crc.h"
#include "link/numtext.h"

#include <limits>

namespace snfile {

const QString kBadFile = QStringLiteral("输入的文件数据格式有误！请检查");

QByteArray formatSnFile(int count, const QStringList &entries)
{
    QByteArray out = QByteArray::number(count) + "\r\n";
    for (int i = 0; i < count; ++i)
        out += '"' + (i < entries.size() ? entries.at(i).toUtf8() : QByteArray()) + "\"\r\n";
    return out;
}

QString withTxtSuffix(const QString &path)
{
    const QString suffix = QStringLiteral(".txt");
    return path.endsWith(suffix, Qt::CaseSensitive) ? path : path + suffix;
}

namespace {

// Reads the fields of a file one after the other. Separators are ASCII, so the bytes are
// scanned as they are and only each field's own bytes are decoded as UTF-8.
class FieldReader
{
public:
    explicit FieldReader(const QByteArray &data) : m_d(data)
    {
        if (m_d.startsWith("\xEF\xBB\xBF")) // a byte-order mark written by some editors
            m_pos = 3;
    }

    // A number field: it ends at a blank, a comma or a line end. Nothing at the end of the data.
    std::optional<QByteArray> numberField()
    {
        if (!startField())
            return std::nullopt;
        const qsizetype begin = m_pos;
        while (m_pos < m_d.size() && !isBlank(m_d.at(m_pos)) && !isSeparator(m_d.at(m_pos)))
            ++m_pos;
        const QByteArray token = m_d.mid(begin, m_pos - begin);
        skipBlanks();
        skipSeparator();
        return token;
    }

    // A text field: quoted (up to the next quote, anything included) or running to the next
    // comma or line end. Nothing at the end of the data or for a field longer than the limit.
    std::optional<QByteArray> textField()
    {
        if (!startField())
            return std::nullopt;
        if (m_d.at(m_pos) == '"') {
            const qsizetype begin = m_pos + 1;
            qsizetype close = m_d.indexOf('"', begin);
            if (close < 0)
                close = m_d.size(); // an unclosed quote runs to the end of the data
            if (close - begin > EntryMaxBytes)
                return std::nullopt;
            const QByteArray token = m_d.mid(begin, close - begin);
            m_pos = std::min(close + 1, m_d.size());
            // Anything after the closing quote up to the separator belongs to no field.
            while (m_pos < m_d.size() && !isSeparator(m_d.at(m_pos)))
                ++m_pos;
            skipSeparator();
            return token;
        }
        const qsizetype begin = m_pos;
        while (m_pos < m_d.size() && !isSeparator(m_d.at(m_pos)))
            ++m_pos;
        if (m_pos - begin > EntryMaxBytes)
            return std::nullopt;
        const QByteArray token = m_d.mid(begin, m_pos - begin);
        skipSeparator();
        return token;
    }

private:
    static bool isBlank(char c) { return c == ' ' || c == '\t'; }
    static bool isSeparator(char c) { return c == ',' || c == '\r' || c == '\n'; }

    bool startField()
    {
        skipBlanks();
        return m_pos < m_d.size();
    }

    void skipBlanks()
    {
        while (m_pos < m_d.size() && isBlank(m_d.at(m_pos)))
            ++m_pos;
    }

    // One comma, or one line end (CR LF, CR or LF).
    void skipSeparator()
    {
        if (m_pos >= m_d.size())
            return;
        const char c = m_d.at(m_pos);
        if (c == ',' || c == '\n') {
            ++m_pos;
        } else if (c == '\r') {
            ++m_pos;
            if (m_pos < m_d.size() && m_d.at(m_pos) == '\n')
                ++m_pos;
        }
    }

    const QByteArray &m_d;
    qsizetype m_pos = 0;
};

} // namespace

ImportResult readSnFile(const QByteArray &data)
{
    ImportResult r;
    FieldReader reader(data);

    const auto countField = reader.numberField();
    if (!countField) {
        r.failed = true;
        return r;
    }
    const std::optional<double> number = numtext::parse(QString::fromUtf8(*countField));
    if (!number) {
        // A file in another encoding or no text at all: no count, and nothing of it to list.
        r.count = 0;
        r.failed = true;
        return r;
    }
    const double whole = numtext::wholePart(*number);
    if (whole < std::numeric_limits<qint16>::min() || whole > std::numeric_limits<qint16>::max()) {
        r.failed = true;
        return r;
    }
    const qint16 count = qint16(whole);
    r.count = count;
    r.listing = QStringLiteral("该设备共有") + QString::number(count) + QStringLiteral("个通道\r\n");

    if (count <= 0)
        return r;
    // The entry counter is one byte wide: a count it cannot hold fails before any entry.
    if (count > 255) {
        r.failed = true;
        return r;
    }
    for (int i = 1; i <= count; ++i) {
        if (i > ImportLast) {
            r.failed = true;
            return r;
        }
        const auto field = reader.textField();
        if (!field) {
            r.failed = true;
            return r;
        }
        const QString entry = QString::fromUtf8(*field);
        r.entries << entry;
        r.listing += FormatHex(i) + QStringLiteral("#: ") + entry + QStringLiteral("\r\n");
    }
    return r;
}

EntryParts splitEntry(const QString &entry)
{
    EntryParts r;
    if (entry.isEmpty())
        return r;
    qsizetype begin = 0;
    while (r.parts.size() < 8) {
        const qsizetype space = entry.indexOf(QLatin1Char(' '), begin);
        const qsizetype end = space < 0 ? entry.size() : space;
        // The cut leaves no spaces in a part; the trim removes tabs and line ends.
        r.parts << entry.mid(begin, end - begin).trimmed();
        if (space < 0)
            break;
        begin = space + 1;
    }
    r.ok = r.parts.size() == 8;
    return r;
}

} // namespace snfile
