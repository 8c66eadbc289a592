// The emulator's truth as the system tests read it: every whole exposure of the run root's
// "/emu/truth.txt" (its number, attitude matrix and rendered stars), and which exposure the
// tracker's measured targets show.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "lib/zq4813.h"
#include "systest/system.h"

struct zq4m_truth_star {
    int hip;
    double x, y, mag;
};

struct zq4m_exposure {
    long n = -1;
    double A[9];    // attitude matrix, equatorial to camera axes
    std::vector<zq4m_truth_star> stars;
};

// The exposures of a truth file in order; a record the emulator is still writing (no "end"
// line yet) is left out.
std::vector<zq4m_exposure> zq4m_read_truth(const std::string& path);
// The same for the running system's truth file.
std::vector<zq4m_exposure> zq4m_truth(const zq4m_system* s);

// Positions (reference pixel plus centroid offset) of the measured targets of one array.
std::vector<std::pair<double, double>> zq4m_measured(const zq4m_target* t);

// The exposure whose rendered stars lie where the positions are: the least RMS distance to
// the nearest star, when under one pixel; null when none is, or there are no positions.
const zq4m_exposure* zq4m_find_exposure(const std::vector<zq4m_exposure>& ex,
                                        const std::vector<std::pair<double, double>>& p);
