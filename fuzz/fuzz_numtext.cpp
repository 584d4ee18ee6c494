// The number rule and every builder of box text or frame from box texts: any text the
// operator types. The input is cut at NUL bytes into the texts of the boxes.
#include "address/addressframes.h"
#include "fuzz/fuzzinput.h"
#include "link/numtext.h"
#include "query/registerquery.h"
#include "sensors/sensorframes.h"
#include "sensors/writeframe.h"

#include <array>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    QStringList t = fuzzTexts(bytes);
    while (t.size() < 12)
        t << QString();

    for (const QString &s : t) {
        const std::optional<double> v = numtext::parse(s);
        const double lead = numtext::leading(s);
        if (v && *v != lead)
            fuzzFail("a number's leading value differs from its value");
        const double whole = numtext::wholePart(lead);
        numtext::decimal(whole);
        numtext::decimal(numtext::roundEven(lead));
        numtext::asByte(whole);
        numtext::wholeIn(s, 1, 24);
        writeframe::boxText(lead);
        writeframe::boxText(lead + 1);
        writeframe::hexByte(s);
        writeframe::entryIndex(s);
        registerquery::checkInterval(s);
        registerquery::firstBox(s);
        sensorframes::nextIdentifyPosition(s, 24);
        addressframes::addressListing(s);
    }

    registerquery::buildQuery({t[0], t[1], t[2], t[3]});
    sensorframes::buildIdentify(t[0], t[1]);
    sensorframes::buildRead(t[0], numtext::leading(t[1]));
    addressframes::changeAddressFrame(t[0], t[1]);
    const std::array<QString, 8> sn{t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11]};
    writeframe::writeFrame(t[0], t[1], sn);

    // The decoders' text builders, with the box texts the decoders read.
    registerquery::decodeRegisters(bytes, int(bytes.size()), t[2]);
    sensorframes::decodeReadBack(t[1], bytes);
    sensorframes::identifyLine(bytes.left(6), bytes);
    sensorframes::searchText(bytes);
    writeframe::confirmationLine(bytes.left(14), bytes);
    addressframes::replyAddress(bytes);
    if (bytes.size() >= 2)
        registerquery::valueText(quint16(quint8(bytes[0]) << 8 | quint8(bytes[1])));
    return 0;
}
