// The message queue in POSIX shared memory.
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
#include "plat/mqueue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

namespace {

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

// ---- slots ----------------------------------------------------------------------------------

mq_slot* slot(mq_head* h, std::int32_t i)
{
    return reinterpret_cast<mq_slot*>(reinterpret_cast<char*>(h) + h->slots_at + static_cast<std::uint64_t>(i) * h->slot_bytes);
}

char* data(mq_slot* s) { return reinterpret_cast<char*>(s + 1); }

void set_state(mq_slot* s, std::uint32_t v) { std::atomic_ref<std::uint32_t>(s->state).store(v, std::memory_order_release); }
std::uint32_t get_state(mq_slot* s) { return std::atomic_ref<std::uint32_t>(s->state).load(std::memory_order_acquire); }

// ---- futexes --------------------------------------------------------------------------------

long futex_wait(std::uint32_t* word, std::uint32_t expect, const timespec* abs_realtime)
{
    if (!abs_realtime)
        return syscall(SYS_futex, word, FUTEX_WAIT, expect, nullptr, nullptr, 0);
    return syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, expect, abs_realtime, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_all(std::uint32_t* word)
{
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void bump(std::uint32_t* word) { std::atomic_ref<std::uint32_t>(*word).fetch_add(1); }
std::uint32_t peek(std::uint32_t* word) { return std::atomic_ref<std::uint32_t>(*word).load(); }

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

void unlock(mq_head* h) { pthread_mutex_unlock(&h->lock); }

// Sleeps on *word while it still reads expect; the lock is dropped for the sleep and taken
// again. 0 to look again, or -1 with errno (EINTR, ETIMEDOUT, or the lock's own failure).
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

// ---- opening --------------------------------------------------------------------------------

std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

int valid_name(const char* name)
{
    if (!name || name[0] != '/' || name[1] == '\0' || std::strchr(name + 1, '/')) {
        errno = EINVAL;
        return 0;
    }
    if (std::strlen(name) > 251) {
        errno = ENAMETOOLONG;
        return 0;
    }
    return 1;
}

// Lays out and initialises a new queue in the mapping; the magic word goes in last.
void init_queue(mq_head* h, long maxmsg, long msgsize, std::uint64_t slot_bytes, std::uint64_t slots_at,
                std::uint64_t total)
{
    h->layout = kLayout;
    h->maxmsg = maxmsg;
    h->msgsize = msgsize;
    h->slot_bytes = slot_bytes;
    h->slots_at = slots_at;
    h->total = total;
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&h->lock, &ma);
    pthread_mutexattr_destroy(&ma);
    h->next_seq = 1;
    // The fresh object reads as zeros: every slot is free. Build the lists from that.
    rebuild(h);
    std::atomic_ref<std::uint32_t>(h->magic).store(kMagic, std::memory_order_release);
}

void sleep_ms(long ms)
{
    timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// Maps an existing object and waits (up to ten seconds) for its creator to finish it.
mq_head* map_existing(int fd)
{
    for (int tries = 0; tries < 10000; ++tries) {
        struct stat st;
        if (fstat(fd, &st) == -1)
            return nullptr;
        if (st.st_size >= static_cast<off_t>(sizeof(mq_head))) {
            void* m = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m == MAP_FAILED)
                return nullptr;
            auto* h = static_cast<mq_head*>(m);
            if (std::atomic_ref<std::uint32_t>(h->magic).load(std::memory_order_acquire) == kMagic) {
                if (h->layout != kLayout || h->total != static_cast<std::uint64_t>(st.st_size)) {
                    munmap(m, static_cast<std::size_t>(st.st_size));
                    errno = EINVAL;  // an object of this name that is not a queue of ours
                    return nullptr;
                }
                return h;
            }
            munmap(m, static_cast<std::size_t>(st.st_size));
        }
        sleep_ms(1);
    }
    errno = EIO;  // its creator never finished it
    return nullptr;
}

}  // namespace

const char* mq_shm_name(const char* name, char* out, std::size_t n)
{
    if (!name || !out)
        return nullptr;
    int len = std::snprintf(out, n, "%s.mq", name);
    if (len < 0 || static_cast<std::size_t>(len) >= n)
        return nullptr;
    return out;
}

mqd_t mq_open(const char* name, int oflag) { return mq_open(name, oflag, 0, nullptr); }

mqd_t mq_open(const char* name, int oflag, mode_t mode, const mq_attr* attr)
{
    if (!valid_name(name))
        return -1;
    int acc = oflag & O_ACCMODE;
    if (acc != O_RDONLY && acc != O_WRONLY && acc != O_RDWR) {
        errno = EINVAL;
        return -1;
    }
    long maxmsg = attr ? attr->mq_maxmsg : ZQ4M_MQ_DEFAULT_MAXMSG;
    long msgsize = attr ? attr->mq_msgsize : ZQ4M_MQ_DEFAULT_MSGSIZE;
    if ((oflag & O_CREAT) &&
        (maxmsg <= 0 || msgsize <= 0 || maxmsg > ZQ4M_MQ_MAXMSG_LIMIT || msgsize > ZQ4M_MQ_MSGSIZE_LIMIT)) {
        errno = EINVAL;
        return -1;
    }
    char shm[NAME_MAX + 2];
    mq_shm_name(name, shm, sizeof shm);

    mq_head* h = nullptr;
    for (int attempt = 0; attempt < 100 && !h; ++attempt) {
        if (oflag & O_CREAT) {
            int fd = shm_open(shm, O_RDWR | O_CREAT | O_EXCL, mode);
            if (fd >= 0) {
                std::uint64_t slot_bytes = round_up(sizeof(mq_slot) + static_cast<std::uint64_t>(msgsize), 8);
                std::uint64_t slots_at = round_up(sizeof(mq_head), 64);
                std::uint64_t total = slots_at + slot_bytes * static_cast<std::uint64_t>(maxmsg);
                void* m = MAP_FAILED;
                if (ftruncate(fd, static_cast<off_t>(total)) == 0)
                    m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (m == MAP_FAILED) {
                    int e = errno;
                    shm_unlink(shm);
                    close(fd);
                    errno = e;
                    return -1;
                }
                close(fd);
                h = static_cast<mq_head*>(m);
                init_queue(h, maxmsg, msgsize, slot_bytes, slots_at, total);
                break;
            }
            if (errno != EEXIST || (oflag & O_EXCL))
                return -1;
        }
        int fd = shm_open(shm, O_RDWR, 0);
        if (fd < 0) {
            if (errno == ENOENT && (oflag & O_CREAT))
                continue;  // removed between our two opens: create it after all
            return -1;
        }
        h = map_existing(fd);
        int e = errno;
        close(fd);
        if (!h) {
            errno = e;
            return -1;
        }
    }
    if (!h) {
        errno = ENOENT;
        return -1;
    }

    std::lock_guard<std::mutex> g(g_desc_lock);
    for (int i = 0; i < kMaxOpen; ++i) {
        if (!g_desc[i].h) {
            g_desc[i].h = h;
            g_desc[i].oflag = oflag & (O_ACCMODE | O_NONBLOCK);
            return i;
        }
    }
    munmap(h, h->total);
    errno = EMFILE;
    return -1;
}

int mq_close(mqd_t mqd)
{
    std::lock_guard<std::mutex> g(g_desc_lock);
    mq_head* h = head_of(mqd, 0, 0, nullptr);
    if (!h)
        return -1;
    g_desc[mqd].h = nullptr;
    munmap(h, h->total);
    return 0;
}

int mq_unlink(const char* name)
{
    if (!valid_name(name))
        return -1;
    char shm[NAME_MAX + 2];
    mq_shm_name(name, shm, sizeof shm);
    return shm_unlink(shm);
}

int mq_getattr(mqd_t mqd, mq_attr* attr)
{
    int oflag = 0;
    mq_head* h = head_of(mqd, 0, 0, &oflag);
    if (!h)
        return -1;
    if (!attr) {
        errno = EINVAL;
        return -1;
    }
    if (lock(h) == -1)
        return -1;
    attr->mq_flags = oflag & O_NONBLOCK;
    attr->mq_maxmsg = static_cast<long>(h->maxmsg);
    attr->mq_msgsize = static_cast<long>(h->msgsize);
    attr->mq_curmsgs = static_cast<long>(h->curmsgs);
    unlock(h);
    return 0;
}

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
