// ACS attitude output: the quaternion q_acs for the ACS packet, the three error angles and
// the DAC 1-3 counts that carry them as voltages.
#pragma once

#include "lib/zq4813.h"

// Full scale of the attitude DACs: an error equal to its window gives 8191 (or -8191).
inline constexpr int ZQ4M_ACS_DAC_FULL = 8191;

// Composes identification (qr), tracking (q_trk), shim and alignment into q_acs, forms the
// error rotation of the selected reference, stores its 1-2-3 angles in acs_angles and their
// scaled counts in dac[0..2]. Reads and writes only the record; returns 0.
int zq4m_zq4m2acs(zq4813_rec* rec);

// The DAC count of one error angle: angle / window * 8192, truncated toward zero and clamped
// to -8191..8191. A zero window (or any quotient that is not finite) is defined below.
int zq4m_acs_dac(double angle, double window);
