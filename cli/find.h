#pragma once
// Where is the module: the fixed-address read, which any module answers with its own address.

#include "cli/rtulink.h"

#include <QString>
#include <optional>

struct FoundModule
{
    int address = 0;
    int baud = 0;
};

// Asks the line at the link's rate; nothing, with the reason in *error, when no module answers.
std::optional<FoundModule> findOne(RtuLink &link, QString *error);
