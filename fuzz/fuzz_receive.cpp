// The window's receive path, as the line feeds it: bytes go into the serial component through
// its seam, its receive event reaches the window's handler, which shows them, checks them
// against the outstanding request and runs the decoder of the OpMode. The first byte picks
// the OpMode and the request, the second the receive threshold (and its top bit whether the
// rest ends in its CRC), the third where the rest is cut into two arrivals.
#include "app/commset.h"
#include "app/frmMain.h"
#include "app/mscomm.h"
#include "fuzz/fuzzinput.h"
#include "link/crc.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

namespace {

struct Window
{
    Window()
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "fuzz_receive";
        static char *argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        // A port that is not there: the window starts with it closed, and no box.
        QFile f(dir.filePath(QStringLiteral("comm.set")));
        if (f.open(QIODevice::WriteOnly))
            f.write(formatCommSet(20, 9600));
        f.close();
        w = new frmMain(dir.path());
    }
    QApplication *app = nullptr; // both live to the end of the run
    QTemporaryDir dir;
    frmMain *w = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Window win;
    if (size < 3)
        return 0;
    struct Outstanding
    {
        qint16 opMode;
        const char *request; // the covered bytes, hex; the CRC is added
    };
    // OpMode i for i up to 9, each with a request of its kind; then the address change and a
    // query of function 4, whose replies the check reads otherwise.
    static const Outstanding modes[] = {
        {0, ""},
        {1, "010300000001"},
        {2, "012201010004"},
        {3, "012301010008"},
        {4, ""},
        {5, "FA2502000001"},
        {6, "FA2505010002"},
        {7, ""},
        {8, "01220C0128FF641E0200005A"},
        {9, ""},
        {5, "01060B000005"},
        {1, "010400000001"},
    };
    const Outstanding &o = modes[data[0] % (sizeof modes / sizeof modes[0])];
    win.w->st().OpMode = o.opMode;
    const QByteArray covered = QByteArray::fromHex(o.request);
    win.w->st().LastRequest = covered.isEmpty() ? QByteArray() : withCrc(covered);
    // Half of the inputs end in their CRC, so that the decoders behind the check are reached.
    const QByteArray raw = fuzzBytes(data + 3, size - 3);
    const QByteArray rest = (data[1] & 0x80) ? withCrc(raw) : raw;
    const int cut = int(data[2] % (rest.size() + 1));
    MSComm *comm = win.w->MSComm1;
    comm->setInBufferCount(0);
    comm->setRThreshold(0);
    comm->setRThreshold(1 + data[1] % 32);
    comm->feedInput(rest.left(cut));
    QCoreApplication::processEvents();
    comm->feedInput(rest.mid(cut));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return 0;
}
