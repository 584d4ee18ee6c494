// comm.set as read at start-up: any content; what it yields writes back and reads the same.
#include "app/commset.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const CommSetValues v = readCommSet(fuzzBytes(data, size));
    const CommSetValues again = readCommSet(formatCommSet(v.CommNum, v.CommRate));
    if (again.CommNum != v.CommNum || again.CommRate != v.CommRate)
        fuzzFail("comm.set does not read back what was written");
    return 0;
}
