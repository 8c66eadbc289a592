// Triangle identification: the triangle builder, voting, the match table, the consistency
// pruning, the identification run and catalogue learning. Nothing here allocates: every
// working table is static and sized for 32 spots.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "att/lisq.h"
#include "att/rep.h"
#include "att/vec.h"
#include "lib/runtime.h"
#include "lis/lis.h"

// Triangle vertex fields are 16-bit, so every star index must fit in them; lis_learn's appended
// vertices rely on this.
static_assert(LIS_MAX_STARS <= 65536, "star numbers must fit the 16-bit vertex fields");

namespace {

constexpr double PI = std::numbers::pi;
// Pixel positions times pitch / 1000 give millimetres, the same unit as FL, for the triangle
// builder and the pruning.
constexpr double PX = 8.4;  // pixel pitch, micrometres
constexpr double PY = 9.8;
constexpr double FL = 50.0;  // focal length, mm

// Working tables for one run, overwritten by each do_lis or lis_learn; lis_last_run hands out
// pointers into them.
lisTarget cam_targets[LIS_MAX_SPOTS];
int n_cam_targets = 0;
lisTriangle cam_triangles[LIS_MAX_CAM_TRIANGLES];
int n_cam_triangles = 0;
lis_vtab vtab;
lisMatch xtab[LIS_MAX_SPOTS];
int nxtabs = 0;
lisStar cam_stars[LIS_MAX_SPOTS];
lisStar skyvec[LIS_MAX_SPOTS];
lisStar camvec[LIS_MAX_SPOTS];
double wvec[LIS_MAX_SPOTS];
int passtab[LIS_MAX_SPOTS];
int last_nvotes = 0;
int last_ngood = 0;

bool by_ratio(const lisTriangle& a, const lisTriangle& b) { return a.s < b.s; }

// Usable spots of the acquisition: measured, paired or crowded.
int collect_spots(const zq4813_rec* rec, lisTarget* out, int bright_offset)
{
    // Spots are taken in acquisition order, up to LIS_MAX_SPOTS. index and id keep the acquisition
    // slot, not the position in out, so do_lis can write results back to that slot.
    int n = 0;
    // nacq is clamped so a bad count cannot index past targets_acq.
    const int nacq = std::clamp(rec->nacq, 0, ZQ4M_NTARGETS);
    for (int i = 0; i < nacq && n < LIS_MAX_SPOTS; ++i) {
        const zq4m_target& t = rec->targets_acq[i];
        if (t.state != ZQ4M_TS_MEASURED && t.state != ZQ4M_TS_PAIRED && t.state != ZQ4M_TS_CROWDED)
            continue;
        lisTarget& s = out[n++];
        std::memset(&s, 0, sizeof s);
        s.index = i;
        s.id = i;
        const double dx = t.dx, dy = t.dy;
        s.x = static_cast<float>(t.x + dx);
        s.y = static_cast<float>(t.y + dy);
        // Brightness is the low 16 bits of flux plus the offset, wrapped to 16 bits. lis_learn
        // passes 8000 and do_lis passes 0.
        s.bright = static_cast<std::int16_t>(static_cast<std::uint16_t>((t.flux & 0xffff) + bright_offset));
    }
    return n;
}

// Angle between two stars by the same clamped cosine formula as the catalogue trim.
double sep(const lisStar& a, const lisStar& b)
{
    double c = std::cos(a.ra - b.ra) * std::cos(a.dec) * std::cos(b.dec) + std::sin(a.dec) * std::sin(b.dec);
    return std::acos(std::clamp(c, -1.0, 1.0));
}

}  // namespace

// Maps a ratio to 16 bits by truncating 65536 r and capping it at LIS_RATIO_MAX; negative ratios
// and NaN give 0. For example, 0.8 gives trunc(52428.8) = 52428.
std::uint16_t lis_ratio_field(double r)
{
    if (!(r >= 0.0))
        return 0;
    double v = std::trunc(65536.0 * r);
    return static_cast<std::uint16_t>(std::min(v, static_cast<double>(LIS_RATIO_MAX)));
}

// Builds a triangle from every triple i < j < k of spots and stops once cap are stored.
// Coordinates are scaled by pitch / 1000 to millimetres. Vertex fields hold positions in spots,
// not acquisition slots.
int lisMakeTargetTriangles(lisTriangle* out, int cap, double px, double py, const lisTarget* spots, int n)
{
    int count = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            for (int k = j + 1; k < n; ++k) {
                if (count >= cap)
                    return count;
                const double xi = spots[i].x * px / 1000, yi = spots[i].y * py / 1000;
                const double xj = spots[j].x * px / 1000, yj = spots[j].y * py / 1000;
                const double xk = spots[k].x * px / 1000, yk = spots[k].y * py / 1000;
                double d[3] = {std::hypot(xi - xj, yi - yj), std::hypot(xi - xk, yi - yk),
                               std::hypot(xj - xk, yj - yk)};
                // v[n] is the vertex opposite side d[n]; d[0] joins i and j, so it lies opposite
                // k. The three compare-swaps sort the sides ascending and carry the vertices with
                // them, so vs lies opposite the shortest side and vl opposite the longest.
                int v[3] = {k, j, i};
                if (d[0] > d[1]) {
                    std::swap(d[0], d[1]);
                    std::swap(v[0], v[1]);
                }
                if (d[2] < d[1]) {
                    std::swap(d[1], d[2]);
                    std::swap(v[1], v[2]);
                }
                if (d[0] > d[1]) {
                    std::swap(d[0], d[1]);
                    std::swap(v[0], v[1]);
                }
                // Coincident spots have no shape.
                if (!(d[2] > 0.0))
                    continue;
                const double sl = d[0] / d[2], ml = d[1] / d[2];
                // Rejects a short side under 0.2 of the longest, and flat triangles whose short
                // and middle sides sum to under 1.1 of the longest. Sides 3, 4, 5 give sl 0.6 and
                // ml 0.8, which pass and are stored as m 52428 and s 39321.
                if (sl < 0.2 || sl < 1.1 - ml)
                    continue;
                out[count++] = lisTriangle{static_cast<std::uint16_t>(v[0]), static_cast<std::uint16_t>(v[1]),
                                           static_cast<std::uint16_t>(v[2]), lis_ratio_field(ml),
                                           lis_ratio_field(sl)};
            }
    return count;
}

// Votes from every pair whose s and m both differ by at most LIS_VOTE_TOLERANCE; each pair votes
// camera vertex against catalogue vertex in all three roles. Both lists must be sorted by s. w is
// the first catalogue triangle still within reach, and since camera s only grows, triangles left
// below w are never checked again.
int lisMakeVtab(lis_vtab& vt, const lisTriangle* sky, int nsky, const lisTriangle* cam, int ncam)
{
    std::memset(vt, 0, sizeof vt);
    int w = 0, total = 0;
    auto vote = [&](int row, int col) {
        // Cells saturate at 255 and out-of-range indices are ignored, but total still counts three
        // per pair.
        if (row < LIS_VTAB_ROWS && col < LIS_VTAB_COLS && vt[row][col] < 255)
            ++vt[row][col];
    };
    for (int c = 0; c < ncam; ++c) {
        const int sc = cam[c].s, mc = cam[c].m;
        for (int t = w; t < nsky; ++t) {
            const int ds = sky[t].s - sc;
            if (ds < -LIS_VOTE_TOLERANCE) {
                w = t + 1;
                continue;
            }
            if (ds > LIS_VOTE_TOLERANCE)
                break;
            const int dm = sky[t].m - mc;
            if (dm > LIS_VOTE_TOLERANCE || dm < -LIS_VOTE_TOLERANCE)
                continue;
            vote(cam[c].vs, sky[t].vs);
            vote(cam[c].vm, sky[t].vm);
            vote(cam[c].vl, sky[t].vl);
            total += 3;
        }
    }
    return total;
}

// ---- the voting index ----------------------------------------------------------------------------------
// The catalogue triangles grouped by the shortest/longest ratio in buckets of the tolerance's
// width, each bucket ordered by the middle/longest ratio. A camera triangle then finds its
// partners in three buckets by binary search instead of scanning the whole ratio window; the
// pairs found, and so the votes, are exactly those of lisMakeVtab.
namespace {
constexpr int BUCKET_SHIFT = 7;  // 128 = LIS_VOTE_TOLERANCE
constexpr int NBUCKETS = 65536 >> BUCKET_SHIFT;
static_assert((1 << BUCKET_SHIFT) == LIS_VOTE_TOLERANCE);
lisTriangle sky_order[LIS_MAX_TRIANGLES];  // copies, so the search reads memory in order
// After the prefix sum, sky_bucket[b] is the first slot of bucket b in sky_order, and
// sky_bucket[NBUCKETS] is the total.
int sky_bucket[NBUCKETS + 1];
// The table and count last indexed. lis_indexed compares only these, so any change to the table
// must be followed by a new index.
const lisTriangle* indexed = nullptr;
int indexed_n = -1;
}  // namespace

// A counting sort into buckets: counts go one slot up, the prefix sum turns them into starts, and
// fill advances a cursor per bucket as triangles are placed in input order. Each bucket is then
// stable-sorted by m.
void lis_index_triangles(const lisTriangle* t, int n)
{
    n = std::clamp(n, 0, LIS_MAX_TRIANGLES);
    std::fill(sky_bucket, sky_bucket + NBUCKETS + 1, 0);
    for (int i = 0; i < n; ++i)
        ++sky_bucket[(t[i].s >> BUCKET_SHIFT) + 1];
    for (int b = 0; b < NBUCKETS; ++b)
        sky_bucket[b + 1] += sky_bucket[b];
    static int fill[NBUCKETS];
    std::copy(sky_bucket, sky_bucket + NBUCKETS, fill);
    for (int i = 0; i < n; ++i)
        sky_order[fill[t[i].s >> BUCKET_SHIFT]++] = t[i];
    for (int b = 0; b < NBUCKETS; ++b)
        std::stable_sort(sky_order + sky_bucket[b], sky_order + sky_bucket[b + 1],
                         [](const lisTriangle& x, const lisTriangle& y) { return x.m < y.m; });
    indexed = t;
    indexed_n = n;
}

bool lis_indexed(const lisTriangle* t, int n) { return indexed == t && indexed_n == n; }

int lisMakeVtabIndexed(lis_vtab& vt, const lisTriangle* sky, const lisTriangle* cam, int ncam)
{
    (void)sky;
    std::memset(vt, 0, sizeof vt);
    int total = 0;
    auto vote = [&](int row, int col) {
        if (row < LIS_VTAB_ROWS && col < LIS_VTAB_COLS && vt[row][col] < 255)
            ++vt[row][col];
    };
    for (int c = 0; c < ncam; ++c) {
        const int sc = cam[c].s, mc = cam[c].m;
        // Because the bucket width equals the tolerance, s plus or minus the tolerance spans at
        // most three buckets: s = 300 searches buckets 1 to 3.
        const int b0 = std::max(0, sc - LIS_VOTE_TOLERANCE) >> BUCKET_SHIFT;
        const int b1 = std::min(65535, sc + LIS_VOTE_TOLERANCE) >> BUCKET_SHIFT;
        for (int b = b0; b <= b1; ++b) {
            const lisTriangle* end = sky_order + sky_bucket[b + 1];
            // Finds the first triangle in the bucket with m at least mc minus the tolerance. The
            // loop stops past mc plus the tolerance. s is checked per triangle because a bucket
            // also holds values outside the window.
            const lisTriangle* lo = std::lower_bound(static_cast<const lisTriangle*>(sky_order + sky_bucket[b]), end, mc - LIS_VOTE_TOLERANCE,
                                                     [](const lisTriangle& t, int m) { return t.m < m; });
            for (const lisTriangle* p = lo; p < end; ++p) {
                const lisTriangle& t = *p;
                if (t.m - mc > LIS_VOTE_TOLERANCE)
                    break;
                const int ds = t.s - sc;
                if (ds < -LIS_VOTE_TOLERANCE || ds > LIS_VOTE_TOLERANCE)
                    continue;
                vote(cam[c].vs, t.vs);
                vote(cam[c].vm, t.vm);
                vote(cam[c].vl, t.vl);
                total += 3;
            }
        }
    }
    return total;
}

// For each spot row, picks the star column with the most votes; the strict greater-than leaves a
// tie with the lowest column. Spots with no votes get no match.
int lisMakeXtab(lisMatch* xt, const lisStar* stars, int nstars, const lisTarget* spots, int nspots,
                const lis_vtab& vt)
{
    (void)stars;
    (void)spots;
    nstars = std::clamp(nstars, 0, LIS_VTAB_COLS);
    nspots = std::clamp(nspots, 0, LIS_VTAB_ROWS);
    int n = 0;
    for (int r = 0; r < nspots; ++r) {
        int best = 0, votes = 0;
        for (int col = 0; col < nstars; ++col)
            if (vt[r][col] > votes) {
                votes = vt[r][col];
                best = col;
            }
        if (votes > 0)
            xt[n++] = lisMatch{best, r, votes};
    }
    // Descending votes; an insertion sort keeps equal votes in spot order.
    for (int i = 1; i < n; ++i) {
        lisMatch m = xt[i];
        int j = i;
        for (; j > 0 && xt[j - 1].votes < m.votes; --j)
            xt[j] = xt[j - 1];
        xt[j] = m;
    }
    return n;
}

// For every pair of matches, the stars' angular separation times fl should equal the spots'
// distance on the focal plane within 0.5%. With fl 50 mm and 0.01 rad, a distance of 0.501 mm
// gives 0.998, which passes. A match that passes with fewer than three partners has its votes
// zeroed. The returned count is unchanged, so callers must skip zero-vote entries.
int lisPruneXtab(lisMatch* xt, int n, const lisStar* stars, int nstars, const lisTarget* spots, int nspots,
                 double fl, double px, double py)
{
    n = std::clamp(n, 0, LIS_MAX_SPOTS);
    for (int i = 0; i < n; ++i)
        passtab[i] = 0;
    auto valid = [&](const lisMatch& m) {
        return m.votes > 0 && m.star >= 0 && m.star < nstars && m.spot >= 0 && m.spot < nspots;
    };
    for (int a = 0; a < n; ++a)
        for (int b = a + 1; b < n; ++b) {
            if (!valid(xt[a]) || !valid(xt[b]))
                continue;
            const double theta = sep(stars[xt[a].star], stars[xt[b].star]);
            // Star pairs within 0.1 degree of each other are skipped.
            if (theta * 180.0 / PI <= 0.1)
                continue;
            const lisTarget& sa = spots[xt[a].spot];
            const lisTarget& sb = spots[xt[b].spot];
            const double D = std::hypot(px / 1000 * (sa.x - sb.x), py / 1000 * (sa.y - sb.y));
            if (!(D > 0.0))
                continue;
            if (std::fabs(fl * theta / D - 1.0) < 0.005) {
                ++passtab[a];
                ++passtab[b];
            }
        }
    for (int i = 0; i < n; ++i)
        if (passtab[i] <= 2)
            xt[i].votes = 0;
    return n;
}

// Builds the matrix lisEa2A makes from ra + pi/2, pi/2 - dec and roll with LIS_E313, inverts it in
// place and applies it to each star's direction, replacing ra and dec.
void lisRemoveXform(lisStar* stars, int n, double ra, double dec, double roll)
{
    const double e[3] = {ra + PI / 2, PI / 2 - dec, roll};
    double A[9];
    lisEa2A(A, LIS_E313, e);
    mInv(A, A);
    for (int i = 0; i < n; ++i) {
        double v[3], w[3];
        vInit(v, stars[i].ra, stars[i].dec);
        mv(w, A, v);
        stars[i].ra = vAlpha(w);
        stars[i].dec = vDelta(w);
    }
}

// Runs spots, camera triangles, votes, matches and pruning, then passes the surviving pairs to
// lisQ and returns its result. lis_busy is advanced before each stage and cleared at the end.
int do_lis(double* q, const char* name, zq4813_rec* rec)
{
    zq4m_lis_block& L = rec->lis;
    n_cam_targets = collect_spots(rec, cam_targets, 0);
    zq4m::fprintf(stdout, "%s: n_cam_targets: %d\n", name, n_cam_targets);

    L.lis_busy = 1;
    n_cam_triangles = lisMakeTargetTriangles(cam_triangles, LIS_MAX_CAM_TRIANGLES, PX, PY, cam_targets, n_cam_targets);
    zq4m::fprintf(stdout, "%s: n_cam_trangles: %d\n", name, n_cam_triangles);
    // Both voting paths need the camera triangles sorted by s.
    std::sort(cam_triangles, cam_triangles + n_cam_triangles, by_ratio);

    L.lis_busy = 2;
    // The indexed path is used only when the index was built for this exact table and count;
    // otherwise the linear scan runs.
    last_nvotes = lis_indexed(sky_triangles, n_sky_triangles)
                      ? lisMakeVtabIndexed(vtab, sky_triangles, cam_triangles, n_cam_triangles)
                      : lisMakeVtab(vtab, sky_triangles, n_sky_triangles, cam_triangles, n_cam_triangles);
    zq4m::fprintf(stdout, "%s: nvotes: %d\n", name, last_nvotes);

    L.lis_busy = 3;
    nxtabs = lisMakeXtab(xtab, sky_stars, n_sky_stars, cam_targets, n_cam_targets, vtab);
    zq4m::fprintf(stdout, "%s: vote: nxtabs: %d\n", name, nxtabs);
    lisPruneXtab(xtab, nxtabs, sky_stars, n_sky_stars, cam_targets, n_cam_targets, FL, PX, PY);
    zq4m::fprintf(stdout, "%s: prune: nxtabs: %d\n", name, nxtabs);

    const lis_camera& cam = LIS_CAMERA;
    int ncs = lisRemoveModel(cam_stars, cam_targets, n_cam_targets, cam.fl, cam.px, cam.py, cam.nx, cam.ny);
    zq4m::fprintf(stdout, "%s: n_cam_stars: %d\n", name, ncs);

    int ngood = 0;
    // Only matches that kept votes after pruning are paired. Each writes its star and votes back
    // into the acquisition slot the spot came from.
    for (int i = 0; i < nxtabs; ++i) {
        const lisMatch& m = xtab[i];
        if (m.votes <= 0)
            continue;
        camvec[ngood] = cam_stars[m.spot];
        skyvec[ngood] = sky_stars[m.star];
        wvec[ngood] = 1.0;
        zq4m_target& t = rec->targets_acq[cam_targets[m.spot].index];
        t.star = m.star;
        t.votes = m.votes;
        ++ngood;
    }
    zq4m::fprintf(stdout, "%s: ngood: %d\n", name, ngood);

    L.ngood = ngood;
    last_ngood = ngood;
    L.lis_busy = 4;
    int result = lisQ(q, skyvec, camvec, wvec, ngood);
    zq4m::fprintf(stdout, "%s: Q: ngood: %d\n", name, result);

    L.lis_busy = 0;
    L.reserved36[0] = L.reserved36[1] = 0;
    L.n_cam_triangles = n_cam_triangles;
    L.nxtabs = nxtabs;
    return result;
}

lis_run_info lis_last_run()
{
    // The pointers refer to static tables and stay valid only until the next do_lis or lis_learn
    // overwrites them.
    return lis_run_info{n_cam_targets, n_cam_triangles, last_nvotes, nxtabs, last_ngood, xtab, cam_targets};
}

// Appends the current spots as new catalogue stars, converted with lisRemoveModel and
// lisRemoveXform using the target ra, dec and roll, and appends their triangles to the triangle
// table.
int lis_learn(const char* name, zq4813_rec* rec)
{
    zq4m_lis_block& L = rec->lis;
    L.lis_busy = 7;
    rec->lis_stage = 4;
    const double ra = rec->target_ra, dec = rec->target_dec, roll = rec->target_roll;
    std::memcpy(&L.cat_ra, &ra, sizeof ra);
    std::memcpy(&L.cat_dec, &dec, sizeof dec);

    int n = collect_spots(rec, cam_targets, 8000);
    int ntri = lisMakeTargetTriangles(cam_triangles, LIS_MAX_CAM_TRIANGLES, PX, PY, cam_targets, n);
    // The tables have fixed room: a pattern that does not fit whole is not added at all.
    if (n > LIS_MAX_STARS - n_sky_stars || ntri > LIS_MAX_TRIANGLES - n_sky_triangles) {
        zq4m::fprintf(stderr, "%s: learn: no room for %d stars and %d triangles (%d of %d stars, %d of %d triangles)\n",
                      name, n, ntri, n_sky_stars, LIS_MAX_STARS, n_sky_triangles, LIS_MAX_TRIANGLES);
        L.lis_busy = 0;
        rec->lis_stage = 0;
        return -1;
    }
    const lis_camera& cam = LIS_CAMERA;
    lisRemoveModel(cam_stars, cam_targets, n, cam.fl, cam.px, cam.py, cam.nx, cam.ny);
    lisRemoveXform(cam_stars, n, ra, dec, roll);
    for (int i = 0; i < n; ++i) {
        // New stars are numbered from 300000 and indexed after the existing ones.
        cam_stars[i].index = n_sky_stars + i;
        cam_stars[i].number = 300000 + i;
    }
    for (int t = 0; t < ntri; ++t) {
        // Vertex fields are shifted by the old star count so they name the appended stars.
        cam_triangles[t].vs = static_cast<std::uint16_t>(n_sky_stars + cam_triangles[t].vs);
        cam_triangles[t].vm = static_cast<std::uint16_t>(n_sky_stars + cam_triangles[t].vm);
        cam_triangles[t].vl = static_cast<std::uint16_t>(n_sky_stars + cam_triangles[t].vl);
    }
    for (int i = 0; i < n; ++i)
        sky_stars[n_sky_stars + i] = cam_stars[i];
    n_sky_stars += n;
    L.scat_crc = lis_scat_crc(sky_stars, n_sky_stars);
    zq4m::fprintf(stdout, "%s: scat crc 0x%04x\n", name, static_cast<unsigned>(L.scat_crc));
    L.scat_size = n_sky_stars * static_cast<int>(sizeof(lisStar));
    L.scat_mtime = 0;

    std::memcpy(&sky_triangles[n_sky_triangles], cam_triangles, static_cast<std::size_t>(ntri) * sizeof(lisTriangle));
    n_sky_triangles += ntri;
    // Appending breaks ratio order, so the whole table is stable-sorted and reindexed before the
    // checksum is taken.
    std::stable_sort(sky_triangles, sky_triangles + n_sky_triangles, by_ratio);
    lis_index_triangles(sky_triangles, n_sky_triangles);
    L.tcat_crc = lis_tcat_crc(sky_triangles, n_sky_triangles);
    zq4m::fprintf(stdout, "%s: tcat crc 0x%04x\n", name, static_cast<unsigned>(L.tcat_crc));
    L.tcat_size = n_sky_triangles * LIS_TRIANGLE_RECORD;
    L.tcat_mtime = 0;
    L.lis_busy = 0;
    rec->lis_stage = 0;
    return 0;
}
