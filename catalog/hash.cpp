#include "hash.h"

#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tarnex {
namespace {

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t loadLittle(const char* p) {
    uint64_t w;
    memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

}  // namespace

inline void HashStream::State::round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

inline void HashStream::State::absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
}

namespace {

HashStream::State initial(const HashKey& key) {
    return {key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
            key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
}

// The whole words at `p`, leaving `p` and `n` at the bytes after them.
inline void absorbWords(HashStream::State& s, const char*& p, size_t& n) {
    for (; n >= 8; p += 8, n -= 8) s.absorb(loadLittle(p));
}

// Fewer than eight bytes as the low bytes of a word.
inline uint64_t partWord(const char* p, size_t n) {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i)
        w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return w;
}

inline uint64_t finalize(HashStream::State s, uint64_t tail, size_t total) {
    s.absorb(tail | static_cast<uint64_t>(total) << 56);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

HashStream::HashStream(const HashKey& key) : s_(initial(key)) {}

HashStream& HashStream::feed(const char* p, size_t n) {
    size_t have = total_ % 8;
    total_ += n;
    // Whole words straight from `p` once the last one is complete.
    for (; have != 0 && n > 0; --n, ++p) {
        tail_ |= static_cast<uint64_t>(static_cast<unsigned char>(*p)) << (8 * have);
        if (++have == 8) {
            s_.absorb(tail_);
            tail_ = 0;
            have = 0;
        }
    }
    if (n >= 8) {
        // In registers for the loop: through `this`, every word would be
        // stored back in case `p` pointed at it.
        State s = s_;
        absorbWords(s, p, n);
        s_ = s;
    }
    tail_ |= partWord(p, n);
    return *this;
}

uint64_t HashStream::finish() const { return finalize(s_, tail_, total_); }

// HashStream(key).feed(p, n).finish(), without the stream's bookkeeping:
// every lookup in the index hashes its name.
uint64_t hashName(const char* p, size_t n, const HashKey& key) {
    HashStream::State s = initial(key);
    const size_t total = n;
    absorbWords(s, p, n);
    return finalize(s, partWord(p, n), total);
}

HashKey randomKey() {
    HashKey key{};
    char* out = reinterpret_cast<char*>(&key);
    size_t got = 0;
    while (got < sizeof key) {
        ssize_t n = getrandom(out + got, sizeof key - got, GRND_NONBLOCK);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (got == sizeof key) return key;
    // No random source yet (early boot, a seccomp filter): a key that still
    // differs between processes and between calls, if one a patient local
    // attacker might guess.
    static uint64_t calls;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    uint64_t seed =
        mix(static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 30) ^
            (static_cast<uint64_t>(getpid()) << 12) ^ ++calls ^ reinterpret_cast<uintptr_t>(&key));
    return HashKey{mix(seed ^ key.k0), mix(seed + 0x9E3779B97F4A7C15ull ^ key.k1)};
}

}  // namespace tarnex
