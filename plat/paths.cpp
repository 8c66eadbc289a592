/*
 * Places names under an optional run root taken from the environment variable ZQ4M_ROOT_ENV. An
 * absolute file path gets the root put in front of it, and a named IPC object gets a suffix hashed
 * from the root, so runs with different roots never share files or objects. Each C-style function
 * writes into the caller's buffer and returns nullptr on bad arguments or when the result would
 * not fit. The std::string wrappers turn that failure into an empty string.
 */
#include "plat/paths.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* zq4m_root()
{
    const char* r = std::getenv(ZQ4M_ROOT_ENV);
    return r ? r : "";
}

// With root "/tmp/r", "/dev/zq4m" becomes "/tmp/r/dev/zq4m". With no root, or with a relative
// path, the path is copied unchanged. Output that would be truncated (len >= n) gives nullptr, not
// a shortened path.
const char* zq4m_map_path(const char* path, char* out, std::size_t n)
{
    if (!path || !out || n == 0)
        return nullptr;
    const char* root = zq4m_root();
    // Only absolute names move under the root; a relative name is relative to the caller.
    const char* sep = (root[0] && path[0] == '/') ? "" : nullptr;
    int len = sep ? std::snprintf(out, n, "%s%s", root, path) : std::snprintf(out, n, "%s", path);
    if (len < 0 || static_cast<std::size_t>(len) >= n)
        return nullptr;
    return out;
}

// The suffix is empty when no root is set. Otherwise it is a dot and sixteen hex digits, 18 bytes
// with the terminator.
const char* zq4m_ipc_suffix(char* out, std::size_t n)
{
    if (!out || n == 0)
        return nullptr;
    const char* root = zq4m_root();
    int len;
    if (!root[0]) {
        len = std::snprintf(out, n, "%s", "");
    } else {
        // FNV-1a of the root keeps the object name short and free of slashes.
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (const char* p = root; *p; ++p) {
            h ^= static_cast<unsigned char>(*p);
            h *= 0x100000001b3ull;
        }
        len = std::snprintf(out, n, ".%016llx", static_cast<unsigned long long>(h));
    }
    if (len < 0 || static_cast<std::size_t>(len) >= n)
        return nullptr;
    return out;
}

const char* zq4m_map_name(const char* name, char* out, std::size_t n)
{
    if (!name || !out || n == 0)
        return nullptr;
    char suffix[32];
    // The return value can be ignored because the 32-byte buffer always holds the longest suffix
    // (18 bytes).
    zq4m_ipc_suffix(suffix, sizeof suffix);
    int len = std::snprintf(out, n, "%s%s", name, suffix);
    if (len < 0 || static_cast<std::size_t>(len) >= n)
        return nullptr;
    return out;
}

// The 4096-byte buffer bounds the mapped path; anything longer comes back as an empty string.
std::string zq4m_path(const char* path)
{
    char buf[4096];
    const char* p = zq4m_map_path(path, buf, sizeof buf);
    return p ? std::string(p) : std::string();
}

std::string zq4m_name(const char* name)
{
    char buf[512];
    const char* p = zq4m_map_name(name, buf, sizeof buf);
    return p ? std::string(p) : std::string();
}
