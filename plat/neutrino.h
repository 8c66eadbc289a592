// The operating-system services the flight programs call, by the names they call them.
//
// The flight code was written for a real-time system with message passing, interrupts and
// an I/O-mapped camera board. This header is the one place that declares those services;
// their bodies (in this directory) provide the same effects on Linux. Calls whose names
// would collide with the C library's (the message queue) live in namespace plat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- Scheduling ------------------------------------------------------------------------
// Fixed priorities 10 (lowest used) to 49 (highest); returns the previous priority or -1.
int setprio(pid_t pid, int prio);
int getprio(pid_t pid);

// ---- Processes --------------------------------------------------------------------------
// Sleeps for the given number of milliseconds.
unsigned delay(unsigned msec);

// ---- I/O privilege, ports and device memory --------------------------------------------
inline constexpr int _NTO_TCTL_IO = 14;
// Obtains I/O privilege for the calling thread (attaches the camera board); 0 or -1.
int ThreadCtl(int cmd, void* data);

inline constexpr std::uintptr_t MAP_DEVICE_FAILED = ~static_cast<std::uintptr_t>(0);
// Maps len ports from io; returns the handle to add port offsets to, or MAP_DEVICE_FAILED.
std::uintptr_t mmap_device_io(std::size_t len, std::uint64_t io);

std::uint8_t in8(std::uintptr_t port);
std::uint16_t in16(std::uintptr_t port);
void out8(std::uintptr_t port, std::uint8_t val);
void out16(std::uintptr_t port, std::uint16_t val);

// Maps len bytes of device memory at physical: the image-memory windows 0xC8000 and 0xD0000
// (32768 bytes) and 0xDC000 (16384 bytes) of the camera board. The window shows the page its
// page-select port (0x110, 0x112, 0x136) chose; a page select written by this process moves
// its windows. Returns the address, or MAP_FAILED with errno.
inline constexpr int PROT_NOCACHE = 0x800;
void* mmap_device_memory(void* addr, std::size_t len, int prot, int flags, std::uint64_t physical);
int munmap_device_memory(void* addr, std::size_t len);

// ---- Process-shared semaphore in eight bytes: plat/sem.h ------------------------------
#include "plat/sem.h"

// ---- Messages, dispatch, interrupts, processes, serial lines, scheduling ------------------
#include "plat/msg.h"
#include "plat/proc.h"
#include "plat/sched.h"

// ---- Files, devices and shared memory by the system's names (namespace plat) -------------
#include "plat/files.h"

// ---- The output queue (namespace plat) ----------------------------------------------------
#include "plat/mqueue.h"
