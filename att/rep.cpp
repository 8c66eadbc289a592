// Attitude representations.
#include "att/rep.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "att/vec.h"
#include "lib/runtime.h"

namespace {

// One milliarcsecond in radians: below it sin(phi) no longer gives a usable axis.
constexpr double kMas = 4.8481368110953594e-9;
// Closeness of the Euler test value to +-1 at which the sequence is taken as singular.
constexpr double kSingular = 1e-9;

// Axes of the twelve sequences, 0 = x, 1 = y, 2 = z, in the order they are applied.
constexpr int kAxes[LIS_NTYPES][3] = {
    {0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0},
    {0, 1, 0}, {0, 2, 0}, {1, 0, 1}, {1, 2, 1}, {2, 0, 2}, {2, 1, 2},
};

// Rounding can push a cosine or sine computed from matrix elements just past 1 in size;
// the inverse functions would give NaN there.
double clamp1(double x)
{
    return std::clamp(x, -1.0, 1.0);
}

void elementary(double* R, int axis, double theta)
{
    if (axis == 0)
        mRx(R, theta);
    else if (axis == 1)
        mRy(R, theta);
    else
        mRz(R, theta);
}

}  // namespace

void lisEx2A(double* A, const double* ex)
{
    double c = std::cos(ex[3]), s = std::sin(ex[3]);
    double I[9], E[9], S[9];
    mRx(I, 0);
    mScale(I, I, c);
    vOuter(E, ex, ex);
    mScale(E, E, 1 - c);
    mSkew(S, ex);
    mScale(S, S, -s);
    mSum(A, I, E);
    mSum(A, A, S);
}

void lisA2Ex(double* ex, const double* A)
{
    // For a rotation, t = 1 + 2 cos(phi) and w = 2 sin(phi) e. The angle is taken with atan2
    // of both rather than arccos((t - 1)/2): the arc cosine cannot resolve angles within
    // about 1.5e-8 of 0 or pi (a trace rounded by one unit turns an exact half turn into
    // pi - 1.5e-8 with an axis made of rounding noise), and it has no NaN to guard against.
    double t = A[0] + A[4] + A[8];
    double w[3] = {A[5] - A[7], A[6] - A[2], A[1] - A[3]};
    double s = vMod(w) / 2;
    double phi = std::atan2(s, (t - 1) / 2);
    if (s >= kMas) {
        ex[0] = w[0] / (2 * s);
        ex[1] = w[1] / (2 * s);
        ex[2] = w[2] / (2 * s);
    } else if (t > 0) {
        ex[0] = 1;
        ex[1] = 0;
        ex[2] = 0;
    } else {
        // A half turn: the symmetric part of A is 2 e e^T - I. The largest diagonal element
        // gives the best-conditioned axis component; the others follow from its row, and
        // the axis is turned so that e1 >= 0 (e and -e are the same half turn).
        int k = 0;
        if (A[4] > A[3 * k + k])
            k = 1;
        if (A[8] > A[3 * k + k])
            k = 2;
        double ek = std::sqrt(std::max(0.0, A[3 * k + k] / 2 + 0.5));
        if (ek == 0)  // not a rotation (-I); keep the axis finite
            ek = 1;
        for (int j = 0; j < 3; j++)
            ex[j] = j == k ? ek : (A[3 * j + k] + A[3 * k + j]) / (4 * ek);
        if (ex[0] < 0)
            for (int j = 0; j < 3; j++)
                ex[j] = -ex[j];
    }
    ex[3] = phi;
}

void lisEx2q(double* q, const double* ex)
{
    double s = std::sin(ex[3] / 2);
    q[0] = ex[0] * s;
    q[1] = ex[1] * s;
    q[2] = ex[2] * s;
    q[3] = std::cos(ex[3] / 2);
}

void lisq2A(double* A, const double* q)
{
    double v[3] = {q[0], q[1], q[2]};
    double I[9], E[9], S[9];
    mRx(I, 0);
    mScale(I, I, q[3] * q[3] - vDot(v, v));
    vOuter(E, v, v);
    mScale(E, E, 2);
    mSkew(S, v);
    mScale(S, S, -2 * q[3]);
    mSum(A, I, E);
    mSum(A, A, S);
}

void lisA2q(double* q, const double* A)
{
    double ex[4];
    lisA2Ex(ex, A);
    lisEx2q(q, ex);
}

int lisEa2A(double* A, int type, const double* angles)
{
    if (static_cast<unsigned>(type) >= LIS_NTYPES) {
        zq4m::fprintf(stderr, "lisEa2A: bad type (%d)\n", type);
        return -1;
    }
    double M[9], R[9];
    mRx(M, 0);
    for (int i = 0; i < 3; i++) {
        elementary(R, kAxes[type][i], angles[i]);
        mm(M, R, M);
    }
    mCopy(A, M);
    return 0;
}

int lisA2Ea(int type, double* angles, const double* A)
{
    if (static_cast<unsigned>(type) >= LIS_NTYPES) {
        zq4m::fprintf(stderr, "lisA2Ea: bad type (%d)\n", type);
        return -1;
    }
    const double half = std::numbers::pi / 2;
    double t1, t2, t3;
    switch (type) {
    case LIS_E123: {
        double p = A[6];
        if (1 - std::fabs(p) >= kSingular) {
            t1 = std::atan2(-A[7], A[8]);
            t2 = std::asin(clamp1(p));
            t3 = std::atan2(-A[3], A[0]);
        } else {
            // Gimbal lock: only t1 + t3 (at +pi/2) or t1 - t3 (at -pi/2) is defined; it all
            // goes into t1.
            t2 = p > 0 ? half : -half;
            t1 = p > 0 ? std::atan2(A[1], A[4]) : std::atan2(-A[1], A[4]);
            t3 = 0;
        }
        break;
    }
    case LIS_E312: {
        double p = A[5];
        if (1 - std::fabs(p) >= kSingular) {
            t1 = std::atan2(-A[3], A[4]);
            t2 = std::asin(clamp1(p));
            t3 = std::atan2(-A[2], A[8]);
        } else {
            t2 = p > 0 ? half : -half;
            t1 = p > 0 ? std::atan2(A[6], A[0]) : std::atan2(-A[6], A[0]);
            t3 = 0;
        }
        break;
    }
    case LIS_E313: {
        double p = A[8];
        if (1 - std::fabs(p) >= kSingular) {
            t1 = std::atan2(A[6], -A[7]);
            t2 = std::acos(clamp1(p));
            t3 = std::atan2(A[2], A[5]);
        } else {
            t2 = p > 0 ? 0.0 : std::numbers::pi;
            t1 = p > 0 ? std::atan2(-A[3], A[0]) : std::atan2(A[3], A[0]);
            t3 = 0;
        }
        break;
    }
    default:
        zq4m::fprintf(stderr, "lisA2Ea: unsupported type (%d)\n", type);
        return -1;
    }
    angles[0] = t1;
    angles[1] = t2;
    angles[2] = t3;
    return 0;
}

void lisEa2q(double* q, int type, const double* angles)
{
    if (static_cast<unsigned>(type) >= LIS_NTYPES)
        type = LIS_E313;
    double r[4] = {0, 0, 0, 1};
    for (int i = 0; i < 3; i++) {
        double e[4] = {0, 0, 0, std::cos(angles[i] / 2)};
        e[kAxes[type][i]] = std::sin(angles[i] / 2);
        lisqxq(r, r, e);
    }
    for (int i = 0; i < 4; i++)
        q[i] = r[i];
}

void lisqxq(double* q, const double* a, const double* b)
{
    double a1 = a[0], a2 = a[1], a3 = a[2], a4 = a[3];
    double b1 = b[0], b2 = b[1], b3 = b[2], b4 = b[3];
    q[0] = a1 * b4 + a2 * b3 - a3 * b2 + a4 * b1;
    q[1] = -a1 * b3 + a2 * b4 + a3 * b1 + a4 * b2;
    q[2] = a1 * b2 - a2 * b1 + a3 * b4 + a4 * b3;
    q[3] = -a1 * b1 - a2 * b2 - a3 * b3 + a4 * b4;
}

void mOrtho(double* M, const double* p, const double* v)
{
    double n[3], m[3];
    vCross(n, p, v);
    vCross(m, p, n);
    mInit(M, p, n, m);
}
