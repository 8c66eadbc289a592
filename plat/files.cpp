#include "plat/files.h"

#include "plat/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace plat {

namespace {

using mapping = const char* (*)(const char*, char*, std::size_t);

// The run-root form of a name by map (zq4m_map_path for files, zq4m_map_name for shared
// memory) in out; nullptr with errno when there is no name or it does not fit.
const char* place(mapping map, const char* name, char* out, std::size_t n)
{
    if (!name) {
        errno = EINVAL;
        return nullptr;
    }
    const char* p = map(name, out, n);
    if (!p)
        errno = ENAMETOOLONG;
    return p;
}

}  // namespace

int open(const char* path, int flags, mode_t mode)
{
    char buf[4096];
    const char* p = place(zq4m_map_path, path, buf, sizeof buf);
    return p ? ::open(p, flags, mode) : -1;
}

std::FILE* fopen(const char* path, const char* mode)
{
    char buf[4096];
    const char* p = place(zq4m_map_path, path, buf, sizeof buf);
    return p ? std::fopen(p, mode) : nullptr;
}

int unlink(const char* path)
{
    char buf[4096];
    const char* p = place(zq4m_map_path, path, buf, sizeof buf);
    return p ? ::unlink(p) : -1;
}

int shm_open(const char* name, int oflag, mode_t mode)
{
    char buf[512];
    const char* p = place(zq4m_map_name, name, buf, sizeof buf);
    return p ? ::shm_open(p, oflag, mode) : -1;
}

int shm_unlink(const char* name)
{
    char buf[512];
    const char* p = place(zq4m_map_name, name, buf, sizeof buf);
    return p ? ::shm_unlink(p) : -1;
}

}  // namespace plat
