#include "wide.h"

#include "dirjob.h"
#include "interrupt.h"

namespace tarnex {

void help(Wide& w, const JobHost& host) {
    // A descriptor of its own: threads sharing one bounce its reference
    // count between their cores at every call.
    Fd fd(openat(w.fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) return;
    size_t from, to;
    while (w.take(&from, &to)) {
        for (size_t i = from; i < to; ++i) {
            if (host.stopping()) {
                w.giveUp();
                return;
            }
            classify(fd.fd, direntAt(w.listing + w.entries[i]), w.found[i],
                     [](auto c) { return retrying(c); });
        }
    }
}

}  // namespace tarnex
