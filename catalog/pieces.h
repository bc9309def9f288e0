// A wide directory's listing, in the pieces its entries are shared out
// by (wide.h), and, where the rest of it is read in ranges (split.h), the
// ranges'. Internal to the catalog.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "split.h"
#include "wide.h"

namespace tarnex {

// Whatever ends the job, no piece goes while a worker may read or measure it.
class Pieces {
   public:
    explicit Pieces(HelpHost& host) : host_(host) {}
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;
    ~Pieces();

    // Takes `w`, and offers it to the workers.
    void add(std::unique_ptr<Wide> w);
    // Once no worker measures `w` any more.
    void unshare(Wide& w) {
        if (w.shared) host_.unshare(w);
        w.shared = false;
    }

    // The rest of the listing of the directory `like` describes, from
    // position `from` on, `entries` read before it, to be read in ranges,
    // the first by the job: offered to the workers. False where it is not
    // worth it, or nobody could help.
    bool split(std::unique_ptr<Wide> like, uint64_t from, size_t entries);
    bool splitting() const { return split_.carrier != nullptr; }
    // Where the job's own range ends.
    uint64_t ownEnd() const { return split_.ranges.front().to; }
    // The job's own range read: reads the ranges nobody took with `fd`,
    // and once every reader is done, their pieces follow the job's in
    // listing order. False where the split is undone: then the job reads
    // on from where its range ended.
    bool join(int fd);
    // Every range's reader done, and the pieces of the ranges not taken
    // into the listing gone.
    void undoSplit();

    bool empty() const { return pieces_.empty(); }
    auto begin() { return pieces_.begin(); }
    auto end() { return pieces_.end(); }
    Wide& front() { return *pieces_.front(); }

   private:
    HelpHost& host_;
    std::vector<std::unique_ptr<Wide>> pieces_;
    Split split_;
};

}  // namespace tarnex
