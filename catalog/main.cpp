#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <memory_resource>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "catalog.h"

namespace {

// fileMap never erases a name, so its nodes and keys are bump-allocated
// from large blocks: no per-allocation malloc header or size-class rounding,
// and entries inserted together sit together. Bucket arrays are large and
// replaced on growth; they come from the heap and go back to it.
class IndexArena final : public std::pmr::memory_resource {
   public:
    IndexArena() = default;
    IndexArena(const IndexArena&) = delete;
    IndexArena& operator=(const IndexArena&) = delete;
    ~IndexArena() override {
        for (void* block : blocks_) ::operator delete(block);
    }

   private:
    static constexpr size_t kBlock = 1 << 20;
    static constexpr size_t kSmall = 256;

    void* do_allocate(size_t bytes, size_t align) override {
        if (bytes > kSmall || align > alignof(std::max_align_t))
            return std::pmr::new_delete_resource()->allocate(bytes, align);
        size_t at = (used_ + align - 1) & ~(align - 1);
        if (blocks_.empty() || at + bytes > kBlock) {
            blocks_.reserve(blocks_.size() + 1);
            blocks_.push_back(::operator new(kBlock));
            at = 0;
        }
        used_ = at + bytes;
        return static_cast<char*>(blocks_.back()) + at;
    }

    void do_deallocate(void* p, size_t bytes, size_t align) override {
        // A small block is a node (or an early bucket array) and stays until
        // the arena goes.
        if (bytes > kSmall || align > alignof(std::max_align_t))
            std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }

    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }

    std::vector<void*> blocks_;
    size_t used_ = 0;
};

IndexArena indexArena;  // before fileMap: it must outlive the map's nodes

// The names of the current catalog. Every scan destroys all records before
// it adds any, so it can drop the names' storage wholesale and start afresh;
// packed end to end they take the bytes they hold and no more.
std::pmr::monotonic_buffer_resource nameArena(64 * 1024);

// Throwing needs the C++ runtime's per-thread exception state, which the
// loader allocates on first use. Touching it at load means the loading
// thread's first exception (often bad_alloc) does not itself need memory;
// without this the process aborts where the scan should return -4.
// (volatile: the call is declared pure, and an unused result would be dropped.)
[[maybe_unused]] volatile int exceptionStateReady = std::uncaught_exceptions();

}  // namespace

// Construction order matters only in that both exist before the module's
// initialiser can run; destruction runs in reverse at unload.
std::vector<fileStructure> files;
std::pmr::unordered_map<std::pmr::string, long long> fileMap{&indexArena};

namespace {

constexpr int kFsError = -3;
constexpr int kOtherError = -4;

// The walk reports an exhausted heap like any other allocation failure, even
// when it is the kernel or libc that ran out.
int failure(int err) { return err == ENOMEM ? kOtherError : kFsError; }

bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

// Closes a descriptor on every way out of a scope, exceptions included.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
};

// Canonical absolute path of an open descriptor. /proc gives it without a
// PATH_MAX-sized detour through every component; where /proc is not mounted
// the path `fallback()` returns is resolved the slow way.
template <typename Fallback>
bool canonicalPath(int fd, Fallback fallback, std::string& out) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    ssize_t n = readlink(link, buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
        out.assign(buf, static_cast<size_t>(n));
        return true;
    }
    std::unique_ptr<char, decltype(&std::free)> real(realpath(fallback().c_str(), nullptr),
                                                     &std::free);
    if (!real) return false;
    out = real.get();
    return true;
}

// `target` relative to the directory `base`; both are canonical absolute
// paths, so the answer is purely lexical: climb out of what `base` does not
// share with `target`, then descend.
std::string relativeTo(std::string_view target, std::string_view base) {
    size_t common = 0;  // length of the shared leading components, up to a slash
    size_t i = 0;
    while (i < target.size() && i < base.size() && target[i] == base[i]) {
        ++i;
        if (target[i - 1] == '/') common = i;
    }
    if (i == base.size() && (i == target.size() || target[i] == '/')) common = i;
    if (common < base.size() && base[common] == '/') ++common;
    std::string out;
    for (size_t j = common; j < base.size(); ++j)
        if (j == common || base[j - 1] == '/') out += "../";
    std::string_view rest = target.substr(std::min(common, target.size()));
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty() && !out.empty()) out.pop_back();
    out.append(rest);
    return out;
}

// Depth-first walk holding one open directory per level of the current path,
// so that every system call is relative to a descriptor: no path is ever
// longer than one name, and trees deeper than PATH_MAX scan like any other.
// Listings are read with getdents64 into one buffer per level, reused from
// directory to directory, which spares a DIR allocation and an fstat per
// directory.
class Walker {
   public:
    explicit Walker(std::string root) : root_(std::move(root)) {}
    ~Walker() {
        for (Frame& f : stack_)
            if (f.fd >= 0) close(f.fd);
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Takes ownership of `rootFd`.
    int run(int rootFd) {
        rootFd_ = rootFd;
        try {
            buffer(0);
            stack_.push_back(Frame{rootFd, 0, 0, 0});
        } catch (...) {
            close(rootFd);
            throw;
        }
        while (!stack_.empty()) {
            size_t depth = stack_.size() - 1;
            char* buf = buffers_[depth].get();
            if (stack_[depth].pos == stack_[depth].len) {
                ssize_t n = syscall(SYS_getdents64, stack_[depth].fd, buf, kListing);
                if (n < 0) return failure(errno);
                if (n == 0) {
                    close(stack_[depth].fd);
                    rel_.resize(stack_[depth].prefix);
                    stack_.pop_back();
                    continue;
                }
                stack_[depth].pos = 0;
                stack_[depth].len = static_cast<size_t>(n);
            }
            const auto* entry = reinterpret_cast<const dirent64*>(buf + stack_[depth].pos);
            stack_[depth].pos += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            // visit() may push a frame; nothing above holds a reference into stack_.
            int rc = visit(stack_[depth].fd, name, entry->d_type);
            if (rc != 0) return rc;
        }
        return 0;
    }

   private:
    static constexpr size_t kListing = 32 * 1024;

    struct Frame {
        int fd;
        size_t prefix;    // length of rel_ before this directory's name was appended
        size_t pos, len;  // unread part of this level's listing buffer
    };

    char* buffer(size_t depth) {
        while (buffers_.size() <= depth) buffers_.emplace_back(new char[kListing]);
        return buffers_[depth].get();
    }

    int visit(int dfd, const char* name, unsigned char type) {
        struct stat st;
        switch (type) {
            case DT_REG:
                // The size query follows links, as the listing may be stale.
                if (fstatat(dfd, name, &st, 0) != 0) return failure(errno);
                if (!S_ISREG(st.st_mode)) return kFsError;
                return add(name, st.st_size);
            case DT_DIR:
                return descend(dfd, name);
            case DT_LNK:
                return visitLink(dfd, name);
            case DT_UNKNOWN:
                if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return vanished(errno) ? 0 : failure(errno);
                if (S_ISREG(st.st_mode)) return add(name, st.st_size);
                if (S_ISDIR(st.st_mode)) return descend(dfd, name);
                if (S_ISLNK(st.st_mode)) return visitLink(dfd, name);
                return 0;
            default:  // devices, FIFOs, sockets: never opened, never recorded
                return 0;
        }
    }

    int add(const char* name, long long size) {
        std::pmr::string path(&nameArena);
        path.reserve(rel_.size() + std::strlen(name));
        path.append(rel_).append(name);
        return record(std::move(path), size);
    }

    int record(std::pmr::string path, long long size) {
        files.push_back(fileStructure{std::move(path), size});
        return 0;
    }

    int descend(int dfd, const char* name) {
        buffer(stack_.size());
        stack_.push_back(Frame{-1, rel_.size(), 0, 0});
        int fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            stack_.pop_back();
            // An unreadable directory is left out, not an error.
            return err == EACCES ? 0 : failure(err);
        }
        stack_.back().fd = fd;
        rel_.append(name).push_back('/');
        return 0;
    }

    // A link is recorded only when it ends at a regular file, and then under
    // the target's own path relative to the root, which may climb out of it.
    int visitLink(int dfd, const char* name) {
        struct stat st;
        if (fstatat(dfd, name, &st, 0) != 0) return vanished(errno) ? 0 : failure(errno);
        if (!S_ISREG(st.st_mode)) return 0;

        FdGuard link{openat(dfd, name, O_PATH | O_CLOEXEC)};
        if (link.fd < 0) return failure(errno);
        auto linkPath = [&] { return root_ + "/" + rel_ + name; };
        std::string target;
        if (!canonicalPath(link.fd, linkPath, target) || !canonicalRoot()) return kFsError;
        return record(std::pmr::string(relativeTo(target, canonRoot_), &nameArena), st.st_size);
    }

    bool canonicalRoot() {
        return !canonRoot_.empty() || canonicalPath(rootFd_, [this] { return root_; }, canonRoot_);
    }

    std::string root_;
    int rootFd_ = -1;
    std::string canonRoot_;  // resolved on the first link met
    std::string rel_;        // current directory below the root, with a trailing slash
    std::vector<Frame> stack_;
    std::vector<std::unique_ptr<char[]>> buffers_;  // listing buffer per depth
};

int scan(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return vanished(errno) ? -1 : failure(errno);
    if (!S_ISDIR(st.st_mode)) return -2;

    Walker walker(path);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? 0 : failure(errno);
    return walker.run(fd);
}

// Indexes the records of this scan in walk order, so a name met twice keeps
// the later size. Done once at the end rather than per file: the index is
// sized once for what was found instead of rehashing its whole content again
// and again as it grows, which was most of a large scan's user time. (Sized
// for a rescan of the same names; names new to the index grow it as usual.)
// If memory runs out part way, the records not indexed are dropped, so that
// every record left in `files` is in `fileMap`, as a per-file index would
// have left them.
bool indexFiles() {
    size_t indexed = 0;
    try {
        try {
            fileMap.reserve(std::max(fileMap.size(), files.size()));
        } catch (const std::bad_alloc&) {
            // Grow as we go instead; the inserts below fail if memory is truly gone.
        }
        for (; indexed < files.size(); ++indexed)
            fileMap.insert_or_assign(files[indexed].name, files[indexed].size);
    } catch (...) {
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(indexed), files.end());
        return false;
    }
    return true;
}

// Newline counting, the hot loop of lineCount. Matches are accumulated as
// byte lanes (a compare yields 0xFF, subtracting it adds one) and folded to a
// total every 255 blocks, before a lane can wrap.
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

CountFn pickCounter() {
#if defined(__x86_64__)
    __builtin_cpu_init();  // this runs from a static initialiser, maybe before libgcc's
    if (__builtin_cpu_supports("avx2")) return countNewlinesAvx2;
    return countNewlinesSse2;
#else
    return countNewlinesPortable;
#endif
}

const CountFn countNewlines = pickCounter();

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

}  // namespace

extern "C" {

int populateData(const char* path) {
    files.clear();
    nameArena.release();
    if (!path) return -1;
    int code;
    try {
        code = scan(path);
    } catch (...) {
        code = kOtherError;
    }
    // Whatever ended the walk, what it found so far is indexed too.
    return indexFiles() ? code : kOtherError;
}

int getFileCount() { return static_cast<int>(files.size()); }

long long getTotalBytes() {
    long long total = 0;
    for (const fileStructure& f : files) total += f.size;
    return total;
}

const char* getFileName(int index) { return at(index).name.c_str(); }

long long getFileSize(int index) { return at(index).size; }

fileStructure* getFiles(size_t* count) {
    if (count) *count = files.size();
    return files.empty() ? nullptr : files.data();
}

void sortFileOnByte() {
    std::sort(files.begin(), files.end(),
              [](const fileStructure& a, const fileStructure& b) { return a.size < b.size; });
}

void sortFileOnName() {
    // std::string's < compares as unsigned bytes, shorter prefix first.
    std::sort(files.begin(), files.end(),
              [](const fileStructure& a, const fileStructure& b) { return a.name < b.name; });
}

long long searchFile(const char* name) {
    if (!name) return -3;
    auto it = fileMap.find(std::pmr::string(name));
    return it == fileMap.end() ? -3 : it->second;
}

long long maxFile() {
    if (files.empty()) return -1;
    long long best = files.front().size;
    for (const fileStructure& f : files) best = std::max(best, f.size);
    return best;
}

long lineCount(const char* path) {
    if (!path) return -1;
    FdGuard file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return -1;
    posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // A fixed buffer, so one endless line costs no more memory than many short ones.
    std::unique_ptr<char[]> buf(new char[kReadSize]);
    long lines = 0;
    char last = '\n';
    for (;;) {
        ssize_t n = read(file.fd, buf.get(), kReadSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A failed read ends the count; the unfinished line is not counted.
            last = '\n';
            break;
        }
        if (n == 0) break;
        lines += static_cast<long>(countNewlines(buf.get(), static_cast<size_t>(n)));
        last = buf[static_cast<size_t>(n) - 1];
    }
    return last == '\n' ? lines : lines + 1;
}

}  // extern "C"
