// Dispatch interfaces: creating and destroying them, attaching a resource manager's name,
// message and pulse handlers, and the contexts a loop receives into.
#include "plat/msg_shared.h"

#include "plat/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zq4m_msg;

dispatch_t* dispatch_create()
{
    std::lock_guard lk(g_mu);
    conn_init_locked();
    int idx = -1;
    // The first free entry wins; its index goes into the coid of message_connect.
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
    // Non-blocking ends let take_pulse read until the pipe is empty and keep writers from
    // stalling; on failure errno comes from pipe2.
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
    // max_msg only grows, through the attrs of resmgr_attach and message_attach.
    d->max_msg = NTO_MSG_MAX_DEFAULT;
    // rr is where dispatch_block starts its round over the connections.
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
    // Closing bumps each owned slot's generation, so identifiers that handlers still hold get
    // ESRCH.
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

// resmgr_attach takes the socket's permission bits from mode.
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
    // One name per interface; a second attach fails with EBUSY.
    if (d->listen_fd >= 0) {
        errno = EBUSY;
        return -1;
    }
    std::string p = zq4m_path(path);
    sockaddr_un a;
    if (!fill_addr(p, &a))
        return -1;
    make_parents(p);
    // A socket that still answers belongs to a live server; one that refuses is stale.
    int probe = connect_to(p);
    if (probe >= 0) {
        ::close(probe);
        errno = EADDRINUSE;
        return -1;
    }
    // Only a refused connect removes the file; any other error, such as ENOENT, leaves the path
    // for bind to judge.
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
        // errno is saved because close may change it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // Taken only to publish the socket, after the slow calls.
    std::lock_guard lk(g_mu);
    d->listen_fd = fd;
    d->sock_path = p;
    if (attr && attr->msg_max_size > d->max_msg)
        d->max_msg = attr->msg_max_size;
    return 1;
}

int message_attach(dispatch_t* d, message_attr_t* attr, int low, int high, message_func_t func, void* handle)
{
    // Types are 16-bit, 0 .. 0xFFFF, and the range is inclusive at both ends.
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
        // Closed ranges overlap when each starts no later than the other ends: with 2..5 attached,
        // 5..9 gets EBUSY and 6..9 does not.
        if (low <= d->routes[i].high && d->routes[i].low <= high) {
            errno = EBUSY;
            return -1;
        }
    }
    d->routes[d->nroutes] = {low, high, func, handle};
    if (attr && attr->msg_max_size > d->max_msg)
        d->max_msg = attr->msg_max_size;
    // Returns the new number of routes, 1 for the first.
    return ++d->nroutes;
}

int message_connect(dispatch_t* d, int)
{
    if (!d) {
        errno = EINVAL;
        return -1;
    }
    // Only the interface's index travels in the coid; the further argument is ignored.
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
        // The lowest free code in range is taken; EAGAIN when all are in use.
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
    // Sized at allocation: an attach that later raises max_msg does not grow contexts already
    // made; a pulse always fits.
    std::size_t size = std::max(d->max_msg, sizeof(nto_pulse));
    // Rounded up to a multiple of 8: 100 becomes 104, 104 stays 104.
    size = (size + 7) & ~static_cast<std::size_t>(7);
    void* buf = std::calloc(1, size);
    // calloc zeroes both, so dirty starts at 0, as clear_tail expects.
    auto* ctp = static_cast<dispatch_context_t*>(std::calloc(1, sizeof(dispatch_context_t)));
    // Either failure frees both; freeing a null pointer does nothing.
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
