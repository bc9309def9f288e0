// Newline counting, the hot loop of lineCount. Internal to the catalog.
#pragma once

#include <stddef.h>

namespace tarnex {

// The number of '\n' bytes in p[0, n), with the fastest kernel this CPU runs.
size_t countNewlines(const char* p, size_t n);

}  // namespace tarnex
