#include "cli/find.h"

#include "address/addressframes.h"
#include "link/requests.h"

std::optional<FoundModule> findOne(RtuLink &link, QString *error)
{
    const RtuLink::Result r = link.exchange(addressframes::readAddressFrame(), requests::ReadAddress.reply);
    if (!r.ok) {
        *error = QStringLiteral("no module answers the fixed-address read at %1 baud: %2")
                     .arg(link.settings().baud)
                     .arg(r.error);
        return std::nullopt;
    }
    return FoundModule{int(quint8(r.reply.at(0))), link.settings().baud};
}
