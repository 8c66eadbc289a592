// Three-dimensional vectors and 3x3 matrices in double precision, the frame rotations, the
// equatorial-to-galactic rotation and the sexagesimal angle formatters.
//
// A vector is three doubles (x, y, z); a matrix is nine doubles, row-major: element (i, j) is
// at index 3*i + j. Angles are radians. Right ascension is measured in the x-y plane from +x
// towards +y, declination is the elevation from the x-y plane towards +z.
//
// Outputs come first. The functions marked "may alias" build the result in a local
// temporary, so the output may be the same storage as an input (M <- R*M is written
// mm(M, R, M)). The functions marked "distinct" need an output distinct from every input.
// None of these functions fails.
#pragma once

#include <cstdio>

// Reduces an angle to [0, 2*pi). Exact multiples of 2*pi give 0.
double r2r(double x);

// v = (cos d cos a, cos d sin a, sin d).
void vInit(double* v, double alpha, double delta);
void vCopy(double* dst, const double* src);
// dst = k*v (may alias).
void vScale(double* dst, const double* v, double k);
// |v|.
double vMod(const double* v);
// dst = v/|v| when |v| > 0; a zero vector leaves dst unchanged (dst may be v).
void vUnit(double* dst, const double* v);
// Right ascension atan2(y, x) in (-pi, pi]; on the z axis it is 0.
double vAlpha(const double* v);
// Declination atan2(z, sqrt(x^2 + y^2)).
double vDelta(const double* v);
double vDot(const double* a, const double* b);
// M(i, j) = a(i)*b(j) (distinct).
void vOuter(double* M, const double* a, const double* b);
// c = unit(a x b); parallel vectors give the zero vector (distinct).
void vCross(double* c, const double* a, const double* b);
// c = unit(a + b), the bisector of two unit vectors (distinct).
void vMidPoint(double* c, const double* a, const double* b);
// "label:     x     y     z (  ra hours,  dec degrees)" on the stream.
void vFmt(std::FILE* stream, const char* label, const double* v);

// M gets a, b, c as its columns 0, 1, 2 (distinct).
void mInit(double* M, const double* a, const double* b, const double* c);
// Cross-product matrix: mSkew(M, v); M*w = v x w (distinct).
void mSkew(double* M, const double* v);
// Elementary frame rotations (they turn the frame, not the vector). mRx(M, 0) is the
// identity and is how the library writes one.
void mRx(double* M, double theta);
void mRy(double* M, double theta);
void mRz(double* M, double theta);
void mCopy(double* dst, const double* src);
// dst = A + B (may alias).
void mSum(double* dst, const double* A, const double* B);
// Three lines "label:  m0  m1  m2", one per row.
void mFmt(std::FILE* stream, const char* label, const double* M);
// dst = transpose of M, the inverse of a rotation matrix (may alias).
void mInv(double* dst, const double* M);
// dst = k*M (may alias).
void mScale(double* dst, const double* M, double k);
// dst = M*v (may alias).
void mv(double* dst, const double* M, const double* v);
// dst = A*B (may alias).
void mm(double* dst, const double* A, const double* B);
// The rotation from equatorial to galactic coordinates, Rz(57)*Ry(62.6)*Rz(192.25) degrees.
void lisE2g(double* M);

// Sexagesimal texts, truncated at every stage (no rounding, no carry):
// fmt_d(degrees) prints "%c%02dD %02d' %02d.%03d\"" with sign '+' or '-',
// fmt_h(hours) prints "%c%02dH %02dM %02d.%03dS" with sign ' ' or '-'.
// A value that is not finite prints "nan"/"inf" in the unit field and zeros after it.
// Each formatter owns a ring of five buffers: five results can be used at once, the sixth
// call overwrites the first. Not reentrant.
const char* fmt_d(double degrees);
const char* fmt_h(double hours);
