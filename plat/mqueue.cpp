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
//
// This file opens, closes, removes and describes queues; the object's lock, repair and waiting
// are in plat/mq_object.cpp, sending and receiving in plat/mq_transfer.cpp.
#include "plat/mq_object.h"
#include "plat/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

using namespace mqi;

namespace {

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

// The shared-memory object of queue name under the run root; 0 with errno when it does not fit.
int shm_name_of(const char* name, char* out, std::size_t n)
{
    if (!mq_shm_name(name, out, n) || !valid_name(out)) {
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
    char placed[NAME_MAX + 2];
    if (!zq4m_map_name(name, placed, sizeof placed))
        return nullptr;
    int len = std::snprintf(out, n, "%s.mq", placed);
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
    if (!shm_name_of(name, shm, sizeof shm))
        return -1;

    mq_head* h = nullptr;
    for (int attempt = 0; attempt < 100 && !h; ++attempt) {
        if (oflag & O_CREAT) {
            int fd = ::shm_open(shm, O_RDWR | O_CREAT | O_EXCL, mode);
            if (fd >= 0) {
                std::uint64_t slot_bytes = round_up(sizeof(mq_slot) + static_cast<std::uint64_t>(msgsize), 8);
                std::uint64_t slots_at = round_up(sizeof(mq_head), 64);
                std::uint64_t total = slots_at + slot_bytes * static_cast<std::uint64_t>(maxmsg);
                void* m = MAP_FAILED;
                if (ftruncate(fd, static_cast<off_t>(total)) == 0)
                    m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (m == MAP_FAILED) {
                    int e = errno;
                    ::shm_unlink(shm);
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
        int fd = ::shm_open(shm, O_RDWR, 0);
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
    if (!shm_name_of(name, shm, sizeof shm))
        return -1;
    return ::shm_unlink(shm);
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

}  // namespace plat
