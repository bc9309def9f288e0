#include "pieces.h"

namespace tarnex {

Pieces::~Pieces() {
    undoSplit();
    for (auto& w : pieces_) {
        w->giveUp();
        unshare(*w);
    }
}

void Pieces::add(std::unique_ptr<Wide> w) {
    pieces_.push_back(std::move(w));
    Wide& last = *pieces_.back();
    last.shared = host_.share(last);
}

bool Pieces::split(std::unique_ptr<Wide> like, uint64_t from, size_t entries) {
    if (!planSplit(split_, from, entries, host_.sharers())) return false;
    like->split = &split_;
    like->ranges = split_.ranges.size();
    like->next.store(1, std::memory_order_relaxed);
    split_.carrier = std::move(like);
    split_.carrier->shared = host_.share(*split_.carrier);
    if (!split_.carrier->shared) undoSplit();
    return splitting();
}

bool Pieces::join(int fd) {
    Wide& carrier = *split_.carrier;
    size_t k;
    while (carrier.claim(&k)) readRange(carrier, split_.ranges[k], fd, host_);
    unshare(carrier);
    bool whole = true, ended = false;
    size_t count = pieces_.size();
    for (size_t i = 1; i < split_.ranges.size(); ++i) {
        const Split::Range& r = split_.ranges[i];
        // Past the listing's end, a range holds nothing.
        whole = whole && r.done && !(ended && !r.pieces.empty());
        ended = ended || r.reachedEnd;
        count += r.pieces.size();
    }
    try {
        if (whole) pieces_.reserve(count);
    } catch (const std::bad_alloc&) {
        whole = false;
    }
    if (whole) {
        for (auto& r : split_.ranges)
            for (auto& w : r.pieces) pieces_.push_back(std::move(w));
    } else {
        splitsUndone.fetch_add(1, std::memory_order_relaxed);
    }
    undoSplit();
    return whole;
}

void Pieces::undoSplit() {
    if (!splitting()) return;
    split_.carrier->giveUp();
    unshare(*split_.carrier);
    for (auto& r : split_.ranges) {
        for (auto& w : r.pieces) {
            if (!w) continue;
            w->giveUp();
            unshare(*w);
        }
    }
    split_.ranges.clear();
    split_.carrier.reset();
}

}  // namespace tarnex
