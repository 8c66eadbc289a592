/*
 * Reads the emulator's truth file into exposure records and works out which exposure the tracker's
 * measured targets match. The reader fills one running record from keyed lines and keeps it only
 * at its "end" line. The measured positions are each target's reference pixel plus its offset. The
 * matcher scores every exposure by RMS nearest-star distance and keeps the best one under one
 * pixel.
 */
#include "systest/truth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

std::vector<zq4m_exposure> zq4m_read_truth(const std::string& path)
{
    std::vector<zq4m_exposure> out;
    std::ifstream f(path);
    std::string line;
    zq4m_exposure cur;
    // A file that cannot be opened yields no lines and so no exposures; lines with unknown keys
    // are skipped.
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "exposure") {
            // Resetting here keeps stars of an unfinished earlier record out of the next one.
            cur = zq4m_exposure{};
            in >> cur.n;
        } else if (key == "matrix") {
            for (double& a : cur.A)
                in >> a;
        } else if (key == "star") {
            zq4m_truth_star s;
            in >> s.hip >> s.x >> s.y >> s.mag;
            cur.stars.push_back(s);
        } else if (key == "end") {
            // Only whole records count: the emulator may be writing the next one.
            out.push_back(cur);
        }
    }
    return out;
}

std::vector<zq4m_exposure> zq4m_truth(const zq4m_system* s) { return zq4m_read_truth(s->run + "/emu/truth.txt"); }

std::vector<std::pair<double, double>> zq4m_measured(const zq4m_target* t)
{
    std::vector<std::pair<double, double>> p;
    for (int i = 0; i < ZQ4M_NTARGETS; ++i) {
        if (t[i].state != ZQ4M_TS_MEASURED)
            continue;
        double dx, dy;
        std::memcpy(&dx, &t[i].dx, sizeof dx);
        std::memcpy(&dy, &t[i].dy, sizeof dy);
        p.emplace_back(t[i].x + dx, t[i].y + dy);
    }
    return p;
}

const zq4m_exposure* zq4m_find_exposure(const std::vector<zq4m_exposure>& ex,
                                        const std::vector<std::pair<double, double>>& p)
{
    if (p.empty())
        return nullptr;
    const zq4m_exposure* best = nullptr;
    double bm = 1e9;
    for (const auto& e : ex) {
        double sum = 0;
        for (auto [x, y] : p) {
            // An exposure with no stars leaves d at 1e9, so it can never pass the one-pixel limit.
            double d = 1e9;
            for (const auto& s : e.stars)
                d = std::min(d, std::hypot(s.x - x, s.y - y));
            sum += d * d;
        }
        // For example, two positions 0.3 and 0.4 px from their nearest stars give
        // sqrt((0.09+0.16)/2), about 0.35.
        double m = std::sqrt(sum / static_cast<double>(p.size()));
        // The comparison is strict, so on a tie the earlier exposure is kept.
        if (m < bm) {
            bm = m;
            best = &e;
        }
    }
    return bm < 1.0 ? best : nullptr;
}
