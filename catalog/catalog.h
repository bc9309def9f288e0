// The file catalog: one record per regular file found by the last scan, plus
// an index by name that accumulates over every scan of the process.
//
// The interface is deliberately plain (C linkage, C types in and out) so that
// any binding can sit on top of it; the Python module is the only one today.
// Pointers handed out by getFileName and getFiles are borrowed: they stay
// valid only until the next scan or sort. (A name's bytes live on, since the
// index never forgets a name, but which record holds which name does not.)
#pragma once

#include <stddef.h>

struct fileStructure {
    const char* name;  // path below the scan root, bytes as the file system gives them,
                       // NUL-terminated; stored once, in the index's name store
    size_t length;     // bytes in name, not counting the NUL
    long long size;    // bytes; for a link to a file, the target's size
};

extern "C" {

// Scans the tree at `path` (NUL-terminated; null counts as a missing root).
// Returns 0, or -1 root not found, -2 root not a directory, -3 file system
// error during the walk (the records found before it are kept), -4 any other
// failure, such as memory exhausted (likewise), -5 stopped by the interrupt
// check (likewise).
int populateData(const char* path);

// Called from the interrupt check while populateData runs, on the same
// thread: the records found so far and the sum of their sizes. Neither
// goes down during a scan (unless it is cut at a failure).
void getScanProgress(long long* files, long long* bytes);

int getFileCount();
// The exact sum of the sizes, high * 2^64 + the result: a catalog of files
// near the largest size a file system allows overflows 64 bits.
unsigned long long getTotalBytes(unsigned long long* high);
// Both throw std::out_of_range for a position outside 0 .. count - 1.
const char* getFileName(int index);
long long getFileSize(int index);
// Stores the record count through `count` when it is not null; returns null
// for an empty catalog.
fileStructure* getFiles(size_t* count);

void sortFileOnByte();
void sortFileOnName();

// The size recorded for `name` by the latest scan that met it, or -3.
long long searchFile(const char* name);
// The largest size in the catalog, or -1 when it is empty.
long long maxFile();

// Newline bytes in the file, plus one for an unterminated last line; -1 when
// the file cannot be opened or read to its end, or the interrupt check
// stopped the count.
long long lineCount(const char* path);

// Registers the function populateData and lineCount ask, on the thread that
// called them, whether to stop: whenever a signal interrupts one of that
// thread's system calls, and every few milliseconds of work (while it waits
// for threads of its own too). Nonzero means stop: the call ends at once,
// as described above, with every thread it started joined and every
// descriptor it opened closed. Zero means go on; an interrupted system call
// is then made again and the result is as if no signal had come. Once it
// has said stop it is not asked again during that call. Null, the default,
// never stops.
void setInterruptCheck(int (*check)(void));

// Registers a second check, asked on the same terms as the interrupt check
// but only while the thread that called populateData does nothing but wait
// for a walk on a thread of its own. Its waits then hold up nothing, so it
// may wait for as long as it likes, and it may take back ahead of time what
// the binding let go for the call (the GIL): it then has it as
// populateData returns, instead of only starting to wait for it then.
// Null, the default: the interrupt check is asked there too.
void setWaitingCheck(int (*check)(void));

// From the waiting check: whether the walk is over, or nearly, and only the
// scan's last steps are left (ending its threads, indexing the names). The
// waiting check is asked at once when this becomes true.
int scanEnding(void);

}  // extern "C"
