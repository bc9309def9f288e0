// The hash of names in the index. Internal to the catalog.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tarnex {

// A secret, drawn afresh for each process (and again whenever the index
// decides its key has been found out), so that nobody who names files can
// choose names that all land on one slot.
struct HashKey {
    uint64_t k0, k1;
};

// 128 bits from the kernel's random source, or failing that from whatever
// varies between processes and calls.
HashKey randomKey();

// SipHash-1-3 of the `n` bytes at `p`: keyed, and not invertible without
// the key, as CPython hashes str and bytes.
uint64_t hashName(const char* p, size_t n, const HashKey& key);

}  // namespace tarnex
