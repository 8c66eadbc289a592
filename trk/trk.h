// The tracking worker: one tracking cycle re-measures the acquired targets in the frozen
// bank, predicts where lost ones should be, and estimates the camera's rotation since the
// acquisition frame (one-target formula, q-method or least squares) into q_trk; the work
// cycle then drives DAC 4 with the lead star's magnitude and runs the ACS output.
#pragma once

#include <cstdint>

#include "hw/hw.h"
#include "lib/zq4813.h"

// Magnitude reported while no attitude is held.
inline constexpr double ZQ4M_TRK_NO_MAGNITUDE = 8.0;

// The selection window on the good list: from the settings track_start (1-based) and
// track_count and the number of good targets g >= 1, the first entry s and the count n of the
// targets used for the attitude (entries s .. s + n - 1; entry s is the lead target). A window
// that reaches past the good list slides back to end at its last entry, and shrinks when the
// list is shorter than it. Settings outside 1..32 are clamped into it.
void zq4m_track_window(int track_start, int track_count, int g, int* s, int* n);

// One tracking cycle on the bank frozen for tracking (RAM B with "track_b", else RAM A).
// Returns 0 when no attitude was produced (q_trk is then the identity and flux_out is left
// alone when no target was good); otherwise the result of the attitude path, and flux_out
// gets the flux of the lead target. Writes targets_trk, track_result, q_trk, track_offset and
// the boxes of the bank copy. A bank whose window is null gives no attitude. Not reentrant.
int do_track(int* flux_out, zq4813_rec* rec, std::uint8_t* rama_window, std::uint8_t* ramb_window,
             zq4m_geometry geometry);

// Fits U = a u + b w + c, W = a w - b u + d (rotation, scale, shift; millimetres in the focal
// plane) to the reference positions in targets_acq and the current ones in targets_trk of
// the target numbers list[first .. first+count-1], and writes the tracking quaternion
// q_trk = Euler 1-2-3 (d/f, -c/f, atan2(b, a)) with f = focal_length. Target numbers outside
// 0..31 are skipped. Returns 1; fewer than two targets (two determine the fit exactly), a singular system or a focal length
// that is not positive leave q_trk = (0, 0, 0, 1) and return 0. Not reentrant.
int zq4m_lls(zq4813_rec* rec, const int* list, int first, int count);

// Steps 3 to 5 of the worker's cycle: do_track, then the magnitude and DAC 4 (8.0 and the
// identity without an attitude), the ACS output and the locked bit. Returns do_track's result.
int zq4m_trk_cycle(zq4813_rec* rec, std::uint8_t* rama_window, std::uint8_t* ramb_window);
