// File-system hooks for the catalog driver: what the environment asks of them.
#pragma once

// Reads the LIBTARNEX_* variables fs_hooks.cpp describes; before the first scan.
void readFsHooks();

// While on, counts the opens, listing reads and status queries the main
// thread makes (the catalog's calling thread).
void countCallerCalls(bool on);
void callerCalls(long* opens, long* listings, long* statuses);
