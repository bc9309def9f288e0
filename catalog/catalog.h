// The file catalog: one record per regular file found by the last scan, plus
// an index by name that accumulates over every scan of the process.
//
// The interface is deliberately plain (C linkage, C types in and out) so that
// any binding can sit on top of it; the Python module is the only one today.
// Pointers handed out by getFileName and getFiles are borrowed: they stay
// valid only until the next scan or sort.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <vector>

// Names live in memory resources of the catalog's own (see main.cpp): a
// copy of a record made elsewhere gets the default heap like any string.
struct fileStructure {
    std::pmr::string name;  // path below the scan root, bytes as the file system gives them
    long long size;         // bytes; for a link to a file, the target's size
};

extern "C" {

extern std::vector<fileStructure> files;

// Scans the tree at `path` (NUL-terminated; null counts as a missing root).
// Returns 0, or -1 root not found, -2 root not a directory, -3 file system
// error during the walk, -4 any other failure (memory exhausted).
int populateData(const char* path);

int getFileCount();
long long getTotalBytes();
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
// the file cannot be opened.
long lineCount(const char* path);

}  // extern "C"

// Its nodes and keys come from an arena of the catalog's own: the index only
// ever grows.
extern std::pmr::unordered_map<std::pmr::string, long long> fileMap;
