#include "wide.h"

#include "interrupt.h"

namespace tarnex {

LinkNamer plainNamer(LinkRoot& root) {
    return LinkNamer(root, [](int dfd, const char* name, int flags) {
        return retrying([&] { return gatedOpenat(dfd, name, flags); });
    });
}

void help(Wide& w, HelpHost& host) noexcept {
    // A descriptor of its own: threads sharing one bounce its reference
    // count between their cores at every call. (Short of descriptors, the
    // job's own, which stays open until every helper is done.)
    Fd own(gatedOpenat(w.fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int fd = own.fd >= 0 ? own.fd : w.fd;
    LinkNamer namer = plainNamer(host.linkRoot());
    size_t from, to;
    unsigned ticks = 0;
    while (!host.urgent() && w.take(&from, &to)) {
        for (size_t i = from; i < to; ++i) {
            if (host.stopping(ticks)) {
                w.giveUp();
                return;
            }
            if (!measure(w, i, fd, namer, [](auto c) { return retrying(c); })) return;
        }
    }
}

}  // namespace tarnex
