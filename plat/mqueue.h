// The named priority message queue that carries the ground-line output.
//
// The queue holds up to 1024 messages of up to 4096 bytes; it lives in POSIX shared memory
// so that it holds that much without the system's message-queue limits. The shared-memory
// object of queue "name" is "name.mq" (the record uses "name" itself): the queue "/zq4813"
// is the object "/zq4813.mq". Callers pass the system's name ("/zq4813"); these calls place
// it under the run root (plat/paths.h) themselves.
//
// Effects, as the programs rely on them:
// - messages come out highest priority first, oldest first within a priority;
// - a sender blocks while the queue is full, a receiver while it is empty (O_NONBLOCK on
//   the descriptor makes both fail with EAGAIN instead); a signal handled during the wait
//   ends it with EINTR unless the handler was installed with SA_RESTART;
// - a message longer than the queue's message size is refused with EMSGSIZE, never cut;
// - the queue outlives its users until mq_unlink removes its name;
// - a process that dies while it holds the queue's lock does not stop the others: the next
//   one to take the lock repairs the queue (a message whose send was cut short is dropped,
//   one whose receive was cut short stays queued).
// Sending and receiving allocate nothing. The calls live in namespace plat because their
// names are the C library's.
#pragma once

#include <cstddef>
#include <ctime>
#include <fcntl.h>
#include <sys/types.h>

namespace plat {

using mqd_t = int;

// Queue attributes, as the C library's: flags of the descriptor (O_NONBLOCK), capacity in
// messages, largest message in bytes, messages now waiting.
struct mq_attr {
    long mq_flags;
    long mq_maxmsg;
    long mq_msgsize;
    long mq_curmsgs;
};

// Priorities run from 0 to ZQ4M_MQ_PRIO_MAX - 1.
inline constexpr unsigned ZQ4M_MQ_PRIO_MAX = 32;
// Attributes of a queue created without explicit ones.
inline constexpr long ZQ4M_MQ_DEFAULT_MAXMSG = 1024;
inline constexpr long ZQ4M_MQ_DEFAULT_MSGSIZE = 4096;
// Largest attributes accepted at creation.
inline constexpr long ZQ4M_MQ_MAXMSG_LIMIT = 65536;
inline constexpr long ZQ4M_MQ_MSGSIZE_LIMIT = 1L << 20;

// Opens queue "name" ("/" and up to 250 further characters, no other '/'). oflag: O_RDONLY,
// O_WRONLY or O_RDWR, with O_NONBLOCK, O_CREAT, O_EXCL. With O_CREAT a missing queue is made
// with permission bits mode (less the umask) and the attributes attr (null: 1024 x 4096);
// an existing queue keeps its own. Returns a descriptor (>= 0), or -1 with errno.
mqd_t mq_open(const char* name, int oflag);
mqd_t mq_open(const char* name, int oflag, mode_t mode, const mq_attr* attr);
int mq_close(mqd_t mqd);
// Removes the name; descriptors already open keep working until closed.
int mq_unlink(const char* name);
int mq_getattr(mqd_t mqd, mq_attr* attr);

// Queues len bytes with priority prio; 0, or -1 with errno (EBADF, EMSGSIZE, EINVAL,
// EAGAIN, EINTR, ETIMEDOUT).
int mq_send(mqd_t mqd, const char* msg, std::size_t len, unsigned prio);
// Takes the oldest message of the highest priority into msg, whose size len must be at
// least the queue's message size; returns its length (the priority in *prio when prio is
// not null), or -1 with errno.
ssize_t mq_receive(mqd_t mqd, char* msg, std::size_t len, unsigned* prio);
// As mq_send and mq_receive, waiting no later than abs_timeout (CLOCK_REALTIME).
int mq_timedsend(mqd_t mqd, const char* msg, std::size_t len, unsigned prio, const timespec* abs_timeout);
ssize_t mq_timedreceive(mqd_t mqd, char* msg, std::size_t len, unsigned* prio, const timespec* abs_timeout);

// The shared-memory object name of queue "name" on this machine (under the run root); out, or
// null when it does not fit in n.
const char* mq_shm_name(const char* name, char* out, std::size_t n);

// Support for tests of a dying lock holder: takes the queue's lock and returns holding it,
// so that the caller can be killed with the lock held. damage 1 also leaves a send cut
// short (a slot taken, half written, counted but not queued); damage 2 a receive cut short
// (the oldest message of the highest priority unlinked but not freed). 0, or -1 with errno.
int mq_test_hold_lock(mqd_t mqd, int damage);

}  // namespace plat
