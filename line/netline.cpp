#include "line/line.h"

namespace line {
namespace {

// Placeholder until the network lines are built: every open fails, saying so.
class UnbuiltLine final : public Line
{
public:
    explicit UnbuiltLine(const NetAddress &a) : m_where(a.text()) {}
    bool open(int, int, Status *why) override
    {
        m_status = Status{Failure::Other, QStringLiteral("%1: network lines are not built in").arg(m_where)};
        if (why)
            *why = m_status;
        return false;
    }
    void close() override {}
    bool isOpen() const override { return false; }
    bool write(const QByteArray &, int) override { return false; }
    bool read(QByteArray *, int) override { return false; }
    bool setBaud(int, int, Status *) override { return false; }
    void clearInput() override {}
    bool gone() const override { return false; }
    bool endsBySilence() const override { return false; }
    bool canSetBaud() const override { return false; }
    qintptr handle() const override { return -1; }
    Status status() const override { return m_status; }
    QString where() const override { return m_where; }

private:
    QString m_where;
    Status m_status;
};

} // namespace

std::unique_ptr<Line> tcpLine(const NetAddress &address)
{
    return std::make_unique<UnbuiltLine>(address);
}

std::unique_ptr<Line> rfc2217Line(const NetAddress &address)
{
    return std::make_unique<UnbuiltLine>(address);
}

} // namespace line
