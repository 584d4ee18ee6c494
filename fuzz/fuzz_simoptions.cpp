// The simulator's command line: any arguments (cut at NUL bytes) are parsed, applied to a
// module and shape a reply, without harm.
#include "fuzz/fuzzinput.h"
#include "link/crc.h"
#include "sim/moduleengine.h"
#include "sim/simoptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QStringList args = fuzzTexts(fuzzBytes(data, size));
    SimOptions opts;
    QString error;
    if (!parseSimOptions(args, &opts, &error))
        return 0;
    ModuleEngine engine;
    applySimOptions(opts, &engine);
    for (const QByteArray &reply : engine.feed(withCrc(QByteArray::fromHex("010300000002"))))
        shapeReply(reply, opts);
    shapeReply(QByteArray(), opts);
    return 0;
}
