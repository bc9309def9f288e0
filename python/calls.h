// How a call into the catalog meets the interpreter: one call at a time
// through a lock of the module's own, and the long calls (a scan, a line
// count) made with the GIL let go, taking it back now and then to run signal
// handlers and report progress.
#pragma once

#include <Python.h>

namespace bridge {

// Takes the module's lock for the call named `name` (for messages) on this
// thread. A call that comes from code run inside another on the same thread
// (a signal handler, a progress callback, a finalizer) is refused with
// RuntimeError; a call from another thread waits for the one running, with
// the GIL let go, and on the main thread runs signal handlers while it
// waits. False with a Python exception set when refused or when a handler
// raised; otherwise `waited` (when given) says whether the GIL was let go.
bool enterCall(const char* name, bool* waited = nullptr);
void leaveCall();

// enterCall and leaveCall for a scope; throws pybind11's error_already_set.
class CallScope {
   public:
    explicit CallScope(const char* name);
    ~CallScope() { leaveCall(); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

// Runs work() with the GIL let go, under the lock the caller holds; the
// catalog's interrupt check takes the GIL back briefly to run signal
// handlers (on the main thread) and to call `progress(files, bytes)` (when
// not null) about every 0.1 s. Returns with the GIL held, whatever work()
// does; a handler's or progress's exception is then set.
template <typename Work>
auto withoutGil(PyObject* progress, Work work) -> decltype(work());

// What withoutGil needs outside the template.
struct Released {
    Released(PyObject* progress);
    ~Released();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
};

// Registers the catalog's interrupt check; once, at import.
void installInterruptCheck();

template <typename Work>
auto withoutGil(PyObject* progress, Work work) -> decltype(work()) {
    Released scope(progress);
    return work();
}

}  // namespace bridge
