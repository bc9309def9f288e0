#include "interrupt.h"

#include <signal.h>

#include "catalog.h"

namespace {

int (*check)(void) = nullptr;
bool stopped = false;  // calling thread only, like everything here

}  // namespace

namespace tarnex {

void beginCall() { stopped = false; }

bool stopRequested() {
    if (!stopped && check && check() != 0) stopped = true;
    return stopped;
}

int startHelper(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(thread, attr, body, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

}  // namespace tarnex

extern "C" void setInterruptCheck(int (*c)(void)) { check = c; }
