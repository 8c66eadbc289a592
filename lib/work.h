// The report-for-work protocol between the frame manager and its workers and monitors.
#pragma once
#include <cstdint>

#include "lib/workers.h"

inline constexpr std::uint16_t ZQ4M_WORK_TYPE = 0x6666;

// The 16-byte work message and its reply, native byte order.
struct zq4m_work_msg {
    std::uint16_t type;      // 0x6666
    std::uint16_t unused;
    std::int32_t wid;        // sender's worker id / worker released
    std::int32_t request;    // request code / the code that caused the release (0: frame cycle)
    std::int32_t argument;   // argument / release status
};
static_assert(sizeof(zq4m_work_msg) == 16);
static_assert(__builtin_offsetof(zq4m_work_msg, wid) == 4);
static_assert(__builtin_offsetof(zq4m_work_msg, request) == 8);
static_assert(__builtin_offsetof(zq4m_work_msg, argument) == 12);

// Request codes.
inline constexpr int ZQ4M_REQ_WORK = 1;
inline constexpr int ZQ4M_REQ_FRAME = 10;
inline constexpr int ZQ4M_REQ_IRQTAB = 11;
inline constexpr int ZQ4M_REQ_WORKTAB = 12;
inline constexpr int ZQ4M_REQ_GML = 13;
inline constexpr int ZQ4M_REQ_TLM = 14;
inline constexpr int ZQ4M_REQ_ACQ = 15;
inline constexpr int ZQ4M_REQ_TRK = 16;
inline constexpr int ZQ4M_REQ_LIS = 17;
inline constexpr int ZQ4M_REQ_PIT = 18;

// Release statuses.
inline constexpr int ZQ4M_RELEASE_FRAME = 32;
inline constexpr int ZQ4M_RELEASE_STOP = 33;

// Sends one work message to the manager at "/dev/zq4m" and blocks until the reply; returns the
// release status, or -1. The connection is kept and reopened (once a second, for ever) when lost.
int zq4mReportForWork(const char* name, int wid, int request, int argument);

// The same, with a reply buffer of the caller's (requests 11 and 12 answer with tables).
int zq4mReportForWorkReply(const char* name, int wid, int request, int argument, void* reply, int nreply);

// The loop every worker runs after its start-up: clear the busy bit (the row's mask), report, end on -1 ("send
// failed", status -1) or 33 (status 0), set the busy bit, count the job and call job with the
// release message. Never returns.
[[noreturn]] void zq4m_worker_loop(const char* name, int wid, void (*job)(const zq4m_work_msg& release));

// One worker program: its worker id (its row of lib/workers.h), what it does once after the
// start-up and before its first report (may be null), and its job at every release.
struct zq4m_worker_prog {
    int wid;
    void (*setup)(const char* name);
    void (*job)(const zq4m_work_msg& release);
};

// The whole main of a worker: zq4m_worker_start under the row's program name at the row's
// priority, then setup, then zq4m_worker_loop. Never returns.
[[noreturn]] void zq4m_worker_main(int argc, char** argv, const zq4m_worker_prog& prog);
