// I/O privilege, port access and device memory: the calls of plat/neutrino.h, handed to the
// installed device (plat/device.h).
#include "plat/device.h"
#include "plat/neutrino.h"

#include <atomic>
#include <cerrno>
#include <sys/mman.h>

namespace {
// The device every port and memory call goes to; nullptr until zq4m_device_install, and atomic so
// installing and reading from different threads do not race.
std::atomic<const zq4m_device*> g_device{nullptr};
}  // namespace

void zq4m_device_install(const zq4m_device* device) { g_device.store(device); }
const zq4m_device* zq4m_device_get() { return g_device.load(); }

int ThreadCtl(int cmd, void*)
{
    // Only the I/O-privilege command is known; with no device installed the call returns -1.
    if (cmd != _NTO_TCTL_IO) {
        errno = EINVAL;
        return -1;
    }
    const zq4m_device* d = zq4m_device_get();
    if (!d)
        return -1;
    return d->io_attach();
}

std::uintptr_t mmap_device_io(std::size_t, std::uint64_t io)
{
    // The I/O address itself serves as the handle that in8 and the others take; no mapping is
    // made.
    return static_cast<std::uintptr_t>(io);
}

std::uint8_t in8(std::uintptr_t port)
{
    const zq4m_device* d = zq4m_device_get();
    // Ports are 16 bits wide: a port above 0xFFFF, or no device, reads as all ones.
    if (!d || port > 0xFFFF)
        return 0xFF;
    return d->in8(static_cast<unsigned>(port));
}

std::uint16_t in16(std::uintptr_t port)
{
    const zq4m_device* d = zq4m_device_get();
    if (!d || port > 0xFFFF)
        return 0xFFFF;
    return d->in16(static_cast<unsigned>(port));
}

void out8(std::uintptr_t port, std::uint8_t val)
{
    const zq4m_device* d = zq4m_device_get();
    // Writes to a port above 0xFFFF, or with no device, are dropped.
    if (!d || port > 0xFFFF)
        return;
    d->out8(static_cast<unsigned>(port), val);
}

void out16(std::uintptr_t port, std::uint16_t val)
{
    const zq4m_device* d = zq4m_device_get();
    if (!d || port > 0xFFFF)
        return;
    d->out16(static_cast<unsigned>(port), val);
}

void* mmap_device_memory(void*, std::size_t len, int, int, std::uint64_t physical)
{
    const zq4m_device* d = zq4m_device_get();
    // Without a device the call fails as mmap does, with MAP_FAILED and ENXIO.
    if (!d) {
        errno = ENXIO;
        return MAP_FAILED;
    }
    return d->map_memory(len, physical);
}

int munmap_device_memory(void* addr, std::size_t len)
{
    const zq4m_device* d = zq4m_device_get();
    if (!d) {
        errno = EINVAL;
        return -1;
    }
    return d->unmap_memory(addr, len);
}
