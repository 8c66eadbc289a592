// The client side of the output queue.
#include "lib/mqueue.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include "lib/runtime.h"
#include "plat/mqueue.h"

unsigned zq4m_mq_priority(int priority)
{
    // Moves a sender's priority down by 32 and clamps it to 0 through one below
    // plat::ZQ4M_MQ_PRIO_MAX. For example, 46 gives 14 and 20 gives 0.
    int p = priority - 32;
    if (p < 0)
        p = 0;
    if (p > static_cast<int>(plat::ZQ4M_MQ_PRIO_MAX) - 1)
        p = static_cast<int>(plat::ZQ4M_MQ_PRIO_MAX) - 1;
    return static_cast<unsigned>(p);
}

int zq4m_mqueue(const void* msg, int len, int priority)
{
    // The descriptor is opened on the first call and kept for later calls; the loop retries every
    // 5 seconds until the open succeeds.
    static plat::mqd_t mqd = -1;
    unsigned prio = zq4m_mq_priority(priority);
    while (mqd < 0) {
        mqd = plat::mq_open(ZQ4M_MQ_NAME, O_WRONLY);
        if (mqd < 0) {
            // errno is read before the reports, which may change it.
            const bool never = errno == ENAMETOOLONG;
            zq4m::fprintf(stderr, "zq4m_mqueue: can't open %s\n", ZQ4M_MQ_NAME);
            zq4m::perror("zq4m_mqueue");
            // A run root whose name cannot be placed will never open: no point retrying.
            if (never)
                return -1;
            zq4m_sleep(5);
        }
    }
    int rc;
    // The length and pointer are checked only after the queue is open, so a bad call still waits
    // for the queue. EINVAL makes perror print "Invalid argument".
    if (len < 0 || (len > 0 && !msg)) {
        errno = EINVAL;
        rc = -1;
    } else {
        rc = plat::mq_send(mqd, static_cast<const char*>(msg), static_cast<std::size_t>(len), prio);
    }
    if (rc == -1) {
        zq4m::fprintf(stderr, "zq4m_mqueue: can't send %d-byte msg\n", len);
        zq4m::perror("zq4m_mqueue");
    }
    return rc;
}

int zq4m_mqueue_nowait(const void* msg, int len, int priority)
{
    static plat::mqd_t mqd = -1;
    static bool said = false;  // the open failure is said once, until the queue opens
    // Unlike the blocking version, bad arguments are refused before any open is tried.
    if (len < 0 || (len > 0 && !msg)) {
        errno = EINVAL;
        return -1;
    }
    if (mqd < 0) {
        mqd = plat::mq_open(ZQ4M_MQ_NAME, O_WRONLY | O_NONBLOCK);
        if (mqd < 0) {
            if (!said) {
                // errno is saved and put back around each report, so the caller and perror both
                // see the open's own error.
                int e = errno;
                zq4m::fprintf(stderr, "zq4m_mqueue: can't open %s\n", ZQ4M_MQ_NAME);
                errno = e;
                zq4m::perror("zq4m_mqueue");
                errno = e;
                said = true;
            }
            return -1;
        }
        // Reset once the open succeeds, so a later open failure would be reported again.
        said = false;
    }
    // The descriptor was opened with O_NONBLOCK, so a full queue makes mq_send fail with EAGAIN
    // instead of waiting.
    return plat::mq_send(mqd, static_cast<const char*>(msg), static_cast<std::size_t>(len), zq4m_mq_priority(priority));
}
