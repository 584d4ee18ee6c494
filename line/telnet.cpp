#include "line/telnet.h"

namespace line {
namespace {

// Options we perform, and options we let the server perform. Anything else is refused.
bool weDo(unsigned char option)
{
    return option == TelnetClient::OptBinary || option == TelnetClient::OptSuppressGoAhead ||
           option == TelnetClient::OptComPort;
}

bool theyMayDo(unsigned char option)
{
    return option == TelnetClient::OptBinary || option == TelnetClient::OptSuppressGoAhead;
}

// Subnegotiations carry a few bytes; a longer one is cut rather than held.
constexpr qsizetype MaxSubnegotiation = 64;
// Acknowledgements not yet taken are capped the same way.
constexpr std::size_t MaxComReplies = 32;

} // namespace

QByteArray TelnetClient::start()
{
    m_us[OptBinary].asked = !m_us[OptBinary].on;
    m_them[OptBinary].asked = !m_them[OptBinary].on;
    m_us[OptComPort].asked = !m_us[OptComPort].on;
    m_comPort = m_us[OptComPort].on ? ComPort::Agreed : ComPort::Asked;
    QByteArray out;
    const auto add = [&out](unsigned char verb, unsigned char option) {
        out += char(Iac);
        out += char(verb);
        out += char(option);
    };
    add(Will, OptBinary);
    add(Do, OptBinary);
    add(Will, OptComPort);
    return out;
}

void TelnetClient::feed(const char *bytes, qsizetype n, QByteArray *data)
{
    for (qsizetype i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        switch (m_state) {
        case State::Data:
            if (b == Iac)
                m_state = State::Iac;
            else
                data->append(char(b));
            break;
        case State::Iac:
            if (b == Iac) {
                data->append(char(b));
                m_state = State::Data;
            } else if (b >= Will && b <= Dont) {
                m_verb = b;
                m_state = State::Verb;
            } else if (b == Sb) {
                m_sb.clear();
                m_sbOverflow = false;
                m_state = State::Sb;
            } else {
                m_state = State::Data; // NOP, GA, DM, a stray SE: nothing to do
            }
            break;
        case State::Verb:
            command(m_verb, b);
            m_state = State::Data;
            break;
        case State::Sb:
            if (b == Iac) {
                m_state = State::SbIac;
            } else if (m_sb.size() < MaxSubnegotiation) {
                m_sb.append(char(b));
            } else {
                m_sbOverflow = true;
            }
            break;
        case State::SbIac:
            if (b == Iac) {
                if (m_sb.size() < MaxSubnegotiation)
                    m_sb.append(char(b));
                else
                    m_sbOverflow = true;
                m_state = State::Sb;
            } else if (b == Se) {
                subnegotiation();
                m_state = State::Data;
            } else if (b >= Will && b <= Dont) {
                // An unterminated subnegotiation: drop it and take the command that follows.
                m_verb = b;
                m_state = State::Verb;
            } else {
                m_state = b == Sb ? State::Sb : State::Data;
                m_sb.clear();
                m_sbOverflow = false;
            }
            break;
        }
    }
}

void TelnetClient::reply(unsigned char verb, unsigned char option)
{
    m_replies += char(Iac);
    m_replies += char(verb);
    m_replies += char(option);
}

// RFC 854's rules against loops: a request to enter the state already in is not answered, and
// the answer to a request of ours is no new request.
void TelnetClient::command(unsigned char verb, unsigned char option)
{
    Side &us = m_us[option];
    Side &them = m_them[option];
    switch (verb) {
    case Do:
        if (!weDo(option)) {
            reply(Wont, option);
            break;
        }
        if (!us.on) {
            us.on = true;
            if (!us.asked)
                reply(Will, option);
        }
        us.asked = false;
        if (option == OptComPort)
            m_comPort = ComPort::Agreed;
        break;
    case Dont:
        if (us.on)
            reply(Wont, option);
        us.on = false;
        us.asked = false;
        if (option == OptComPort)
            m_comPort = ComPort::Refused;
        break;
    case Will:
        if (!theyMayDo(option)) {
            reply(Dont, option);
            break;
        }
        if (!them.on) {
            them.on = true;
            if (!them.asked)
                reply(Do, option);
        }
        them.asked = false;
        break;
    case Wont:
        if (them.on)
            reply(Dont, option);
        them.on = false;
        them.asked = false;
        // The server will not take part in COM-PORT-OPTION either way.
        if (option == OptComPort && m_comPort != ComPort::Agreed)
            m_comPort = ComPort::Refused;
        break;
    default:
        break;
    }
}

void TelnetClient::subnegotiation()
{
    if (m_sbOverflow || m_sb.size() < 2 || static_cast<unsigned char>(m_sb.at(0)) != OptComPort)
        return;
    const auto code = static_cast<unsigned char>(m_sb.at(1));
    // The server's notices of line and modem state and of flow control: this master uses none.
    if (code >= ServerOffset + 6 && code <= ServerOffset + 9)
        return;
    if (m_com.size() >= MaxComReplies)
        m_com.erase(m_com.begin());
    m_com.push_back(ComReply{code, m_sb.mid(2)});
}

QByteArray TelnetClient::takeReplies()
{
    QByteArray r;
    r.swap(m_replies);
    return r;
}

std::vector<TelnetClient::ComReply> TelnetClient::takeComReplies()
{
    std::vector<ComReply> r;
    r.swap(m_com);
    return r;
}

QByteArray TelnetClient::escape(const QByteArray &data)
{
    if (!data.contains(char(Iac)))
        return data;
    QByteArray out;
    out.reserve(data.size() + 8);
    for (const char c : data) {
        out += c;
        if (static_cast<unsigned char>(c) == Iac)
            out += c;
    }
    return out;
}

QByteArray TelnetClient::comCommand(unsigned char code, const QByteArray &value)
{
    QByteArray out;
    out += char(Iac);
    out += char(Sb);
    out += char(OptComPort);
    out += char(code);
    out += escape(value);
    out += char(Iac);
    out += char(Se);
    return out;
}

} // namespace line
