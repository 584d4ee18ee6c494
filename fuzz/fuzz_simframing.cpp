// The simulator's framing: the same bytes fed whole or in pieces give the same replies, and
// every reply carries a right CRC. The first byte seeds the cut into pieces.
#include "fuzz/fuzzinput.h"
#include "link/crc.h"
#include "sim/moduleengine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes = fuzzBytes(data + 1, size - 1);

    ModuleEngine whole;
    QList<QByteArray> a = whole.feed(bytes);
    a += whole.flush();

    ModuleEngine pieces;
    QList<QByteArray> b;
    quint32 seed = data[0] | 1u;
    for (qsizetype at = 0; at < bytes.size();) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype n = 1 + qsizetype((seed >> 16) % 9);
        b += pieces.feed(bytes.mid(at, n));
        at += n;
    }
    b += pieces.flush();

    if (a != b)
        fuzzFail("replies differ between whole and piecewise feeding");
    for (const QByteArray &r : a) {
        if (r.size() < 4 || !crcMatches(r))
            fuzzFail("a reply without a right CRC");
    }
    whole.takeEvents();
    return 0;
}
