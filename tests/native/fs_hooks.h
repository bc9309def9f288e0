// File-system hooks for the catalog driver: what the environment asks of them.
#pragma once

// Reads the LIBTARNEX_* variables fs_hooks.cpp describes; before the first scan.
void readFsHooks();
