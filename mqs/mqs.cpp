// zq4m_mqs: the serial output server. Takes the messages of the output queue "/zq4813" in
// priority order (oldest first within a priority) and writes each, unchanged and whole, to
// the GSE line "/dev/ser3" and then to its copy "/dev/ser1". Runs until a signal or a
// failed receive ends it; the queue stays behind for the server that is started next.
//
// The server prints with the C library's output: its messages are never framed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "lib/mqueue.h"
#include "lib/runtime.h"
#include "lib/workers.h"
#include "lib/zq4813.h"
#include "plat/mqueue.h"
#include "plat/files.h"

namespace {

const char* const kName = "zq4m_mqs";
constexpr int kPriority = zq4m_worker(ZQ4M_WID_MQS).priority;

plat::mqd_t mqd = -1;
int com1 = -1;
int com3 = -1;
char msg[ZQ4M_MQ_MSGSIZE];

// Set by a signal that arrives while the server is not waiting in the queue (for example
// during a write), so that it still ends before it waits again.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// One write of the whole message to a port; failures and short writes are reported and the
// message is not retried.
void put(int fd, const char* port, const char* perror_name, int n)
{
    ssize_t w = write(fd, msg, static_cast<std::size_t>(n));
    if (w == -1)
        std::perror(perror_name);
    else if (w < n)
        std::fprintf(stderr, "%s: %s ask %d got %d\n", kName, port, n, static_cast<int>(w));
}

int open_port(const char* path, const char* what)
{
    int fd = plat::open(path, O_WRONLY | O_NOCTTY);
    if (fd == -1)
        std::perror(what);
    return fd;
}

}  // namespace

int main(int, char**)
{
    zq4813 = zq4m_shm_link(kName, 0, 0, 0);
    if (!zq4813) {
        std::fprintf(stderr, "%s: can't open shared memory\n", kName);
        return 1;
    }
    if (zq4m_priority(kName, kPriority) == -1) {
        std::fprintf(stderr, "%s: can't set priority %d\n", kName, kPriority);
        std::perror(kName);
    }

    // A signal ends the wait for the next message (no restart), and with it the server.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGQUIT, SIGKILL, SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);  // refused for SIGKILL

    plat::mq_attr attr{0, ZQ4M_MQ_MAXMSG, ZQ4M_MQ_MSGSIZE, 0};
    mqd = plat::mq_open(ZQ4M_MQ_NAME, O_RDWR | O_CREAT, ZQ4M_MQ_MODE, &attr);
    if (mqd == -1 || plat::mq_getattr(mqd, &attr) == -1) {
        std::perror(kName);
        return 1;
    }
    zq4813->mq_depth = static_cast<std::int32_t>(attr.mq_curmsgs);

    com1 = open_port("/dev/ser1", "can't open com1");
    if (com1 == -1)
        return 1;
    com3 = open_port("/dev/ser3", "can't open com3");
    if (com3 == -1)
        return 1;

    for (;;) {
        if (plat::mq_getattr(mqd, &attr) == -1) {
            std::perror(kName);
            return 1;
        }
        zq4813->mq_depth = static_cast<std::int32_t>(attr.mq_curmsgs);
        if (g_stop)
            break;
        ssize_t n = plat::mq_receive(mqd, msg, sizeof msg, nullptr);
        if (n == -1) {
            std::perror(kName);
            break;
        }
        if (n > 0) {
            put(com3, "com3", "zq4m_mqs(com3)", static_cast<int>(n));
            put(com1, "com1", "zq4m_mqs(com1)", static_cast<int>(n));
        }
    }
    plat::mq_close(mqd);
    return 0;
}
