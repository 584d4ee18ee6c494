/*
 * Prints the failed property to stderr, then aborts the process.
 */
#include "fuzz/fuzzinput.h"

#include <cstdio>
#include <cstdlib>

void fuzzFail(const char *what)
{
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}
