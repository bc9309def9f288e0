#include "links.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <utility>

#include "interrupt.h"
#include "sys.h"

namespace tarnex {
namespace {

using String = std::pmr::string;
using Components = LinkComponents;

// The components of `path`, without the empty and "." ones, which name
// nothing.
void appendComponents(std::string_view path, Components& out) {
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") out.emplace_back(part);
        i = j + 1;
    }
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name under which `parent` lists the directory `child`; 0 or an errno.
int nameInParent(int parent, const struct stat& child, String& name) {
    std::unique_ptr<char[]> buf(new char[kListingBytes]);
    // First the entries whose inode number matches; a mount point is listed
    // with its covered inode, so then every directory is asked.
    for (int pass = 0; pass < 2; ++pass) {
        if (lseek(parent, 0, SEEK_SET) != 0) return errno;
        for (;;) {
            pollInterrupt();
            ssize_t n = retrying([&] { return readDirectory(parent, buf.get(), kListingBytes); });
            if (n < 0) return errno;
            if (n == 0) break;
            for (ssize_t pos = 0; pos < n;) {
                Dirent d = direntAt(buf.get() + pos);
                pos += d.reclen;
                if (isDotOrDotDot(d.name)) continue;
                if (pass == 0 ? d.ino != child.st_ino : d.type != DT_DIR && d.type != DT_UNKNOWN)
                    continue;
                struct stat st;
                pollInterrupt();
                if (retrying([&] { return fstatat(parent, d.name, &st, AT_SYMLINK_NOFOLLOW); }) ==
                        0 &&
                    sameFile(st, child)) {
                    name = d.name;
                    return 0;
                }
            }
        }
    }
    return ENOENT;
}

// The canonical path of the directory open as `fd`, as components from "/".
int canonicalComponents(int fd, const std::string& path, const OpenAt& openAt, Components& out) {
    out.clear();
    // /proc knows the answer when it is mounted and the path is short.
    char link[32], buf[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
        std::string_view path(buf, static_cast<size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() < kDeleted.size() ||
            path.substr(path.size() - kDeleted.size()) != kDeleted) {
            appendComponents(path, out);
            return 0;
        }
    }
    // Else resolve the path it was opened by, which needs no more than search
    // permission on the way, as long as the answer fits in PATH_MAX...
    struct stat st, pst;
    if (fstat(fd, &st) != 0) return failure(errno);
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    if (real && real.get()[0] == '/' && stat(real.get(), &pst) == 0 && sameFile(st, pst)) {
        appendComponents(real.get(), out);
        return 0;
    }
    // ... and beyond it climb to "/", finding each directory's name in its
    // parent, which needs read permission on every directory above.
    Fd cur(openAt(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.fd < 0) return failure(errno);
    for (;;) {
        pollInterrupt();
        if (fstat(cur.fd, &st) != 0) return failure(errno);
        Fd parent(openAt(cur.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.fd < 0) return failure(errno);
        if (fstat(parent.fd, &pst) != 0) return failure(errno);
        if (sameFile(st, pst)) break;
        String name(out.get_allocator());
        if (int err = nameInParent(parent.fd, st, name)) return failure(err);
        out.push_back(std::move(name));
        cur.reset(std::exchange(parent.fd, -1));
    }
    std::reverse(out.begin(), out.end());
    return 0;
}

int readLink(int dfd, const char* name, String& out) {
    out.resize(256);
    for (;;) {
        ssize_t n = retrying([&] { return readlinkat(dfd, name, out.data(), out.size()); });
        if (n < 0) return errno;
        if (static_cast<size_t>(n) < out.size()) {
            out.resize(static_cast<size_t>(n));
            return 0;
        }
        out.resize(out.size() * 2);
    }
}

// `target` relative to `base`, both canonical: climb out of what `base` does
// not share with it, then descend.
void relativeTo(const Components& target, const Components& base, String& out) {
    size_t common = 0;
    while (common < target.size() && common < base.size() && target[common] == base[common])
        ++common;
    out.clear();
    for (size_t i = common; i < base.size(); ++i) out += "../";
    for (size_t i = common; i < target.size(); ++i) out.append(target[i]).push_back('/');
    if (!out.empty()) out.pop_back();
}

// Follows the link `name` in the directory `dfd`, whose canonical path is
// `where`, to the file it ends at; leaves that file's canonical path in
// `where`. 0 or a scan code.
int followLink(int dfd, const char* name, const OpenAt& openAt, Components& where) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit for one resolution
    int links = 0;
    Fd owned;
    int cur = dfd;
    // Components still to resolve, the next one last.
    Components todo(where.get_allocator());
    todo.emplace_back(name);
    String target(where.get_allocator());
    while (!todo.empty()) {
        pollInterrupt();
        String comp = std::move(todo.back());
        todo.pop_back();
        if (comp == "..") {
            // `where` is canonical, so the parent is simply one component up.
            if (!where.empty()) where.pop_back();
            int fd = openAt(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return failure(errno);
            owned.reset(fd);
            cur = fd;
            continue;
        }
        struct stat st;
        if (retrying([&] { return fstatat(cur, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0)
            return failure(errno);
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return kFsError;  // ELOOP
            if (int err = readLink(cur, comp.c_str(), target)) return failure(err);
            if (!target.empty() && target.front() == '/') {
                where.clear();
                int fd = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0) return failure(errno);
                owned.reset(fd);
                cur = fd;
            }
            Components parts(where.get_allocator());
            appendComponents(target, parts);
            todo.insert(todo.end(), std::make_move_iterator(parts.rbegin()),
                        std::make_move_iterator(parts.rend()));
            continue;
        }
        if (todo.empty()) {
            // The kernel found a regular file here a moment ago.
            if (!S_ISREG(st.st_mode)) return kFsError;
            where.push_back(std::move(comp));
            return 0;
        }
        if (!S_ISDIR(st.st_mode)) return kFsError;  // ENOTDIR
        int fd = openAt(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return failure(errno);
        owned.reset(fd);
        cur = fd;
        where.push_back(std::move(comp));
    }
    return kFsError;  // a link to nothing at all
}

// openat2(2) and its argument, which the headers of older systems (those
// the portable wheels are built against among them) do not have.
#ifndef SYS_openat2
#define SYS_openat2 437
#endif
struct OpenHow {
    uint64_t flags, mode, resolve;
};
constexpr uint64_t kResolveNoSymlinks = 0x04;  // RESOLVE_NO_SYMLINKS

// Whether the kernel has no openat2 (older than 5.6, or a sandbox that does
// not know it): then every link takes the way above.
std::atomic<bool> noOpenat2{false};

// Opens `path` relative to `dfd` (or "/") as O_PATH, refusing any link on
// the way; -1 when it cannot.
int openWithoutLinks(int dfd, const String& path, uint64_t flags) {
    OpenHow how = {flags | O_PATH | O_CLOEXEC, 0, kResolveNoSymlinks};
    DescriptorGate::Pass pass(descriptorGate);
    int fd = static_cast<int>(
        syscall(SYS_openat2, path.front() == '/' ? AT_FDCWD : dfd, path.c_str(), &how, sizeof how));
    // (Not EPERM, which a FUSE server may answer for one path alone.)
    if (fd < 0 && errno == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
    return fd;
}

// `where` with the components of `path` applied one by one, ".." taking
// one off: right for a path the kernel resolved without meeting a link.
void applyPath(const String& path, Components& where) {
    Components parts(where.get_allocator());
    appendComponents(path, parts);
    if (path.front() == '/') where.clear();
    for (String& part : parts) {
        if (part != "..")
            where.push_back(std::move(part));
        else if (!where.empty())
            where.pop_back();
    }
}

// Most links name a regular file by a path on which no component is a link,
// or name another link by such a path (a name kept in /etc/alternatives,
// say), and so on to a file. The kernel proves the directory part of each
// target free of links in one open that refuses every link on the way, and
// then the canonical path is the link's directory with the target's
// components applied one by one, ".." taking one off. That costs a readlink,
// an open and a status query a link, where the way above costs a status
// query and an open for each component. False when a target is not such a
// path, or anything at all fails: the way above then decides, and reports
// what it meets.
bool followDirectly(int dfd, const char* name, Components& where) {
    if (noOpenat2.load(std::memory_order_relaxed)) return false;
    constexpr int kMaxLinks = 40;  // the kernel's own limit for one resolution
    const auto alloc = where.get_allocator();
    Components at(where, alloc);
    Fd owned;
    int cur = dfd;
    String link(name, alloc), target(alloc);
    for (int links = 0; links < kMaxLinks; ++links) {
        if (readLink(cur, link.c_str(), target) != 0 || target.empty()) return false;
        // The last component is looked at by itself: it may be a link.
        const std::string_view whole(target);
        const size_t slash = whole.rfind('/');
        String last(slash == std::string_view::npos ? whole : whole.substr(slash + 1), alloc);
        if (last.empty() || last == "." || last == "..") return false;
        if (slash != std::string_view::npos) {
            String dir(whole.substr(0, slash + 1), alloc);
            int fd = openWithoutLinks(cur, dir, O_DIRECTORY);
            if (fd < 0) return false;
            owned.reset(fd);
            cur = fd;
            applyPath(dir, at);
        }
        struct stat st;
        if (retrying([&] { return fstatat(cur, last.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0)
            return false;
        if (S_ISREG(st.st_mode)) {
            at.push_back(std::move(last));
            where = std::move(at);
            return true;
        }
        if (!S_ISLNK(st.st_mode)) return false;
        link = std::move(last);
    }
    return false;
}

}  // namespace

int LinkRoot::canonical(const OpenAt& openAt, const Components*& out) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (known_) {
            out = &parts_;
            return 0;
        }
    }
    // Found without the lock (it may wait for descriptors that other jobs,
    // perhaps about to ask for it too, hold); a failure is not kept.
    Components parts(&resource_);
    if (int rc = canonicalComponents(fd_, path_, openAt, parts)) return rc;
    std::lock_guard<std::mutex> lock(mu_);
    if (!known_) {
        parts_ = std::move(parts);
        known_ = true;
    }
    out = &parts_;
    return 0;
}

int LinkNamer::name(int dfd, std::string_view relDir, const char* link, ScanArray<char>& out) {
    const Components* root;
    if (int rc = root_.canonical(openAt_, root)) return rc;
    if (!room_) {
        room_ = root_.memory().allocate(kRoom);
        held_.setRoom(static_cast<char*>(room_), kRoom);
    }
    held_.reset();  // whatever the last link held is gone
    // The walk never enters a link, so the directory's canonical path is the
    // root's followed by the names below it.
    Components where(*root, &held_);
    appendComponents(relDir, where);
    if (!followDirectly(dfd, link, where))  // which leaves `where` as it was
        if (int rc = followLink(dfd, link, openAt_, where)) return rc;
    String name(&held_);
    relativeTo(where, *root, name);
    out.reserve(root_.memory(), name.size() + 1);
    out.append(name.c_str(), name.size() + 1);
    return 0;
}

}  // namespace tarnex
