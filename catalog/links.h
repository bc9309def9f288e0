// Names for symbolic links that end at a regular file. Internal to the catalog.
#pragma once

#include <functional>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "scanmem.h"

namespace tarnex {

// openat(2), or a stand-in that frees descriptors and retries when the
// process has run out of them.
using OpenAt = std::function<int(int dfd, const char* name, int flags)>;

// A link is recorded under its target's path relative to the root, both
// fully resolved. The resolution follows the link the way the kernel does,
// one component at a time relative to descriptors, so it never needs an
// absolute path and reaches as deep as the kernel does.

// A path as its components. What a resolution holds as it goes lives in
// the scan's memory (ScanResource), as the names it ends with do.
using LinkComponents = std::pmr::vector<std::pmr::string>;

// The root of a scan, whose canonical path the first link met has found
// once for the whole scan.
class LinkRoot {
   public:
    // `path` is the path the root was opened by, as `fd`.
    LinkRoot(int fd, std::string path, ScanMemory& memory)
        : fd_(fd), path_(std::move(path)), memory_(memory), resource_(memory) {
        // Room for a root of some depth, made before any worker starts.
        // (Under UBSan the one check of the resource's type is made here
        // too, while descriptors are to be had: the check needs one.)
        try {
            parts_.reserve(8);
        } catch (const std::bad_alloc&) {
            // Made when the first link needs it.
        }
    }
    int fd() const { return fd_; }
    ScanMemory& memory() { return memory_; }
    // 0, with the root's canonical path as components from "/", or a scan code.
    int canonical(const OpenAt& openAt, const LinkComponents*& out);
    // No link is named any more: what the root's path held goes back to
    // the scan's memory before its end.
    void forget() {
        LinkComponents(&resource_).swap(parts_);
        known_ = false;
    }

   private:
    const int fd_;
    const std::string path_;
    ScanMemory& memory_;
    ScanResource resource_;
    std::mutex mu_;
    LinkComponents parts_{&resource_};
    bool known_ = false;
};

class LinkNamer {
   public:
    LinkNamer(LinkRoot& root, OpenAt openAt)
        : root_(root), openAt_(std::move(openAt)), held_(root.memory()) {}
    LinkNamer(const LinkNamer&) = delete;
    LinkNamer& operator=(const LinkNamer&) = delete;
    ~LinkNamer() { ScanMemory::release(room_); }

    // The name for the link `name` in the directory `dfd`, which is `relDir`
    // (empty, or ending in a slash) below the root, NUL-terminated, in the
    // scan's memory. 0 or a scan code; throws std::bad_alloc.
    int name(int dfd, std::string_view relDir, const char* name, ScanArray<char>& out);

   private:
    LinkRoot& root_;
    OpenAt openAt_;
    // What one resolution holds, most often within a room kept from link
    // to link.
    ScanResource held_;
    static constexpr size_t kRoom = 2048;
    void* room_ = nullptr;
};

}  // namespace tarnex
