#include "hash.h"

#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tarnex {
namespace {

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

struct SipState {
    uint64_t v0, v1, v2, v3;

    void round() {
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

    void absorb(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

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

SipState initial(const HashKey& key) {
    return SipState{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                    key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
}

uint64_t finalize(SipState s, uint64_t tail, size_t n) {
    s.absorb(tail | static_cast<uint64_t>(n) << 56);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t hashName(const char* p, size_t n, const HashKey& key) {
    SipState s = initial(key);
    const size_t total = n;
    for (; n >= 8; p += 8, n -= 8) s.absorb(loadLittle(p));
    uint64_t tail = 0;
    for (size_t i = 0; i < n; ++i)
        tail |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return finalize(s, tail, total);
}

HashStream::HashStream(const HashKey& key) {
    SipState s = initial(key);
    v0_ = s.v0, v1_ = s.v1, v2_ = s.v2, v3_ = s.v3;
}

void HashStream::absorb(uint64_t m) {
    SipState s{v0_, v1_, v2_, v3_};
    s.absorb(m);
    v0_ = s.v0, v1_ = s.v1, v2_ = s.v2, v3_ = s.v3;
}

HashStream& HashStream::feed(const char* p, size_t n) {
    size_t have = total_ % 8;
    total_ += n;
    // Whole words straight from `p` once the last one is complete.
    for (; have != 0 && n > 0; --n, ++p) {
        tail_ |= static_cast<uint64_t>(static_cast<unsigned char>(*p)) << (8 * have);
        if (++have == 8) {
            absorb(tail_);
            tail_ = 0;
            have = 0;
        }
    }
    if (n >= 8) {
        SipState s{v0_, v1_, v2_, v3_};
        for (; n >= 8; p += 8, n -= 8) s.absorb(loadLittle(p));
        v0_ = s.v0, v1_ = s.v1, v2_ = s.v2, v3_ = s.v3;
    }
    for (size_t i = 0; i < n; ++i)
        tail_ |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return *this;
}

uint64_t HashStream::finish() const {
    return finalize(SipState{v0_, v1_, v2_, v3_}, tail_, total_);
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
