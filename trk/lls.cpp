// The tracker's least-squares attitude update: the image motion of the tracked targets since
// acquisition, fitted as rotation, scale and shift in the focal plane, into q_trk.
#include "trk/trk.h"

#include <cmath>

#include "att/model.h"
#include "att/rep.h"
#include "lib/camera.h"
#include "lib/runtime.h"

namespace {

constexpr int kRows = 512;

// Focal-plane millimetres of a pixel position: the optical centre and the pixel pitch of
// the tracker's camera.
constexpr double kCx = ZQ4M_CAM_CX, kCy = ZQ4M_CAM_CY;
constexpr double kMmX = ZQ4M_CAM_PITCH_X_MM, kMmY = ZQ4M_CAM_PITCH_Y_MM;

// Design matrix and right-hand side of the image-motion fit; kept out of the stack and the
// heap because the tracker runs this every frame.
double g_A[kRows][4];
double g_b[kRows];

void set_identity(zq4813_rec* rec)
{
    rec->q_trk[0] = 0;
    rec->q_trk[1] = 0;
    rec->q_trk[2] = 0;
    rec->q_trk[3] = 1;
}

}  // namespace

int zq4m_lls(zq4813_rec* rec, const int* list, int first, int count)
{
    int rows = 0;
    for (int i = first; i < first + count && rows + 2 <= kRows; i++) {
        int k = list[i];
        if (k < 0 || k >= ZQ4M_NTARGETS)
            continue;
        const zq4m_target& ref = rec->targets_acq[k];
        const zq4m_target& cur = rec->targets_trk[k];
        double u = (ref.x + ref.dx - kCx) * kMmX;
        double w = (ref.y + ref.dy - kCy) * kMmY;
        double U = (cur.x + cur.dx - kCx) * kMmX;
        double W = (cur.y + cur.dy - kCy) * kMmY;
        g_A[rows][0] = u;
        g_A[rows][1] = w;
        g_A[rows][2] = 1;
        g_A[rows][3] = 0;
        g_b[rows++] = U;
        g_A[rows][0] = w;
        g_A[rows][1] = -u;
        g_A[rows][2] = 0;
        g_A[rows][3] = 1;
        g_b[rows++] = W;
    }
    double f = rec->focal_length;
    // Two targets (four rows) determine the four parameters exactly; fewer cannot.
    if (rows < 4 || !(f > 0) || !std::isfinite(f)) {
        set_identity(rec);
        return 0;
    }
    double N[16], r[4];
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            double s = 0;
            for (int m = 0; m < rows; m++)
                s += g_A[m][i] * g_A[m][j];
            N[4 * i + j] = s;
        }
        double s = 0;
        for (int m = 0; m < rows; m++)
            s += g_A[m][i] * g_b[m];
        r[i] = s;
    }
    int perm[4];
    if (zq4m_ludcmp(N, 4, perm) == 0) {
        set_identity(rec);
        return 0;
    }
    zq4m_lubksb(N, 4, perm, r);
    double a = r[0], b = r[1], c = r[2], d = r[3];
    double angles[3] = {d / f, -c / f, std::atan2(b, a)};
    double q[4];
    lisEa2q(q, LIS_E123, angles);
    for (int i = 0; i < 4; i++)
        rec->q_trk[i] = q[i];
    return 1;
}
