#include "newlines.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tarnex {
namespace {

// The SIMD kernels below count matches in byte lanes (a compare yields 0xFF,
// subtracting it adds one) and fold them to a total every 255 blocks, before
// a lane can wrap; this one is for the tails they leave and for other CPUs.
size_t countNewlinesPortable(const char* p, size_t n) {
    return static_cast<size_t>(std::count(p, p + n, '\n'));
}

#if defined(__x86_64__)
size_t countNewlinesSse2(const char* p, size_t n) {
    const __m128i nl = _mm_set1_epi8('\n');
    size_t total = 0, i = 0;
    while (n - i >= 16) {
        __m128i acc = _mm_setzero_si128();
        size_t blocks = std::min<size_t>((n - i) / 16, 255);
        for (size_t b = 0; b < blocks; ++b, i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
        }
        __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
        total += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<size_t>(_mm_extract_epi16(sums, 4));
    }
    return total + countNewlinesPortable(p + i, n - i);
}

__attribute__((target("avx2"))) size_t countNewlinesAvx2(const char* p, size_t n) {
    const __m256i nl = _mm256_set1_epi8('\n');
    size_t total = 0, i = 0;
    while (n - i >= 128) {
        // Four independent accumulators keep the loads in flight.
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        size_t blocks = std::min<size_t>((n - i) / 128, 255);
        for (size_t b = 0; b < blocks; ++b, i += 128) {
            const __m256i* q = reinterpret_cast<const __m256i*>(p + i);
            a0 = _mm256_sub_epi8(a0, _mm256_cmpeq_epi8(_mm256_loadu_si256(q), nl));
            a1 = _mm256_sub_epi8(a1, _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 1), nl));
            a2 = _mm256_sub_epi8(a2, _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 2), nl));
            a3 = _mm256_sub_epi8(a3, _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 3), nl));
        }
        const __m256i zero = _mm256_setzero_si256();
        __m256i sums = _mm256_add_epi64(
            _mm256_add_epi64(_mm256_sad_epu8(a0, zero), _mm256_sad_epu8(a1, zero)),
            _mm256_add_epi64(_mm256_sad_epu8(a2, zero), _mm256_sad_epu8(a3, zero)));
        total += static_cast<size_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                     _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
    }
    return total + countNewlinesSse2(p + i, n - i);
}
#endif

using CountFn = size_t (*)(const char*, size_t);

#if defined(__x86_64__)
// Asked of the CPU directly rather than through the compiler's runtime: the
// runtime the release build links has a feature probe that reports nothing.
// AVX2 needs the CPU to have it and the kernel to save the YMM registers.
bool cpuRunsAvx2() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const unsigned osxsave = 1u << 27, avx = 1u << 28;
    if ((c & (osxsave | avx)) != (osxsave | avx)) return false;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6) != 0x6) return false;  // XMM and YMM state enabled
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 5)) != 0;
}
#endif

CountFn pickCounter() {
#if defined(__x86_64__)
    return cpuRunsAvx2() ? countNewlinesAvx2 : countNewlinesSse2;
#else
    return countNewlinesPortable;
#endif
}

const CountFn chosen = pickCounter();

}  // namespace

size_t countNewlines(const char* p, size_t n) { return chosen(p, n); }

}  // namespace tarnex
