// Message passing, the client's side: connecting by name, request-reply messages and pulses.
#include "plat/msg_shared.h"

#include "plat/paths.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

using namespace zq4m_msg;

// A null path fails with EINVAL; flags are ignored. The system name is placed once, by zq4m_path,
// and then connected to.
int name_open(const char* path, int)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return zq4m_msg::connect_to(zq4m_path(path));
}

int zq4m_msg::connect_to(const std::string& placed)
{
    sockaddr_un a;
    if (!fill_addr(placed, &a))
        return -1;
    // SOCK_SEQPACKET keeps each message whole; SOCK_CLOEXEC keeps the connection out of executed
    // programs.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // errno is saved because close may overwrite it.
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
    // Side-channel coids are rejected here because they carry pulses only; a null message with a
    // nonzero length also fails with EBADF.
    if (coid < 0 || (coid & NTO_SIDE_CHANNEL) || (!smsg && sbytes)) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a send to a dead peer into EPIPE instead of SIGPIPE; the failures
        // below are reported as ESRCH.
        n = ::send(coid, smsg, sbytes, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == ECONNREFUSED)
            errno = ESRCH;
        return -1;
    }
    reply_head h{};
    // The reply head goes into h and the data into rmsg. A null rmsg gets length 0, so only the
    // head is kept and the rest of the reply is dropped.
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
    // A nonzero error in the head becomes errno with -1; otherwise the server's status is
    // returned.
    if (h.error) {
        errno = h.error;
        return -1;
    }
    return h.status;
}

int MsgSendPulse(int coid, int priority, int code, int value)
{
    if (coid < 0 || !(coid & NTO_SIDE_CHANNEL) || code < -128 || code > 127) {
        // An out-of-range code fails with EINVAL whatever the coid is; any other bad coid fails
        // with EBADF.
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
        // A failed or short write of the pulse record counts as a drop and gives EAGAIN.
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
