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
// celestial pole. --failures prints one line per pointing not identified, with what the frame
// gave: spots, how many of them are catalogue stars, the catalogue triangles among those, the
// border background the acquisition thresholds from and the brightest star on the border.
// --astrometry N solves the spot lists of the first N pointings blind with astrometry.net's
// solve-field as well (pixels made square, one process per list; scripts/lis-eval.sh installs
// the Debian packages when they are missing) and reports its success and time beside ours.
//
//   zq4m_lis_eval [--pointings N] [--seed N] [--catalogs DIR] [--stars FILE] [--hot N]
//                 [--limit V] [--region all|galactic|pole] [--failures] [--astrometry N]
#include <algorithm>
#include <chrono>
#include <climits>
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
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unordered_map>
#include <vector>

#include "acq/acq.h"
#include "att/model.h"
#include "att/rep.h"
#include "att/vec.h"
#include "emu/sky.h"
#include "hw/hw.h"
#include "lis/lis.h"
#include "emu/board.h"
#include "ground/tool_root.h"
#include "lib/options.h"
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
    const char* catalogs = ZQ4M_CAT_DIR;
    const char* stars = ZQ4M_EMU_CATALOG;
    int hot = 0;
    double limit = 99.0;
    const char* region = "all";
    bool failures = false;
    int astrometry = 0;
    bool astrometry_scale = false;
};

bool parse_region(const char* v, void* to)
{
    for (const char* r : {"all", "galactic", "pole"}) {
        if (std::strcmp(v, r) == 0) {
            *static_cast<const char**>(to) = r;
            return true;
        }
    }
    return false;
}

options g_opt;

const zq4m_opt OPTIONS[] = {
    zq4m_opt_help("--help"),
    zq4m_opt_int("--pointings", "N", &g_opt.pointings, 1, INT_MAX, "random pointings (default 1000)"),
    zq4m_opt_u64("--seed", "N", &g_opt.seed, "random seed (default 1)"),
    zq4m_opt_text("--catalogs", "DIR", &g_opt.catalogs,
                  "where lis.8.cat.s.dat and lis.8.8.cat.t.dat are (default the build's)"),
    zq4m_opt_text("--stars", "FILE", &g_opt.stars, "star list the emulator renders (default data/stars.txt)"),
    zq4m_opt_int("--hot", "N", &g_opt.hot, 0, EMU_MAX_HOT,
                 "N hot pixels of 200 counts at random places in every frame"),
    zq4m_opt_real("--limit", "V", &g_opt.limit, -HUGE_VAL, HUGE_VAL,
                  "render only the stars to magnitude V (a less sensitive camera)"),
    zq4m_opt_call("--region", "R", &g_opt.region, parse_region, "all, galactic or pole",
                  "all (default), galactic (within 2 deg of the galactic plane),\n"
                  "pole (within 2 deg of the north celestial pole)"),
    zq4m_opt_on("--failures", &g_opt.failures, "one line for every pointing not identified"),
    zq4m_opt_int("--astrometry", "N", &g_opt.astrometry, 0, INT_MAX,
                 "also solve the spot lists of the first N pointings blind with\n"
                 "astrometry.net's solve-field (scripts/lis-eval.sh installs it)"),
    zq4m_opt_on("--astrometry-scale", &g_opt.astrometry_scale, "tell solve-field the plate scale (34.65\"/px +-10%)"),
};

const zq4m_opt_prog OPTION_PROG = {
    NAME,
    "usage: zq4m_lis_eval [--pointings N] [--seed N] [--catalogs DIR] [--stars FILE] [--hot N] [--limit V]\n"
    "          [--region all|galactic|pole] [--failures] [--astrometry N]\n"
    "          [--astrometry-scale]\n",
    nullptr, "  ", 18, 2, false, nullptr};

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


// ---- astrometry.net's solve-field on the same spot lists ------------------------------------------

// The camera's pixels are 8.4 x 9.8 um; rows are stretched by 9.8 / 8.4 so the solver sees
// square pixels of 8.4 um. The list is centred on the boresight pixel (ZQ4M_CAM_CX, _CY),
// which lands on the image centre solve-field takes as its reference pixel (--crpix-center).
constexpr double ROW_STRETCH = ZQ4M_CAM_PITCH_Y_UM / ZQ4M_CAM_PITCH_X_UM;
constexpr int SQ_W = ZQ4M_CAM_NX;
const int SQ_H = static_cast<int>(std::lround(ZQ4M_CAM_NY * ROW_STRETCH));

struct spot_list {
    std::vector<float> x, y, flux;
    double A[9];  // true attitude
};

// One 80-character FITS header card.
void card(std::string* h, const char* key, const std::string& value)
{
    char c[81];
    if (value.empty())
        std::snprintf(c, sizeof c, "%-80s", key);
    else
        std::snprintf(c, sizeof c, "%-8s= %-70s", key, value.c_str());
    h->append(c, 80);
}
void pad_block(std::string* h, char fill)
{
    while (h->size() % 2880)
        h->push_back(fill);
}
std::string right(long v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%20ld", v);
    return b;
}

// The spot list as a FITS binary table of X, Y, FLUX (big-endian singles), the xylist the
// solver reads; pixel coordinates are FITS's, the first pixel's centre at 1.
bool write_xylist(const std::string& path, const spot_list& l)
{
    std::string h;
    card(&h, "SIMPLE", right(0).replace(19, 1, "T"));
    card(&h, "BITPIX", right(8));
    card(&h, "NAXIS", right(0));
    card(&h, "EXTEND", right(0).replace(19, 1, "T"));
    card(&h, "END", "");
    pad_block(&h, ' ');
    const std::size_t n = l.x.size();
    card(&h, "XTENSION", "'BINTABLE'");
    card(&h, "BITPIX", right(8));
    card(&h, "NAXIS", right(2));
    card(&h, "NAXIS1", right(12));
    card(&h, "NAXIS2", right(static_cast<long>(n)));
    card(&h, "PCOUNT", right(0));
    card(&h, "GCOUNT", right(1));
    card(&h, "TFIELDS", right(3));
    card(&h, "TTYPE1", "'X       '");
    card(&h, "TFORM1", "'E       '");
    card(&h, "TTYPE2", "'Y       '");
    card(&h, "TFORM2", "'E       '");
    card(&h, "TTYPE3", "'FLUX    '");
    card(&h, "TFORM3", "'E       '");
    card(&h, "IMAGEW", right(SQ_W));
    card(&h, "IMAGEH", right(SQ_H));
    card(&h, "END", "");
    pad_block(&h, ' ');
    auto put = [&](float f) {
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        for (int k = 3; k >= 0; --k)
            h.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
    };
    for (std::size_t i = 0; i < n; ++i) {
        put(static_cast<float>(l.x[i] - ZQ4M_CAM_CX + (SQ_W + 1) / 2.0));
        put(static_cast<float>((l.y[i] - ZQ4M_CAM_CY) * ROW_STRETCH + (SQ_H + 1) / 2.0));
        put(l.flux[i]);
    }
    pad_block(&h, '\0');
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    return std::fclose(f) == 0 && ok;
}

// A numeric card of a FITS header file (the solver's .wcs), or NaN.
double header_value(const std::string& path, const char* key)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return std::nan("");
    char c[81];
    double v = std::nan("");
    while (std::fread(c, 1, 80, f) == 80) {
        c[80] = '\0';
        if (std::strncmp(c, "END ", 4) == 0)
            break;
        char k[9];
        std::memcpy(k, c, 8);
        k[8] = '\0';
        for (int i = 7; i >= 0 && k[i] == ' '; --i)
            k[i] = '\0';
        if (std::strcmp(k, key) == 0 && c[8] == '=') {
            v = std::strtod(c + 10, nullptr);
            break;
        }
    }
    std::fclose(f);
    return v;
}

// Runs solve-field on one list; *seconds gets the wall clock of the process. Returns whether it
// wrote a solution (dir/NAME.wcs).
bool solve_field(const std::string& dir, const std::string& name, bool give_scale, double* seconds)
{
    const std::string xyl = dir + "/" + name + ".xyls", log = dir + "/" + name + ".log";
    const std::string w = std::to_string(SQ_W), hgt = std::to_string(SQ_H);
    // No position hint. With give_scale the plate scale is given as a range of +-10% around
    // 34.65"/px (the knowledge the flight method has in its focal length); without, the solver
    // searches every scale its index files cover.
    std::vector<std::string> args = {"solve-field", "--overwrite", "--no-plots", "--no-remove-lines",
                                     "--uniformize", "0", "--crpix-center", "--width", w, "--height", hgt,
                                     "--x-column", "X", "--y-column", "Y", "--sort-column", "FLUX",
                                     "--cpulimit", "60", "--dir", dir, "--temp-dir", dir, "--new-fits", "none",
                                     "--index-xyls", "none", "--rdls", "none", "--corr", "none", "--match", "none",
                                     "--solved", "none"};
    if (give_scale) {
        const double scale = ZQ4M_CAM_PITCH_X_UM * 1e-3 / ZQ4M_CAM_FOCAL_MM * R2AS;
        for (std::string a : {std::string("--scale-units"), std::string("arcsecperpix"), std::string("--scale-low"),
                              std::to_string(scale * 0.9), std::string("--scale-high"), std::to_string(scale * 1.1)})
            args.push_back(a);
    }
    args.push_back(xyl);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, "solve-field", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    if (rc == 0)
        waitpid(pid, &st, 0);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rc == 0 && std::filesystem::exists(dir + "/" + name + ".wcs");
}

bool have_solver()
{
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    std::size_t a = 0;
    while (a <= p.size()) {
        std::size_t b = p.find(':', a);
        if (b == std::string::npos)
            b = p.size();
        if (access((p.substr(a, b - a) + "/solve-field").c_str(), X_OK) == 0)
            return std::filesystem::exists("/usr/share/astrometry/index-tycho2-10.littleendian.fits");
        a = b + 1;
    }
    return false;
}

// ---- what a failed frame gave ---------------------------------------------------------------------------

// Of the spots, those within 1.5 px of a rendered star that is in the star table: their star
// numbers (-1 where none), and how many catalogue triangles have all three vertices among them.
struct spot_stars {
    int in_catalogue = 0;
    int triangles = 0;
};
spot_stars catalogue_among(const lis_run_info& info, const emu_truth& truth,
                           const std::unordered_map<int, int>& by_hip)
{
    spot_stars r;
    std::vector<char> mark(static_cast<std::size_t>(n_sky_stars), 0);
    for (int i = 0; i < info.n_cam_targets; ++i) {
        const lisTarget& t = info.cam_targets[i];
        int best = -1;
        double bd = 1.5;
        for (int k = 0; k < truth.n; ++k) {
            double d = std::hypot(truth.star[k].x - t.x, truth.star[k].y - t.y);
            if (d < bd) {
                bd = d;
                best = k;
            }
        }
        if (best < 0)
            continue;
        auto it = by_hip.find(truth.star[best].hip);
        if (it == by_hip.end())
            continue;
        ++r.in_catalogue;
        mark[static_cast<std::size_t>(it->second)] = 1;
    }
    for (int k = 0; k < n_sky_triangles; ++k) {
        const lisTriangle& t = sky_triangles[k];
        if (mark[t.vs] && mark[t.vm] && mark[t.vl])
            ++r.triangles;
    }
    return r;
}

// The brightest rendered star whose image touches the border rows and columns (within 2 px).
const emu_truth_star* border_star(const emu_truth& truth)
{
    const emu_truth_star* best = nullptr;
    for (int k = 0; k < truth.n; ++k) {
        const emu_truth_star& s = truth.star[k];
        if (s.x < 2 || s.y < 2 || s.x > ZQ4M_CAM_NX - 3 || s.y > ZQ4M_CAM_NY - 3)
            if (!best || s.mag < best->mag)
                best = &s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    const options& o = g_opt;
    if (int rc = zq4m_opts_main(OPTION_PROG, OPTIONS, argc, argv, 2); rc >= 0)
        return rc;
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
        std::filesystem::create_symlink(std::filesystem::absolute(std::string(o.catalogs) + "/" + f),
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
                         o.catalogs);
            return 1;
        }
    }
    const int nstars = n_sky_stars, ntri = n_sky_triangles;
    if (o.astrometry > 0 && !have_solver()) {
        std::fprintf(stderr,
                     "%s: solve-field not found (Debian packages astrometry.net and astrometry-data-tycho2-10-19);"
                     " bash scripts/lis-eval.sh installs them\n",
                     NAME);
        return 1;
    }
    std::unordered_map<int, int> by_hip;
    for (int i = 0; i < n_sky_stars; ++i)
        by_hip.emplace(sky_stars[i].number, i);
    std::vector<spot_list> lists;
    std::vector<char> ok_first(static_cast<std::size_t>(o.astrometry), 0);  // ours, on those lists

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
        if (p < o.astrometry) {
            spot_list l;
            for (int i = 0; i < info.n_cam_targets; ++i) {
                l.x.push_back(info.cam_targets[i].x);
                l.y.push_back(info.cam_targets[i].y);
                l.flux.push_back(static_cast<float>(rec->targets_acq[info.cam_targets[i].index].flux));
            }
            std::memcpy(l.A, v.A, sizeof l.A);
            lists.push_back(std::move(l));
        }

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
                if (p < o.astrometry)
                    ok_first[static_cast<std::size_t>(p)] = 1;
                bore.push_back(be * R2AS);
                roll_err.push_back(re * R2AS);
                continue;
            }
            ++wrong;
        } else {
            ++none;
        }
        if (o.failures) {
            // How many spots are stars of the catalogue at all (the nearest truth star within 1.5 px),
            // the catalogue triangles among them, and what set the acquisition's thresholds.
            const spot_stars ss = catalogue_among(info, *truth, by_hip);
            const zq4m_background bg = zq4m_border_background(rec->rama_image, ZQ4M_GEOMETRY);
            const emu_truth_star* bs = border_star(*truth);
            char edge[96] = "";
            if (bs)
                std::snprintf(edge, sizeof edge, "; V %.2f star on the border at (%.0f, %.0f)", bs->mag, bs->x, bs->y);
            std::fprintf(out,
                         "%s: pointing %d RA %.3f Dec %.3f roll %.3f: %s; %d spots (%d rendered stars), %d of them "
                         "catalogue stars with %d catalogue triangles among them; %d camera triangles, %d votes, "
                         "%d matches, %d pairs; border background %.1f sigma %.1f%s%s\n",
                         NAME, p, ra / D2R, dec / D2R, roll / D2R, r > 1 ? "FALSE" : "no answer", info.n_cam_targets,
                         truth->n, ss.in_catalogue, ss.triangles, info.n_cam_triangles, info.nvotes, info.nxtabs,
                         info.ngood, bg.mean, bg.sigma, edge,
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
                 o.region, static_cast<unsigned long long>(o.seed), nstars, ntri,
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
    if (!lists.empty()) {
        // The same spot lists, solved blind by astrometry.net, one solve-field process each.
        const std::string dir = root.dir + "/astrometry";
        std::filesystem::create_directories(dir, ec);
        long solved = 0, right_answer = 0;
        std::vector<double> secs, err;
        for (std::size_t i = 0; i < lists.size(); ++i) {
            const std::string name = "p" + std::to_string(i);
            if (!write_xylist(dir + "/" + name + ".xyls", lists[i])) {
                std::fprintf(stderr, "%s: can't write %s/%s.xyls\n", NAME, dir.c_str(), name.c_str());
                return 1;
            }
            double t = 0;
            bool ok = solve_field(dir, name, o.astrometry_scale, &t);
            secs.push_back(t);
            // A solution without its centre (a cut or foreign header) counts as none.
            const std::string wcs = dir + "/" + name + ".wcs";
            const double ra = ok ? header_value(wcs, "CRVAL1") : std::nan("");
            const double dec = ok ? header_value(wcs, "CRVAL2") : std::nan("");
            if (ok && !(std::isfinite(ra) && std::isfinite(dec))) {
                std::fprintf(stderr, "%s: %s has no solution centre (CRVAL1, CRVAL2)\n", NAME, wcs.c_str());
                ok = false;
            }
            if (ok) {
                ++solved;
                double c[3], b[3];
                vInit(c, ra * D2R, dec * D2R);
                b[0] = lists[i].A[6];
                b[1] = lists[i].A[7];
                b[2] = lists[i].A[8];
                const double e = std::acos(std::clamp(vDot(c, b), -1.0, 1.0)) * R2AS;
                err.push_back(e);
                if (e <= 60.0)
                    ++right_answer;
            }
            std::fprintf(stderr, "%s: solve-field %zu of %zu: %s in %.2f s\n", NAME, i + 1, lists.size(),
                         ok ? "solved" : "not solved", t);
        }
        const long m = static_cast<long>(lists.size());
        std::sort(secs.begin(), secs.end());
        std::sort(err.begin(), err.end());
        std::fprintf(out, "astrometry.net solve-field, blind%s, the first %ld spot lists (pixels made square):\n",
                     o.astrometry_scale ? " (plate scale given)" : " (no hint)", m);
        wilson(right_answer, m, &lo, &hi);
        std::fprintf(out, "  solved within 1' of the true boresight %ld (%.1f%%, 95%% interval %.1f%%..%.1f%%); "
                          "solved at all %ld\n",
                     right_answer, 100.0 * right_answer / m, 100 * lo, 100 * hi, solved);
        if (!err.empty())
            std::fprintf(out, "  boresight error of the solutions: median %.2f\", worst %.2f\"\n", quantile(err, 0.5).v,
                         err.back());
        std::fprintf(out, "  time per solve (wall clock of the process): median %.2f s, worst %.2f s, total %.1f s\n",
                     quantile(secs, 0.5).v, secs.back(), [&] {
                         double t = 0;
                         for (double x : secs)
                             t += x;
                         return t;
                     }());
        std::fprintf(out, "  ours on the same lists: identified %ld of %ld\n", [&] {
            long k = 0;
            for (std::size_t i = 0; i < lists.size(); ++i)
                k += ok_first[i];
            return k;
        }(), m);
    }
    std::fclose(out);
    emu_work_destroy(work);
    munmap_device_memory(rama, ZQ4M_RAM_WINDOW);
    munmap_device_memory(ramb, ZQ4M_RAM_WINDOW);
    return 0;
}
