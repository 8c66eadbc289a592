// Target centroiding and photometry: measuring one target in a frame (peak mode for
// point-like star images, blob mode for extended spots), and the conversions of a measured
// flux to a stellar magnitude and of a magnitude to DAC 4 counts.
//
// Both centroiders read the image in the de-interlaced layout of the box copies: pixel (x, y)
// of the active area is the byte at (y0 + y) * line_bytes + x0 + x of a buffer of
// ZQ4M_IMAGE_SIZE bytes (a record copy of a bank over which the caller copied boxes around
// its targets with zq4m_box_copy). They keep private scratch buffers: not reentrant.
#pragma once

#include <cstdint>

#include "hw/hw.h"
#include "lib/zq4813.h"
#include "cen/photometry.h"

// Peak thresholds in standard deviations of the local background (shared with detection).
inline constexpr int ZQ4M_S1 = 4;
inline constexpr int ZQ4M_S2 = 3;
// Largest accepted excess of a star image, counts.
inline constexpr int ZQ4M_MAX_EXCESS = 1500;
// Minimum excess at acquisition and in tracking.
inline constexpr int ZQ4M_ACQ_MIN_EXCESS = 50;
inline constexpr int ZQ4M_TRK_MIN_EXCESS = 100;

// Measures a target in peak mode. Input: x, y (integer position) and state of *t. The record
// is cleared apart from them; the brightest pixel within 5 pixels of (x, y) becomes the peak
// and its 7 x 7 neighbourhood is measured. Returns and stores the new state: 1 measured
// (x, y = the peak, dx, dy the centroid offset from it, photometry), 2 below threshold,
// 4 too faint (excess < min_excess), 5 too bright (> 1500), 8 at the edge (x < 9, y < 9,
// x > 731, y > 451), 9 not a strict maximum, 10 no bright pixel in the rows above and below;
// 11 and 12 are kept (only box and peak are refreshed).
int zq4m_track6(zq4m_target* t, const std::uint8_t* image, zq4m_geometry g, int min_excess);

// Measures a target in blob mode: the spot's flux and centroid over a box of size rounded up
// to a multiple of 7, recentred on x + dx, y + dy. Returns and stores the new state: 1
// measured, 4 flux below min_flux (or no positive signal at all), 8 at the edge; 11 and 12
// are kept.
int zq4m_track_blob(zq4m_target* t, const std::uint8_t* image, zq4m_geometry g, int size, int min_flux);

// magnitude = flux_ref - 2.5 log10(G * flux / t) with the record's gain, shutter, nframes and
// flux_ref (a flux below one count counts as one).
double zq4m_flux2mag(const zq4813_rec* rec, int flux);

// DAC 4 counts of a magnitude: 8191 at magnitude_m0 or brighter, 0 at magnitude_m0 +
// magnitude_window or fainter, linear in between (truncated toward zero). A magnitude or
// window that gives no number (NaN) yields 0.
int zq4m_mag2counts(const zq4813_rec* rec, double magnitude);

// ---- the frozen bank and the boxes the centroiders read ----------------------------------------
// Acquisition and tracking work on the same bank, frozen for them by the manager: RAM B with
// "track_b", else RAM A. Its window, page-select port, name and the record's copy of it.
struct zq4m_frozen_bank {
    std::uint8_t* window;   // null when the bank could not be attached
    int port;
    const char* name;       // "rama" or "ramb"
    std::uint8_t* copy;     // rama_image or ramb_image of the record
};
zq4m_frozen_bank zq4m_tracking_bank(zq4813_rec* rec, std::uint8_t* rama_window, std::uint8_t* ramb_window);

// Copies from the bank into its copy the box a centroider reads around image position (x, y):
// 17 x 17 pixels in peak mode (the 5-pixel search and the 7 x 7 box), 2 blobsize square in blob
// mode. 0, or -1 when no byte of the box could be copied this frame (zq4m_box_copy): the copy
// then holds only older bytes there, and the target must not be measured on them.
int zq4m_target_box(const zq4m_frozen_bank& b, zq4m_geometry g, int x, int y, bool peak_mode, int blobsize);
