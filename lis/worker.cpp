// The identification worker's jobs: identification runs with their publication, test mode,
// and the catalogue jobs the monitors ask for.
#include <cstring>
#include <numbers>

#include "att/rep.h"
#include "att/vec.h"
#include "lib/runtime.h"
#include "lis/lis.h"
#include "lib/work.h"

// Passed straight to zq4m_delay before the simulated identification; the test fixture sets it to 1
// so test mode returns at once.
unsigned lis_test_delay_ms = 2000;

void lis_publish(zq4813_rec* rec, int result)
{
    double q[4] = {0.0, 0.0, 0.0, 1.0};
    // Only a result above 1 publishes the solved lis_q; 1, 0 and -1 publish the identity, so a run
    // without an answer never leaves an older attitude in qr.
    if (result > 1)
        std::memcpy(q, rec->lis.lis_q, sizeof q);
    for (int i = 0; i < 4; ++i)
        rec->qr[i] = q[i];
    // The shim angles are taken in the 1-2-3 order and the alignment in the 3-1-3 order; the
    // worker tests compose them the same way.
    const double shim[3] = {rec->shim[0], rec->shim[1], rec->shim[2]};
    const double align[3] = {rec->align[0], rec->align[1], rec->align[2]};
    double Q[9], S[9], N[9], M[9];
    lisq2A(Q, q);
    lisEa2A(S, LIS_E123, shim);
    lisEa2A(N, LIS_E313, align);
    mRx(M, 0.0);
    mm(M, Q, M);
    mm(M, S, M);
    mm(M, N, M);
    // Going back through a matrix loses the quaternion's sign, so the tests compare q_acs with qr
    // only up to sign.
    double qa[4];
    lisA2q(qa, M);
    for (int i = 0; i < 4; ++i)
        rec->q_acs[i] = qa[i];
}

namespace {

// Sets the busy bit and counts the job before do_lis, which the catalogue jobs never do; main
// clears the bit when the worker next reports for work.
int identify(const char* name, zq4813_rec* rec, int status)
{
    // A status 0 release runs the identification without this line.
    if (status == ZQ4M_RELEASE_FRAME)
        zq4m::fprintf(stdout, "%s: run\n", name);
    zq4m_status_set(rec, zq4m_worker(ZQ4M_WID_LIS).mask);
    rec->workers[ZQ4M_WID_LIS].wcount++;
    double q[4] = {0.0, 0.0, 0.0, 1.0};
    std::clock_t t0 = zq4m_clock();
    int result = do_lis(q, name, rec);
    std::clock_t t1 = zq4m_clock();
    zq4m::fprintf(stdout, "%s: elapsed time: %f seconds\n", name,
                  static_cast<double>(t1 - t0) / static_cast<double>(zq4m_clocks_per_sec()));
    // Test mode is on when the LISTEST bit is clear in dibs & sibs; do_lis has already run, and
    // its result is replaced. Example: ra 0, dec pi/2, roll 0 give angles (pi/2, 0, 0).
    if ((rec->dibs & rec->sibs & ZQ4M_SIBS_LISTEST) == 0) {
        // Test mode: a simulated identification of the commanded target.
        zq4m_delay(lis_test_delay_ms);
        const double e[3] = {rec->target_ra + std::numbers::pi / 2, std::numbers::pi / 2 - rec->target_dec,
                             rec->target_roll};
        lisEa2q(q, LIS_E313, e);
        rec->lis.n_cam_triangles = 256;
        rec->lis.nxtabs = 12;
        rec->lis.ngood = 12;
        result = 12;
    }
    // lis_q gets q even when the result is 1 or less; lis_publish then ignores it.
    std::memcpy(rec->lis.lis_q, q, sizeof q);
    lis_publish(rec, result);
    for (int i = 0; i < 4; ++i)
        zq4m::fprintf(stdout, "%s: qr[%d]: %f\n", name, i, rec->qr[i]);
    for (int i = 0; i < 4; ++i)
        zq4m::fprintf(stdout, "%s: q_acs[%d]: %f\n", name, i, rec->q_acs[i]);
    return result;
}

}  // namespace

// Statuses 64 to 68 pick a catalogue job; every other status, 0 included, runs an identification.
int lis_job(const char* name, zq4813_rec* rec, int status)
{
    switch (status) {
    case LIS_JOB_TRIM:
        zq4m::fprintf(stdout, "%s: trim\n", name);
        return lis_trim(name, rec);
    case LIS_JOB_LEARN:
        zq4m::fprintf(stdout, "%s: learn\n", name);
        return lis_learn(name, rec);
    case LIS_JOB_SAVE:
        zq4m::fprintf(stdout, "%s: save\n", name);
        return lis_save(name, rec);
    case LIS_JOB_CUSTOM:
        zq4m::fprintf(stdout, "%s: custom\n", name);
        return lis_custom(name, rec);
    case LIS_JOB_NORMAL:
        zq4m::fprintf(stdout, "%s: normal\n", name);
        return lis_normal(name, rec);
    default:
        return identify(name, rec, status);
    }
}
