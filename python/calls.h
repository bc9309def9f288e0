// How a call into the catalog meets the interpreter: one call at a time
// through a lock of the module's own, and the long calls (a scan, a line
// count) made with the GIL let go, taking it back now and then to run signal
// handlers and report progress.
#pragma once

#include <Python.h>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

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

// What withoutGil needs outside the template. Not a scope guard: taking the
// GIL back may end the thread (see withoutGil), which no destructor may do.
struct Released {
    explicit Released(PyObject* progress);
    void restore();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
};

// Whether the long call just made was stopped because the interpreter is
// exiting, on a thread other than the main one.
bool stoppedForExit();
// Such a thread's end: it lets go of the module's lock and waits for the
// process to end, holding nothing. Taking the GIL back would end it anyway,
// by then or soon after, wherever it is; back in Python, it would only
// print the call's exception half-way.
[[noreturn]] void parkForExit();

// Registers the catalog's interrupt check, and what stops the long call of a
// thread other than the main one when the interpreter exits; once, at import.
void installInterruptCheck();

template <typename Work>
auto withoutGil(PyObject* progress, Work work) -> decltype(work()) {
    Released scope(progress);
    decltype(work()) result;
    try {
        result = work();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        // The interpreter is ending this thread (it asked for the GIL while
        // the interpreter was finalizing): the GIL is not its to take back,
        // and the unwinding must go on up to the thread's start.
        throw;
#endif
    } catch (...) {
        scope.restore();
        throw;
    }
    if (stoppedForExit()) parkForExit();
    scope.restore();
    return result;
}

}  // namespace bridge
