// Star acquisition: the detectors that find and rank up to 32 star candidates in a whole
// frame, and the acquisition worker's cycle that copies the frozen bank, finds the candidates,
// measures each once and publishes them as the target arrays and nacq of the record.
#pragma once

#include <cstdint>

#include "hw/hw.h"
#include "lib/zq4813.h"

inline constexpr int ZQ4M_ACQ_MAX = 32;  // candidates kept by a detector

// Candidate classes.
inline constexpr int ZQ4M_CLASS_SINGLE = 1;
inline constexpr int ZQ4M_CLASS_PAIRED = 11;   // a bright pixel in the ring just outside the 7 x 7
inline constexpr int ZQ4M_CLASS_CROWDED = 12;  // a bright pixel a little further out, or a candidate within 5

// Progress word acq_result.
inline constexpr int ZQ4M_ACQ_IDLE = 0;
inline constexpr int ZQ4M_ACQ_COPYING = 1;
inline constexpr int ZQ4M_ACQ_SAVING = 2;
inline constexpr int ZQ4M_ACQ_DETECTING = 3;
inline constexpr int ZQ4M_ACQ_MEASURING = 4;

// Background of a frame from the border of the active area (rows 0 and height - 1, columns 0
// and width - 1 of the rows between): mean and sample standard deviation. The image is in the
// interlaced bank layout.
struct zq4m_background {
    int n;
    double mean;
    double sigma;
};
zq4m_background zq4m_border_background(const std::uint8_t* image, zq4m_geometry g);

// Active pixel of an image offset (interlaced bank layout).
void zq4m_offset_xy(zq4m_geometry g, int offset, int* x, int* y);
// Image offset of active pixel (x, y) (interlaced bank layout).
int zq4m_xy_offset(zq4m_geometry g, int x, int y);

// Peak detector over the whole active area of an interlaced image: strict local maxima at
// least 4 sigma above the border background, with a pixel at least 3 sigma above it in the
// row above or below, and a 3 x 3 excess in min_excess..1500; ranked by excess (largest
// first), at most 32, and classified 1, 11 or 12. position gets the image offsets of the peak
// pixels. Returns the count. Not reentrant.
int zq4m_acquire6(int* position, int* cls, const std::uint8_t* image, zq4m_geometry g, int min_excess);

// Blob detector: tiles of size x size pixels on a fixed grid, ranked by their excess over the
// border mean; a tile is a candidate when its excess is at least the mean. position gets the
// offsets of the tiles' centre pixels, every class is 1. A size below 1 finds nothing.
int zq4m_acquire_blob(int* position, int* cls, const std::uint8_t* image, zq4m_geometry g, int size);

// ---- the worker -------------------------------------------------------------------------------

// Saves of the process so far; with "filename-wrap" the next name is acq.<acq_saves mod 16>.
extern int acq_saves;

// Writes the record copy `image` as a grab file: "/home/zq4m/acq.%02d.grab" with
// filename-wrap set in rec's status, else the time-stamped grab-file name with the tag "acq".
// A file that can't be created is reported; returns 0 either way.
int acq_save(const zq4813_rec* rec, const std::uint8_t* image);

// One acquisition cycle on the bank frozen for it (RAM B with "track_b", else RAM A): copy
// and tag, optional save, detection (peak or blob mode by the "blobmode" input), measurement
// of the candidates, mirror mode, and the target arrays. A bank whose window is null counts as
// a frame without stars. Returns nacq.
int zq4m_acq_cycle(zq4813_rec* rec, std::uint8_t* rama_window, std::uint8_t* ramb_window);
