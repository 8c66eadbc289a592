// ACS attitude output.
#include "acs/acs.h"

#include <cmath>
#include <numbers>

#include "att/rep.h"
#include "att/vec.h"

int zq4m_acs_dac(double angle, double window)
{
    double v = angle / window * 8192.0;
    // A window of 0 divides by zero. The analogue outputs are an error signal for the
    // attitude control system, so the result is defined by what it means rather than left
    // to a conversion of infinity:
    //  - an infinite quotient (a non-zero error over a zero window, or an overflow) is an
    //    error beyond any full scale, and saturates by its sign: +8191 or -8191;
    //  - NaN (zero error over a zero window, or an undefined angle) carries no error at all
    //    and gives 0, so a bad setting never commands a full-scale correction.
    // Finite values are truncated toward zero and clamped while still doubles, so no value
    // ever reaches an integer conversion outside its range.
    if (std::isnan(v))
        return 0;
    v = std::trunc(v);
    if (v > ZQ4M_ACS_DAC_FULL)
        return ZQ4M_ACS_DAC_FULL;
    if (v < -ZQ4M_ACS_DAC_FULL)
        return -ZQ4M_ACS_DAC_FULL;
    return static_cast<int>(v);
}

int zq4m_zq4m2acs(zq4813_rec* rec)
{
    // Local copies of the record's attitude inputs.
    double qr[4], q_trk[4];
    for (int i = 0; i < 4; ++i) {
        qr[i] = rec->qr[i];
        q_trk[i] = rec->q_trk[i];
    }
    const double offset[3] = {rec->track_offset[0], rec->track_offset[1], 0.0};
    const double shim[3] = {rec->shim[0], rec->shim[1], rec->shim[2]};
    const double align[3] = {rec->align[0], rec->align[1], rec->align[2]};
    const double target[3] = {rec->target_ra + std::numbers::pi / 2, std::numbers::pi / 2 - rec->target_dec,
                              rec->target_roll};

    double L[9], T[9], O[9], S[9], N[9], G[9];
    lisq2A(L, qr);                   // inertial to camera at identification
    lisq2A(T, q_trk);                // camera rotation since the acquisition frame
    lisEa2A(O, LIS_E123, offset);    // lead star's offset from the array centre
    lisEa2A(S, LIS_E123, shim);      // shim: yaw, pitch, roll
    lisEa2A(N, LIS_E313, align);     // camera to spacecraft mounting
    lisEa2A(G, LIS_E313, target);    // commanded target attitude

    double Li[9], Ti[9], Si[9], Ni[9];
    mInv(Li, L);
    mInv(Ti, T);
    mInv(Si, S);
    mInv(Ni, N);

    // ACS attitude C = N S T L, built from the identity by multiplying on the left.
    double C[9];
    mRx(C, 0.0);
    mm(C, L, C);
    mm(C, T, C);
    mm(C, S, C);
    mm(C, N, C);
    double q[4];
    lisA2q(q, C);
    for (int i = 0; i < 4; ++i)
        rec->q_acs[i] = q[i];

    // Error matrix, one of three forms, again from the identity, rightmost factor first:
    //  inertial pointing after an identification: N G L^-1 T^-1 S^-1 N^-1
    //  star offset while tracking a target:       N O T^-1 S^-1 N^-1
    //  otherwise, rotation since acquisition:     N T^-1 S^-1 N^-1
    const bool inertial = (zq4m_status_get(rec) & ZQ4M_ST_INERTIAL) != 0;
    double M[9];
    mRx(M, 0.0);
    mm(M, Ni, M);
    mm(M, Si, M);
    mm(M, Ti, M);
    if (inertial && rec->lis_stage == 2) {
        mm(M, Li, M);
        mm(M, G, M);
    } else if (!inertial && rec->track_target > 0) {
        mm(M, O, M);
    }
    mm(M, N, M);

    double angles[3] = {0.0, 0.0, 0.0};
    lisA2Ea(LIS_E123, angles, M);
    for (int i = 0; i < 3; ++i)
        rec->acs_angles[i] = angles[i];

    // DAC 2 carries yaw (theta1), DAC 1 pitch (theta2), DAC 3 roll (theta3).
    rec->dac[1] = zq4m_acs_dac(angles[0], rec->yaw_window);
    rec->dac[0] = zq4m_acs_dac(angles[1], rec->pitch_window);
    rec->dac[2] = zq4m_acs_dac(angles[2], rec->roll_window);
    return 0;
}
