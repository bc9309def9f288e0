// Drives the catalog without Python, for builds the module cannot be: 32-bit
// targets, ThreadSanitizer. Each argument is one operation:
//   scan:PATH   prints "scan CODE COUNT TOTAL_HIGH TOTAL_LOW ALLOCS THREADS",
//               then one "SIZE NAME" line per record (names raw)
//   lines:PATH  prints "lines N"
//   find:NAME   prints "find SIZE"
// ALLOCS counts heap allocations made by the scan, THREADS the threads it
// started. Link with -Wl,--wrap=malloc,--wrap=calloc,--wrap=pthread_create.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "catalog.h"

static unsigned long allocs, threads;

extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

void* __wrap_malloc(size_t n) {
    __atomic_add_fetch(&allocs, 1, __ATOMIC_RELAXED);
    return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t m) {
    __atomic_add_fetch(&allocs, 1, __ATOMIC_RELAXED);
    return __real_calloc(n, m);
}
int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
    int rc = __real_pthread_create(t, a, f, arg);
    if (rc == 0) ++threads;
    return rc;
}
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* op = argv[i];
        if (strncmp(op, "scan:", 5) == 0) {
            allocs = threads = 0;
            int code = populateData(op + 5);
            unsigned long a = allocs, t = threads;
            unsigned long long high = 0, low = getTotalBytes(&high);
            size_t n = 0;
            fileStructure* r = getFiles(&n);
            printf("scan %d %zu %llu %llu %lu %lu\n", code, n, high, low, a, t);
            for (size_t k = 0; k < n; ++k) {
                printf("%lld ", r[k].size);
                fwrite(r[k].name, 1, r[k].length, stdout);
                putchar('\n');
            }
        } else if (strncmp(op, "lines:", 6) == 0) {
            printf("lines %ld\n", lineCount(op + 6));
        } else if (strncmp(op, "find:", 5) == 0) {
            printf("find %lld\n", searchFile(op + 5));
        } else {
            fprintf(stderr, "unknown operation %s\n", op);
            return 2;
        }
    }
    return 0;
}
