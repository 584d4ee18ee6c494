#pragma once
// The client's side of Telnet (RFC 854, 855, 856) as RFC 2217 needs it, without sockets: bytes
// from the server go in, the data among them, what the server said of COM-PORT-OPTION and the
// answers owed to it come out. Commands and subnegotiations may be split across feeds anywhere.

#include <QByteArray>
#include <vector>

namespace line {

class TelnetClient
{
public:
    enum : unsigned char {
        Se = 240,
        Nop = 241,
        Sb = 250,
        Will = 251,
        Wont = 252,
        Do = 253,
        Dont = 254,
        Iac = 255,
        OptBinary = 0,
        OptSuppressGoAhead = 3,
        OptComPort = 44,
    };
    // RFC 2217's client-to-server codes; the server answers each with the code plus 100.
    enum ComCode : unsigned char {
        SetBaudRate = 1,
        SetDataSize = 2,
        SetParity = 3,
        SetStopSize = 4,
        PurgeData = 12,
        ServerOffset = 100,
    };
    enum class ComPort { Asked, Agreed, Refused };

    // What the server said in a COM-PORT-OPTION subnegotiation: its code and the value bytes.
    struct ComReply
    {
        unsigned char code = 0;
        QByteArray value;
    };

    // The opening requests: BINARY both ways, and WILL COM-PORT-OPTION.
    QByteArray start();
    // Takes bytes from the server; the data among them is appended to *data.
    void feed(const char *bytes, qsizetype n, QByteArray *data);
    void feed(const QByteArray &bytes, QByteArray *data) { feed(bytes.constData(), bytes.size(), data); }
    // Answers owed to the server's requests, to be sent as they are.
    QByteArray takeReplies();
    // COM-PORT-OPTION subnegotiations the server sent, oldest first.
    std::vector<ComReply> takeComReplies();
    ComPort comPort() const { return m_comPort; }

    // Data for the wire: every 0xFF doubled.
    static QByteArray escape(const QByteArray &data);
    // IAC SB COM-PORT-OPTION code value IAC SE, with 0xFF in the value doubled.
    static QByteArray comCommand(unsigned char code, const QByteArray &value);

private:
    struct Side
    {
        bool on = false;
        bool asked = false;
    };
    void command(unsigned char verb, unsigned char option);
    void subnegotiation();
    void reply(unsigned char verb, unsigned char option);

    enum class State { Data, Iac, Verb, Sb, SbIac };
    State m_state = State::Data;
    unsigned char m_verb = 0;
    QByteArray m_sb;
    bool m_sbOverflow = false;
    Side m_us[256];   // options we perform (WILL/WONT)
    Side m_them[256]; // options the server performs (DO/DONT)
    ComPort m_comPort = ComPort::Asked;
    QByteArray m_replies;
    std::vector<ComReply> m_com;
};

} // namespace line
