#pragma once
// The module as a Modbus RTU slave: its state, and the bytes it answers to a byte stream.
// Pure and single-threaded; the line, the timing and the faults live in the program around it.

#include "link/requests.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <array>
#include <vector>

class ModuleEngine
{
public:
    static constexpr int RegisterCount = 64;
    // Positions 1 to 24 are the module's sensor inputs; the table goes on to 64 so that a
    // read-back series that runs past 24 still gets (empty) answers.
    static constexpr int PositionCount = 64;
    static constexpr quint8 FixedAddress = requests::FixedAddress; // the address-less requests of 0x25
    static constexpr quint8 MaxAddress = 249;
    static constexpr quint16 AddressRegister = 0x0B00;

    struct Event
    {
        enum Kind { Received, Dropped };
        Kind kind;
        QByteArray bytes;
        bool crcOk; // Received only: false for a frame-sized run whose CRC failed
    };

    ModuleEngine();

    quint8 address() const { return m_address; }
    void setAddress(quint8 a) { m_address = a; }
    quint16 reg(int i) const;
    void setReg(int i, quint16 v); // register 0 set this way stops drifting
    bool reg0Fixed() const { return m_reg0Fixed; }
    QByteArray sensor(int p) const; // eight bytes; eight zeros for a position never filled
    bool setSensor(int p, const QByteArray &serial);
    int attached() const { return m_attached; }
    void setAttached(int n) { m_attached = quint8(qBound(0, n, 255)); }
    QByteArray newSerial() const { return m_newSerial; }
    bool setNewSerial(const QByteArray &serial);
    // False: serial-number writes are confirmed but not stored (a module whose memory fails).
    void setKeepsWrites(bool keep) { m_keepsWrites = keep; }

    // Another module on the same line: a copy of this one's state at `address`. It hears every
    // frame and answers those for it, and the fixed-address requests as every module does.
    void addModule(quint8 address);
    int moduleCount() const { return 1 + int(m_others.size()); }
    // Replies of several modules to one frame: one after the other (false), or laid over each
    // other as one broken frame, as two drivers on one RS-485 pair leave it (true).
    void setCollide(bool collide) { m_collide = collide; }

    // Bytes from the line; returns the replies of the frames completed by them, in order.
    QList<QByteArray> feed(const QByteArray &bytes);
    // The line has been idle: whatever is buffered will not grow into the frame it started,
    // so give it up, keeping any whole frame found after its first byte.
    QList<QByteArray> flush();
    bool hasPending() const { return !m_buf.isEmpty(); }
    // Frames and dropped bytes since the last call, in the order they arrived.
    QList<Event> takeEvents();

    // The reply to one frame whose CRC is right; empty when the module stays silent.
    QByteArray answer(const QByteArray &frame);

    // One second of the millivolt reading's slow wander (unless register 0 is fixed).
    void advanceSecond();

    // Length of the request that starts the buffer, by its function code; 0 while the bytes
    // that decide it have not arrived.
    static int candidateLength(const QByteArray &buf);

private:
    QList<QByteArray> parse();
    QList<ModuleEngine *> modules(); // this one first
    static QByteArray overlaid(const QList<QByteArray> &replies);
    void settleDropped();
    QByteArray exception(quint8 fn, quint8 code) const;
    QByteArray readRegisters(const QByteArray &f) const;
    QByteArray writeRegister(const QByteArray &f);
    QByteArray serialRequest(const QByteArray &f);
    QByteArray addressRequest(const QByteArray &f) const;

    quint8 m_address = 1;
    std::array<quint16, RegisterCount> m_regs{};
    bool m_reg0Fixed = false;
    std::array<QByteArray, PositionCount + 1> m_sensors; // index = position
    quint8 m_attached = 0;
    QByteArray m_newSerial;
    bool m_keepsWrites = true;
    quint32 m_seconds = 0;
    quint32 m_noise = 12345;

    std::vector<ModuleEngine> m_others;
    bool m_collide = false;

    QByteArray m_buf;
    QByteArray m_dropped; // bytes given up since the last frame, not yet reported
    QList<Event> m_events;
};
