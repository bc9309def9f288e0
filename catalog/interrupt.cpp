#include "interrupt.h"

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

}  // namespace tarnex

extern "C" void setInterruptCheck(int (*c)(void)) { check = c; }
