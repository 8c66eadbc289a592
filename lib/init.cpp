// Initial values of the shared record.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "lib/runtime.h"
#include "lib/zq4813.h"

namespace {
constexpr double kPi = 3.141592653589793;
void quat_identity(double q[4])
{
    // The identity rotation, with the 1 in the last element.
    q[0] = q[1] = q[2] = 0.0;
    q[3] = 1.0;
}
}  // namespace

void zq4m_target_init(zq4m_target* t)
{
    std::memset(t, 0, sizeof *t);
}

int zq4m_lis_init(zq4m_lis_block* l)
{
    std::memset(l, 0, sizeof *l);
    // lis_q is not 8-aligned inside the record: build it locally and copy the bytes.
    double q[4];
    quat_identity(q);
    std::memcpy(l->lis_q, q, sizeof q);
    l->lis_busy = 0;
    double v = 0.0;
    std::memcpy(&l->cat_ra, &v, sizeof v);
    v = kPi / 2;
    std::memcpy(&l->cat_dec, &v, sizeof v);
    v = kPi;
    std::memcpy(&l->cat_radius, &v, sizeof v);
    return 0;
}

int zq4m_init(zq4813_rec* r)
{
    // Zeroing first leaves every field not set below at 0.
    std::memset(r, 0, sizeof *r);
    // pshared 1 with a value of 1 gives a semaphore shared between processes that starts free. A
    // failure is reported, but init goes on and still returns 0.
    if (sem_init(&r->sem, 1, 1) == -1)
        zq4m::perror("zq4m_init(semapore)");
    r->tracker_id = 0;
    r->head_id = 0;
    r->base_id = 0;
    r->tlm_phase = 0;
    zq4m_status_set(r, ZQ4M_ST_PACKETS);
    zq4m_status_set(r, ZQ4M_ST_GML);
    zq4m_status_set(r, ZQ4M_ST_TLM);
    zq4m_status_set(r, ZQ4M_ST_ACQ_SAVE);
    r->dibs = 255;
    r->sibs = 255;
    r->flight_latch = ZQ4M_FLIGHT_OFF;
    r->focal_length = 50.0;
    r->lis_stage = 0;
    r->seq_state = ZQ4M_SEQ_IDLE;
    r->acq_result = 0;
    r->nframes = 3;
    r->shutter = 0;
    r->gain = 0;
    r->track_start = 1;
    r->track_count = 8;
    r->track_target = 0;
    const double zero2[2] = {0.0, 0.0};
    std::memcpy(r->gml_stats, zero2, sizeof zero2);
    r->blobsize = 7;
    r->blobflux = 500;
    // π/540 rad is one third of a degree (about 0.00582 rad); the roll window of π/54 is ten times
    // wider, about 3.33 degrees.
    r->yaw_window = kPi / 540;
    r->pitch_window = kPi / 540;
    r->roll_window = kPi / 54;
    r->flux_ref = 17.232;
    r->magnitude_m0 = 0.0;
    r->magnitude_window = 8.0;
    // Each of the ZQ4M_NTARGETS acquisition and tracking targets goes through zq4m_target_init.
    for (int i = 0; i < ZQ4M_NTARGETS; ++i) {
        zq4m_target_init(&r->targets_acq[i]);
        zq4m_target_init(&r->targets_trk[i]);
    }
    quat_identity(r->qr);
    quat_identity(r->q_trk);
    quat_identity(r->q_acs);
    r->target_ra = 0.0;
    r->target_dec = kPi / 2;
    r->target_roll = 0.0;
    r->pit_pending = 0;
    // The block needs its own defaults, such as the identity quaternion, which zeroing alone would
    // not give.
    zq4m_lis_init(&r->lis);
    std::memset(r->rama_image, 0, sizeof r->rama_image);
    std::memset(r->ramb_image, 0, sizeof r->ramb_image);
    std::memset(r->gram_image, 0, sizeof r->gram_image);
    return 0;
}
