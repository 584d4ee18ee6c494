#pragma once
// The name lookup of the network lines: getaddrinfo, or in a test one that takes its time, to
// show that an open keeps its time-out and that a lookup left behind cleans up after itself.

#include "line/sockets.h"

namespace line {

using Resolver = int (*)(const char *node, const char *service, const addrinfo *hints, addrinfo **res);
// nullptr: getaddrinfo. Not for use while a line opens.
void setResolver(Resolver resolver);

} // namespace line
