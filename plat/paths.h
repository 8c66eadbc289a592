// Names of files, devices and IPC objects on this machine.
//
// The flight programs name things as the tracker does: "/home/zq4m/...", "/dev/ser1" ...
// "/dev/ser4", "/dev/zq4m", and the shared-memory object and queue "/zq4813". Every such
// name passes through here. The environment variable ZQ4M_ROOT names a run root: file-system
// paths are placed under it, and IPC object names get a suffix derived from it, so that
// several systems (and tests running in parallel) never share a file, socket, queue or
// shared-memory object. With ZQ4M_ROOT unset or empty, names are used as written.
//
// Programs never call these themselves: the platform's open, file, shared-memory, queue,
// serial, channel and spawn calls (plat/files.h, plat/mqueue.h, plat/proc.h, plat/msg.h) take
// the system's names and place them here, once. Ground tools and tests use zq4m_path and
// zq4m_name where they need a name of this machine: to show it to a person, to hand it to
// another program or to look at a file the system wrote.
#pragma once
#include <cstddef>
#include <string>

// Environment variable that names the run root.
inline constexpr const char* ZQ4M_ROOT_ENV = "ZQ4M_ROOT";

// Maps a file-system path. Returns out, or nullptr when the result does not fit in n bytes.
const char* zq4m_map_path(const char* path, char* out, std::size_t n);

// Maps a POSIX IPC object name ("/zq4813"). Returns out, or nullptr when it does not fit.
const char* zq4m_map_name(const char* name, char* out, std::size_t n);

// The suffix IPC object names get under the run root (".<16 hex digits>", "" without a root).
const char* zq4m_ipc_suffix(char* out, std::size_t n);

// The names of this machine, for ground tools and tests ("" when they do not fit).
std::string zq4m_path(const char* path);
std::string zq4m_name(const char* name);

// The run root in use ("" when unset).
const char* zq4m_root();
