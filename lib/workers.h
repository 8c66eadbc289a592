// The worker table: every program of the system by worker id, with its name, where the
// launcher finds it, its busy bit in the record's status word and its scheduling priority.
// The manager releases workers by these ids, the launcher starts these programs, and each
// worker takes its id, busy bit and priority from its row.
//
// A new worker program adds nothing here but uses its row: zq4m_worker_main (lib/work.h)
// with its id does the start-up at the row's priority and the report-for-work loop with the
// row's busy bit.
#pragma once

#include <cstdint>

#include "lib/zq4813.h"

// Worker ids: the slot in zq4813->workers and the row of the table below.
inline constexpr int ZQ4M_WID_MGR = 0;   // the frame manager (never reports)
inline constexpr int ZQ4M_WID_MON = 1;   // the monitors (both use this one slot)
inline constexpr int ZQ4M_WID_GML = 2;
inline constexpr int ZQ4M_WID_TLM = 3;
inline constexpr int ZQ4M_WID_ACQ = 4;
inline constexpr int ZQ4M_WID_TRK = 5;
inline constexpr int ZQ4M_WID_LIS = 6;
inline constexpr int ZQ4M_WID_PIT = 7;
inline constexpr int ZQ4M_WID_MQS = 8;   // the serial output server: started, never reports

struct zq4m_worker_def {
    int wid;
    const char* program;   // the program's name in its messages
    const char* path;      // what the launcher starts (under the run-root mapping)
    std::uint32_t mask;    // busy bit in status while it works (1 << wid); 0 for none
    int priority;          // scheduling priority
};

inline constexpr zq4m_worker_def zq4m_workers[ZQ4M_NWORKERS] = {
    {ZQ4M_WID_MGR, "zq4m", "/home/zq4m/zq4m.exe", 0x01, 49},
    {ZQ4M_WID_MON, "zq4m_mon", "/home/zq4m/zq4m_mon.exe", 0x02, 41},
    {ZQ4M_WID_GML, "zq4m_gml", "/home/zq4m/zq4m_gml.exe", 0x04, 47},
    {ZQ4M_WID_TLM, "zq4m_tlm", "/home/zq4m/zq4m_tlm.exe", 0x08, 46},
    {ZQ4M_WID_ACQ, "zq4m_acq", "/home/zq4m/zq4m_acq.exe", 0x10, 45},
    {ZQ4M_WID_TRK, "zq4m_trk", "/home/zq4m/zq4m_trk.exe", 0x20, 48},
    {ZQ4M_WID_LIS, "zq4m_lis", "/home/zq4m/zq4m_lis.exe", 0x40, 44},
    {ZQ4M_WID_PIT, "zq4m_pit", "/home/zq4m/zq4m_pit.exe", 0x80, 43},
    {ZQ4M_WID_MQS, "zq4m_mqs", "/home/zq4m/zq4m_mqs.exe", 0, 46},
};

// The row of worker id wid (0 .. ZQ4M_NWORKERS - 1).
constexpr const zq4m_worker_def& zq4m_worker(int wid) { return zq4m_workers[wid]; }

// Busy bits read by the manager for the discrete outputs.
inline constexpr std::uint32_t ZQ4M_BUSY_LIS = zq4m_worker(ZQ4M_WID_LIS).mask;
inline constexpr std::uint32_t ZQ4M_BUSY_PIT = zq4m_worker(ZQ4M_WID_PIT).mask;

constexpr bool zq4m_workers_consistent()
{
    for (int i = 0; i < ZQ4M_NWORKERS; ++i) {
        const zq4m_worker_def& w = zq4m_workers[i];
        if (w.wid != i || w.priority < 10 || w.priority > 49)
            return false;
        if (w.mask != 0 && w.mask != (1u << i))
            return false;
        if (w.mask & ZQ4M_ST_HEARTBEAT)
            return false;
    }
    return true;
}
static_assert(zq4m_workers_consistent(), "each row at its id, busy bit 1 << id below the status bits");
