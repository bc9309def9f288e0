// The catalog's objects and its plain-linkage functions.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "catalog.h"
#include "interrupt.h"
#include "newlines.h"
#include "sort.h"
#include "store.h"
#include "sys.h"
#include "walk.h"

namespace {

// Throwing needs the C++ runtime's per-thread exception state, which the
// loader allocates on first use. Touching it at load means the loading
// thread's first exception (often bad_alloc) does not itself need memory;
// without this the process aborts where the scan should return -4.
// (volatile: the call is declared pure, and an unused result would be dropped.)
[[maybe_unused]] volatile int exceptionStateReady = std::uncaught_exceptions();

}  // namespace

// Both exist before the module's initialiser can run; destruction runs in
// reverse at unload.
tarnex::RecordArray files;
tarnex::NameIndex fileMap;

namespace {

constexpr size_t kReadSize = 256 * 1024;

// Positions come straight from Python; one outside the catalog is refused
// rather than read.
const fileStructure& at(int index) {
    if (index < 0 || static_cast<size_t>(index) >= files.size())
        throw std::out_of_range("file index " + std::to_string(index) +
                                " is out of range for a catalog of " +
                                std::to_string(files.size()) + " files");
    return files[static_cast<size_t>(index)];
}

// Whether the end of the file came before the end its size gives. A network
// file system whose link went down (sshfs) ends every read there, as if the
// file ended. Kernel files (sysfs, /proc and the like) give a nominal size
// instead: there the size says nothing. A file shrunk during the count has
// its new size, and its count stands.
bool endedEarly(int fd, long long total) {
    struct stat st;
    if (fstat(fd, &st) != 0) return true;
    if (!S_ISREG(st.st_mode) || st.st_size <= total) return false;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return true;
    // The magic numbers of linux/magic.h, which not every set of headers has.
    constexpr unsigned long kKernelFileSystems[] = {
        0x62656572,  // sysfs
        0x9fa0,      // proc
        0x64626720,  // debugfs
        0x74726163,  // tracefs
        0x73636673,  // securityfs
        0x62656570,  // configfs
        0x27e0eb,    // cgroup
        0x63677270,  // cgroup2
        0xcafe4a11,  // bpf
        0xde5e81e4,  // efivarfs
    };
    auto type = static_cast<unsigned long>(fs.f_type);
    return std::find(std::begin(kKernelFileSystems), std::end(kKernelFileSystems), type) ==
           std::end(kKernelFileSystems);
}

long long countLines(const char* path) {
    // An open that waits (a FIFO with no writer) and every read are ended
    // by a signal whose handler says stop, and go on after one that does
    // not; an endless source (/dev/zero, a FIFO fed for ever) is asked
    // about stopping after every read.
    tarnex::Fd file(tarnex::retrying([&] { return open(path, O_RDONLY | O_CLOEXEC); }));
    if (file.fd < 0) return -1;
    posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // A fixed buffer, so one endless line costs no more memory than many short ones.
    std::unique_ptr<char[]> buf(new char[kReadSize]);
    long long lines = 0;  // 64 bits on every target: a 32-bit long overflows
    long long total = 0;
    char last = '\n';
    for (;;) {
        ssize_t n = tarnex::retrying([&] { return read(file.fd, buf.get(), kReadSize); });
        // Any failed read, a directory's first one included, means the
        // count is not the file's.
        if (n < 0) return -1;
        if (n == 0) break;
        total += n;
        lines += static_cast<long long>(tarnex::countNewlines(buf.get(), static_cast<size_t>(n)));
        last = buf[static_cast<size_t>(n) - 1];
        tarnex::checkInterrupt();
    }
    if (endedEarly(file.fd, total)) return -1;
    return last == '\n' ? lines : lines + 1;
}

// Indexing a large catalog takes a while: once the interrupt check has said
// stop, during the walk or since, it goes on only this long from then
// before the catalog is cut where it got to.
bool indexingStops(void*) {
    constexpr auto kGrace = std::chrono::milliseconds(30);
    return tarnex::stopRequested() &&
           std::chrono::steady_clock::now() > tarnex::stopTime() + kGrace;
}

}  // namespace

extern "C" {

int populateData(const char* path) {
    tarnex::beginCall();
    files.clear();
    tarnex::scanProgress.files = 0;
    tarnex::scanProgress.bytes = 0;
    fileMap.forgetUnindexed();
    if (!path) return -1;
    fileMap.beginScan(fileMap.names().end());
    int code;
    try {
        code = tarnex::walkTree(path, files, fileMap);
    } catch (const tarnex::Interrupted&) {
        code = tarnex::kInterrupted;
    } catch (const tarnex::ThreadExit&) {
        throw;
    } catch (...) {
        code = -4;
    }
    // The walk indexes as it goes; whatever ended it, the rest of what it
    // found is indexed too; when stopped, for a few tens of milliseconds at most.
    bool whole = fileMap.indexMore(files.data(), files.size(), true, &indexingStops, nullptr);
    // Records the index did not get to carry hashes in their lengths still.
    const size_t indexed = std::min(fileMap.indexed(), files.size());
    tarnex::carried::unpack(files.data() + indexed, files.size() - indexed);
    if (whole && fileMap.indexed() < files.size()) {
        files.truncate(fileMap.indexed());
        code = tarnex::kInterrupted;
    }
    // Out of memory for the index, the records stay, those from the first
    // it had no room for on unindexed.
    fileMap.endScan(files.size());
    if (!whole) return -4;
    return code;
}

void getScanProgress(long long* count, long long* bytes) {
    *count = tarnex::scanProgress.files.load(std::memory_order_relaxed);
    *bytes = tarnex::scanProgress.bytes.load(std::memory_order_relaxed);
}

int getFileCount() { return static_cast<int>(files.size()); }

unsigned long long getTotalBytes(unsigned long long* high) {
    // Sizes are below 2^63 each, so the low word overflows at most once per record.
    unsigned long long low = 0, carry = 0;
    for (const fileStructure& f : files) {
        unsigned long long before = low;
        low += static_cast<unsigned long long>(f.size);
        carry += low < before;
    }
    if (high) *high = carry;
    return low;
}

const char* getFileName(int index) { return at(index).name; }

long long getFileSize(int index) { return at(index).size; }

fileStructure* getFiles(size_t* count) {
    if (count) *count = files.size();
    return files.empty() ? nullptr : files.data();
}

void sortFileOnByte() {
    std::sort(files.begin(), files.end(),
              [](const fileStructure& a, const fileStructure& b) { return a.size < b.size; });
}

void sortFileOnName() { tarnex::sortByName(files.data(), files.size()); }

long long searchFile(const char* name) {
    if (!name) return -3;
    return fileMap.find(name, std::strlen(name));
}

long long maxFile() {
    if (files.empty()) return -1;
    long long best = files[0].size;
    for (const fileStructure& f : files) best = std::max(best, f.size);
    return best;
}

long long lineCount(const char* path) {
    if (!path) return -1;
    tarnex::beginCall();
    try {
        return countLines(path);
    } catch (const tarnex::Interrupted&) {
        return -1;
    }
}

}  // extern "C"
