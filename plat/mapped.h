// Inside the platform layer: the run-root form of a path given by its system name.
#pragma once

#include "plat/paths.h"

#include <cstring>
#include <string>

// Maps path to the run root, unless it already lies under the run root.
inline std::string zq4m_map_once(const char* path)
{
    const char* root = zq4m_root();
    std::size_t n = std::strlen(root);
    if (n && std::strncmp(path, root, n) == 0 && path[n] == '/')
        return path;
    return zq4m_path(path);
}
