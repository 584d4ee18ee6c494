#include "app/adapters.h"

QList<SerialAdapter> listSerialAdapters()
{
    return {};
}

std::optional<SerialAdapter> adapterForDevice(const QString &)
{
    return std::nullopt;
}
