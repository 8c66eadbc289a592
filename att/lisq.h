// Attitude estimation by Davenport's q-method.
#pragma once

#include "att/model.h"

// Most star pairs lisQ takes in one call.
inline constexpr int LIS_QMAX = 32;

// The quaternion q (scalar last) whose attitude matrix lisq2A(q) best maps the reference
// directions ref[i] onto the observed directions obs[i] in the weighted least-squares
// sense; only ra and dec of the records are read. Returns n. Fewer than two pairs give
// q = (0, 0, 0, 0) and -1; so do more than LIS_QMAX pairs, with the message
// "lisQ: too many pairs (%d)\n". A negative or non-finite weight counts as 0. The sign of q
// is whatever the eigenvector iteration gives. Not reentrant (static work arrays).
int lisQ(double* q, const lisStar* ref, const lisStar* obs, const double* w, int n);

namespace lis_detail {
// The cyclic Jacobi eigenvalue iteration on the symmetric n x n row-major matrix a (its
// strict upper triangle is destroyed), n <= 8: d gets the eigenvalues, column k of v the
// eigenvector of d[k]. Returns the number of rotations, -1 for a bad n. Private to lisQ;
// declared here for its tests.
int jacobi(double* a, int n, double* d, double* v);
}  // namespace lis_detail
