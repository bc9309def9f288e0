// File-system hooks for the catalog driver. Linked with -Wl,--wrap for each
// call below (tests/native_driver.py lists them), they see every call the
// catalog makes to open a file, list a directory or query a status, and the
// environment changes what the file system seems to do:
//   LIBTARNEX_NO_TYPES=N         listings give every Nth entry as DT_UNKNOWN (1: all)
//   LIBTARNEX_NO_DOTS=1          listings leave out "." and "..", as a FUSE server may
//   LIBTARNEX_SLOW_LISTING=USEC  each listing read first sleeps USEC microseconds
//   LIBTARNEX_SLOW_STATUS=USEC   each status query first sleeps USEC microseconds
//   LIBTARNEX_FAIL_PREFIX=TEXT   status queries of names beginning TEXT fail (EIO)
//   LIBTARNEX_NO_MODE=NAME       listings give entries named NAME as DT_UNKNOWN, and
//                                their status queries succeed with no file type in
//                                the mode, as Linux's NFS client gives an entry whose
//                                type the server sent as invalid
//   LIBTARNEX_TYPE_BYTE=NAME:HEX[,NAME:HEX...]
//                                listings give entries named NAME that type byte, as
//                                a FUSE server may
//   LIBTARNEX_MOVE_ON_REOPEN=[FROM:]TO
//                                the first time a directory is opened again (by the
//                                name in the directory it was opened by before),
//                                FROM (else that directory) is renamed TO first
//   LIBTARNEX_REPLACE_ON_REOPEN=DIR:FILL
//                                the first time a directory is opened again, DIR
//                                is made anew first: removed with what FILL
//                                also holds, made again (ext4 gives it the inode number
//                                just freed), given back its other entries and FILL's
//   LIBTARNEX_SWAP_AFTER_LIST=DIR:TARGET
//                                once a listing of DIR has been read to its end, DIR
//                                is renamed DIR.swapped and a link DIR -> TARGET made
//   LIBTARNEX_FALLING_POSITIONS=1  listings read through a descriptor that was ever
//                                moved (lseek) say their first entry's next one lies
//                                before the listing's start, as no file system that
//                                lists in hash order would
//   LIBTARNEX_LISTING_CAP=BYTES  listing reads return at most BYTES
//   LIBTARNEX_NO_OPENAT2=1       openat2 fails with ENOSYS, as on kernels before 5.6
//   LIBTARNEX_NO_PROCESS_MADVISE=1  process_madvise fails with ENOSYS, as on kernels
//                                before 5.10 (or in a sandbox that refuses it)
//   LIBTARNEX_TRACE=FILE         each call appends "TID CALL RESULT PATH" to FILE:
//                                RESULT "ok" or E and the errno; PATH where the call
//                                went, resolved as the kernel resolves it now (a
//                                descriptor through /proc/self/fd, an opened file by
//                                the descriptor opened, a name through the directories
//                                before its last component, which is not followed)
// The DIR of a swap is compared with what /proc/self/fd gives: an absolute
// path without links. Names are compared with their last component.
#include "fs_hooks.h"

#include <atomic>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

extern "C" {
long __real_syscall(long, ...);
int __real_openat64(int, const char*, int, ...);
int __real_open64(const char*, int, ...);
int __real_fstatat64(int, const char*, struct stat*, int);
int __real_fstat64(int, struct stat*);
int __real_stat64(const char*, struct stat*);
int __real_lstat64(const char*, struct stat*);
int __real_statx(int, const char*, int, unsigned, struct statx*);
int __real_name_to_handle_at(int, const char*, struct file_handle*, int*, int);
int __real_open_by_handle_at(int, struct file_handle*, int);
ssize_t __real_readlinkat(int, const char*, char*, size_t);
ssize_t __real_getdents64(int, void*, size_t);
off_t __real_lseek64(int, off_t, int);
}

namespace {

long noTypes;                  // blank every this many entries' types; 0 for none
bool noDots;                   // leave "." and ".." out of listings
long slowListing, slowStatus;  // microseconds
const char* failPrefix;
const char* noMode;
bool noOpenat2;  // the kernel as if older than openat2
bool noProcessMadvise;
bool fallingPositions;
size_t listingCap;  // bytes a listing read returns at most; 0 for no cap
constexpr int kSeekable = 1 << 16;
std::atomic<bool> seeked[kSeekable];  // descriptors ever moved, while falling
std::vector<std::pair<std::string, unsigned char>> typeBytes;
std::string moveFrom, moveTo;         // emptied once done
std::string replaceDir, replaceFill;  // emptied once done
std::string swapDir, swapTarget;
int swapDone, reopenDone;
int traceFd = -1;

std::pair<std::string, std::string> split(const char* v) {
    const char* colon = strchr(v, ':');
    if (!colon) return {v, ""};
    return {std::string(v, colon), colon + 1};
}

const char* baseName(const char* name) {
    const char* slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

bool blankMode(const char* name) { return noMode && name && strcmp(baseName(name), noMode) == 0; }

// --- the trace ---------------------------------------------------------------------

// Into `out` (PATH_MAX bytes): the path a descriptor is open on.
void fdPath(int fd, char* out) {
    char link[40];
    if (fd == AT_FDCWD)
        snprintf(link, sizeof link, "/proc/self/cwd");
    else
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, PATH_MAX - 1);
    if (n < 0) n = snprintf(out, PATH_MAX, "?fd%d", fd);
    out[n] = '\0';
}

// Into `out` (2 * PATH_MAX bytes): where `name` relative to `dfd` leads. The
// call having succeeded (`resolve`), the directories on the way are resolved
// as they are now, so that a path through a link shows where the link led.
void pathOf(int dfd, const char* name, bool resolve, char* out) {
    if (!name) {
        strcpy(out, "?null");
        return;
    }
    if (name[0] == '/')
        out[0] = '\0';
    else
        fdPath(dfd, out);
    if (name[0]) {
        if (name[0] != '/') strcat(out, "/");
        strncat(out, name, PATH_MAX - 1);
    }
    const char* last = baseName(name);
    bool dots = strcmp(last, ".") == 0 || strcmp(last, "..") == 0;
    if (!resolve || (!strchr(name, '/') && !dots)) return;
    char real[PATH_MAX];
    if (dots) {
        if (realpath(out, real)) strcpy(out, real);
        return;
    }
    char* slash = strrchr(out, '/');
    *slash = '\0';
    char rest[PATH_MAX];
    snprintf(rest, sizeof rest, "%s", slash + 1);
    if (realpath(out, real))
        snprintf(out, 2 * PATH_MAX, "%s/%s", real, rest);
    else
        *slash = '/';
}

void trace(const char* call, long rc, int err, const char* path) {
    char line[3 * PATH_MAX];
    char result[16];
    if (rc < 0)
        snprintf(result, sizeof result, "E%d", err);
    else
        strcpy(result, "ok");
    int n = snprintf(line, sizeof line, "%ld %s %s %s\n", static_cast<long>(gettid()), call, result,
                     path);
    if (n > 0 && write(traceFd, line, static_cast<size_t>(std::min<int>(n, sizeof line - 1))) < 0)
        perror("trace");
}

void traceAt(const char* call, long rc, int err, int dfd, const char* name) {
    if (traceFd < 0) return;
    char path[2 * PATH_MAX];
    pathOf(dfd, name, rc >= 0, path);
    trace(call, rc, err, path);
}

void traceDescriptor(const char* call, long rc, int err, int fd) {
    if (traceFd < 0) return;
    char path[PATH_MAX];
    fdPath(fd, path);
    trace(call, rc, err, path);
}

// An open: the file opened, or where the name led if none.
void traceOpen(const char* call, long rc, int err, int dfd, const char* name) {
    if (rc >= 0)
        traceDescriptor(call, rc, err, static_cast<int>(rc));
    else
        traceAt(call, rc, err, dfd, name);
}

// --- what happens at fixed moments --------------------------------------------------

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

int removeOne(const char* path, const struct stat*, int, FTW*) { return remove(path); }

void moveAll(const std::string& from, const std::string& to) {
    for (const std::string& e : entries(from))
        if (rename((from + "/" + e).c_str(), (to + "/" + e).c_str()) != 0) perror("rename");
}

void makeAnew(const std::string& dir, const std::string& fill) {
    std::string hold = dir + ".hold";
    if (mkdir(hold.c_str(), 0700) != 0) perror("mkdir");
    std::vector<std::string> replaced = entries(fill);
    for (const std::string& e : entries(dir)) {
        bool inFill = false;
        for (const std::string& r : replaced) inFill = inFill || r == e;
        if (!inFill && rename((dir + "/" + e).c_str(), (hold + "/" + e).c_str()) != 0)
            perror("rename");
    }
    if (nftw(dir.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS) != 0) perror("nftw");
    if (mkdir(dir.c_str(), 0755) != 0) perror("mkdir");
    moveAll(hold, dir);
    rmdir(hold.c_str());
    moveAll(fill, dir);
}

// Where `name` in `dfd` leads, as a key for the directories opened so far.
std::string openKey(int dfd, const char* name) {
    char dir[PATH_MAX];
    fdPath(dfd, dir);
    return std::string(dir) + "/" + name;
}

pthread_mutex_t openedLock = PTHREAD_MUTEX_INITIALIZER;
std::vector<std::string>* opened = new std::vector<std::string>;  // never freed: used at exit

bool openedBefore(const std::string& key) {
    pthread_mutex_lock(&openedLock);
    bool again = std::find(opened->begin(), opened->end(), key) != opened->end();
    pthread_mutex_unlock(&openedLock);
    return again;
}

bool watchingReopens() { return !moveTo.empty() || !replaceDir.empty(); }

// Before `name` in `dfd` is opened with `flags`: the first time a directory
// is opened again, as the walk reopens one it let go of.
void beforeOpen(int dfd, const char* name, long flags) {
    if (!name || !(flags & O_DIRECTORY) || (flags & O_PATH) || !watchingReopens()) return;
    if (__atomic_load_n(&reopenDone, __ATOMIC_ACQUIRE) || !openedBefore(openKey(dfd, name))) return;
    if (__atomic_exchange_n(&reopenDone, 1, __ATOMIC_ACQ_REL)) return;
    if (!moveTo.empty()) {
        int rc = moveFrom.empty() ? renameat(dfd, name, AT_FDCWD, moveTo.c_str())
                                  : rename(moveFrom.c_str(), moveTo.c_str());
        if (rc != 0) perror("rename");
    }
    if (!replaceDir.empty()) makeAnew(replaceDir, replaceFill);
}

void afterOpen(int dfd, const char* name, long flags, long rc) {
    if (rc < 0 || !name || !(flags & O_DIRECTORY) || (flags & O_PATH) || !watchingReopens())
        return;
    std::string key = openKey(dfd, name);
    pthread_mutex_lock(&openedLock);
    opened->push_back(key);
    pthread_mutex_unlock(&openedLock);
}

// The calls the main thread (the one that calls the catalog) makes, while counted.
bool counting;
long callerOpens, callerListings, callerStatuses;

void countCaller(long* counter) {
    if (__atomic_load_n(&counting, __ATOMIC_RELAXED) && gettid() == getpid())
        __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
}

void afterListing(int fd, long n) {
    if (n != 0 || swapDir.empty() || __atomic_load_n(&swapDone, __ATOMIC_ACQUIRE)) return;
    char path[PATH_MAX];
    fdPath(fd, path);
    if (swapDir != path || __atomic_exchange_n(&swapDone, 1, __ATOMIC_ACQ_REL)) return;
    if (rename(path, (swapDir + ".swapped").c_str()) != 0) perror("rename");
    if (symlink(swapTarget.c_str(), path) != 0) perror("symlink");
}

// Leaves "." and ".." out of the `n` bytes of entries at `buf`; returns the bytes left.
long dropDots(char* buf, long n) {
    long to = 0;
    for (long pos = 0; pos < n;) {
        unsigned short reclen;
        memcpy(&reclen, buf + pos + 16, 2);
        const char* name = buf + pos + 19;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            memmove(buf + to, buf + pos, reclen);
            to += reclen;
        }
        pos += reclen;
    }
    return to;
}

void retype(char* buf, long n) {
    static long seen;  // across listings and threads: which ones get blanked matters little
    for (long pos = 0; pos < n;) {
        unsigned short reclen;
        memcpy(&reclen, buf + pos + 16, 2);
        const char* name = buf + pos + 19;
        if (noTypes > 0 && __atomic_fetch_add(&seen, 1, __ATOMIC_RELAXED) % noTypes == 0)
            buf[pos + 18] = DT_UNKNOWN;
        if (blankMode(name)) buf[pos + 18] = DT_UNKNOWN;
        for (const auto& t : typeBytes)
            if (t.first == name) buf[pos + 18] = static_cast<char>(t.second);
        pos += reclen;
    }
}

// Before a status query of `name`: true when it is to fail.
bool failStatus(const char* name) {
    countCaller(&callerStatuses);
    if (slowStatus > 0) usleep(static_cast<useconds_t>(slowStatus));
    if (failPrefix && name && strncmp(baseName(name), failPrefix, strlen(failPrefix)) == 0) {
        errno = EIO;
        return true;
    }
    return false;
}

// A listing read's room, as the cap leaves it (a file system may fill less
// than it is given).
size_t capped(size_t n) { return listingCap && n > listingCap ? listingCap : n; }

// A listing read of `fd` into `buf`, as `read` makes it.
template <typename Read>
long listed(int fd, char* buf, Read read) {
    countCaller(&callerListings);
    if (slowListing > 0) usleep(static_cast<useconds_t>(slowListing));
    long rc = read();
    int err = errno;
    if (rc > 0 && noDots) rc = dropDots(buf, rc);
    if (rc > 0) retype(buf, rc);
    if (rc > 0 && fallingPositions && fd >= 0 && fd < kSeekable && seeked[fd].load()) {
        const int64_t before = 0;
        memcpy(buf + 8, &before, 8);
    }
    traceDescriptor("getdents64", rc, err, fd);
    afterListing(fd, rc);
    errno = err;
    return rc;
}

}  // namespace

void countCallerCalls(bool on) {
    if (on) callerOpens = callerListings = callerStatuses = 0;
    __atomic_store_n(&counting, on, __ATOMIC_RELAXED);
}

void callerCalls(long* opens, long* listings, long* statuses) {
    *opens = callerOpens;
    *listings = callerListings;
    *statuses = callerStatuses;
}

void readFsHooks() {
    if (const char* v = getenv("LIBTARNEX_NO_TYPES")) noTypes = atol(v);
    noDots = getenv("LIBTARNEX_NO_DOTS") != nullptr;
    if (const char* v = getenv("LIBTARNEX_SLOW_LISTING")) slowListing = atol(v);
    if (const char* v = getenv("LIBTARNEX_SLOW_STATUS")) slowStatus = atol(v);
    failPrefix = getenv("LIBTARNEX_FAIL_PREFIX");
    noMode = getenv("LIBTARNEX_NO_MODE");
    noOpenat2 = getenv("LIBTARNEX_NO_OPENAT2") != nullptr;
    noProcessMadvise = getenv("LIBTARNEX_NO_PROCESS_MADVISE") != nullptr;
    fallingPositions = getenv("LIBTARNEX_FALLING_POSITIONS") != nullptr;
    if (const char* v = getenv("LIBTARNEX_LISTING_CAP")) listingCap = strtoull(v, nullptr, 10);
    if (const char* v = getenv("LIBTARNEX_TYPE_BYTE")) {
        std::string all(v);
        for (size_t i = 0; i <= all.size();) {
            size_t j = std::min(all.find(',', i), all.size());
            auto pair = split(all.substr(i, j - i).c_str());
            typeBytes.emplace_back(pair.first, strtoul(pair.second.c_str(), nullptr, 16));
            i = j + 1;
        }
    }
    if (const char* v = getenv("LIBTARNEX_MOVE_ON_REOPEN")) {
        if (strchr(v, ':'))
            std::tie(moveFrom, moveTo) = split(v);
        else
            moveTo = v;
    }
    if (const char* v = getenv("LIBTARNEX_REPLACE_ON_REOPEN"))
        std::tie(replaceDir, replaceFill) = split(v);
    if (const char* v = getenv("LIBTARNEX_SWAP_AFTER_LIST"))
        std::tie(swapDir, swapTarget) = split(v);
    if (const char* v = getenv("LIBTARNEX_TRACE")) {
        traceFd = __real_openat64(AT_FDCWD, v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (traceFd < 0) perror(v);
    }
}

extern "C" {
// Everything else passes through with as many arguments as a system call takes.
long __wrap_syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a) x = va_arg(ap, long);
    va_end(ap);
    const char* name = reinterpret_cast<const char*>(a[1]);
    long rc;
    switch (number) {
        case SYS_getdents64:
            return listed(static_cast<int>(a[0]), reinterpret_cast<char*>(a[1]), [&] {
                return __real_syscall(number, a[0], a[1], capped(static_cast<size_t>(a[2])));
            });
        case SYS_openat:
            countCaller(&callerOpens);
            beforeOpen(static_cast<int>(a[0]), name, a[2]);
            rc = __real_syscall(number, a[0], a[1], a[2], a[3]);
            afterOpen(static_cast<int>(a[0]), name, a[2], rc);
            traceOpen("sys_openat", rc, errno, static_cast<int>(a[0]), name);
            return rc;
#ifdef SYS_process_madvise
        case SYS_process_madvise:
            if (noProcessMadvise) {
                errno = ENOSYS;
                return -1;
            }
            return __real_syscall(number, a[0], a[1], a[2], a[3], a[4]);
#endif
        case SYS_openat2: {
            if (noOpenat2) {
                errno = ENOSYS;
                return -1;
            }
            uint64_t flags = 0;
            if (a[2]) memcpy(&flags, reinterpret_cast<const void*>(a[2]), 8);
            countCaller(&callerOpens);
            beforeOpen(static_cast<int>(a[0]), name, static_cast<long>(flags));
            rc = __real_syscall(number, a[0], a[1], a[2], a[3]);
            afterOpen(static_cast<int>(a[0]), name, static_cast<long>(flags), rc);
            traceOpen("sys_openat2", rc, errno, static_cast<int>(a[0]), name);
            return rc;
        }
        case SYS_statx: {
            rc = failStatus(name) ? -1 : __real_syscall(number, a[0], a[1], a[2], a[3], a[4]);
            int err = errno;
            if (rc == 0 && blankMode(name))
                reinterpret_cast<struct statx*>(a[4])->stx_mode &= ~S_IFMT;
            traceAt("sys_statx", rc, err, static_cast<int>(a[0]), name);
            errno = err;
            return rc;
        }
#ifdef SYS_newfstatat
        case SYS_newfstatat: {
            rc = failStatus(name) ? -1 : __real_syscall(number, a[0], a[1], a[2], a[3]);
            int err = errno;
            if (rc == 0 && blankMode(name))
                reinterpret_cast<struct stat*>(a[2])->st_mode &= ~S_IFMT;
            traceAt("sys_newfstatat", rc, err, static_cast<int>(a[0]), name);
            errno = err;
            return rc;
        }
#endif
        default:
            return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
}

int __wrap_openat64(int dfd, const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    countCaller(&callerOpens);
    beforeOpen(dfd, name, flags);
    int rc = __real_openat64(dfd, name, flags, mode);
    int err = errno;
    afterOpen(dfd, name, flags, rc);
    traceOpen("openat", rc, err, dfd, name);
    errno = err;
    return rc;
}

int __wrap_open64(const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    int rc = __real_open64(name, flags, mode);
    int err = errno;
    traceOpen("open", rc, err, AT_FDCWD, name);
    errno = err;
    return rc;
}

int __wrap_fstatat64(int dfd, const char* name, struct stat* st, int flags) {
    int rc = failStatus(name) ? -1 : __real_fstatat64(dfd, name, st, flags);
    int err = errno;
    if (rc == 0 && blankMode(name)) st->st_mode &= ~S_IFMT;
    traceAt("fstatat", rc, err, dfd, name);
    errno = err;
    return rc;
}

int __wrap_statx(int dfd, const char* name, int flags, unsigned mask, struct statx* sx) {
    int rc = failStatus(name) ? -1 : __real_statx(dfd, name, flags, mask, sx);
    int err = errno;
    if (rc == 0 && blankMode(name)) sx->stx_mode &= ~S_IFMT;
    traceAt("statx", rc, err, dfd, name);
    errno = err;
    return rc;
}

int __wrap_fstat64(int fd, struct stat* st) {
    int rc = __real_fstat64(fd, st);
    int err = errno;
    traceDescriptor("fstat", rc, err, fd);
    errno = err;
    return rc;
}

int __wrap_stat64(const char* name, struct stat* st) {
    int rc = __real_stat64(name, st);
    int err = errno;
    traceAt("stat", rc, err, AT_FDCWD, name);
    errno = err;
    return rc;
}

int __wrap_lstat64(const char* name, struct stat* st) {
    int rc = __real_lstat64(name, st);
    int err = errno;
    traceAt("lstat", rc, err, AT_FDCWD, name);
    errno = err;
    return rc;
}

int __wrap_name_to_handle_at(int dfd, const char* name, struct file_handle* h, int* mount,
                             int flags) {
    int rc = __real_name_to_handle_at(dfd, name, h, mount, flags);
    int err = errno;
    traceAt("name_to_handle_at", rc, err, dfd, name);
    errno = err;
    return rc;
}

int __wrap_open_by_handle_at(int mount, struct file_handle* h, int flags) {
    int rc = __real_open_by_handle_at(mount, h, flags);
    int err = errno;
    traceOpen("open_by_handle_at", rc, err, mount, "");
    errno = err;
    return rc;
}

ssize_t __wrap_readlinkat(int dfd, const char* name, char* buf, size_t size) {
    ssize_t rc = __real_readlinkat(dfd, name, buf, size);
    int err = errno;
    traceAt("readlinkat", rc, err, dfd, name);
    errno = err;
    return rc;
}

ssize_t __wrap_getdents64(int fd, void* buf, size_t n) {
    return listed(fd, static_cast<char*>(buf),
                  [&] { return __real_getdents64(fd, buf, capped(n)); });
}

off_t __wrap_lseek64(int fd, off_t to, int whence) {
    if (fallingPositions && fd >= 0 && fd < kSeekable) seeked[fd].store(true);
    return __real_lseek64(fd, to, whence);
}
}
