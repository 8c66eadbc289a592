// The telemetry cycle: build the three packets from the record and send them.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "lib/mqueue.h"
#include "lib/runtime.h"
#include "plat/files.h"
#include "tlm/tlm.h"

namespace {

// A serial port of this process. fd: 0 not yet opened, -1 the open failed (never retried).
// The port never blocks, and a frame goes out whole or not at all: when the line takes only
// part of a frame, the rest is kept and finished before anything else goes to that port, and
// packets that come while it is not finished are dropped and counted.
struct port {
    int fd;
    const char* what;      // "com2", "com4"
    int rest_len;          // bytes of a started frame still to write
    int rest_at;
    std::uint8_t rest[ZQ4M_TLM_BUFSIZE];
};

port com2{0, "com2", 0, 0, {}};
port com4{0, "com4", 0, 0, {}};

std::uint8_t gsebuf[ZQ4M_TLM_BUFSIZE];
std::uint8_t acsbuf[ZQ4M_TLM_BUFSIZE];
std::uint8_t hrtbbuf[ZQ4M_TLM_BUFSIZE];

// Packets lost by this process, by where they could not go. Each loss is said at most once a
// second: the first at once, the ones that follow within the second at the next cycle after it.
struct loss {
    const char* what;
    long total;
    long unsaid;
    std::int64_t said_ms;
};
loss lost_com2{"ACS line com2 full", 0, 0, INT64_MIN / 2};
loss lost_com4{"GSE line com4 full", 0, 0, INT64_MIN / 2};
loss lost_queue{"can't queue gsebuf", 0, 0, INT64_MIN / 2};

std::int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void say(const char* name, loss* l, std::int64_t now)
{
    if (l->unsaid > 0 && now - l->said_ms >= 1000) {
        zq4m::fprintf(stderr, "%s: %s, %ld packets dropped (%ld in all)\n", name, l->what, l->unsaid, l->total);
        l->unsaid = 0;
        l->said_ms = now;
    }
}

void count(const char* name, loss* l)
{
    l->total++;
    l->unsaid++;
    say(name, l, now_ms());
}

// Opens a serial port for writing; on failure reports it and returns -1. The port does not
// block: the frame manager runs this cycle inside its timer handler, and a line whose far end
// has stopped reading must cost the packet, never the frame cycle.
int open_port(const char* name, const char* dev, const char* what)
{
    int fd = plat::open(dev, O_WRONLY | O_NOCTTY | O_NONBLOCK);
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

// Writes what the line takes now, without waiting; the number of bytes written (0 when the
// line is full or the write fails).
int put(int fd, const std::uint8_t* buf, int len)
{
    ssize_t r;
    do
        r = ::write(fd, buf, static_cast<std::size_t>(len));
    while (r < 0 && errno == EINTR);
    return r < 0 ? 0 : static_cast<int>(r);
}

// Finishes the frame a full line cut short; true when nothing of it is left.
bool finish_rest(port* p)
{
    if (p->rest_len > 0) {
        int w = put(p->fd, p->rest + p->rest_at, p->rest_len);
        p->rest_at += w;
        p->rest_len -= w;
    }
    return p->rest_len == 0;
}

// One packet to a port: whole, or dropped and counted. A write the line cuts short keeps the
// rest for the next call, so the frame still ends on the line before any other begins.
void send(const char* name, port* p, loss* l, const std::uint8_t* buf, int len)
{
    if (p->fd <= 0 || len <= 0)
        return;
    if (!finish_rest(p)) {
        count(name, l);
        return;
    }
    int w = put(p->fd, buf, len);
    if (w == 0) {
        count(name, l);
    } else if (w < len) {
        std::memcpy(p->rest, buf + w, static_cast<std::size_t>(len - w));
        p->rest_at = 0;
        p->rest_len = len - w;
    }
}

}  // namespace

int zq4m_do_tlm(const char* name, zq4813_rec* rec)
{
    if (com2.fd == 0)
        com2.fd = open_port(name, "/dev/ser2", "com2");
    if (com4.fd == 0)
        com4.fd = open_port(name, "/dev/ser4", "com4");
    // A frame a full line cut short in the last cycle goes first, even under an inhibit.
    if (com2.fd > 0)
        finish_rest(&com2);
    if (com4.fd > 0)
        finish_rest(&com4);

    // One inhibit mask for the whole cycle: bit 1 stops the ACS packet, bit 0 the targets.
    const std::uint32_t inhibit = rec->dibs & rec->sibs;

    int gselen = zq4m_gml2_encode(gsebuf, ZQ4M_TLM_BUFSIZE, rec);

    if (!(inhibit & ZQ4M_SIBS_ACS)) {
        int len = zq4m_acs_encode(acsbuf, ZQ4M_TLM_BUFSIZE, rec);
        send(name, &com2, &lost_com2, acsbuf, len);
        send(name, &com4, &lost_com4, acsbuf, len);
    }
    if (!(inhibit & ZQ4M_SIBS_HRTB)) {
        int len = zq4m_hrtb_encode(hrtbbuf, ZQ4M_TLM_BUFSIZE, rec);
        send(name, &com4, &lost_com4, hrtbbuf, len);
    }

    // The status packet never waits for room in the queue: the ACS packet of the next cycle
    // must not wait behind it, nor the frame manager when it runs the cycle itself.
    if (gselen < 0 || zq4m_mqueue_nowait(gsebuf, gselen, ZQ4M_MQ_PRIO_STATUS) < 0)
        count(name, &lost_queue);

    std::int64_t now = now_ms();
    say(name, &lost_com2, now);
    say(name, &lost_com4, now);
    say(name, &lost_queue, now);
    rec->tlm_count += 1;
    return 0;
}

int zq4m_tlm_close()
{
    for (port* p : {&com2, &com4}) {
        if (p->fd > 0)
            ::close(p->fd);
        p->fd = 0;
        p->rest_len = p->rest_at = 0;
    }
    for (loss* l : {&lost_com2, &lost_com4, &lost_queue}) {
        l->total = l->unsaid = 0;
        l->said_ms = INT64_MIN / 2;
    }
    return 0;
}

zq4m_tlm_losses zq4m_tlm_lost()
{
    return {lost_com2.total, lost_com4.total, lost_queue.total};
}
