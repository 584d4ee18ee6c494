#include "app/commset.h"

#include "app/portpaths.h"
#include "link/numtext.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

namespace {

// One field from pos: leading spaces skipped, ended by a comma or a line end.
std::optional<double> nextField(const QByteArray &s, int &pos)
{
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t'))
        ++pos;
    // Blank lines between the numbers are skipped, as a field reader does.
    while (pos < s.size() && (s[pos] == '\r' || s[pos] == '\n' || s[pos] == ' '))
        ++pos;
    const int start = pos;
    while (pos < s.size() && s[pos] != ',' && s[pos] != '\r' && s[pos] != '\n')
        ++pos;
    if (pos == start)
        return std::nullopt;
    const auto v = numtext::parse(QString::fromLatin1(s.mid(start, pos - start)));
    if (pos < s.size() && s[pos] == ',')
        ++pos;
    return v;
}

} // namespace

CommSetValues readCommSet(const QByteArray &content)
{
    // A UTF-8 byte-order mark, as some editors write one, is no part of the first number.
    int pos = content.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const auto num = nextField(content, pos);
    const auto rate = nextField(content, pos);
    if (!num || !rate)
        return {};
    const double n = numtext::roundEven(*num);
    const double r = numtext::roundEven(*rate);
    if (n < std::numeric_limits<qint16>::min() || n > std::numeric_limits<qint16>::max() ||
        r < std::numeric_limits<qint32>::min() || r > std::numeric_limits<qint32>::max())
        return {};
    return {qint16(n), qint32(r)};
}

QByteArray formatCommSet(qint16 commNum, qint32 commRate)
{
    return QByteArray::number(commNum) + ',' + QByteArray::number(commRate) + "\r\n";
}

namespace {

// The reasons a save meets, in the window's Chinese and the companion's English. The
// system's own text (strerror) is English only, so it stands in for the rest.
struct SaveReason
{
    int errnum;
    const char *zh, *en;
};

constexpr SaveReason kSaveReasons[] = {
    {ENOENT, "路径不存在", "no such file or folder"},
    {ENOTDIR, "路径中有一项不是文件夹", "a part of the path is not a folder"},
    {EISDIR, "那里是一个文件夹：请把它删除或改名", "a folder stands there: remove or rename it"},
    {EACCES, "无权限写入", "permission denied"},
    {EPERM, "无权限写入", "permission denied"},
    {EROFS, "文件系统只读", "read-only file system"},
    {ENOSPC, "磁盘已满", "no space left on the disk"},
#ifdef EDQUOT
    {EDQUOT, "超出磁盘配额", "disk quota exceeded"},
#endif
    {EFBIG, "超出文件大小限制（ulimit -f）", "file-size limit reached (ulimit -f)"},
};

QString saveReason(int errnum, TextLanguage lang)
{
    const bool zh = lang == TextLanguage::Chinese;
    for (const SaveReason &r : kSaveReasons) {
        if (r.errnum == errnum)
            return QString::fromUtf8(zh ? r.zh : r.en);
    }
    if (errnum == 0)
        return zh ? QStringLiteral("原因不明") : QStringLiteral("reason unknown");
    const QString system = QString::fromLocal8Bit(std::strerror(errnum));
    return zh ? QStringLiteral("系统说明：%1").arg(system)
              : QStringLiteral("the system says: %1").arg(system);
}

} // namespace

QString noPortChosenLine(TextLanguage lang)
{
    if (lang == TextLanguage::Chinese)
        return QStringLiteral("尚未选择串口：请在“串口号”中选择一个端口，然后点“保存设置”保存");
    return QStringLiteral("no port chosen yet: pick one in 串口号 and save it with 保存设置");
}

QString saveFailureLine(const SaveFailure &f, TextLanguage lang)
{
    const QString path = QDir::toNativeSeparators(f.path);
    const QString reason = saveReason(f.errnum, lang);
    if (lang == TextLanguage::Chinese)
        return QStringLiteral("%1：%2；%3")
            .arg(f.folder ? QStringLiteral("无法创建文件夹") : QStringLiteral("无法写入"), path, reason);
    return QStringLiteral("%1: %2; %3")
        .arg(path, f.folder ? QStringLiteral("cannot create the folder") : QStringLiteral("cannot write"),
             reason);
}
