#include "wide.h"

#include "dirjob.h"
#include "interrupt.h"

namespace tarnex {

LinkNamer plainNamer(JobHost& host) {
    return LinkNamer(host.linkRoot(), [](int dfd, const char* name, int flags) {
        return retrying([&] { return openat(dfd, name, flags); });
    });
}

void help(Wide& w, JobHost& host) {
    // A descriptor of its own: threads sharing one bounce its reference
    // count between their cores at every call.
    Fd fd(openat(w.fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) return;
    LinkNamer namer = plainNamer(host);
    size_t from, to;
    while (w.take(&from, &to)) {
        for (size_t i = from; i < to; ++i) {
            if (host.stopping()) {
                w.giveUp();
                return;
            }
            measure(w, i, fd.fd, namer, [](auto c) { return retrying(c); });
        }
    }
}

}  // namespace tarnex
