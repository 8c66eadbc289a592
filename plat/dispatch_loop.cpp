// The dispatch loop: blocking for the next message or pulse of an interface and handing it to
// its handler.
#include "plat/msg_shared.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zq4m_msg;

namespace {

// Keeps the buffer zero beyond the n bytes just received.
void clear_tail(dispatch_context_t* ctp, std::size_t n)
{
    auto* b = reinterpret_cast<unsigned char*>(ctp->msg);
    if (ctp->dirty > n)
        std::memset(b + n, 0, ctp->dirty - n);
    ctp->dirty = n;
}

const msg_route* route_of(dispatch_t* d, int type)
{
    for (int i = 0; i < d->nroutes; ++i) {
        if (type >= d->routes[i].low && type <= d->routes[i].high)
            return &d->routes[i];
    }
    return nullptr;
}

// Takes one pulse record if there is one: 1 delivered into ctp, 0 none (or only a wake-up).
int take_pulse(dispatch_t* d, dispatch_context_t* ctp)
{
    for (;;) {
        pulse_rec r;
        ssize_t n = ::read(d->pulse_rd, &r, sizeof r);
        if (n != static_cast<ssize_t>(sizeof r))
            return 0;
        if (r.code == WAKE_CODE)
            continue;
        clear_tail(ctp, 0);
        nto_pulse p{};
        p.type = PULSE_TYPE;
        p.code = static_cast<std::int8_t>(r.code);
        p.value.sival_int = r.value;
        p.scoid = -1;
        std::memcpy(ctp->msg, &p, sizeof p);
        ctp->dirty = sizeof p;
        ctp->rcvid = 0;
        ctp->code = r.code;
        ctp->info = {0, -1, sizeof p, sizeof p, r.priority};
        return 1;
    }
}

std::uint32_t g_serial = 0;  // connections accepted (wraps below 2^24)

std::int64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The slot a new connection from uid may take in a full table: that of the oldest connection of
// d the server has not kept (no worker reports on it) and from which nothing has come for
// IDLE_EVICT_MS, or -1. Only the server's own user makes room this way; a worker that has
// reported, and a client that connected or sent within IDLE_EVICT_MS, are never displaced.
int evictable_locked(dispatch_t* d, uid_t uid, std::int64_t now)
{
    if (uid != ::geteuid())
        return -1;
    int slot = -1;
    for (int i = 0; i < MAX_CONN; ++i) {
        const conn_slot& c = g_conn[i];
        if (c.fd < 0 || c.owner != d || c.kept || now - c.last_ms < IDLE_EVICT_MS)
            continue;
        if (slot < 0 || c.last_ms < g_conn[slot].last_ms)
            slot = i;
    }
    return slot;
}

void accept_all_locked(dispatch_t* d)
{
    for (;;) {
        int fd = ::accept4(d->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        ucred cr{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
        socklen_t len = sizeof cr;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0)
            cr = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
        std::int64_t now = now_ms();
        int slot = -1;
        for (int i = 0; i < MAX_CONN; ++i) {
            if (g_conn[i].fd < 0) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            // Table full: an idle connection nobody works on makes room, or the new one is
            // closed (the client's send fails).
            slot = evictable_locked(d, cr.uid, now);
            if (slot < 0) {
                ::close(fd);
                continue;
            }
            conn_close_locked(slot);
        }
        conn_slot& c = g_conn[slot];
        c.fd = fd;
        c.owner = d;
        c.gen = next_gen(c.gen);
        c.held = false;
        c.kept = false;
        g_serial = g_serial + 1 >= GEN_LIMIT ? 1 : g_serial + 1;
        c.serial = g_serial;
        c.last_ms = now;
        c.pid = cr.pid;
    }
}

// Reads the message waiting on slot: 1 when it is for a callback (ctp filled, slot held), 0
// when it was handled here (malformed, or the client left).
int take_message_locked(dispatch_t* d, dispatch_context_t* ctp, int slot, short revents)
{
    conn_slot& c = g_conn[slot];
    iovec iov{ctp->msg, ctp->size};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = ::recvmsg(c.fd, &mh, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        conn_close_locked(slot);
        return 0;
    }
    if (n == 0 && (revents & (POLLHUP | POLLRDHUP | POLLERR))) {
        conn_close_locked(slot);
        return 0;
    }
    std::size_t len = static_cast<std::size_t>(n);
    ctp->dirty = std::max(ctp->dirty, std::min(len, ctp->size));
    c.held = true;
    c.last_ms = now_ms();
    int rcvid = make_rcvid(slot, c.gen);
    if (mh.msg_flags & MSG_TRUNC) {
        clear_tail(ctp, 0);
        send_reply_locked(slot, -1, EMSGSIZE, nullptr, 0);
        return 0;
    }
    clear_tail(ctp, len);
    int type = len >= 2 ? ctp->msg->type : -1;
    if (type < 0 || !route_of(d, type)) {
        send_reply_locked(slot, -1, ENOSYS, nullptr, 0);
        return 0;
    }
    ctp->rcvid = rcvid;
    ctp->code = type;
    ctp->info = {c.pid, make_scoid(slot, c.serial), len, len, 0};
    return 1;
}

}  // namespace

dispatch_context_t* dispatch_block(dispatch_context_t* ctp)
{
    if (!ctp || !ctp->dpp) {
        errno = EINVAL;
        return nullptr;
    }
    dispatch_t* d = ctp->dpp;
    d->loop_thread.store(pthread_self());
    d->in_block.store(true);
    pollfd pf[2 + MAX_CONN];
    int slot_of[2 + MAX_CONN];
    for (;;) {
        // Pulses come first: they stand for interrupts.
        if (take_pulse(d, ctp)) {
            d->in_block.store(false);
            return ctp;
        }
        int n = 0;
        {
            std::lock_guard lk(g_mu);
            pf[n] = {d->pulse_rd, POLLIN, 0};
            slot_of[n++] = -1;
            if (d->listen_fd >= 0) {
                pf[n] = {d->listen_fd, POLLIN, 0};
                slot_of[n++] = -2;
            }
            for (int k = 0; k < MAX_CONN; ++k) {
                int i = (d->rr + k) % MAX_CONN;
                if (g_conn[i].fd >= 0 && g_conn[i].owner == d) {
                    // A held connection is watched only for its client leaving.
                    pf[n] = {g_conn[i].fd, static_cast<short>(g_conn[i].held ? POLLRDHUP : (POLLIN | POLLRDHUP)), 0};
                    slot_of[n++] = i;
                }
            }
        }
        int r = ::poll(pf, static_cast<nfds_t>(n), -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            d->in_block.store(false);
            return nullptr;
        }
        if (pf[0].revents & POLLIN)
            continue;   // a pulse or a wake-up: taken at the top
        std::lock_guard lk(g_mu);
        for (int k = 1; k < n; ++k) {
            short ev = pf[k].revents;
            if (!ev)
                continue;
            if (slot_of[k] == -2) {
                accept_all_locked(d);
                continue;
            }
            int i = slot_of[k];
            conn_slot& c = g_conn[i];
            if (c.fd != pf[k].fd || c.owner != d)
                continue;   // closed meanwhile
            if (c.held) {
                if (ev & (POLLHUP | POLLRDHUP | POLLERR))
                    conn_close_locked(i);   // its identifier is now stale
                continue;
            }
            if (ev & POLLIN) {
                if (take_message_locked(d, ctp, i, ev)) {
                    d->rr = (i + 1) % MAX_CONN;
                    d->in_block.store(false);
                    return ctp;
                }
            } else if (ev & (POLLHUP | POLLERR)) {
                conn_close_locked(i);
            }
        }
    }
}

int dispatch_handler(dispatch_context_t* ctp)
{
    if (!ctp || !ctp->dpp) {
        errno = EINVAL;
        return -1;
    }
    dispatch_t* d = ctp->dpp;
    message_func_t func = nullptr;
    void* handle = nullptr;
    {
        std::lock_guard lk(g_mu);
        if (ctp->rcvid > 0) {
            if (const msg_route* r = route_of(d, ctp->code)) {
                func = r->func;
                handle = r->handle;
            }
        } else if (ctp->code >= 0 && ctp->code <= PULSE_CODE_MAXAVAIL) {
            func = d->pulses[ctp->code].func;
            handle = d->pulses[ctp->code].handle;
        }
    }
    if (!func) {
        if (ctp->rcvid > 0)
            MsgError(ctp->rcvid, ENOSYS);
        return -1;
    }
    func(ctp, ctp->code, 0, handle);
    return 0;
}

