/* Preloaded into a child interpreter: makes the system calls a scan and a
   line count make slow, as a network mount would, once SLOW_CALLS names them
   (set after start-up, so the interpreter itself starts at full speed).
   SLOW_CALLS is a comma-separated list of getdents, open, stat, readlink,
   read; SLOW_US the microseconds each call sleeps first. A signal that cuts
   the sleep short fails the call with EINTR, as an interruptible network
   file system does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int slowed(const char* what) {
    const char* list = getenv("SLOW_CALLS");
    if (!list) return 0;
    size_t n = strlen(what);
    for (const char* p = list; (p = strstr(p, what)); p += n)
        if ((p == list || p[-1] == ',') && (p[n] == ',' || p[n] == '\0')) return 1;
    return 0;
}

/* 0, or -1 with errno EINTR when a signal cut the wait short. */
static int wait_if(const char* what) {
    if (!slowed(what)) return 0;
    const char* us = getenv("SLOW_US");
    long n = us ? atol(us) : 1000;
    struct timespec t = {n / 1000000, (n % 1000000) * 1000};
    if (nanosleep(&t, NULL) != 0) return -1;
    return 0;
}

#define REAL(name) \
    static __typeof__(&name) real_##name; \
    if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

long syscall(long nr, ...) {
    va_list ap;
    va_start(ap, nr);
    long a = va_arg(ap, long), b = va_arg(ap, long), c = va_arg(ap, long);
    long d = va_arg(ap, long), e = va_arg(ap, long), f = va_arg(ap, long);
    va_end(ap);
    REAL(syscall);
    if (nr == SYS_getdents64 && wait_if("getdents") != 0) return -1;
    return real_syscall(nr, a, b, c, d, e, f);
}

int openat64(int dfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    REAL(openat64);
    if (wait_if("open") != 0) return -1;
    return real_openat64(dfd, path, flags, mode);
}

int openat(int dfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return openat64(dfd, path, flags, mode);
}

int fstatat64(int dfd, const char* path, struct stat64* st, int flags) {
    REAL(fstatat64);
    if (wait_if("stat") != 0) return -1;
    return real_fstatat64(dfd, path, st, flags);
}

int fstatat(int dfd, const char* path, struct stat* st, int flags) {
    return fstatat64(dfd, path, (struct stat64*)st, flags);
}

/* A build against glibc before 2.33 (the release wheel's) calls this instead. */
int __fxstatat64(int ver, int dfd, const char* path, struct stat64* st, int flags) {
    static int (*real)(int, int, const char*, struct stat64*, int);
    if (!real) real = (int (*)(int, int, const char*, struct stat64*, int))dlsym(RTLD_NEXT, "__fxstatat64");
    if (wait_if("stat") != 0) return -1;
    return real(ver, dfd, path, st, flags);
}

ssize_t readlinkat(int dfd, const char* path, char* buf, size_t n) {
    REAL(readlinkat);
    if (wait_if("readlink") != 0) return -1;
    return real_readlinkat(dfd, path, buf, n);
}

ssize_t read(int fd, void* buf, size_t n) {
    REAL(read);
    if (fd > 2 && wait_if("read") != 0) return -1;
    return real_read(fd, buf, n);
}
