// The directory walk behind populateData. Internal to the catalog.
#pragma once

#include <atomic>

#include "store.h"

namespace tarnex {

// Walks the tree at `path` (not null) depth first, each directory in listing
// order, appending a record to `out` for every regular file (and every link
// that ends at one) with its name written into `index`'s store, and indexing
// them as it goes (the scan begun: NameIndex::beginScan()). Returns 0, -1, -2,
// -3 or -4 as populateData does; after -3 or -4 `out` holds exactly the
// records met before the failure.
// What the scan in progress has recorded so far, for its progress reports:
// the walk writes it, on whichever thread it runs, and the thread that asks
// the interrupt check reads it meanwhile.
struct ScanProgress {
    std::atomic<long long> files{0};
    std::atomic<long long> bytes{0};  // stops at the largest value rather than wrap
};
extern ScanProgress scanProgress;

int walkTree(const char* path, RecordArray& out, NameIndex& index);

}  // namespace tarnex
