// Ordering records by name. Internal to the catalog.
#pragma once

#include <stddef.h>

#include "catalog.h"

namespace tarnex {

// Sorts by name in unsigned byte order, a name before any longer name it
// begins. Names hold no NUL byte.
void sortByName(fileStructure* records, size_t n);

}  // namespace tarnex
