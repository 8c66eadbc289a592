// zq4m_catalog: builds the normal star and triangle catalogues of the identification worker
// from the star list, reproducibly (the same list and options give the same bytes).
//
// The sky is tiled by evenly spread tile centres (a Fibonacci lattice on the sphere). Stars
// with a neighbour as bright as the faint limit closer than the isolation distance are left
// out: the camera sees such a pair as one spot. In each tile the brightest usable stars
// within the tile radius are taken, and every triple of them that the flight triangle builder
// would also accept (shortest/longest >= 0.2, shortest + middle >= 1.1 longest) and whose
// longest side is long enough becomes a catalogue triangle. Sides are angles on the sky;
// triangles that several tiles share are kept once. The star file holds every usable star,
// in star-list order; triangles are sorted by their shortest/longest ratio.
//
//   zq4m_catalog [--stars FILE] [--out DIR] [--tiles N] [--per-tile K] [--radius DEG]
//                [--min-side DEG] [--mag V] [--isolation DEG]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <unordered_set>
#include <vector>

#include "att/vec.h"
#include "emu/sky.h"
#include "lib/options.h"
#include "lis/lis.h"

namespace {

constexpr const char* NAME = "zq4m_catalog";
constexpr double PI = std::numbers::pi;
constexpr double D2R = PI / 180.0;

struct options {
    const char* stars = nullptr;
    const char* out = ".";
    int tiles = 30000;
    int per_tile = 10;
    double radius = 2.6;
    double min_side = 1.0;
    double mag = 8.0;
    double isolation = 0.1;
};

options g_opt;

const zq4m_opt OPTIONS[] = {
    zq4m_opt_help("--help"),
    zq4m_opt_text("--stars", "FILE", &g_opt.stars, "star list (hip ra_deg dec_deg vmag), e.g. data/stars.txt"),
    zq4m_opt_text("--out", "DIR", &g_opt.out, "where lis.8.cat.s.dat and lis.8.8.cat.t.dat go (default .)"),
    zq4m_opt_int("--tiles", "N", &g_opt.tiles, 1, 10000000, "tile centres over the sphere (default 30000)"),
    zq4m_opt_int("--per-tile", "K", &g_opt.per_tile, 3, 64, "brightest stars per tile, at most 64 (default 10)"),
    zq4m_opt_real("--radius", "DEG", &g_opt.radius, 0, 90, "tile radius (default 2.6)"),
    zq4m_opt_real("--min-side", "DEG", &g_opt.min_side, 0, HUGE_VAL,
                  "shortest longest side of a triangle (default 1.0)"),
    zq4m_opt_real("--mag", "V", &g_opt.mag, -HUGE_VAL, HUGE_VAL, "faintest star used (default 8.0)"),
    zq4m_opt_real("--isolation", "DEG", &g_opt.isolation, 0, HUGE_VAL,
                  "no neighbour of the faint limit or brighter this close (default 0.1)"),
};

const zq4m_opt_prog OPTION_PROG = {
    NAME,
    "usage: zq4m_catalog --stars FILE [--out DIR] [--tiles N] [--per-tile K] [--radius DEG]\n"
    "          [--min-side DEG] [--mag V] [--isolation DEG]\n",
    nullptr, "  ", 19, 1, false, nullptr};

// What the options must say together; false when they do not (said).
bool options_agree()
{
    if (!g_opt.stars) {
        std::fprintf(stderr, "%s: --stars is needed\n", NAME);
        return false;
    }
    if (g_opt.radius <= 0 || g_opt.radius >= 90) {
        std::fprintf(stderr, "%s: --radius: want more than 0 and less than 90 degrees\n", NAME);
        return false;
    }
    return true;
}

// Stars binned by declination band and right ascension cell for neighbour searches.
struct grid {
    static constexpr int NDEC = 180;
    std::vector<std::vector<int>> cells[NDEC];
    int nra[NDEC];
    void build(const std::vector<const emu_star*>& s)
    {
        for (int b = 0; b < NDEC; ++b) {
            double dec = (b + 0.5 - NDEC / 2.0) * PI / NDEC;
            nra[b] = std::max(1, static_cast<int>(360 * std::cos(dec)));
            cells[b].assign(nra[b], {});
        }
        for (int i = 0; i < static_cast<int>(s.size()); ++i)
            cells[band(s[i]->dec)][cell(band(s[i]->dec), s[i]->ra)].push_back(i);
    }
    static int band(double dec) { return std::clamp(static_cast<int>((dec + PI / 2) / PI * NDEC), 0, NDEC - 1); }
    int cell(int b, double ra) const
    {
        double r = ra - 2 * PI * std::floor(ra / (2 * PI));
        return std::clamp(static_cast<int>(r / (2 * PI) * nra[b]), 0, nra[b] - 1);
    }
    // Calls f(i) for every star that may lie within radius r of (ra, dec).
    template <typename F>
    void near(double ra, double dec, double r, F f) const
    {
        // Every point within r of (ra, dec) has |d ra| <= asin(sin r / cos dec), away from the poles.
        const double dra = std::fabs(dec) + r >= PI / 2 - 1e-9 ? PI : std::asin(std::sin(r) / std::cos(dec)) + 1e-9;
        int b0 = band(dec - r), b1 = band(dec + r);
        for (int b = b0; b <= b1; ++b) {
            int n = nra[b];
            int k0 = static_cast<int>(std::floor((ra - dra) / (2 * PI) * n));
            int k1 = static_cast<int>(std::floor((ra + dra) / (2 * PI) * n));
            if (k1 - k0 + 1 >= n) {
                k0 = 0;
                k1 = n - 1;
            }
            for (int k = k0; k <= k1; ++k)
                for (int i : cells[b][((k % n) + n) % n])
                    f(i);
        }
    }
};

double angle(const double* a, const double* b) { return std::acos(std::clamp(vDot(a, b), -1.0, 1.0)); }

}  // namespace

int main(int argc, char** argv)
{
    const options& o = g_opt;
    if (int rc = zq4m_opts_main(OPTION_PROG, OPTIONS, argc, argv, 2); rc >= 0)
        return rc;
    if (!options_agree()) {
        zq4m_opts_help(OPTION_PROG, OPTIONS, stderr);
        return 2;
    }
    auto cat = std::make_unique<emu_catalog>();
    char err[512];
    if (emu_catalog_load(cat.get(), o.stars, err, sizeof err) < 0) {
        std::fprintf(stderr, "%s: %s\n", NAME, err);
        return 1;
    }

    // Stars to the faint limit, then those without a close neighbour of the limit or brighter.
    std::vector<const emu_star*> bright;
    for (int i = 0; i < cat->n; ++i)
        if (cat->star[i].mag <= o.mag)
            bright.push_back(&cat->star[i]);
    grid g;
    g.build(bright);
    const double iso = o.isolation * D2R;
    std::vector<const emu_star*> used;
    for (const emu_star* s : bright) {
        bool alone = true;
        g.near(s->ra, s->dec, iso, [&](int j) {
            if (bright[j] != s && angle(bright[j]->v, s->v) < iso)
                alone = false;
        });
        if (alone)
            used.push_back(s);
    }
    if (static_cast<int>(used.size()) > LIS_MAX_STARS) {
        std::fprintf(stderr, "%s: %zu stars do not fit the star table (%d); use a brighter --mag\n", NAME, used.size(),
                     LIS_MAX_STARS);
        return 1;
    }
    g.build(used);

    // Tiles: the brightest stars near each centre, and their admissible triples.
    const double rad = o.radius * D2R, min_side = o.min_side * D2R;
    std::unordered_set<std::uint64_t> seen;
    std::vector<lisTriangle> tri;
    std::vector<int> in_tile;
    const double golden = PI * (3.0 - std::sqrt(5.0));
    for (int t = 0; t < o.tiles; ++t) {
        const double z = 1.0 - (2.0 * t + 1.0) / o.tiles;
        const double ra = std::fmod(golden * t, 2 * PI), dec = std::asin(z);
        double c[3];
        vInit(c, ra, dec);
        in_tile.clear();
        g.near(ra, dec, rad, [&](int j) {
            if (angle(used[j]->v, c) <= rad)
                in_tile.push_back(j);
        });
        std::sort(in_tile.begin(), in_tile.end(), [&](int a, int b) {
            return used[a]->mag != used[b]->mag ? used[a]->mag < used[b]->mag : a < b;
        });
        if (static_cast<int>(in_tile.size()) > o.per_tile)
            in_tile.resize(o.per_tile);
        std::sort(in_tile.begin(), in_tile.end());
        const int n = static_cast<int>(in_tile.size());
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                for (int k = j + 1; k < n; ++k) {
                    const int a = in_tile[i], b = in_tile[j], cc = in_tile[k];
                    std::uint64_t key = (static_cast<std::uint64_t>(a) << 32) | (static_cast<std::uint64_t>(b) << 16) |
                                        static_cast<std::uint64_t>(cc);
                    if (seen.count(key))
                        continue;
                    seen.insert(key);
                    double d[3] = {angle(used[a]->v, used[b]->v), angle(used[a]->v, used[cc]->v),
                                   angle(used[b]->v, used[cc]->v)};
                    int v[3] = {cc, b, a};
                    for (int p = 0; p < 3; ++p)
                        for (int q = p + 1; q < 3; ++q)
                            if (d[q] < d[p]) {
                                std::swap(d[p], d[q]);
                                std::swap(v[p], v[q]);
                            }
                    if (d[2] < min_side)
                        continue;
                    const double sl = d[0] / d[2], ml = d[1] / d[2];
                    if (sl < 0.2 || sl < 1.1 - ml)
                        continue;
                    tri.push_back(lisTriangle{static_cast<std::uint16_t>(v[0]), static_cast<std::uint16_t>(v[1]),
                                              static_cast<std::uint16_t>(v[2]), lis_ratio_field(ml), lis_ratio_field(sl)});
                }
        if ((t + 1) % 5000 == 0)
            std::fprintf(stderr, "%s: %d of %d tiles, %zu triangles\n", NAME, t + 1, o.tiles, tri.size());
    }
    if (static_cast<long>(tri.size()) > LIS_MAX_TRIANGLES) {
        std::fprintf(stderr, "%s: %zu triangles do not fit the triangle table (%d)\n", NAME, tri.size(),
                     LIS_MAX_TRIANGLES);
        return 1;
    }
    std::sort(tri.begin(), tri.end(), [](const lisTriangle& x, const lisTriangle& y) {
        return std::tie(x.s, x.m, x.vs, x.vm, x.vl) < std::tie(y.s, y.m, y.vs, y.vm, y.vl);
    });

    const std::string out = o.out;
    const std::string spath = out + "/lis.8.cat.s.dat", tpath = out + "/lis.8.8.cat.t.dat";
    const std::string stmp = spath + ".tmp", ttmp = tpath + ".tmp";
    std::FILE* f = std::fopen(stmp.c_str(), "wb");
    if (!f) {
        std::perror(stmp.c_str());
        return 1;
    }
    std::vector<lisStar> stars(used.size());
    for (std::size_t i = 0; i < used.size(); ++i) {
        lisStar& s = stars[i];
        std::memset(&s, 0, sizeof s);
        s.index = static_cast<int>(i);
        s.number = used[i]->hip;
        s.ra = used[i]->ra;
        s.dec = used[i]->dec;
        s.bright = static_cast<std::int16_t>(std::lround(used[i]->mag * 100.0));
    }
    bool ok = lisDumpStars(f, stars.data(), static_cast<int>(stars.size())) >= 0;
    ok = std::fclose(f) == 0 && ok;
    f = ok ? std::fopen(ttmp.c_str(), "wb") : nullptr;
    if (f) {
        ok = lisDumpTriangles(f, tri.data(), static_cast<int>(tri.size())) >= 0;
        ok = std::fclose(f) == 0 && ok;
    } else {
        ok = false;
    }
    if (!ok || std::rename(stmp.c_str(), spath.c_str()) != 0 || std::rename(ttmp.c_str(), tpath.c_str()) != 0) {
        std::fprintf(stderr, "%s: can't write the catalogues in %s\n", NAME, o.out);
        std::remove(stmp.c_str());
        std::remove(ttmp.c_str());
        return 1;
    }
    std::printf("%s: %zu stars to V %.1f (%zu without a neighbour within %g deg), %d tiles of %d stars within %g "
                "deg, %zu triangles with a longest side of %g deg or more\n",
                NAME, bright.size(), o.mag, used.size(), o.isolation, o.tiles, o.per_tile, o.radius, tri.size(),
                o.min_side);
    return 0;
}
