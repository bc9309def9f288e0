// System-call helpers shared by the walk and link resolution. Internal to the catalog.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "gate.h"

// Every file size and offset the catalog handles is 64-bit, on 32-bit
// targets too.
static_assert(sizeof(off_t) == 8,
              "the catalog needs 64-bit file sizes: define _FILE_OFFSET_BITS=64");

namespace tarnex {

constexpr int kFsError = -3;
constexpr int kOtherError = -4;

// The walk reports an exhausted heap like any other allocation failure, even
// when it is the kernel or libc that ran out.
inline int failure(int err) { return err == ENOMEM ? kOtherError : kFsError; }

inline bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

inline bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// Closes a descriptor on every way out of a scope, exceptions included.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(-1); }
    void reset(int f) {
        if (fd >= 0) gatedClose(fd);
        fd = f;
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Listings are read with the getdents64 system call itself (glibc's wrapper
// is recent), into buffers of our own; the record layout is the kernel's
// (until a job packs a listing it keeps: see Dir::listing).
// A read of this size takes most directories whole.
constexpr size_t kListingBytes = 32 * 1024;

inline ssize_t readDirectory(int fd, char* buf, size_t n) {
    return static_cast<ssize_t>(syscall(SYS_getdents64, fd, buf, n));
}

struct Dirent {
    const char* name;
    unsigned char type;
    unsigned short reclen;
    uint64_t ino;
    // The name's length, where whoever read the record found it already
    // (a packed listing's reader must, to find the next); else none.
    size_t known = SIZE_MAX;
    size_t length() const { return known != SIZE_MAX ? known : strlen(name); }
};

inline Dirent direntAt(const char* p) {
    Dirent d;
    memcpy(&d.ino, p, 8);
    memcpy(&d.reclen, p + 16, 2);
    d.type = static_cast<unsigned char>(p[18]);
    d.name = p + 19;
    return d;
}

inline bool isDotOrDotDot(const char* n) {
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// Entries in the `n` bytes of a listing at `buf`, "." and ".." included
// where the file system lists them (a FUSE server need not).
inline size_t countEntries(const char* buf, size_t n) {
    size_t entries = 0;
    for (size_t pos = 0; pos < n; ++entries) pos += direntAt(buf + pos).reclen;
    return entries;
}

}  // namespace tarnex
