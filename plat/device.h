// The device behind the platform's I/O privilege, port, device-memory and interrupt calls.
//
// The platform layer knows nothing of the camera board: ThreadCtl(_NTO_TCTL_IO), in8 ... out16,
// mmap_device_memory, munmap_device_memory and InterruptAttach on lines 1..15 reach it through
// this one table of functions, which the board's implementation installs when it is linked into
// a program (on this machine, the emulator's board model). With no device installed there is
// nothing to attach: port reads float high, writes go nowhere, device memory and the board's
// interrupt lines do not exist.
#pragma once

#include <cstddef>
#include <cstdint>

struct zq4m_device {
    // I/O privilege for this process: 0, or -1 when there is no board.
    int (*io_attach)();
    // Port accesses after I/O privilege; reads without it float high, writes go nowhere.
    std::uint8_t (*in8)(unsigned port);
    std::uint16_t (*in16)(unsigned port);
    void (*out8)(unsigned port, std::uint8_t val);
    void (*out16)(unsigned port, std::uint16_t val);
    // A window of len bytes of device memory at physical; MAP_FAILED with errno on failure.
    void* (*map_memory)(std::size_t len, std::uint64_t physical);
    int (*unmap_memory)(void* addr, std::size_t len);
    // The number of interrupts raised on all board lines together into *seq: 0, or -1 when
    // the board is not there.
    int (*irq_seq)(std::uint32_t* seq);
    // Blocks until interrupt number *next has been raised, or timeout_ms passes. Puts the lines
    // of interrupts *next, *next + 1, ... in the order the board raised them into lines (at
    // most max), moves *next past them and returns how many; interrupts too old for the board
    // to remember are skipped, *next moving past them too. 0 on timeout.
    int (*irq_next)(std::uint32_t* next, std::uint8_t* lines, int max, int timeout_ms);
};

// Installs the device the calls act on (the board's implementation, at program start).
void zq4m_device_install(const zq4m_device* device);
// The installed device, or nullptr.
const zq4m_device* zq4m_device_get();
