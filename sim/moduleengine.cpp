/*
 * Answers a stream of request bytes as one or more modules sharing a line. Incoming bytes collect
 * in one buffer; parse() cuts frames by their expected length and CRC, offers each good frame to
 * this engine and then to its added modules, and returns the replies in that order. An incomplete
 * frame waits for more input, so the caller has to call flush() once the line has gone silent.
 * Good frames, bad ones and stray bytes are queued as events for takeEvents(). Registers, sensor
 * serials and the address belong to each module and change as requests are answered.
 */
#include "sim/moduleengine.h"

#include "link/crc.h"
#include "link/requests.h"

#include <cmath>

namespace {

// Reads past the end give 0, so the parsers need no length checks. The cast keeps a byte such as
// 0xFF at 255 where char is signed; -1 would spoil the shifts that build 16-bit values.
quint8 at(const QByteArray &b, int i)
{
    return (i >= 0 && i < b.size()) ? quint8(b.at(i)) : 0;
}

// Modbus exception codes.
constexpr quint8 IllegalFunction = 0x01;
constexpr quint8 IllegalAddress = 0x02;
constexpr quint8 IllegalValue = 0x03;

constexpr int SerialLength = 8;

} // namespace

ModuleEngine::ModuleEngine()
{
    // The millivolt input reads about 8 mV; channels with no sensor give the 0xFFFF marker.
    m_regs.fill(0xFFFF);
    // In microvolts. Stored directly, because setReg(0, ...) would mark the value as fixed and
    // stop the drift.
    m_regs[0] = 8000;
    m_newSerial = QByteArray::fromHex("2801020304050607");
}

quint16 ModuleEngine::reg(int i) const
{
    return (i >= 0 && i < RegisterCount) ? m_regs[size_t(i)] : 0;
}

// Also reached by a register write from the line: once register 0 has been set either way,
// advanceSecond() leaves it alone.
void ModuleEngine::setReg(int i, quint16 v)
{
    if (i < 0 || i >= RegisterCount)
        return;
    m_regs[size_t(i)] = v;
    if (i == 0)
        m_reg0Fixed = true;
}

// Positions count from 1 and index the array directly, so slot 0 goes unused. An empty position
// reads as eight zero bytes, which keeps the reply's length constant.
QByteArray ModuleEngine::sensor(int p) const
{
    if (p < 1 || p > PositionCount || m_sensors[size_t(p)].isEmpty())
        return QByteArray(SerialLength, '\0');
    return m_sensors[size_t(p)];
}

bool ModuleEngine::setSensor(int p, const QByteArray &serial)
{
    if (p < 1 || p > PositionCount || serial.size() != SerialLength)
        return false;
    m_sensors[size_t(p)] = serial;
    return true;
}

bool ModuleEngine::setNewSerial(const QByteArray &serial)
{
    if (serial.size() != SerialLength)
        return false;
    m_newSerial = serial;
    return true;
}

int ModuleEngine::candidateLength(const QByteArray &buf)
{
    return requests::requestLength(buf);
}

QList<QByteArray> ModuleEngine::feed(const QByteArray &bytes)
{
    m_buf += bytes;
    return parse();
}

// Gives up one byte at a time and parses again, since a complete request may sit behind a stray
// byte that looked like the start of a longer frame.
QList<QByteArray> ModuleEngine::flush()
{
    QList<QByteArray> replies;
    while (!m_buf.isEmpty()) {
        m_dropped += m_buf.left(1);
        m_buf.remove(0, 1);
        replies += parse();
    }
    settleDropped();
    return replies;
}

QList<QByteArray> ModuleEngine::parse()
{
    QList<QByteArray> replies;
    for (;;) {
        const int len = candidateLength(m_buf);
        // Zero means no length can be given yet; the bytes stay buffered for the next feed() or
        // flush().
        if (len == 0 || m_buf.size() < len)
            break;
        const QByteArray frame = m_buf.left(len);
        if (!crcMatches(frame)) {
            // Resynchronise: the frame may start one byte later.
            m_dropped += m_buf.left(1);
            m_buf.remove(0, 1);
            continue;
        }
        // Before the good frame's event, so that events keep the order of the bytes on the line.
        settleDropped();
        m_buf.remove(0, len);
        m_events << Event{Event::Received, frame, true};
        QList<QByteArray> answers;
        for (ModuleEngine *m : modules()) {
            const QByteArray reply = m->answer(frame);
            if (!reply.isEmpty())
                answers << reply;
        }
        if (m_collide && answers.size() > 1)
            answers = {overlaid(answers)};
        replies += answers;
    }
    return replies;
}

// The new module starts as a copy of this one's present state, so settings made later do not reach
// it. Its own list is cleared to keep modules from nesting.
void ModuleEngine::addModule(quint8 address)
{
    ModuleEngine other(*this);
    other.m_others.clear();
    other.m_buf.clear();
    other.m_dropped.clear();
    other.m_events.clear();
    other.m_address = address;
    m_others.push_back(std::move(other));
}

QList<ModuleEngine *> ModuleEngine::modules()
{
    QList<ModuleEngine *> all{this};
    for (ModuleEngine &m : m_others)
        all << &m;
    return all;
}

// A line driven low by either side reads low: the bytes of both, ANDed, as long as the longest.
QByteArray ModuleEngine::overlaid(const QList<QByteArray> &replies)
{
    // Padding with 0xFF leaves the longer reply's tail unchanged by the AND. Replies starting 01
    // 03 and 02 03 overlay to 00 03.
    QByteArray out;
    for (const QByteArray &r : replies) {
        if (out.size() < r.size())
            out.append(QByteArray(r.size() - out.size(), char(0xFF)));
        for (qsizetype i = 0; i < r.size(); ++i)
            out[i] = char(quint8(out.at(i)) & quint8(r.at(i)));
    }
    return out;
}

// Bytes given up in one run are reported once the run has ended. A run that opens with a whole
// frame-sized candidate is a frame with a bad CRC as far as anyone can tell.
void ModuleEngine::settleDropped()
{
    if (m_dropped.isEmpty())
        return;
    const int len = candidateLength(m_dropped);
    // With a candidate length of 8 and 10 bytes dropped, the first 8 are reported as a bad frame
    // and the last 2 as dropped.
    if (len > 0 && m_dropped.size() >= len) {
        m_events << Event{Event::Received, m_dropped.left(len), false};
        m_dropped.remove(0, len);
    }
    if (!m_dropped.isEmpty())
        m_events << Event{Event::Dropped, m_dropped, false};
    m_dropped.clear();
}

QList<ModuleEngine::Event> ModuleEngine::takeEvents()
{
    QList<Event> out;
    out.swap(m_events);
    return out;
}

QByteArray ModuleEngine::exception(quint8 fn, quint8 code) const
{
    QByteArray b;
    b.append(char(m_address)).append(char(fn | 0x80)).append(char(code));
    return withCrc(b);
}

QByteArray ModuleEngine::answer(const QByteArray &frame)
{
    if (frame.size() < 8)
        return {};
    const quint8 addr = at(frame, 0);
    const quint8 fn = at(frame, 1);
    // Tested before the address filter: every module answers at FixedAddress, whatever its own
    // address, so several on the line can collide.
    if (fn == 0x25 && (addr == FixedAddress || addr == m_address))
        return addressRequest(frame);
    // Silence, not an exception: the request is meant for another module.
    if (addr != m_address)
        return {};
    switch (fn) {
    case 0x03:
        return readRegisters(frame);
    case 0x06:
        return writeRegister(frame);
    case 0x22:
    case 0x23:
        return serialRequest(frame);
    default:
        return exception(fn, IllegalFunction);
    }
}

QByteArray ModuleEngine::readRegisters(const QByteArray &f) const
{
    const int start = at(f, 2) << 8 | at(f, 3);
    const int count = at(f, 4) << 8 | at(f, 5);
    if (count < 1 || count > 125)
        return exception(0x03, IllegalValue);
    // The sum is an int, so a start near 65535 cannot wrap around into the valid range.
    if (start + count > RegisterCount)
        return exception(0x03, IllegalAddress);
    QByteArray b;
    b.append(char(m_address)).append(char(0x03)).append(char(2 * count));
    for (int i = start; i < start + count; ++i) {
        const quint16 v = m_regs[size_t(i)];
        b.append(char(v >> 8)).append(char(v & 0xFF)); // high byte first
    }
    return withCrc(b);
}

QByteArray ModuleEngine::writeRegister(const QByteArray &f)
{
    const int r = at(f, 2) << 8 | at(f, 3);
    const quint16 v = quint16(at(f, 4) << 8 | at(f, 5));
    // Handled ahead of the range check because the address is kept in m_address, not in the
    // register array.
    if (r == AddressRegister) {
        if (v > MaxAddress)
            return exception(0x06, IllegalValue);
        // The echo still goes out from the old address; the new one holds from then on.
        const QByteArray echo = f.left(8);
        m_address = quint8(v);
        return echo;
    }
    if (r >= RegisterCount)
        return exception(0x06, IllegalAddress);
    setReg(r, v);
    return f.left(8);
}

QByteArray ModuleEngine::serialRequest(const QByteArray &f)
{
    const quint8 fn = at(f, 1);
    const quint8 sub = at(f, 2);
    const int p = at(f, 3);
    const bool identify = fn == 0x22 && sub == 0x01;
    const bool write = fn == 0x22 && sub == 0x0C && f.size() >= requests::frameLength(requests::WriteSerial);
    // A write too short to hold its serial fails this test and is refused as an illegal function.
    const bool read = fn == 0x23 && sub == 0x01;
    if (!identify && !write && !read)
        return exception(fn, IllegalFunction);
    if (p < 1 || p > PositionCount)
        return exception(fn, IllegalAddress);

    QByteArray b;
    b.append(char(m_address)).append(char(fn));
    if (identify) {
        // Identifying also assigns: the position takes the new serial, and later reads return it.
        setSensor(p, m_newSerial);
        b.append(char(SerialLength)).append(m_newSerial);
    } else if (write) {
        const QByteArray serial = f.mid(4, SerialLength);
        // The reply echoes the serial either way; only a later read shows that the write was not
        // kept.
        if (m_keepsWrites)
            setSensor(p, serial);
        b.append(char(0x0C)).append(serial).append(char(p));
    } else {
        b.append(char(SerialLength)).append(sensor(p));
    }
    return withCrc(b);
}

QByteArray ModuleEngine::addressRequest(const QByteArray &f) const
{
    QByteArray b;
    b.append(char(m_address)).append(char(0x25));
    switch (at(f, 2)) {
    case 0x02: // read the address
        b.append(char(0x02)).append(char(m_address)).append(char(0x00));
        return withCrc(b);
    case 0x05: // count the attached sensors
        b.append(char(0x01)).append(char(m_attached));
        return withCrc(b);
    default:
        return exception(0x25, IllegalFunction);
    }
}

void ModuleEngine::advanceSecond()
{
    for (ModuleEngine &m : m_others)
        m.advanceSecond();
    ++m_seconds;
    if (m_reg0Fixed)
        return;
    // A slow swing of a few hundred microvolts with some jitter: visibly alive, never jumpy.
    m_noise = m_noise * 1103515245u + 12345u;
    // Uses the generator's upper bits, as its low ones repeat quickly. The remainder 0 to 60
    // becomes -30 to 30; with the 400 swing over 120 seconds, the value stays within 7570 to 8430.
    const int jitter = int((m_noise >> 16) % 61) - 30;
    const double swing = 400.0 * std::sin(2.0 * 3.14159265358979323846 * m_seconds / 120.0);
    m_regs[0] = quint16(qBound(7500, 8000 + int(std::lround(swing)) + jitter, 8500));
}
