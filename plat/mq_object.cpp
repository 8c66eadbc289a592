// The message queue object: this process's descriptors, the futexes, the lock and the repair
// of a queue whose lock holder died, and waiting on a futex word under the lock.
#include "plat/mq_object.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat::mqi {

mq_desc g_desc[kMaxOpen];
std::mutex g_desc_lock;

mq_head* head_of(mqd_t mqd, int need_write, int need_read, int* oflag)
{
    if (mqd < 0 || mqd >= kMaxOpen || !g_desc[mqd].h) {
        errno = EBADF;
        return nullptr;
    }
    int acc = g_desc[mqd].oflag & O_ACCMODE;
    if ((need_write && acc == O_RDONLY) || (need_read && acc == O_WRONLY)) {
        errno = EBADF;
        return nullptr;
    }
    if (oflag)
        *oflag = g_desc[mqd].oflag;
    return g_desc[mqd].h;
}

namespace {

long futex_wait(std::uint32_t* word, std::uint32_t expect, const timespec* abs_realtime)
{
    if (!abs_realtime)
        return syscall(SYS_futex, word, FUTEX_WAIT, expect, nullptr, nullptr, 0);
    return syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, expect, abs_realtime, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

std::uint32_t peek(std::uint32_t* word) { return std::atomic_ref<std::uint32_t>(*word).load(); }

}  // namespace

void futex_wake_all(std::uint32_t* word)
{
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// ---- repair -------------------------------------------------------------------------------

// Rebuilds every list, the count and the free list from the slots' state words.
void rebuild(mq_head* h)
{
    h->nonempty = 0;
    h->free_head = kNone;
    h->curmsgs = 0;
    for (unsigned p = 0; p < kPrios; ++p)
        h->head[p] = h->tail[p] = kNone;
    std::uint64_t max_seq = 0;
    for (std::int32_t i = static_cast<std::int32_t>(h->maxmsg) - 1; i >= 0; --i) {
        mq_slot* s = slot(h, i);
        if (get_state(s) != kSlotQueued || s->prio >= kPrios || s->len > static_cast<std::uint64_t>(h->msgsize)) {
            set_state(s, kSlotFree);
            s->next = h->free_head;
            h->free_head = i;
            continue;
        }
        // Insert in order of sequence number: repairs are rare and the queue is small.
        std::int32_t* link = &h->head[s->prio];
        while (*link != kNone && slot(h, *link)->seq < s->seq)
            link = &slot(h, *link)->next;
        s->next = *link;
        *link = i;
        if (s->next == kNone)
            h->tail[s->prio] = i;
        h->nonempty |= 1u << s->prio;
        ++h->curmsgs;
        max_seq = std::max(max_seq, s->seq);
    }
    h->next_seq = std::max(h->next_seq, max_seq + 1);
    bump(&h->not_empty);
    bump(&h->not_full);
    futex_wake_all(&h->not_empty);
    futex_wake_all(&h->not_full);
}

int lock(mq_head* h)
{
    int rc = pthread_mutex_lock(&h->lock);
    if (rc == EOWNERDEAD) {
        rebuild(h);
        pthread_mutex_consistent(&h->lock);
        return 0;
    }
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

int wait_on(mq_head* h, std::uint32_t* word, std::uint32_t* waiters, const timespec* abs_timeout)
{
    std::uint32_t seen = peek(word);
    ++*waiters;
    unlock(h);
    long rc = futex_wait(word, seen, abs_timeout);
    int err = rc == -1 ? errno : 0;
    if (lock(h) == -1)
        return -1;
    if (*waiters > 0)
        --*waiters;
    if (err == EINTR || err == ETIMEDOUT) {
        unlock(h);
        errno = err;
        return -1;
    }
    return 0;  // woken, the word changed before we slept, or a spurious return
}

}  // namespace plat::mqi
