// The message queue object in POSIX shared memory, as the queue's units share it: the layout,
// this process's descriptors, the slots, the lock with its repair after a death, and waiting.
//
// Layout of the object: a header, then maxmsg slots of (slot header, msgsize bytes). Every
// slot is either free (on the free list) or queued (on the list of its priority, in order
// of its sequence number). The header's robust process-shared mutex guards everything;
// waiting is done on two futex words, bumped by every send (not_empty) and every receive
// (not_full), which the waiter reads under the lock before it sleeps, so no wake-up is
// missed. Wakes are given while the lock is held and wake every waiter, so neither a lock
// holder nor a woken waiter that dies can leave the others asleep with work to do.
//
// Repair after a death: a slot's state word is the only truth. A send marks its slot
// queued (release order) only after the whole message is in place; a receive marks it free
// only after the message is copied out. The one who finds the lock's owner dead rebuilds
// the lists, the count and the free list from the state words and wakes everyone.
#pragma once

#include "plat/mqueue.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <pthread.h>

namespace plat::mqi {

constexpr std::uint32_t kMagic = 0x7a71346d;  // "zq4m"
constexpr std::uint32_t kLayout = 1;
constexpr std::uint32_t kSlotFree = 0;
constexpr std::uint32_t kSlotQueued = 0x51554555;  // anything else reads as free
constexpr int kNone = -1;
constexpr unsigned kPrios = ZQ4M_MQ_PRIO_MAX;

struct mq_slot {
    std::uint32_t state;  // kSlotFree or kSlotQueued
    std::uint32_t prio;
    std::uint64_t seq;    // order of sending
    std::uint32_t len;
    std::int32_t next;    // next slot of the same list, kNone at its end
};
static_assert(sizeof(mq_slot) == 24);

struct mq_head {
    std::uint32_t magic;  // written last at creation
    std::uint32_t layout;
    std::int64_t maxmsg;
    std::int64_t msgsize;
    std::uint64_t slot_bytes;   // one slot header with its message bytes
    std::uint64_t slots_at;     // offset of slot 0
    std::uint64_t total;        // size of the object
    pthread_mutex_t lock;
    std::uint32_t not_empty;    // futex word, bumped by every send
    std::uint32_t not_full;     // futex word, bumped by every receive
    std::uint32_t recv_waiters; // processes asleep on not_empty (a dead one only costs wakes)
    std::uint32_t send_waiters;
    std::int64_t curmsgs;
    std::uint64_t next_seq;
    std::uint32_t nonempty;     // bit p: the list of priority p holds messages
    std::int32_t free_head;
    std::int32_t head[kPrios];
    std::int32_t tail[kPrios];
};
static_assert(kPrios == 32, "the nonempty mask has one bit per priority");

// ---- descriptors ----------------------------------------------------------------------------

constexpr int kMaxOpen = 64;

struct mq_desc {
    mq_head* h;     // null when the slot is unused
    int oflag;      // access mode and O_NONBLOCK
};

extern mq_desc g_desc[kMaxOpen];
extern std::mutex g_desc_lock;

// The queue of an open descriptor with the access asked; nullptr (EBADF) otherwise.
mq_head* head_of(mqd_t mqd, int need_write, int need_read, int* oflag);

// ---- slots ----------------------------------------------------------------------------------

inline mq_slot* slot(mq_head* h, std::int32_t i)
{
    return reinterpret_cast<mq_slot*>(reinterpret_cast<char*>(h) + h->slots_at + static_cast<std::uint64_t>(i) * h->slot_bytes);
}

inline char* data(mq_slot* s) { return reinterpret_cast<char*>(s + 1); }

inline void set_state(mq_slot* s, std::uint32_t v) { std::atomic_ref<std::uint32_t>(s->state).store(v, std::memory_order_release); }
inline std::uint32_t get_state(mq_slot* s) { return std::atomic_ref<std::uint32_t>(s->state).load(std::memory_order_acquire); }

// ---- futexes, lock and waiting ----------------------------------------------------------------

void futex_wake_all(std::uint32_t* word);
inline void bump(std::uint32_t* word) { std::atomic_ref<std::uint32_t>(*word).fetch_add(1); }

// Rebuilds every list, the count and the free list from the slots' state words, and wakes
// every waiter (the lock held, or the queue not yet shared).
void rebuild(mq_head* h);
// Takes the queue's lock, repairing the queue when its last owner died; 0 or -1 with errno.
int lock(mq_head* h);
inline void unlock(mq_head* h) { pthread_mutex_unlock(&h->lock); }

// Sleeps on *word while it still reads expect; the lock is dropped for the sleep and taken
// again. 0 to look again, or -1 with errno (EINTR, ETIMEDOUT, or the lock's own failure).
int wait_on(mq_head* h, std::uint32_t* word, std::uint32_t* waiters, const timespec* abs_timeout);

}  // namespace plat::mqi
