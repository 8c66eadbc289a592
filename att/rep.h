// Attitude representations: direction-cosine matrix, Euler axis and angle, quaternion and
// Euler angles in twelve rotation sequences, the quaternion product and an orthonormal frame.
//
// The attitude matrix A maps reference-frame components into body-frame components,
// v_body = A*v_ref. Axis-angle is (e1, e2, e3, phi). A quaternion is (q1, q2, q3, q4) with
// the scalar q4 last; for axis e and angle phi it is (e*sin(phi/2), cos(phi/2)). No routine
// normalises a quaternion. Euler angles (t1, t2, t3) of a sequence i-j-k give
// A = R_k(t3)*R_j(t2)*R_i(t1) with R_1, R_2, R_3 = mRx, mRy, mRz.
#pragma once

// Euler sequence type codes.
inline constexpr int LIS_E123 = 0;
inline constexpr int LIS_E132 = 1;
inline constexpr int LIS_E231 = 2;
inline constexpr int LIS_E213 = 3;
inline constexpr int LIS_E312 = 4;
inline constexpr int LIS_E321 = 5;
inline constexpr int LIS_E121 = 6;
inline constexpr int LIS_E131 = 7;
inline constexpr int LIS_E212 = 8;
inline constexpr int LIS_E232 = 9;
inline constexpr int LIS_E313 = 10;
inline constexpr int LIS_E323 = 11;
inline constexpr int LIS_NTYPES = 12;

// A = cos(phi) I + (1 - cos(phi)) e e^T - sin(phi) S(e).
void lisEx2A(double* A, const double* ex);
// Axis and angle of a rotation matrix; phi in [0, pi]. Near phi = 0 the axis is (1, 0, 0).
void lisA2Ex(double* ex, const double* A);
// q = (e sin(phi/2), cos(phi/2)).
void lisEx2q(double* q, const double* ex);
// Rotation matrix of a quaternion.
void lisq2A(double* A, const double* q);
// Quaternion of a rotation matrix, scalar part >= 0.
void lisA2q(double* q, const double* A);
// Matrix of the Euler angles of a sequence type 0-11; a bad type prints
// "lisEa2A: bad type (%d)\n", leaves A untouched and returns -1. Returns 0.
int lisEa2A(double* A, int type, const double* angles);
// Euler angles of A for types 0 (1-2-3), 4 (3-1-2) and 10 (3-1-3); note the type comes first
// and the matrix last. Other types print "lisA2Ea: bad type (%d)\n" (outside 0-11) or
// "lisA2Ea: unsupported type (%d)\n", leave the angles untouched and return -1. Returns 0.
int lisA2Ea(int type, double* angles, const double* A);
// Quaternion of the same rotation as lisEa2A; a type outside 0-11 is taken as 3-1-3.
void lisEa2q(double* q, int type, const double* angles);
// Composition: attitude a followed by attitude b, so that lisq2A(q) = lisq2A(b)*lisq2A(a).
// Both operands are read before q is written: q may be a or b.
void lisqxq(double* q, const double* a, const double* b);
// M gets the columns p, n = unit(p x v), unit(p x n); p is not normalised (distinct).
void mOrtho(double* M, const double* p, const double* v);
