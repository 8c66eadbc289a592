// Request-reply messages and the dispatch loop on Unix-domain seqpacket sockets.
//
// A client's message travels as one packet, exactly as sent. The reply is one packet: an
// eight-byte head (status, error) and the reply data; the client reads it with a two-part
// receive, so data beyond its buffer are dropped by the socket. Every server connection of the
// process lives in one fixed table; a receive identifier is the slot number with the slot's
// generation above it, so an identifier outlives neither its message nor its connection.
// Pulses travel through a pipe per dispatch interface, in twelve-byte records.
#include "plat/msg.h"

#include "plat/mapped.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int MAX_DISPATCH = 8;
constexpr int CONN_BITS = 6;
constexpr int MAX_CONN = 1 << CONN_BITS;
constexpr std::uint32_t GEN_LIMIT = 1u << 24;  // rcvid = gen << 6 | slot stays below 2^30
constexpr int MAX_MSG_ATTACH = 8;
constexpr int WAKE_CODE = INT_MIN;  // a record that only wakes the loop

struct reply_head {
    std::int32_t status;
    std::int32_t error;
};

struct pulse_rec {
    std::int32_t code;
    std::int32_t value;
    std::int32_t priority;
};

struct conn_slot {
    int fd;              // -1 when free
    dispatch_t* owner;
    std::uint32_t gen;   // bumped at every (re)use and at every answer
    bool held;           // a message was taken and not yet answered
    pid_t pid;
    std::uint32_t serial;  // which connection: set at accept, never the same twice in a row
    std::uint64_t last;    // when it was last active (accept or message), for eviction
};

struct msg_route {
    int low, high;
    message_func_t func;
    void* handle;
};

struct pulse_route {
    message_func_t func;
    void* handle;
};

}  // namespace

struct dispatch_t {
    int index;                     // in g_disp
    int listen_fd;                 // -1 until resmgr_attach
    std::string sock_path;
    int pulse_rd, pulse_wr;        // side channel
    msg_route routes[MAX_MSG_ATTACH];
    int nroutes;
    pulse_route pulses[PULSE_CODE_MAXAVAIL + 1];
    std::size_t max_msg;
    int rr;                        // where the next scan of connections starts
    std::atomic<pthread_t> loop_thread;
    std::atomic<bool> in_block;
};

namespace {

std::mutex g_mu;                   // guards both tables
dispatch_t* g_disp[MAX_DISPATCH];
conn_slot g_conn[MAX_CONN];
bool g_conn_ready = false;
std::atomic<unsigned> g_dropped{0};
std::uint32_t g_serial = 0;        // connections accepted (wraps below 2^24)
std::uint64_t g_tick = 0;          // activity clock of the connection table

int make_scoid(int slot, std::uint32_t serial)
{
    return static_cast<int>((serial << CONN_BITS) | static_cast<unsigned>(slot));
}

void conn_init_locked()
{
    if (g_conn_ready)
        return;
    for (auto& c : g_conn) {
        c.fd = -1;
        c.owner = nullptr;
        c.gen = 0;
        c.held = false;
        c.pid = 0;
        c.serial = 0;
        c.last = 0;
    }
    g_conn_ready = true;
}

int make_rcvid(int slot, std::uint32_t gen) { return static_cast<int>((gen << CONN_BITS) | static_cast<unsigned>(slot)); }

std::uint32_t next_gen(std::uint32_t g)
{
    ++g;
    return (g == 0 || g >= GEN_LIMIT) ? 1 : g;
}

void conn_close_locked(int slot)
{
    conn_slot& c = g_conn[slot];
    if (c.fd >= 0)
        ::close(c.fd);
    c.fd = -1;
    c.owner = nullptr;
    c.held = false;
    c.pid = 0;
    c.gen = next_gen(c.gen);
}


bool fill_addr(const std::string& p, sockaddr_un* a)
{
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (p.empty() || p.size() >= sizeof a->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(a->sun_path, p.c_str(), p.size());
    return true;
}

void make_parents(const std::string& path)
{
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') {
            std::string d = path.substr(0, i);
            ::mkdir(d.c_str(), 0777);
        }
    }
}

// Sends the reply packet of a held slot (caller holds g_mu and has checked it).
int send_reply_locked(int slot, int status, int err, const void* msg, std::size_t size)
{
    conn_slot& c = g_conn[slot];
    reply_head h{status, err};
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void*>(msg), msg ? size : 0}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    ssize_t n;
    do {
        n = ::sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    c.held = false;
    c.gen = next_gen(c.gen);   // the identifier is used up
    if (n < 0) {
        conn_close_locked(slot);
        errno = ESRCH;
        return -1;
    }
    return 0;
}

void wake_loop(dispatch_t* d)
{
    if (!d || !d->in_block.load())
        return;
    if (pthread_equal(d->loop_thread.load(), pthread_self()))
        return;
    pulse_rec r{WAKE_CODE, 0, 0};
    [[maybe_unused]] ssize_t n = ::write(d->pulse_wr, &r, sizeof r);
}

int answer(int rcvid, int status, int err, const void* msg, std::size_t size)
{
    if (rcvid <= 0) {
        errno = ESRCH;
        return -1;
    }
    std::lock_guard lk(g_mu);
    conn_init_locked();
    int slot = rcvid & (MAX_CONN - 1);
    std::uint32_t gen = static_cast<std::uint32_t>(rcvid) >> CONN_BITS;
    conn_slot& c = g_conn[slot];
    if (c.fd < 0 || !c.held || c.gen != gen) {
        errno = ESRCH;
        return -1;
    }
    dispatch_t* owner = c.owner;
    int r = send_reply_locked(slot, status, err, msg, size);
    wake_loop(owner);   // the loop listens to this connection again
    return r;
}

}  // namespace

// ---- client ---------------------------------------------------------------------------------

int name_open(const char* path, int)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_un a;
    if (!fill_addr(zq4m_map_once(path), &a))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int name_close(int coid) { return ::close(coid); }

int MsgSend(int coid, const void* smsg, std::size_t sbytes, void* rmsg, std::size_t rbytes)
{
    if (coid < 0 || (coid & NTO_SIDE_CHANNEL) || (!smsg && sbytes)) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do {
        n = ::send(coid, smsg, sbytes, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == ECONNREFUSED)
            errno = ESRCH;
        return -1;
    }
    reply_head h{};
    iovec iov[2] = {{&h, sizeof h}, {rmsg, rmsg ? rbytes : 0}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    do {
        n = ::recvmsg(coid, &mh, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == ENOTCONN))) {
        errno = ESRCH;   // the server ended before it answered
        return -1;
    }
    if (n < 0)
        return -1;
    if (static_cast<std::size_t>(n) < sizeof h) {
        errno = EIO;
        return -1;
    }
    if (h.error) {
        errno = h.error;
        return -1;
    }
    return h.status;
}

// ---- server: replies and pulses ----------------------------------------------------------------

int MsgReply(int rcvid, int status, const void* msg, std::size_t size) { return answer(rcvid, status, 0, msg, size); }

int ConnectionOpen(int scoid)
{
    if (scoid < 0)
        return 0;
    std::lock_guard lk(g_mu);
    conn_init_locked();
    int slot = scoid & (MAX_CONN - 1);
    conn_slot& c = g_conn[slot];
    if (c.fd < 0 || c.serial != static_cast<std::uint32_t>(scoid) >> CONN_BITS)
        return 0;
    // A client that has ended may not have been noticed by the loop yet: ask the socket.
    pollfd pf{c.fd, POLLRDHUP, 0};
    if (::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLRDHUP | POLLERR))) {
        if (!c.held)
            conn_close_locked(slot);
        return 0;
    }
    return 1;
}

int MsgError(int rcvid, int err) { return answer(rcvid, -1, err ? err : EIO, nullptr, 0); }

int MsgSendPulse(int coid, int priority, int code, int value)
{
    if (coid < 0 || !(coid & NTO_SIDE_CHANNEL) || code < -128 || code > 127) {
        errno = (code < -128 || code > 127) ? EINVAL : EBADF;
        return -1;
    }
    int idx = coid & ~NTO_SIDE_CHANNEL;
    std::lock_guard lk(g_mu);
    if (idx < 0 || idx >= MAX_DISPATCH || !g_disp[idx]) {
        errno = EBADF;
        return -1;
    }
    pulse_rec r{code, value, priority};
    ssize_t n;
    do {
        n = ::write(g_disp[idx]->pulse_wr, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof r)) {
        g_dropped.fetch_add(1);
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

unsigned nto_pulses_dropped() { return g_dropped.load(); }

// ---- dispatch set-up -------------------------------------------------------------------------

dispatch_t* dispatch_create()
{
    std::lock_guard lk(g_mu);
    conn_init_locked();
    int idx = -1;
    for (int i = 0; i < MAX_DISPATCH; ++i) {
        if (!g_disp[i]) {
            idx = i;
            break;
        }
    }
    if (idx < 0) {
        errno = ENOMEM;
        return nullptr;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
        return nullptr;
    ::fcntl(p[1], F_SETPIPE_SZ, 256 * 1024);   // room for many pulses; best effort
    auto* d = new dispatch_t;
    d->index = idx;
    d->listen_fd = -1;
    d->pulse_rd = p[0];
    d->pulse_wr = p[1];
    d->nroutes = 0;
    for (auto& pr : d->pulses)
        pr = {nullptr, nullptr};
    d->max_msg = NTO_MSG_MAX_DEFAULT;
    d->rr = 0;
    d->loop_thread.store(pthread_t{});
    d->in_block.store(false);
    g_disp[idx] = d;
    return d;
}

int dispatch_destroy(dispatch_t* d)
{
    if (!d) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard lk(g_mu);
    for (int i = 0; i < MAX_CONN; ++i) {
        if (g_conn[i].fd >= 0 && g_conn[i].owner == d)
            conn_close_locked(i);
    }
    if (d->listen_fd >= 0) {
        ::close(d->listen_fd);
        ::unlink(d->sock_path.c_str());
    }
    ::close(d->pulse_rd);
    ::close(d->pulse_wr);
    g_disp[d->index] = nullptr;
    delete d;
    return 0;
}

void iofunc_func_init(unsigned nconnect, resmgr_connect_funcs_t* connect, unsigned nio, resmgr_io_funcs_t* io)
{
    if (connect)
        connect->nfuncs = nconnect;
    if (io)
        io->nfuncs = nio;
}

void iofunc_attr_init(iofunc_attr_t* attr, mode_t mode, iofunc_attr_t*, void*)
{
    if (attr) {
        attr->mode = mode;
        attr->nlink = 1;
    }
}

int resmgr_attach(dispatch_t* d, resmgr_attr_t* attr, const char* path, int, unsigned, const resmgr_connect_funcs_t*,
                  const resmgr_io_funcs_t*, iofunc_attr_t* handle)
{
    if (!d || !path) {
        errno = EINVAL;
        return -1;
    }
    if (d->listen_fd >= 0) {
        errno = EBUSY;
        return -1;
    }
    std::string p = zq4m_map_once(path);
    sockaddr_un a;
    if (!fill_addr(p, &a))
        return -1;
    make_parents(p);
    // A socket that still answers belongs to a live server; one that refuses is stale.
    int probe = name_open(p.c_str(), 0);
    if (probe >= 0) {
        ::close(probe);
        errno = EADDRINUSE;
        return -1;
    }
    if (errno == ECONNREFUSED)
        ::unlink(p.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // The path's permission bits are set before the socket listens, so that no client gets
    // in under looser ones.
    mode_t perm = handle ? (handle->mode & 0777) : 0600;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::chmod(p.c_str(), perm) < 0 ||
        ::listen(fd, 64) < 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    std::lock_guard lk(g_mu);
    d->listen_fd = fd;
    d->sock_path = p;
    if (attr && attr->msg_max_size > d->max_msg)
        d->max_msg = attr->msg_max_size;
    return 1;
}

int message_attach(dispatch_t* d, message_attr_t* attr, int low, int high, message_func_t func, void* handle)
{
    if (!d || !func || low > high || low < 0 || high > 0xFFFF) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard lk(g_mu);
    if (d->nroutes >= MAX_MSG_ATTACH) {
        errno = ENOSPC;
        return -1;
    }
    for (int i = 0; i < d->nroutes; ++i) {
        if (low <= d->routes[i].high && d->routes[i].low <= high) {
            errno = EBUSY;
            return -1;
        }
    }
    d->routes[d->nroutes] = {low, high, func, handle};
    if (attr && attr->msg_max_size > d->max_msg)
        d->max_msg = attr->msg_max_size;
    return ++d->nroutes;
}

int message_connect(dispatch_t* d, int)
{
    if (!d) {
        errno = EINVAL;
        return -1;
    }
    return NTO_SIDE_CHANNEL | d->index;
}

int pulse_attach(dispatch_t* d, int flags, int code, message_func_t func, void* handle)
{
    if (!d || !func) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard lk(g_mu);
    if (flags & MSG_FLAG_ALLOC_PULSE) {
        code = -1;
        for (int c = PULSE_CODE_MINAVAIL; c <= PULSE_CODE_MAXAVAIL; ++c) {
            if (!d->pulses[c].func) {
                code = c;
                break;
            }
        }
        if (code < 0) {
            errno = EAGAIN;
            return -1;
        }
    } else if (code < PULSE_CODE_MINAVAIL || code > PULSE_CODE_MAXAVAIL) {
        errno = EINVAL;
        return -1;
    } else if (d->pulses[code].func) {
        errno = EBUSY;
        return -1;
    }
    d->pulses[code] = {func, handle};
    return code;
}

dispatch_context_t* dispatch_context_alloc(dispatch_t* d)
{
    if (!d) {
        errno = EINVAL;
        return nullptr;
    }
    std::size_t size = std::max(d->max_msg, sizeof(nto_pulse));
    size = (size + 7) & ~static_cast<std::size_t>(7);
    void* buf = std::calloc(1, size);
    auto* ctp = static_cast<dispatch_context_t*>(std::calloc(1, sizeof(dispatch_context_t)));
    if (!buf || !ctp) {
        std::free(buf);
        std::free(ctp);
        errno = ENOMEM;
        return nullptr;
    }
    ctp->msg = static_cast<resmgr_iomsgs_t*>(buf);
    ctp->size = size;
    ctp->dpp = d;
    return ctp;
}

void dispatch_context_free(dispatch_context_t* ctp)
{
    if (ctp) {
        std::free(ctp->msg);
        std::free(ctp);
    }
}

// ---- the loop ---------------------------------------------------------------------------------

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

void accept_all_locked(dispatch_t* d)
{
    for (;;) {
        int fd = ::accept4(d->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        int slot = -1;
        for (int i = 0; i < MAX_CONN; ++i) {
            if (g_conn[i].fd < 0) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            // Table full: the connection of this server idle the longest (no message waiting
            // for an answer) makes room, so that idle connections cannot keep a restarted
            // worker out. With every connection waiting for an answer the new one is refused.
            for (int i = 0; i < MAX_CONN; ++i)
                if (g_conn[i].owner == d && !g_conn[i].held && (slot < 0 || g_conn[i].last < g_conn[slot].last))
                    slot = i;
            if (slot < 0) {
                ::close(fd);   // the client's send fails
                continue;
            }
            conn_close_locked(slot);
        }
        conn_slot& c = g_conn[slot];
        c.fd = fd;
        c.owner = d;
        c.gen = next_gen(c.gen);
        c.held = false;
        g_serial = g_serial + 1 >= GEN_LIMIT ? 1 : g_serial + 1;
        c.serial = g_serial;
        c.last = ++g_tick;
        ucred cr{};
        socklen_t len = sizeof cr;
        c.pid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 ? cr.pid : 0;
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
    c.last = ++g_tick;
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
