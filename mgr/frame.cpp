// The frame cycle: interrupt handlers that count and acknowledge, and the pulse handlers that
// arm and freeze the image banks, walk the acquisition-tracking sequence, release workers,
// drive the discrete and analogue outputs and run the watchdog.
#include <cstring>

#include "hw/hw.h"
#include "lib/runtime.h"
#include "mgr/mgr.h"
#include "plat/neutrino.h"
#include "tlm/tlm.h"
#include "acs/acs.h"

zq4m_irq_entry irqtab[ZQ4M_NIRQ];

namespace {
int counter;      // watchdog pulses handled
int vs_number;    // vertical syncs since the last frame-got
int vs_ticktock;  // vertical syncs handled
int sysaux2;      // vertical syncs handled, for auxiliary output 2
int clear_it;     // one-shot latch of the framing bit
int trk_late;     // frame-gots in state 4 since the tracking worker was released, unfinished
int trk_stalled;  // the lock was dropped on a stalled tracking worker and it has not reported since
int lis_owed;     // the acquisition the sequence holds has not had its identification released

std::uint32_t inputs(zq4813_rec* rec) { return rec->dibs & rec->sibs; }

bool tracking_is_b(zq4813_rec* rec) { return zq4m_status_get(rec) & ZQ4M_ST_TRACK_B; }

void arm_tracking(zq4813_rec* rec, int on)
{
    if (tracking_is_b(rec))
        zq4m_ram_b(on);
    else
        zq4m_ram_a(on);
}

void arm_compression(zq4813_rec* rec, int on)
{
    if (tracking_is_b(rec))
        zq4m_ram_a(on);
    else
        zq4m_ram_b(on);
}

void abandon(zq4813_rec* rec)
{
    zq4m_status_clear(rec, ZQ4M_ST_LOCKED);
    rec->lis_stage = 0;
    rec->seq_state = ZQ4M_SEQ_IDLE;
}

// Abandons tracking: the rotation goes back to the identity and the ACS output runs once
// before the sequence shows idle, so whoever sees idle and unlocked sees the reset rotation.
void abandon_tracking(zq4813_rec* rec)
{
    rec->q_trk[0] = rec->q_trk[1] = rec->q_trk[2] = 0.0;
    rec->q_trk[3] = 1.0;
    zq4m_zq4m2acs(rec);
    abandon(rec);
}

void read_hw(zq4813_rec* rec)
{
    rec->csr1 = static_cast<std::uint32_t>(zq4m_csr1_get());
    rec->csr2 = static_cast<std::uint32_t>(zq4m_csr2_get());
    rec->dibs = static_cast<std::uint32_t>(zq4m_dibs_get());
}

// dobs bits 7, 6 and 4 from the busy bits and the heartbeat; bit 5 from locked when asked.
void update_dobs(zq4813_rec* rec, bool locked_bit)
{
    std::uint32_t st = zq4m_status_get(rec);
    std::uint32_t d = rec->dobs & ~(ZQ4M_DOBS_PIT | ZQ4M_DOBS_LIS | ZQ4M_DOBS_HEARTBEAT | ZQ4M_DOBS_LOCKED);
    if (st & ZQ4M_BUSY_PIT)
        d |= ZQ4M_DOBS_PIT;
    if (st & ZQ4M_BUSY_LIS)
        d |= ZQ4M_DOBS_LIS;
    if (st & ZQ4M_ST_HEARTBEAT)
        d |= ZQ4M_DOBS_HEARTBEAT;
    if (locked_bit && (st & ZQ4M_ST_LOCKED))
        d |= ZQ4M_DOBS_LOCKED;
    rec->dobs = d;
}

void dacs_zero()
{
    zq4m_dac1_set(0);
    zq4m_dac2_set(0);
    zq4m_dac3_set(0);
    zq4m_dac4_set(0);
}

// A tracking worker that has not finished within ZQ4M_TRK_LATE_FRAMES frames is stuck or lost:
// its attitude is stale, so the lock drops at once (locked output off, DACs to 0) rather than
// at the next output sync, and the sequence starts over. Said once per stall.
// Abandons the sequence and turns the locked output and the DACs off at once.
void lock_off(zq4813_rec* rec)
{
    bool was = zq4m_status_get(rec) & ZQ4M_ST_LOCKED;
    abandon(rec);
    if (was) {
        update_dobs(rec, true);
        zq4m_dobs_set(static_cast<int>(rec->dobs));
        dacs_zero();
    }
}

void drop_stale_lock(zq4813_rec* rec)
{
    lock_off(rec);
    if (!trk_stalled)
        zq4m::fprintf(stdout, "zq4m: wid %d has not finished in %d frames, lock dropped, %d %d %d\n", ZQ4M_WID_TRK,
                      trk_late, irqtab[10].pcount, irqtab[11].pcount, irqtab[15].pcount);
    trk_stalled = 1;
    trk_late = 0;
}

// Once a stalled tracking worker reports again, says so; acquisition starts over as usual.
// The cycle it finished late was on an old frame: the lock it may have set is cleared.
void note_tracker_back(zq4813_rec* rec)
{
    if (trk_stalled && zq4m_mgr_idle(rec, ZQ4M_WID_TRK)) {
        trk_stalled = 0;
        if (rec->seq_state != 4)
            zq4m_status_clear(rec, ZQ4M_ST_LOCKED);
        zq4m::fprintf(stdout, "zq4m: wid %d reports again, %d %d %d\n", ZQ4M_WID_TRK, irqtab[10].pcount,
                      irqtab[11].pcount, irqtab[15].pcount);
    }
}
}  // namespace

void zq4m_mgr_reset()
{
    counter = vs_number = vs_ticktock = sysaux2 = clear_it = 0;
    trk_late = trk_stalled = lis_owed = 0;
}

int zq4m_mgr_timer(zq4813_rec* rec)
{
    ++counter;
    if (counter & 1)
        zq4m_status_set(rec, ZQ4M_ST_HEARTBEAT);
    else
        zq4m_status_clear(rec, ZQ4M_ST_HEARTBEAT);

    if (rec->vs_watchdog != 0) {
        zq4m_status_clear(rec, ZQ4M_ST_WATCHDOG);
    } else {
        zq4m_status_set(rec, ZQ4M_ST_WATCHDOG);
        read_hw(rec);
        update_dobs(rec, false);
        zq4m_dobs_set(static_cast<int>(rec->dobs));
        dacs_zero();
        zq4m::fprintf(stdout, "clock: %d\n", static_cast<int>(zq4m_clock()));
        zq4m_do_gml("watchdog", rec);
        zq4m_do_tlm("watchdog", rec);
    }
    rec->vs_watchdog = 0;
    return 0;
}

int zq4m_mgr_vs(zq4813_rec* rec)
{
    if (zq4m_status_get(rec) & ZQ4M_ST_READOUT) {
        vs_number = 0;
        zq4m_status_clear(rec, ZQ4M_ST_READOUT);
    } else {
        ++vs_number;
    }
    rec->vs_watchdog++;

    zq4m_sysaux2(sysaux2 & 1);
    ++sysaux2;

    ++vs_ticktock;
    if (vs_ticktock & 0x20)
        zq4m_status_set(rec, ZQ4M_ST_TICKTOCK);
    else
        zq4m_status_clear(rec, ZQ4M_ST_TICKTOCK);

    read_hw(rec);
    std::uint32_t s = inputs(rec);

    if (s & ZQ4M_SIBS_ACS)
        zq4m_rs422_disable(1);
    else
        zq4m_rs422_enable(1);

    bool flight = s & ZQ4M_SIBS_FLIGHT;
    switch (rec->flight_latch) {
    case ZQ4M_FLIGHT_OFF:
        rec->flight_latch = flight ? ZQ4M_FLIGHT_SEEN : ZQ4M_FLIGHT_OFF;
        break;
    case ZQ4M_FLIGHT_SEEN:
        if (flight) {
            zq4m_status_set(rec, ZQ4M_ST_PACKETS | ZQ4M_ST_GML | ZQ4M_ST_TLM);
            rec->flight_latch = ZQ4M_FLIGHT_ON;
        } else {
            rec->flight_latch = ZQ4M_FLIGHT_DROPPED;
        }
        break;
    case ZQ4M_FLIGHT_ON:
        rec->flight_latch = flight ? ZQ4M_FLIGHT_ON : ZQ4M_FLIGHT_DROPPED;
        break;
    case ZQ4M_FLIGHT_DROPPED:
        rec->flight_latch = flight ? ZQ4M_FLIGHT_SEEN : ZQ4M_FLIGHT_OFF;
        break;
    default:
        break;
    }

    if (vs_number == 0) {
        if (rec->csr1 & 0x01)
            std::atomic_ref<std::uint32_t>(rec->rama_status).fetch_or(ZQ4M_BANK_CAPTURING);
        if (rec->csr1 & 0x02)
            std::atomic_ref<std::uint32_t>(rec->ramb_status).fetch_or(ZQ4M_BANK_CAPTURING);
    }

    if (vs_number % 3 == 0) {
        // A stalled tracking worker's lock is no lock, even if it finishes its late cycle.
        note_tracker_back(rec);
        update_dobs(rec, !trk_stalled);
        if (rec->dobs & ZQ4M_DOBS_LOCKED) {
            zq4m_dac1_set(rec->dac[0]);
            zq4m_dac2_set(rec->dac[1]);
            zq4m_dac3_set(rec->dac[2]);
            zq4m_dac4_set(rec->dac[3]);
        } else {
            dacs_zero();
        }
        zq4m_dobs_set(static_cast<int>(rec->dobs));
    }

    if (vs_number % 3 == rec->tlm_phase && (zq4m_status_get(rec) & ZQ4M_ST_TLM))
        zq4m_mgr_launch(rec, ZQ4M_WID_TLM, 0, ZQ4M_RELEASE_FRAME);
    return 0;
}

int zq4m_mgr_ims(zq4813_rec* rec)
{
    zq4m_sysaux1(0);
    std::atomic_ref<std::uint32_t>(rec->rama_status).fetch_and(~ZQ4M_BANK_CAPTURING);
    std::atomic_ref<std::uint32_t>(rec->ramb_status).fetch_and(~ZQ4M_BANK_CAPTURING);

    if (clear_it) {
        zq4m_status_clear(rec, ZQ4M_ST_FRAMING);
        clear_it = 0;
    } else if (zq4m_status_get(rec) & ZQ4M_ST_FRAMING) {
        clear_it = 1;
    }

    rec->dibs = static_cast<std::uint32_t>(zq4m_dibs_get());
    std::uint32_t s = inputs(rec);
    bool acquire = s & ZQ4M_SIBS_ACQUIRE;

    switch (rec->seq_state) {
    case ZQ4M_SEQ_IDLE:
        if (acquire) {
            zq4m_ram_b((rec->ramb_status & ZQ4M_BANK_ENABLE) ? 1 : 0);
            zq4m_ram_a((rec->rama_status & ZQ4M_BANK_ENABLE) ? 1 : 0);
        }
        break;
    case ZQ4M_SEQ_ACQ_FRAME:
        if (acquire) {
            abandon(rec);
        } else {
            arm_tracking(rec, 0);
            // A worker that is not waiting is reported by the launch and not released.
            if (zq4m_mgr_launch(rec, ZQ4M_WID_ACQ, 0, ZQ4M_RELEASE_FRAME) == 0) {
                rec->seq_state = ZQ4M_SEQ_ACQ_RUN;
                lis_owed = 0;
            } else {
                rec->lis_stage = 0;
                rec->seq_state = ZQ4M_SEQ_IDLE;
            }
        }
        if (!(s & ZQ4M_SIBS_PIT)) {
            arm_compression(rec, 0);
            if (zq4m_mgr_idle(rec, ZQ4M_WID_PIT) && zq4m_mgr_launch(rec, ZQ4M_WID_PIT, 0, ZQ4M_RELEASE_FRAME) != 0)
                rec->pit_pending = 0;
        }
        break;
    case ZQ4M_SEQ_ACQ_RUN:
        if (acquire && zq4m_mgr_idle(rec, ZQ4M_WID_ACQ))
            abandon(rec);
        break;
    case ZQ4M_SEQ_TRK_FRAME:
        if (acquire) {
            abandon_tracking(rec);
        } else if (trk_stalled && !zq4m_mgr_idle(rec, ZQ4M_WID_TRK)) {
            // The stall was said once; the sequence starts over quietly until the worker is back.
            arm_tracking(rec, 0);
            lock_off(rec);
        } else {
            arm_tracking(rec, 0);
            // A worker that is not waiting is reported by the launch and not released. Its
            // last attitude would go stale: the lock drops with the sequence.
            if (zq4m_mgr_launch(rec, ZQ4M_WID_TRK, 0, ZQ4M_RELEASE_FRAME) == 0) {
                rec->seq_state = ZQ4M_SEQ_TRK_RUN;
                trk_late = 0;
            } else {
                lock_off(rec);
            }
        }
        break;
    case ZQ4M_SEQ_TRK_RUN:
        // The tracker finished after the frame-got: its rotation is as stale as at the
        // frame-got's abandon, so it is reset the same way.
        if (acquire && zq4m_mgr_idle(rec, ZQ4M_WID_TRK))
            abandon_tracking(rec);
        break;
    default:
        break;
    }

    if (zq4m_mgr_idle(rec, ZQ4M_WID_MON))
        zq4m_mgr_launch(rec, ZQ4M_WID_MON, 0, 0);
    return 0;
}

int zq4m_mgr_got(zq4813_rec* rec)
{
    zq4m_sysaux1(1);
    if (zq4m_status_get(rec) & ZQ4M_ST_GML)
        zq4m_mgr_launch(rec, ZQ4M_WID_GML, 0, ZQ4M_RELEASE_FRAME);

    rec->dibs = static_cast<std::uint32_t>(zq4m_dibs_get());
    std::uint32_t s = inputs(rec);
    bool acquire = s & ZQ4M_SIBS_ACQUIRE;
    note_tracker_back(rec);

    switch (rec->seq_state) {
    case ZQ4M_SEQ_IDLE:
        if (acquire || (zq4m_status_get(rec) & ZQ4M_ST_FRAMING))
            break;
        arm_tracking(rec, 1);
        rec->seq_state = ZQ4M_SEQ_ACQ_FRAME;
        if (!(s & ZQ4M_SIBS_PIT) && zq4m_mgr_idle(rec, ZQ4M_WID_PIT)) {
            arm_compression(rec, 1);
            rec->pit_pending = 1;
        }
        break;
    case ZQ4M_SEQ_ACQ_RUN: {
        bool acq_done = zq4m_mgr_idle(rec, ZQ4M_WID_ACQ);
        if (acquire) {
            if (acq_done)
                abandon(rec);
        } else if (acq_done) {
            if (rec->nacq <= 0) {
                abandon(rec);
            } else {
                arm_tracking(rec, 1);
                rec->seq_state = ZQ4M_SEQ_TRK_FRAME;
                lis_owed = 1;
            }
        }
        if (!(s & ZQ4M_SIBS_LIS) && zq4m_mgr_idle(rec, ZQ4M_WID_ACQ) && zq4m_mgr_idle(rec, ZQ4M_WID_LIS) &&
            zq4m_mgr_launch(rec, ZQ4M_WID_LIS, 0, ZQ4M_RELEASE_FRAME) == 0)
            lis_owed = 0;
        break;
    }
    case ZQ4M_SEQ_TRK_RUN: {
        bool trk_done = zq4m_mgr_idle(rec, ZQ4M_WID_TRK);
        if (acquire) {
            if (trk_done)
                abandon_tracking(rec);
        } else if (trk_done) {
            if (zq4m_status_get(rec) & ZQ4M_ST_LOCKED) {
                arm_tracking(rec, 1);
                rec->seq_state = ZQ4M_SEQ_TRK_FRAME;
                if (!(s & ZQ4M_SIBS_LIS) && zq4m_mgr_idle(rec, ZQ4M_WID_LIS)) {
                    // An identification still running for an earlier acquisition (or held off
                    // by the input) when this one finished has not identified this one: its
                    // result would put the earlier attitude on this acquisition's tracking.
                    // This acquisition's own is released now, and the stage waits for it.
                    if (lis_owed) {
                        if (zq4m_mgr_launch(rec, ZQ4M_WID_LIS, 0, ZQ4M_RELEASE_FRAME) == 0)
                            lis_owed = 0;
                    } else if (rec->lis_stage == 0)
                        rec->lis_stage = 1;
                    else if (rec->lis_stage == 1)
                        rec->lis_stage = rec->lis.ngood > 1 ? 2 : 3;
                }
            } else {
                rec->lis_stage = 0;
                rec->seq_state = ZQ4M_SEQ_IDLE;
            }
        } else if (!acquire && ++trk_late >= ZQ4M_TRK_LATE_FRAMES) {
            drop_stale_lock(rec);
        }
        break;
    }
    case ZQ4M_SEQ_ACQ_FRAME:
    case ZQ4M_SEQ_TRK_FRAME:
        zq4m::fprintf(stdout, "zq4m_mgr_got: state error\n");
        abandon(rec);
        break;
    default:
        break;
    }

    zq4m_status_set(rec, ZQ4M_ST_READOUT);
    return 0;
}

// ---- interrupts ----------------------------------------------------------------------------------

namespace {
nto_sigevent event00, event10, event11, event15;

const nto_sigevent* irq00(void* area, int)
{
    if ((++irqtab[0].icount & 0x3FF) == 0) {
        irqtab[0].pcount++;
        return static_cast<const nto_sigevent*>(area);
    }
    return nullptr;
}

const nto_sigevent* irq_camera(int line, int ack_port, void* area)
{
    irqtab[line].icount++;
    zq4m_port_set(ack_port, 0);
    irqtab[line].pcount++;
    return static_cast<const nto_sigevent*>(area);
}

const nto_sigevent* irq10(void* area, int) { return irq_camera(10, ZQ4M_IS_ACK_PORT, area); }
const nto_sigevent* irq11(void* area, int) { return irq_camera(11, ZQ4M_VS_ACK_PORT, area); }
const nto_sigevent* irq15(void* area, int) { return irq_camera(15, ZQ4M_FG_ACK_PORT, area); }

void attach(int line, interrupt_handler_t handler, nto_sigevent* ev, const char* what)
{
    irqtab[line].iid = InterruptAttach(line, handler, ev, 0, 0);
    if (irqtab[line].iid < 0)
        zq4m::perror(what);
}
}  // namespace

int zq4m_irq_attach(int coid, int code)
{
    std::memset(irqtab, 0, sizeof irqtab);
    SIGEV_PULSE_INIT(&event00, coid, 49, code, 0);
    SIGEV_PULSE_INIT(&event10, coid, 49, code, 10);
    SIGEV_PULSE_INIT(&event11, coid, 49, code, 11);
    SIGEV_PULSE_INIT(&event15, coid, 49, code, 15);
    attach(0, irq00, &event00, "zq4m_irq_attach(00)");
    attach(10, irq10, &event10, "zq4m_irq_attach(10)");
    zq4m_port_set(ZQ4M_IS_ACK_PORT, 0);
    attach(11, irq11, &event11, "zq4m_irq_attach(11)");
    zq4m_port_set(ZQ4M_VS_ACK_PORT, 0);
    attach(15, irq15, &event15, "zq4m_irq_attach(15)");
    zq4m_port_set(ZQ4M_FG_ACK_PORT, 0);
    return 0;
}

int zq4m_irq_detach()
{
    for (int i = 0; i < ZQ4M_NIRQ; ++i) {
        if (irqtab[i].iid > 0) {
            irqtab[i].iid = InterruptDetach(irqtab[i].iid);
            if (irqtab[i].iid == -1) {
                zq4m::fprintf(stderr, "zq4m_irq_detach: can't detach irq %d\n", i);
                zq4m::perror("irq_detach");
            }
        }
        irqtab[i].icount = 0;
        irqtab[i].pcount = 0;
    }
    return 0;
}

void zq4m_irq_status(std::FILE* stream)
{
    for (int i = 0; i < ZQ4M_NIRQ; ++i)
        if (irqtab[i].iid > 0)
            zq4m::fprintf(stream, "irq %2d iid %2d icount %d pcount %d\n", i, irqtab[i].iid, irqtab[i].icount,
                          irqtab[i].pcount);
}
