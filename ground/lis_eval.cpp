// zq4m_lis_eval: how well lost-in-space identification works over the whole sky.
//
// Random pointings spread evenly over the sphere with random roll are rendered by the
// emulator's sky renderer with its default noise; the flight acquisition cycle finds the
// spots (through a private board model, so the measured code paths are the flight ones), the
// flight do_lis identifies them against the normal catalogues, and the published attitude is
// compared with the renderer's truth:
//   identified  an attitude within 1' of the true boresight and 0.1 deg of the true roll
//   false       an attitude published (two pairs or more) but not within those limits
//   no answer   fewer than two pairs
// Proportions come with 95% Wilson intervals; the median and 95th percentile of the errors
// and the median and 99th percentile of the time come with 95% order-statistic intervals.
// Stress cases: --hot N adds N hot pixels, --limit V renders only stars to V, --region
// galactic|pole keeps the pointings within 2 degrees of the galactic plane or of the north
// celestial pole. --failures prints one line per pointing not identified.
//
//   zq4m_lis_eval [--pointings N] [--seed N] [--catalogs DIR] [--stars FILE] [--hot N]
//                 [--limit V] [--region all|galactic|pole] [--failures]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "acq/acq.h"
#include "att/rep.h"
#include "att/vec.h"
#include "emu/sky.h"
#include "hw/hw.h"
#include "lis/lis.h"
#include "emu/board.h"
#include "ground/tool_root.h"
#include "plat/neutrino.h"
#include "plat/paths.h"

namespace {

constexpr const char* NAME = "zq4m_lis_eval";
constexpr double PI = 3.14159265358979323846;
constexpr double D2R = PI / 180.0;
constexpr double R2AS = 180.0 / PI * 3600.0;

struct options {
    int pointings = 1000;
    std::uint64_t seed = 1;
    std::string catalogs = ZQ4M_CAT_DIR;
    const char* stars = ZQ4M_EMU_CATALOG;
    int hot = 0;
    double limit = 99.0;
    std::string region = "all";
    bool failures = false;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: %s [--pointings N] [--seed N] [--catalogs DIR] [--stars FILE] [--hot N] [--limit V]\n"
                 "          [--region all|galactic|pole] [--failures]\n"
                 "  --pointings N   random pointings (default 1000)\n"
                 "  --seed N        random seed (default 1)\n"
                 "  --catalogs DIR  where lis.8.cat.s.dat and lis.8.8.cat.t.dat are (default the build's)\n"
                 "  --stars FILE    star list the emulator renders (default data/stars.txt)\n"
                 "  --hot N         N hot pixels of 200 counts at random places in every frame\n"
                 "  --limit V       render only the stars to magnitude V (a less sensitive camera)\n"
                 "  --region R      all (default), galactic (within 2 deg of the galactic plane),\n"
                 "                  pole (within 2 deg of the north celestial pole)\n"
                 "  --failures      one line for every pointing not identified\n",
                 NAME);
}

bool parse(int argc, char** argv, options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&]() { return i + 1 < argc; };
        if (a == "--pointings" && need())
            o->pointings = std::atoi(argv[++i]);
        else if (a == "--seed" && need())
            o->seed = std::strtoull(argv[++i], nullptr, 0);
        else if (a == "--catalogs" && need())
            o->catalogs = argv[++i];
        else if (a == "--stars" && need())
            o->stars = argv[++i];
        else if (a == "--hot" && need())
            o->hot = std::atoi(argv[++i]);
        else if (a == "--limit" && need())
            o->limit = std::atof(argv[++i]);
        else if (a == "--region" && need())
            o->region = argv[++i];
        else if (a == "--failures")
            o->failures = true;
        else
            return false;
    }
    return o->pointings > 0 && o->hot >= 0 && o->hot <= EMU_MAX_HOT &&
           (o->region == "all" || o->region == "galactic" || o->region == "pole");
}

// 95% Wilson score interval of k successes in n.
void wilson(long k, long n, double* lo, double* hi)
{
    const double z = 1.959964, p = static_cast<double>(k) / n, z2 = z * z;
    const double c = (p + z2 / (2 * n)) / (1 + z2 / n);
    const double h = z * std::sqrt(p * (1 - p) / n + z2 / (4.0 * n * n)) / (1 + z2 / n);
    *lo = std::max(0.0, c - h);
    *hi = std::min(1.0, c + h);
}

// Quantile p of sorted v with a 95% order-statistic interval.
struct quant {
    double v, lo, hi;
};
quant quantile(const std::vector<double>& v, double p)
{
    if (v.empty())
        return {0, 0, 0};
    const double n = static_cast<double>(v.size());
    auto at = [&](double r) { return v[static_cast<std::size_t>(std::clamp(r, 0.0, n - 1))]; };
    const double h = 1.959964 * std::sqrt(n * p * (1 - p));
    return {at(std::ceil(n * p) - 1), at(std::floor(n * p - h) - 1), at(std::ceil(n * p + h) - 1)};
}

// A random pointing of the region: right ascension, declination (radians).
void pointing(emu_rng* rng, const std::string& region, double* ra, double* dec)
{
    if (region == "pole") {
        // Evenly over the cap within 2 degrees of the pole.
        const double c = 1.0 - emu_rng_uniform(rng) * (1.0 - std::cos(2 * D2R));
        *dec = PI / 2 - std::acos(c);
        *ra = 2 * PI * emu_rng_uniform(rng);
        return;
    }
    if (region == "galactic") {
        // Evenly over the band within 2 degrees of the galactic equator, then to equatorial.
        const double b = std::asin((2 * emu_rng_uniform(rng) - 1) * std::sin(2 * D2R));
        const double l = 2 * PI * emu_rng_uniform(rng);
        double g[3], e[3], M[9], Mt[9];
        vInit(g, l, b);
        lisE2g(M);
        mInv(Mt, M);
        mv(e, Mt, g);
        *ra = r2r(vAlpha(e));
        *dec = vDelta(e);
        return;
    }
    *ra = 2 * PI * emu_rng_uniform(rng);
    *dec = std::asin(2 * emu_rng_uniform(rng) - 1);
}

}  // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse(argc, argv, &o)) {
        usage();
        return 2;
    }
    auto cat = std::make_unique<emu_catalog>();
    char err[512];
    if (emu_catalog_load(cat.get(), o.stars, err, sizeof err) < 0) {
        std::fprintf(stderr, "%s: %s\n", NAME, err);
        return 1;
    }
    if (o.limit < 99.0) {
        int k = 0;
        for (int i = 0; i < cat->n; ++i)
            if (cat->star[i].mag <= o.limit)
                cat->star[k++] = cat->star[i];
        cat->n = k;
    }

    gnd_tool_root root("zq4m-lis-eval");
    if (root.dir.empty()) {
        std::fprintf(stderr, "%s: can't make a run root\n", NAME);
        return 1;
    }
    // The catalogues, where the worker looks for them.
    std::error_code ec;
    std::filesystem::create_directories(root.dir + "/home/zq4m", ec);
    for (const char* f : {"lis.8.cat.s.dat", "lis.8.8.cat.t.dat"})
        std::filesystem::create_symlink(std::filesystem::absolute(o.catalogs + "/" + f),
                                        root.dir + "/home/zq4m/" + f, ec);
    auto rec = std::make_unique<zq4813_rec>();
    zq4m_init(rec.get());
    // The flight code prints its steps on the standard output; the report goes to a copy of it.
    std::fflush(stdout);
    std::FILE* out = fdopen(dup(1), "w");
    int devnull = open("/dev/null", O_WRONLY);
    if (!out || devnull < 0 || dup2(devnull, 1) < 0) {
        std::fprintf(stderr, "%s: can't set up the output\n", NAME);
        return 1;
    }
    {
        int r = lis_read(NAME, rec.get(), 0);
        if (r < 0 || n_sky_triangles == 0) {
            std::fprintf(stderr, "%s: no catalogue in %s (build the target zq4m_catalogues)\n", NAME,
                         o.catalogs.c_str());
            return 1;
        }
    }
    const int nstars = n_sky_stars, ntri = n_sky_triangles;

    zq4m_board* b = board_create();
    if (!b || ThreadCtl(_NTO_TCTL_IO, nullptr) != 0) {
        std::fprintf(stderr, "%s: can't set up the board model\n", NAME);
        return 1;
    }
    std::uint8_t* rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
    std::uint8_t* ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW);
    if (!rama || !ramb)
        return 1;
    emu_work* work = emu_work_create();
    auto truth = std::make_unique<emu_truth>();
    auto frame = std::make_unique<std::uint8_t[]>(EMU_FRAME_BYTES);

    emu_rng rng;
    emu_rng_seed(&rng, o.seed);
    long identified = 0, wrong = 0, none = 0;
    std::vector<double> bore, roll_err, ms, cpu, spots;
    for (int p = 0; p < o.pointings; ++p) {
        double ra, dec;
        pointing(&rng, o.region, &ra, &dec);
        const double roll = 2 * PI * emu_rng_uniform(&rng) - PI;
        zq4m_init(rec.get());
        zq4m_status_clear(rec.get(), ZQ4M_ST_ACQ_SAVE);
        emu_view v;
        std::memset(&v, 0, sizeof v);
        emu_pointing_matrix(v.A, ra, dec, roll);
        v.exp = emu_exposure{rec->nframes, rec->shutter, rec->gain, rec->flux_ref};
        v.noise = EMU_NOISE_DEFAULT;
        v.seed = emu_seed_mix(o.seed, static_cast<std::uint64_t>(p));
        v.nhot = o.hot;
        for (int h = 0; h < o.hot; ++h)
            v.hot[h] = emu_hot{static_cast<int>(emu_rng_uniform(&rng) * EMU_NX),
                               static_cast<int>(emu_rng_uniform(&rng) * EMU_NY), 200};
        emu_render(work, cat.get(), &v, frame.get(), truth.get());
        std::memcpy(board_bank(b, ZQ4M_BOARD_RAMA), frame.get(), EMU_FRAME_BYTES);
        board_bank_changed(b, ZQ4M_BOARD_RAMA);
        zq4m_acq_cycle(rec.get(), rama, ramb);

        double q[4];
        timespec c0, c1;
        auto t0 = std::chrono::steady_clock::now();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        int r = do_lis(q, NAME, rec.get());
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        cpu.push_back((c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) * 1e-6);
        const lis_run_info info = lis_last_run();
        spots.push_back(info.n_cam_targets);

        if ((p + 1) % 1000 == 0)
            std::fprintf(stderr, "%s: %d pointings\n", NAME, p + 1);
        double be = -1, re = -1;
        if (r > 1) {
            double Aq[9], At[9], E[9];
            lisq2A(Aq, q);
            mInv(At, v.A);
            mm(E, Aq, At);  // error rotation in camera axes
            be = std::acos(std::clamp(E[8], -1.0, 1.0));
            re = std::fabs(std::atan2(E[1] - E[3], E[0] + E[4]));
            if (be * R2AS <= 60.0 && re <= 0.1 * D2R) {
                ++identified;
                bore.push_back(be * R2AS);
                roll_err.push_back(re * R2AS);
                continue;
            }
            ++wrong;
        } else {
            ++none;
        }
        if (o.failures) {
            // How many spots are stars of the catalogue at all (the nearest truth star within 1.5 px).
            std::fprintf(out,
                         "%s: pointing %d RA %.3f Dec %.3f roll %.3f: %s; %d spots (%d rendered stars), %d "
                         "triangles, %d votes, %d matches, %d pairs%s\n",
                         NAME, p, ra / D2R, dec / D2R, roll / D2R, r > 1 ? "FALSE" : "no answer", info.n_cam_targets,
                         truth->n, info.n_cam_triangles, info.nvotes, info.nxtabs, info.ngood,
                         r > 1 ? (" boresight error " + std::to_string(be / D2R) + " deg").c_str() : "");
        }
    }

    const long n = o.pointings;
    std::sort(bore.begin(), bore.end());
    std::sort(roll_err.begin(), roll_err.end());
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    std::sort(spots.begin(), spots.end());
    double lo, hi;
    std::fprintf(out, "%s: %ld pointings (%s), seed %llu; catalogue %d stars, %d triangles%s%s\n", NAME, n,
                 o.region.c_str(), static_cast<unsigned long long>(o.seed), nstars, ntri,
                 o.hot ? (", " + std::to_string(o.hot) + " hot pixels").c_str() : "",
                 o.limit < 99 ? (", stars to V " + std::to_string(o.limit).substr(0, 4)).c_str() : "");
    wilson(identified, n, &lo, &hi);
    std::fprintf(out, "identified %ld (%.2f%%, 95%% interval %.2f%%..%.2f%%)\n", identified, 100.0 * identified / n,
                 100 * lo, 100 * hi);
    wilson(wrong, n, &lo, &hi);
    std::fprintf(out, "false      %ld (%.2f%%, 95%% interval %.2f%%..%.2f%%)\n", wrong, 100.0 * wrong / n, 100 * lo,
                 100 * hi);
    wilson(none, n, &lo, &hi);
    std::fprintf(out, "no answer  %ld (%.2f%%, 95%% interval %.2f%%..%.2f%%)\n", none, 100.0 * none / n, 100 * lo,
                 100 * hi);
    auto show = [&](const char* what, const std::vector<double>& v, double p, const char* unit) {
        quant q = quantile(v, p);
        std::fprintf(out, "%s %g%%: %.2f%s (95%% interval %.2f..%.2f)\n", what, 100 * p, q.v, unit, q.lo, q.hi);
    };
    show("boresight error, identified, percentile", bore, 0.5, "\"");
    show("boresight error, identified, percentile", bore, 0.95, "\"");
    show("roll error, identified, percentile", roll_err, 0.5, "\"");
    show("roll error, identified, percentile", roll_err, 0.95, "\"");
    show("time of one identification (wall clock), percentile", ms, 0.5, " ms");
    show("time of one identification (wall clock), percentile", ms, 0.99, " ms");
    std::fprintf(out, "time of one identification (wall clock), worst: %.2f ms\n", ms.back());
    show("time of one identification (processor), percentile", cpu, 0.5, " ms");
    show("time of one identification (processor), percentile", cpu, 0.99, " ms");
    std::fprintf(out, "time of one identification (processor), worst: %.2f ms\n", cpu.back());
    std::fprintf(out, "spots per frame: median %.0f, fewest %.0f\n", quantile(spots, 0.5).v, spots.front());
    std::fclose(out);
    emu_work_destroy(work);
    munmap_device_memory(rama, ZQ4M_RAM_WINDOW);
    munmap_device_memory(ramb, ZQ4M_RAM_WINDOW);
    return 0;
}
