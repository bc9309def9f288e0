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

// SipHash-1-3 of bytes given a piece at a time: keyed, and not invertible
// without the key, as CPython hashes str and bytes. A directory's path is
// hashed once, and each name in it from there.
class HashStream {
   public:
    explicit HashStream(const HashKey& key);
    HashStream& feed(const char* p, size_t n);
    uint64_t finish() const;

    struct State {
        uint64_t v0, v1, v2, v3;
        void round();
        void absorb(uint64_t m);
    };

   private:
    State s_;
    uint64_t tail_ = 0;  // the bytes fed since the last whole word, little-endian
    size_t total_ = 0;   // bytes fed
};

// The same hash of the `n` bytes at `p`, given in one piece.
uint64_t hashName(const char* p, size_t n, const HashKey& key);

}  // namespace tarnex
