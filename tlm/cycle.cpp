// The telemetry cycle: build the three packets from the record and send them.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "lib/mqueue.h"
#include "lib/runtime.h"
#include "plat/paths.h"
#include "tlm/tlm.h"

namespace {

// Port descriptors of this process: 0 not yet opened, -1 the open failed (never retried).
int com2 = 0;
int com4 = 0;

std::uint8_t gsebuf[ZQ4M_TLM_BUFSIZE];
std::uint8_t acsbuf[ZQ4M_TLM_BUFSIZE];
std::uint8_t hrtbbuf[ZQ4M_TLM_BUFSIZE];

// Opens a serial port for writing; on failure reports it and returns -1. The port does not
// block: the frame manager runs this cycle inside its timer handler, and a line whose far end
// has stopped reading must cost the packet, never the frame cycle.
int open_port(const char* name, const char* dev, const char* what)
{
    char path[1024];
    int fd = -1;
    if (zq4m_map_path(dev, path, sizeof path) != nullptr)
        fd = ::open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK);
    else
        errno = ENAMETOOLONG;
    if (fd < 0) {
        int e = errno;
        zq4m::fprintf(stderr, "%s: can't open %s\n", name, what);
        errno = e;
        zq4m::perror(name);
        return -1;
    }
    // Descriptor 0 means "not yet opened": keep the port off it.
    if (fd == 0) {
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        fd = moved < 0 ? -1 : moved;
    }
    return fd;
}

// One write per packet; a short or failed write loses that packet only.
void send(int fd, const std::uint8_t* buf, int len)
{
    if (fd > 0 && len > 0) {
        ssize_t r;
        do
            r = ::write(fd, buf, static_cast<std::size_t>(len));
        while (r < 0 && errno == EINTR);
    }
}

}  // namespace

int zq4m_do_tlm(const char* name, zq4813_rec* rec)
{
    if (com2 == 0)
        com2 = open_port(name, "/dev/ser2", "com2");
    if (com4 == 0)
        com4 = open_port(name, "/dev/ser4", "com4");

    // One inhibit mask for the whole cycle: bit 1 stops the ACS packet, bit 0 the targets.
    const std::uint32_t inhibit = rec->dibs & rec->sibs;

    int gselen = zq4m_gml2_encode(gsebuf, ZQ4M_TLM_BUFSIZE, rec);

    if (!(inhibit & ZQ4M_SIBS_ACS)) {
        int len = zq4m_acs_encode(acsbuf, ZQ4M_TLM_BUFSIZE, rec);
        send(com2, acsbuf, len);
        send(com4, acsbuf, len);
    }
    if (!(inhibit & ZQ4M_SIBS_HRTB)) {
        int len = zq4m_hrtb_encode(hrtbbuf, ZQ4M_TLM_BUFSIZE, rec);
        send(com4, hrtbbuf, len);
    }

    if (gselen < 0 || zq4m_mqueue(gsebuf, gselen, ZQ4M_MQ_PRIO_STATUS) < 0)
        zq4m::fprintf(stderr, "%s: can't queue gsebuf\n", name);

    rec->tlm_count += 1;
    return 0;
}

int zq4m_tlm_close()
{
    if (com2 > 0)
        ::close(com2);
    if (com4 > 0)
        ::close(com4);
    com2 = 0;
    com4 = 0;
    return 0;
}
