// Sending and receiving on the message queue: a send fills a free slot and queues it on its
// priority's list, a receive takes the oldest message of the highest priority; both wait on
// the object's futex words when the queue is full or empty.
#include "plat/mq_object.h"

#include <cerrno>
#include <cstring>

namespace plat {

using namespace mqi;

int mq_timedsend(mqd_t mqd, const char* msg, std::size_t len, unsigned prio, const timespec* abs_timeout)
{
    int oflag = 0;
    mq_head* h = head_of(mqd, 1, 0, &oflag);
    if (!h)
        return -1;
    if (len > static_cast<std::size_t>(h->msgsize)) {
        errno = EMSGSIZE;
        return -1;
    }
    if (prio >= kPrios) {
        errno = EINVAL;
        return -1;
    }
    if (lock(h) == -1)
        return -1;
    while (h->curmsgs >= h->maxmsg || h->free_head == kNone) {
        if (oflag & O_NONBLOCK) {
            unlock(h);
            errno = EAGAIN;
            return -1;
        }
        if (wait_on(h, &h->not_full, &h->send_waiters, abs_timeout) == -1)
            return -1;
    }
    std::int32_t i = h->free_head;
    mq_slot* s = slot(h, i);
    h->free_head = s->next;
    if (len > 0)
        std::memcpy(data(s), msg, len);
    s->len = static_cast<std::uint32_t>(len);
    s->prio = prio;
    s->seq = h->next_seq++;
    s->next = kNone;
    set_state(s, kSlotQueued);  // from here on the message survives our death
    if (h->tail[prio] == kNone)
        h->head[prio] = i;
    else
        slot(h, h->tail[prio])->next = i;
    h->tail[prio] = i;
    h->nonempty |= 1u << prio;
    ++h->curmsgs;
    bump(&h->not_empty);
    if (h->recv_waiters)
        futex_wake_all(&h->not_empty);
    unlock(h);
    return 0;
}

int mq_send(mqd_t mqd, const char* msg, std::size_t len, unsigned prio)
{
    return mq_timedsend(mqd, msg, len, prio, nullptr);
}

ssize_t mq_timedreceive(mqd_t mqd, char* msg, std::size_t len, unsigned* prio, const timespec* abs_timeout)
{
    int oflag = 0;
    mq_head* h = head_of(mqd, 0, 1, &oflag);
    if (!h)
        return -1;
    if (len < static_cast<std::size_t>(h->msgsize)) {
        errno = EMSGSIZE;
        return -1;
    }
    if (lock(h) == -1)
        return -1;
    while (h->nonempty == 0) {
        if (oflag & O_NONBLOCK) {
            unlock(h);
            errno = EAGAIN;
            return -1;
        }
        if (wait_on(h, &h->not_empty, &h->recv_waiters, abs_timeout) == -1)
            return -1;
    }
    unsigned p = 31u - static_cast<unsigned>(__builtin_clz(h->nonempty));
    std::int32_t i = h->head[p];
    mq_slot* s = slot(h, i);
    std::size_t n = s->len;
    if (n > 0)
        std::memcpy(msg, data(s), n);
    h->head[p] = s->next;
    if (h->head[p] == kNone) {
        h->tail[p] = kNone;
        h->nonempty &= ~(1u << p);
    }
    set_state(s, kSlotFree);  // copied out: from here on the message is ours alone
    s->next = h->free_head;
    h->free_head = i;
    --h->curmsgs;
    bump(&h->not_full);
    if (h->send_waiters)
        futex_wake_all(&h->not_full);
    unlock(h);
    if (prio)
        *prio = p;
    return static_cast<ssize_t>(n);
}

ssize_t mq_receive(mqd_t mqd, char* msg, std::size_t len, unsigned* prio)
{
    return mq_timedreceive(mqd, msg, len, prio, nullptr);
}

int mq_test_hold_lock(mqd_t mqd, int damage)
{
    mq_head* h = head_of(mqd, 0, 0, nullptr);
    if (!h)
        return -1;
    if (lock(h) == -1)
        return -1;
    if (damage == 1 && h->free_head != kNone) {
        // A send cut short: the slot is off the free list, half filled, already counted.
        mq_slot* s = slot(h, h->free_head);
        h->free_head = s->next;
        std::memset(data(s), 0x5a, static_cast<std::size_t>(h->msgsize / 2));
        s->len = static_cast<std::uint32_t>(h->msgsize);
        s->prio = 0;
        s->seq = h->next_seq++;
        ++h->curmsgs;
    } else if (damage == 2 && h->nonempty) {
        // A receive cut short: the message is off its list but not yet freed.
        unsigned p = 31u - static_cast<unsigned>(__builtin_clz(h->nonempty));
        mq_slot* s = slot(h, h->head[p]);
        h->head[p] = s->next;
        if (h->head[p] == kNone) {
            h->tail[p] = kNone;
            h->nonempty &= ~(1u << p);
        }
        --h->curmsgs;
    }
    return 0;
}

}  // namespace plat
