// The eight-byte process-shared semaphore of the shared record, alone: what lib/zq4813.h needs
// of the platform.
#pragma once

#include <cstdint>

// The shared record reserves exactly eight bytes for an unnamed process-shared semaphore;
// this one fits them (a count and a waiter count, driven by futexes).
struct nto_sem_t {
    std::uint32_t count;
    std::uint32_t waiters;
};
static_assert(sizeof(nto_sem_t) == 8, "the record holds the semaphore in 8 bytes");

// Overloads of the C library's calls for the eight-byte semaphore; 0 or -1 with errno.
int sem_init(nto_sem_t* sem, int pshared, unsigned value);
int sem_destroy(nto_sem_t* sem);
int sem_wait(nto_sem_t* sem);
int sem_trywait(nto_sem_t* sem);
int sem_post(nto_sem_t* sem);
int sem_getvalue(nto_sem_t* sem, int* value);
