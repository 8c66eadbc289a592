// The server connections of the process and the answers to their messages: one fixed table,
// receive identifiers with generations, MsgReply and MsgError.
#include "plat/msg_shared.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq4m_msg {

// Guards g_disp and g_conn; functions named _locked expect the caller to hold it.
std::mutex g_mu;
dispatch_t* g_disp[MAX_DISPATCH];
conn_slot g_conn[MAX_CONN];
std::atomic<unsigned> g_dropped{0};

namespace {
bool g_conn_ready = false;
}  // namespace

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
        c.last_ms = 0;
        c.kept = false;
    }
    g_conn_ready = true;
}

// The slot sits in the low CONN_BITS bits and the generation above them; answer splits them back,
// so an identifier from a reused slot fails the generation check.
int make_rcvid(int slot, std::uint32_t gen) { return static_cast<int>((gen << CONN_BITS) | static_cast<unsigned>(slot)); }

std::uint32_t next_gen(std::uint32_t g)
{
    ++g;
    // Generations skip 0, so a message identifier is never the 0 that pulses carry and that answer
    // rejects.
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
    c.kept = false;
    c.pid = 0;
    // The new generation makes every identifier already handed out for this slot stale.
    c.gen = next_gen(c.gen);
}


bool fill_addr(const std::string& p, sockaddr_un* a)
{
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    // The memset leaves the terminating NUL, so the path must be shorter than sun_path.
    if (p.empty() || p.size() >= sizeof a->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(a->sun_path, p.c_str(), p.size());
    return true;
}

void make_parents(const std::string& path)
{
    // Starting at index 1 skips the root: for "/run/x/s" it makes "/run" and "/run/x", ignoring
    // errors such as EEXIST.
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
        // MSG_DONTWAIT keeps a full client socket from blocking under g_mu; the send fails instead
        // and the connection closes. MSG_NOSIGNAL avoids SIGPIPE from a departed peer.
        n = ::sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // The slot is released and the identifier spent even when the send failed, so a second reply
    // gets ESRCH.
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
    // Skipped when the loop is not blocked or the caller is the loop thread, which rebuilds its
    // poll set before blocking again; the pipe is non-blocking, so a full pipe drops the record.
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
    // Read first, because a failed send clears owner.
    dispatch_t* owner = c.owner;
    int r = send_reply_locked(slot, status, err, msg, size);
    wake_loop(owner);   // the loop listens to this connection again
    return r;
}

}  // namespace zq4m_msg

using namespace zq4m_msg;

// ---- replies -------------------------------------------------------------------------------------

int MsgReply(int rcvid, int status, const void* msg, std::size_t size) { return answer(rcvid, status, 0, msg, size); }

int ConnectionOpen(int scoid)
{
    if (scoid < 0)
        return 0;
    std::lock_guard lk(g_mu);
    conn_init_locked();
    int slot = scoid & (MAX_CONN - 1);
    conn_slot& c = g_conn[slot];
    // Serials change on each accept, so an scoid of an earlier client of a reused slot no longer
    // matches.
    if (c.fd < 0 || c.serial != static_cast<std::uint32_t>(scoid) >> CONN_BITS)
        return 0;
    // A client that has ended may not have been noticed by the loop yet: ask the socket.
    pollfd pf{c.fd, POLLRDHUP, 0};
    if (::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLRDHUP | POLLERR))) {
        // A held connection stays open for answer and the loop to retire.
        if (!c.held)
            conn_close_locked(slot);
        return 0;
    }
    return 1;
}

int ConnectionKeep(int scoid)
{
    if (scoid < 0)
        return 0;
    std::lock_guard lk(g_mu);
    conn_init_locked();
    conn_slot& c = g_conn[scoid & (MAX_CONN - 1)];
    if (c.fd < 0 || c.serial != static_cast<std::uint32_t>(scoid) >> CONN_BITS)
        return 0;
    // evictable_locked never picks a kept connection.
    c.kept = true;
    return 1;
}

// An err of 0 becomes EIO, so an error reply always carries a nonzero code.
int MsgError(int rcvid, int err) { return answer(rcvid, -1, err ? err : EIO, nullptr, 0); }
