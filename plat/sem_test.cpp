/*
 * Checks the eight-byte semaphore in one process, then across a fork through shared memory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat/neutrino.h"

TEST(Semaphore, CountsAndRefusesWhenEmpty)
{
    nto_sem_t s;
    ASSERT_EQ(sem_init(&s, 1, 1), 0);
    int v = -1;
    sem_getvalue(&s, &v);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(sem_trywait(&s), 0);
    EXPECT_EQ(sem_trywait(&s), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(sem_post(&s), 0);
    EXPECT_EQ(sem_wait(&s), 0);
}

TEST(Semaphore, WakesAWaiterInAnotherProcess)
{
    // The semaphore lives in shared memory, as it does in the record.
    void* m = mmap(nullptr, sizeof(nto_sem_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto* s = static_cast<nto_sem_t*>(m);
    // Starts at 0 so the child blocks in sem_wait until the parent posts.
    ASSERT_EQ(sem_init(s, 1, 0), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(sem_wait(s) == 0 ? 0 : 1);
    // The wake reaches the child because the memory is MAP_SHARED and the futex calls are not
    // private.
    ASSERT_EQ(sem_post(s), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    munmap(m, sizeof(nto_sem_t));
}
