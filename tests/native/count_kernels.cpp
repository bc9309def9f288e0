// Checks every newline-counting kernel against std::count on buffers of
// awkward lengths, offsets and densities; the Python suite can only reach
// the one kernel this machine dispatches to. First prints the name of that
// kernel, for the suite to check against what the CPU offers.
#include <cstdio>
#include <random>

#include "../../catalog/newlines.cpp"

using namespace tarnex;

int main() {
    std::mt19937 rng(12345);
    std::vector<char> buf(300000);
    const CountFn kernels[] = {
        countNewlinesPortable,
#if defined(__x86_64__)
        countNewlinesSse2,
        countNewlinesAvx2,
#endif
    };
#if defined(__x86_64__)
    const bool avx2 = cpuRunsAvx2();
    std::printf("kernel %s\n", chosen == countNewlinesAvx2   ? "avx2"
                               : chosen == countNewlinesSse2 ? "sse2"
                                                             : "other");
#else
    std::printf("kernel portable\n");
#endif
    int failures = 0;
    for (int density : {0, 1, 50, 100}) {  // percent of bytes that are newlines
        for (char& c : buf) c = (rng() % 100 < unsigned(density)) ? '\n' : char(rng() % 256 | 1);
        for (size_t len : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(127),
                           size_t(128), size_t(129), size_t(4080), size_t(4096), size_t(32640),
                           size_t(32768), size_t(32769), size_t(65536 + 77), size_t(299000)}) {
            for (size_t offset : {size_t(0), size_t(1), size_t(7), size_t(31)}) {
                size_t want =
                    size_t(std::count(buf.data() + offset, buf.data() + offset + len, '\n'));
                if (countNewlines(buf.data() + offset, len) != want) ++failures;
                for (size_t k = 0; k < sizeof kernels / sizeof kernels[0]; ++k) {
                    if (k == 2 && !avx2) continue;
                    size_t got = kernels[k](buf.data() + offset, len);
                    if (got != want) {
                        std::printf("kernel %zu: density %d len %zu offset %zu: %zu != %zu\n", k,
                                    density, len, offset, got, want);
                        ++failures;
                    }
                }
            }
        }
    }
    std::printf("%s\n", failures ? "FAILED" : "ok");
    return failures != 0;
}
