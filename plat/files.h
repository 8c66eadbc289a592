// Files, devices and shared-memory objects, opened by the names the system gives them.
//
// The programs name their files and devices as the tracker does ("/home/zq4m/zq4813.tcl",
// "/dev/ser1" ... "/dev/ser4") and the record's shared memory "/zq4813". These calls take
// those names and place them under the run root themselves (plat/paths.h), exactly once, so a
// program never handles a name of this machine. They behave as the C library's calls of the
// same names on the placed name; a name that does not fit once placed fails with
// ENAMETOOLONG. They live in namespace plat because their names are the C library's.
#pragma once

#include <cstdio>
#include <sys/types.h>

namespace plat {

// open(2) of the file or device path.
int open(const char* path, int flags, mode_t mode = 0);
// fopen(3) of the file path.
std::FILE* fopen(const char* path, const char* mode);
// unlink(2) of the file path.
int unlink(const char* path);
// shm_open(3) and shm_unlink(3) of the shared-memory object name ("/zq4813").
int shm_open(const char* name, int oflag, mode_t mode);
int shm_unlink(const char* name);

}  // namespace plat
