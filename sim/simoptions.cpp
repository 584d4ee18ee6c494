/*
 * Turns the command line into a SimOptions, loads the module's state from it into a ModuleEngine,
 * and bends replies by the fault options. parseSimOptions comes first; it stops at the first bad
 * argument with a message in *error, and the options read before it are then already stored.
 * applySimOptions hands the engine its address, registers, sensors and further modules. shapeReply
 * takes a reply and the options and returns the bytes to send, keeping no state between calls. The
 * small helpers at the top check the text of single values, and simUsage describes the same
 * options and limits to the user.
 */
#include "sim/simoptions.h"

#include "link/crc.h"
#include "sim/moduleengine.h"

#include <QRegularExpression>
#include <QSet>

namespace {

// Accepts a whole number from lo to hi, both included. *out is written only on success, so a
// default already in it survives a bad value.
bool toInt(const QString &s, int lo, int hi, int *out)
{
    bool ok = false;
    // Base 0 lets the prefix choose: "0x10" is 16, but a leading zero means octal, so "010" is 8.
    const int v = s.toInt(&ok, 0); // decimal, or 0x... hex
    if (!ok || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Hex digits in pairs, spaces between pairs allowed: "28FF641E0200005A", "AA BB".
bool toBytes(const QString &s, QByteArray *out)
{
    QString t = s;
    t.remove(QLatin1Char(' '));
    // fromHex skips characters it does not know, so the text must be checked before it is
    // converted. The pattern wants at least one full pair: an empty value and an odd number of
    // digits both fail.
    static const QRegularExpression hex(QStringLiteral("^([0-9A-Fa-f]{2})+$"));
    if (!hex.match(t).hasMatch())
        return false;
    *out = QByteArray::fromHex(t.toLatin1());
    return true;
}

// [HOST:]PORT, HOST a name, an IPv4 address or [IPv6]; 127.0.0.1 when left out.
bool toListenAddress(const QString &s, QString *host, int *port)
{
    // Text without a colon is a port alone, as in "5020", and keeps this host.
    QString h = QStringLiteral("127.0.0.1");
    QString p = s;
    if (s.startsWith(QLatin1Char('['))) {
        // For "[::1]:502" the "]:" is at index 4, so the host is the 3 characters from index 1 and
        // the port starts at index 6. A missing "]:" gives -1 and empty brackets give 1, and both
        // are refused.
        const qsizetype close = s.indexOf(QStringLiteral("]:"));
        if (close < 2)
            return false;
        h = s.mid(1, close - 1);
        p = s.mid(close + 2);
    } else if (const qsizetype colon = s.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        // "localhost:502" splits at its last colon; a colon still left in the host part means an
        // IPv6 address without brackets.
        h = s.left(colon);
        p = s.mid(colon + 1);
        // A bare IPv6 address would be read with its last group as the port.
        if (h.isEmpty() || h.contains(QLatin1Char(':')))
            return false;
    }
    // Five digits at most, so toInt cannot overflow; a number such as 70000 gets through here and
    // is stopped by the range test below.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    static const QRegularExpression hostChars(QStringLiteral("^[0-9A-Za-z.:_-]+$"));
    // The host is checked just for its characters. Whether it names a real address shows only when
    // it is used.
    if (!digits.match(p).hasMatch() || !hostChars.match(h).hasMatch())
        return false;
    const int n = p.toInt();
    if (n > 65535)
        return false;
    *host = h;
    *port = n;
    return true;
}

// Splits at the first '=', so "5=0x10" gives "5" and "0x10". The right side may come out empty or
// hold another '='; the callers refuse that when they convert it.
bool splitPair(const QString &s, QString *left, QString *right)
{
    const qsizetype eq = s.indexOf(QLatin1Char('='));
    // Catches both a missing '=' (-1) and an empty left side (0).
    if (eq <= 0)
        return false;
    *left = s.left(eq);
    *right = s.mid(eq + 1);
    return true;
}

} // namespace

QString simUsage()
{
#ifdef Q_OS_WIN
    const QString ending = QStringLiteral(
        "On Windows: --device COMn (or \\\\.\\COMn); --pty, --replace and --strict-baud are not\n"
        "on Windows. Runs until Ctrl+C, Ctrl+Break or the console closes. Bad arguments exit\n"
        "with code 2.\n");
#else
    const QString ending =
        QStringLiteral("Runs until SIGINT or SIGTERM; then removes LINK (or puts back the one --replace\n"
                       "took over). Bad arguments exit with code 2.\n");
#endif
    // The limits in this text are written out by hand, as they are in the error messages of
    // parseSimOptions. A change to MaxAddress, RegisterCount, PositionCount or a range there has
    // to be made here as well.
    return QStringLiteral(
               "Usage: kv5826r-sim (--pty LINK | --device PATH [--baud N] | --tcp [HOST:]PORT) [options]\n"
               "Answers as the voltage acquisition module does, over Modbus RTU.\n"
               "\n"
               "Line (one of):\n"
               "  --pty LINK          create a pseudo-terminal, link LINK to its slave side and\n"
               "                      print \"ready LINK -> /dev/pts/N\"; a LINK without a slash,\n"
               "                      COMn, is made in the program folder, as the tool finds it.\n"
               "                      A LINK that leads elsewhere than /dev/pts is refused\n"
               "  --replace           take over such a LINK and put it back when the simulator ends\n"
               "  --device PATH       serve on a serial device (null-modem cable to the tool)\n"
               "  --tcp [HOST:]PORT   answer on a TCP socket as a module behind a raw serial device\n"
               "                      server; HOST 127.0.0.1 when left out, [::1] for IPv6, port 0\n"
               "                      for one the system picks. Prints \"ready tcp://HOST:PORT\".\n"
               "                      One client at a time: another is closed at once, after a line\n"
               "                      saying the port is in use\n"
               "  --baud N            line rate of --device and of --pace (default 19200)\n"
               "  --strict-baud       on a pty: bytes sent at another rate than --baud are heard as\n"
               "                      garbage and dropped, as by a module at --baud\n"
               "\n"
               "Module state:\n"
               "  --addr A            device address, 0 to 249 (default 1)\n"
               "  --module A          one more module on the same line, at address A, with the\n"
               "                      state of the first; repeatable. Both answer the fixed-address\n"
               "                      requests (0xFA), one reply after the other\n"
               "  --collide           replies of several modules to one frame overlap: one broken\n"
               "                      frame (their bytes ANDed, as on an RS-485 pair)\n"
               "  --reg I=V           holding register I (0 to 63) holds V (0 to 65535, or -32768\n"
               "                      to -1, or 0x...); repeatable. Register 0 drifts around 8000\n"
               "                      unless set; unset registers 1 to 63 read 0xFFFF\n"
               "  --sensor P=HEX16    position P (1 to 64) holds serial number HEX16; repeatable\n"
               "  --attached N        sensors the search counts, 0 to 255 (default: the number of\n"
               "                      --sensor positions)\n"
               "  --new-serial HEX16  serial number of the newly attached sensor that an\n"
               "                      identification finds (default 2801020304050607)\n"
               "\n"
               "Faults:\n"
               "  --delay-ms N        wait N ms before each reply. One request at a time, as a\n"
               "                      module's firmware: a request that arrives while the module\n"
               "                      waits or replies is answered N ms after the reply before it\n"
               "                      is out (it takes effect when it arrives)\n"
               "  --pace              model the whole line at --baud (10 bits a byte): answer only\n"
               "                      after the request's own line time and 3.5 characters of\n"
               "                      silence (1.75 ms above 19200), then send the reply at that rate\n"
               "  --bad-crc           corrupt the CRC of every reply\n"
               "  --short N           leave out the last N bytes of every reply\n"
               "  --split             send replies one byte at a time\n"
               "  --extra HEX         append these bytes to every reply\n"
               "  --junk HEX          send these bytes just before every reply, with no gap\n"
               "  --exception CODE    answer every request with Modbus exception CODE (1 to 255)\n"
               "  --reply HEX         answer every request with these bytes and their CRC\n"
               "  --forget-writes     confirm serial-number writes without storing them\n"
               "  --silent            never reply (requests still take effect)\n"
               "  --skip-reply N      leave out the N-th reply (counting from 1); repeatable\n"
               "  --hangup-after N    after the N-th reply has been read, close the line and exit;\n"
               "                      over --tcp, close the client's connection and go on listening\n"
               "  --noise-ms N        for N ms after start, send random bytes: short runs and\n"
               "                      64 KiB bursts, as a busy bus does (replies still go out)\n"
               "  --burst N           send one block of N random bytes at start (up to 16 MiB);\n"
               "                      over --tcp, at the start of each connection\n"
               "\n"
               "Other:\n"
               "  --log FILE          one JSON line per frame received (\"rx\"), reply sent (\"tx\")\n"
               "                      and bytes dropped (\"drop\")\n"
               "  --help              this text\n"
               "  --version           the version\n"
               "\n") +
           ending;
}

// Goes through the arguments once, left to right. An option given twice keeps its last value,
// except those described as repeatable, which add to a list. Checks that involve several options
// wait until the loop is done, so the order of the options does not matter to them.
bool parseSimOptions(const QStringList &args, SimOptions *o, QString *error)
{
    // Returns false so that each check can store its message and leave in one statement.
    auto fail = [error](const QString &msg) {
        *error = msg;
        return false;
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        // Does not end the loop: a bad argument after --help still makes the parse fail.
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            o->help = true;
            continue;
        }
        if (a == QLatin1String("--version")) {
            o->version = true;
            continue;
        }
        const bool isFlag = a == QLatin1String("--pace") || a == QLatin1String("--bad-crc") ||
                            a == QLatin1String("--split") || a == QLatin1String("--silent");
        if (a == QLatin1String("--replace")) {
            o->replace = true;
            continue;
        }
        if (a == QLatin1String("--forget-writes")) {
            o->forgetWrites = true;
            continue;
        }
        // The conditional picks which of the two fields is set; both options arrive here.
        if (a == QLatin1String("--collide") || a == QLatin1String("--strict-baud")) {
            (a == QLatin1String("--collide") ? o->collide : o->strictBaud) = true;
            continue;
        }
        if (isFlag) {
            if (a == QLatin1String("--pace"))
                o->pace = true;
            else if (a == QLatin1String("--bad-crc"))
                o->badCrc = true;
            else if (a == QLatin1String("--split"))
                o->split = true;
            else
                o->silent = true;
            continue;
        }
        // An option with a value needs an entry in one of these two lists and a branch in the
        // chain below. Without the entry it is reported as unknown; without the branch its value
        // would be swallowed silently.
        static const QStringList withValue = {
            QStringLiteral("--pty"),          QStringLiteral("--device"),     QStringLiteral("--baud"),
            QStringLiteral("--log"),          QStringLiteral("--addr"),       QStringLiteral("--reg"),
            QStringLiteral("--sensor"),       QStringLiteral("--attached"),   QStringLiteral("--new-serial"),
            QStringLiteral("--delay-ms"),     QStringLiteral("--short"),      QStringLiteral("--extra"),
            QStringLiteral("--hangup-after"), QStringLiteral("--skip-reply"), QStringLiteral("--noise-ms"),
            QStringLiteral("--burst"),        QStringLiteral("--module"),     QStringLiteral("--reply"),
            QStringLiteral("--tcp")};
        static const QStringList shapingWithValue = {QStringLiteral("--junk"), QStringLiteral("--exception")};
        if (!withValue.contains(a) && !shapingWithValue.contains(a))
            return fail(QStringLiteral("unknown option '%1'").arg(a));
        // Tested before the index moves on, so an option at the very end is reported instead of
        // reading past the list.
        if (i + 1 >= args.size())
            return fail(QStringLiteral("%1 needs a value").arg(a));
        // The next argument is the value whatever it looks like: "--pty --pace" makes a link named
        // "--pace". Moving i here keeps the loop from reading the value as an option.
        const QString v = args.at(++i);
        int n = 0;
        if (a == QLatin1String("--pty")) {
            if (v.isEmpty())
                return fail(QStringLiteral("--pty needs a path"));
            o->ptyLink = v;
        } else if (a == QLatin1String("--device")) {
            if (v.isEmpty())
                return fail(QStringLiteral("--device needs a path"));
            o->device = v;
        } else if (a == QLatin1String("--tcp")) {
            if (!toListenAddress(v, &o->tcpHost, &o->tcpPort))
                return fail(QStringLiteral("--tcp '%1': expected [HOST:]PORT, PORT 0 to 65535, an IPv6 HOST "
                                           "in brackets")
                                .arg(v));
            // A flag of its own, because port 0 is a valid request and so cannot stand for "not
            // given".
            o->tcp = true;
        } else if (a == QLatin1String("--log")) {
            if (v.isEmpty())
                return fail(QStringLiteral("--log needs a path"));
            o->logFile = v;
        } else if (a == QLatin1String("--baud")) {
            if (!toInt(v, 50, 4000000, &o->baud))
                return fail(QStringLiteral("--baud '%1': expected a rate from 50 to 4000000").arg(v));
        } else if (a == QLatin1String("--addr")) {
            if (!toInt(v, 0, ModuleEngine::MaxAddress, &o->address))
                return fail(QStringLiteral("--addr '%1': expected 0 to 249").arg(v));
        } else if (a == QLatin1String("--module")) {
            if (!toInt(v, 0, ModuleEngine::MaxAddress, &n))
                return fail(QStringLiteral("--module '%1': expected an address from 0 to 249").arg(v));
            // Duplicates are not refused here, neither among the --module addresses nor against
            // --addr.
            o->modules.append(n);
        } else if (a == QLatin1String("--reg")) {
            QString l, r;
            int idx = 0, val = 0;
            if (!splitPair(v, &l, &r) || !toInt(l, 0, ModuleEngine::RegisterCount - 1, &idx))
                return fail(QStringLiteral("--reg '%1': expected I=V with I from 0 to 63").arg(v));
            // The range joins the signed and unsigned readings of a 16-bit register. The cast
            // below folds them together: -1 is stored as 65535 and -32768 as 32768.
            if (!toInt(r, -32768, 65535, &val))
                return fail(QStringLiteral("--reg '%1': value must be 0 to 65535 (or -32768 to -1)").arg(v));
            o->regs.append({idx, quint16(val)});
        } else if (a == QLatin1String("--sensor")) {
            QString l, r;
            int p = 0;
            QByteArray sn;
            // Positions count from 1, unlike the registers above, which count from 0.
            if (!splitPair(v, &l, &r) || !toInt(l, 1, ModuleEngine::PositionCount, &p))
                return fail(QStringLiteral("--sensor '%1': expected P=HEX16 with P from 1 to 64").arg(v));
            // toBytes takes any number of pairs, so the length is checked separately: 16 digits
            // make the 8 bytes of a serial number.
            if (!toBytes(r, &sn) || sn.size() != 8)
                return fail(QStringLiteral("--sensor '%1': the serial number must be 16 hex digits").arg(v));
            o->sensors.append({p, sn});
        } else if (a == QLatin1String("--attached")) {
            if (!toInt(v, 0, 255, &o->attached))
                return fail(QStringLiteral("--attached '%1': expected 0 to 255").arg(v));
        } else if (a == QLatin1String("--new-serial")) {
            if (!toBytes(v, &o->newSerial) || o->newSerial.size() != 8)
                return fail(QStringLiteral("--new-serial '%1': expected 16 hex digits").arg(v));
        } else if (a == QLatin1String("--delay-ms")) {
            if (!toInt(v, 0, 600000, &o->delayMs))
                return fail(QStringLiteral("--delay-ms '%1': expected 0 to 600000").arg(v));
        } else if (a == QLatin1String("--short")) {
            if (!toInt(v, 0, 255, &o->shortBy))
                return fail(QStringLiteral("--short '%1': expected 0 to 255").arg(v));
        } else if (a == QLatin1String("--extra")) {
            if (!toBytes(v, &o->extra))
                return fail(QStringLiteral("--extra '%1': expected hex byte pairs").arg(v));
        } else if (a == QLatin1String("--reply")) {
            // The bytes are given without a CRC; shapeReply adds it. An empty o->reply means there
            // that the option was not given.
            if (!toBytes(v, &o->reply) || o->reply.isEmpty())
                return fail(QStringLiteral("--reply '%1': expected hex byte pairs").arg(v));
        } else if (a == QLatin1String("--junk")) {
            if (!toBytes(v, &o->junk))
                return fail(QStringLiteral("--junk '%1': expected hex byte pairs").arg(v));
        } else if (a == QLatin1String("--exception")) {
            // Starts at 1 because shapeReply reads 0 as no exception wanted.
            if (!toInt(v, 1, 255, &o->exceptionCode))
                return fail(QStringLiteral("--exception '%1': expected a code from 1 to 255").arg(v));
        } else if (a == QLatin1String("--hangup-after")) {
            if (!toInt(v, 1, 1000000000, &n))
                return fail(QStringLiteral("--hangup-after '%1': expected a count of 1 or more").arg(v));
            o->hangupAfter = n;
        } else if (a == QLatin1String("--skip-reply")) {
            if (!toInt(v, 1, 1000000000, &n))
                return fail(QStringLiteral("--skip-reply '%1': expected a count of 1 or more").arg(v));
            // Numbers are kept in the order given, not sorted and with repeats left in, so a
            // reader of the list must not count on either.
            o->skipReplies.append(n);
        } else if (a == QLatin1String("--noise-ms")) {
            if (!toInt(v, 0, 600000, &o->noiseMs))
                return fail(QStringLiteral("--noise-ms '%1': expected 0 to 600000").arg(v));
        } else if (a == QLatin1String("--burst")) {
            // 16 << 20 is 16777216, the 16 MiB of the usage text.
            if (!toInt(v, 0, 16 << 20, &o->burst))
                return fail(QStringLiteral("--burst '%1': expected 0 to 16777216").arg(v));
        }
    }
    // Leaves before the checks on the line, so that --help or --version works without --pty,
    // --device or --tcp.
    if (o->help || o->version)
        return true;
    // Adding the three tests catches both mistakes at once: 0 when no line is named, 2 or 3 when
    // several are.
    if (int(!o->ptyLink.isEmpty()) + int(!o->device.isEmpty()) + int(o->tcp) != 1)
        return fail(QStringLiteral("give exactly one of --pty LINK, --device PATH and --tcp [HOST:]PORT"));
    // The rate a client sets on a pty is what it hears; a TCP client sets none.
    if (o->strictBaud && o->tcp)
        return fail(QStringLiteral("--strict-baud has no meaning with --tcp: a TCP client sets no rate"));
    if (o->replace && o->ptyLink.isEmpty())
        return fail(QStringLiteral("--replace goes with --pty"));
    return true;
}

// Expects options that parseSimOptions has accepted: the casts to quint8 rely on its range checks.
void applySimOptions(const SimOptions &o, ModuleEngine *e)
{
    // 0 is a valid address, so a value below zero is what leaves the engine's own address in
    // place.
    if (o.address >= 0)
        e->setAddress(quint8(o.address));
    // Applied in the order given, so for a register named twice the later value stands. Naming
    // register 0 also stops its drift.
    for (const auto &r : o.regs)
        e->setReg(r.first, r.second);
    // A set, so that a position given twice counts once: --sensor for positions 3, 3 and 5 leaves
    // 2 attached sensors, and position 3 holds the later serial number.
    QSet<int> positions;
    for (const auto &s : o.sensors) {
        e->setSensor(s.first, s.second);
        positions.insert(s.first);
    }
    if (!o.newSerial.isEmpty())
        e->setNewSerial(o.newSerial);
    e->setKeepsWrites(!o.forgetWrites);
    // --attached 0 is a real setting, so the test is for 0 or more; below that the count of
    // positions is used.
    e->setAttached(o.attached >= 0 ? o.attached : int(positions.size()));
    // Last, so that the other modules start with the state given above.
    for (int a : o.modules)
        e->addModule(quint8(a));
    e->setCollide(o.collide);
}

// The faults are applied in a fixed order, whatever their order on the command line: replace the
// reply, turn it into an exception, spoil the CRC, cut the end, then add bytes around it. Each
// step works on the result of the one before.
QByteArray shapeReply(const QByteArray &reply, const SimOptions &o)
{
    QByteArray b = reply;
    // An empty reply means the module stays silent, and --reply does not make it speak.
    if (!o.reply.isEmpty() && !b.isEmpty())
        b = withCrc(o.reply);
    // Runs after --reply, so with both options the exception is what goes out, built from the
    // first two bytes of the replacement.
    if (o.exceptionCode > 0 && b.size() >= 2) {
        QByteArray e;
        // An exception repeats the address and sets the top bit of the function code: a reply
        // starting 01 03 with code 2 becomes 01 83 02 and a new CRC.
        e.append(b.at(0)).append(char(quint8(b.at(1)) | 0x80)).append(char(o.exceptionCode));
        b = withCrc(e);
    }
    // Flipping all bits of the last byte gives a value that surely differs from the right one, for
    // example 3C becomes C3. It comes after the steps that compute a CRC, which would otherwise
    // repair it.
    if (o.badCrc && !b.isEmpty())
        b[b.size() - 1] = char(quint8(b.at(b.size() - 1)) ^ 0xFF);
    // A count larger than the reply leaves nothing of it. As the cut follows the CRC step, --short
    // 1 with --bad-crc removes the very byte that was spoiled.
    b.chop(qMin<qsizetype>(o.shortBy, b.size()));
    // Added last, so --bad-crc and --short act on the reply's own bytes and not on these, and the
    // CRC does not cover them.
    return o.junk + b + o.extra;
}
