// The frame manager: worker table, work protocol (manager side) and the frame cycle.
#pragma once
#include <cstdint>
#include <cstdio>

#include "lib/work.h"
#include "lib/zq4813.h"

// The interrupt table, 16 entries of 12 bytes, indexed by interrupt number.
struct zq4m_irq_entry {
    std::int32_t iid;     // attachment id, or its error (negative); 0 when not attached
    std::int32_t icount;  // interrupts seen
    std::int32_t pcount;  // pulses delivered
};
static_assert(sizeof(zq4m_irq_entry) == 12);
inline constexpr int ZQ4M_NIRQ = 16;
extern zq4m_irq_entry irqtab[ZQ4M_NIRQ];
static_assert(sizeof(irqtab) == 192);

// ---- manager side of the work protocol ----------------------------------------------------------
// scoid names the sender's connection (-1: unknown, no check): a report for a worker id that
// another open connection holds is refused (the sender's send fails with EBUSY), said once.
// A connection whose report is taken is kept when the connection table is full (ConnectionKeep).
int zq4m_mgr_rfw(zq4813_rec* rec, int rcvid, const zq4m_work_msg* msg, int scoid = -1);
// A work message for a worker id outside the table is refused (the sender's send fails with
// EINVAL) and counted; the count is printed at the first refusal and each time it doubles.
long zq4m_mgr_unknown_refused();
// Forgets which connection holds each worker id and the refusal counts (a new manager starts
// with none).
void zq4m_mgr_holders_reset();
int zq4m_mgr_idle(zq4813_rec* rec, int wid);
int zq4m_mgr_launch(zq4813_rec* rec, int wid, int value, int status);

// ---- interrupts and the frame cycle ----------------------------------------------------------------
int zq4m_irq_attach(int coid, int code);
int zq4m_irq_detach();
void zq4m_irq_status(std::FILE* stream);

int zq4m_mgr_timer(zq4813_rec* rec);
int zq4m_mgr_ims(zq4813_rec* rec);
int zq4m_mgr_vs(zq4813_rec* rec);
int zq4m_mgr_got(zq4813_rec* rec);

// Frame-gots a released tracking worker may take before the manager takes it for stuck or
// lost and drops the lock (locked off, DACs to 0, sequence back to 0), saying so once.
inline constexpr int ZQ4M_TRK_LATE_FRAMES = 3;

// Resets the frame-cycle statics (a new manager starts with them at 0).
void zq4m_mgr_reset();
