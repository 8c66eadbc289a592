// How the fixed priorities of setprio (plat/neutrino.h) are applied on this machine.
//
// With ZQ4M_RT=1 in the environment, and when the system allows it, a priority becomes the
// same SCHED_FIFO priority of the calling thread. The process then also gets a limit on the
// CPU time a real-time thread may use without blocking (RLIMIT_RTTIME): past ZQ4M_RT_LIMIT_MS
// (5000 by default) SIGXCPU ends a program that spins, past twice that SIGKILL does, so no
// program is left spinning at a real-time priority (the launcher starts it again). Programs
// started with spawnl begin under ordinary scheduling.
// Otherwise (the default, or when real-time scheduling is refused) a priority becomes a nice
// value relative to the one the program started with: 49 keeps it, each step below adds one,
// up to 19. Lowering the nice value again needs a privilege; where it is refused the
// program keeps the lower priority it had. setprio and getprio always keep and return the
// priorities 1..63 as asked.
#pragma once

inline constexpr const char* ZQ4M_RT_ENV = "ZQ4M_RT";
inline constexpr const char* ZQ4M_RT_LIMIT_ENV = "ZQ4M_RT_LIMIT_MS";

// One line (no newline) that tells how priorities are applied in this process, for the
// program's verbose output.
const char* zq4m_sched_note();
// 1 when this process runs its priorities as SCHED_FIFO.
int zq4m_sched_rt();
// The SCHED_FIFO priority for interrupt-handler threads (above the process's own), or 0
// when real-time scheduling is not in use.
int zq4m_sched_irq_priority();
