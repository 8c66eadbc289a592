// Lost-in-space identification: the star and triangle catalogues, their big-endian file
// codec, the catalogue jobs, the triangle identification and the worker's jobs.
//
// The catalogue tables are static storage of the process: a star table of catalogue
// directions and a triangle table of star triples described by two side ratios, held in
// ascending order of the shortest/longest ratio. Only one thread touches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "att/model.h"
#include "lib/zq4813.h"

#pragma pack(push, 2)
// One triangle (10 bytes): the vertices opposite the shortest, middle and longest side, and
// the side ratios middle/longest and shortest/longest times 65536, truncated.
struct lisTriangle {
    std::uint16_t vs;  // star (or spot) opposite the shortest side
    std::uint16_t vm;  // opposite the middle side
    std::uint16_t vl;  // opposite the longest side
    std::uint16_t m;   // middle / longest
    std::uint16_t s;   // shortest / longest
};
#pragma pack(pop)
static_assert(sizeof(lisTriangle) == 10);
static_assert(offsetof(lisTriangle, vs) == 0);
static_assert(offsetof(lisTriangle, vm) == 2);
static_assert(offsetof(lisTriangle, vl) == 4);
static_assert(offsetof(lisTriangle, m) == 6);
static_assert(offsetof(lisTriangle, s) == 8);

// One entry of the match table (12 bytes); votes 0 is a void match.
struct lisMatch {
    std::int32_t star;   // star number (column of the vote table)
    std::int32_t spot;   // spot number (row)
    std::int32_t votes;
};
static_assert(sizeof(lisMatch) == 12);
static_assert(offsetof(lisMatch, spot) == 4);
static_assert(offsetof(lisMatch, votes) == 8);

// ---- capacities and record sizes ------------------------------------------------------------
inline constexpr int LIS_MAX_STARS = 40000;
inline constexpr int LIS_MAX_TRIANGLES = 2097152;
inline constexpr int LIS_MAX_SPOTS = 32;
inline constexpr int LIS_MAX_CAM_TRIANGLES = 4960;  // 32 choose 3
inline constexpr int LIS_STAR_RECORD = 22;          // bytes of a star file record
inline constexpr int LIS_TRIANGLE_RECORD = 10;      // bytes of a triangle file record
// Half-width of the voting window on both ratios, in units of 1/65536 (inclusive).
inline constexpr int LIS_VOTE_TOLERANCE = 128;
// The largest ratio a 16-bit field holds; a ratio of exactly 1 is stored as this, by the
// builder of camera triangles and of catalogue triangles alike.
inline constexpr int LIS_RATIO_MAX = 65535;

// ---- catalogue file paths (system names; they pass through the run-root mapping) --------------
inline constexpr const char* LIS_SCATFILE = "/home/zq4m/lis.8.cat.s.dat";
inline constexpr const char* LIS_TCATFILE = "/home/zq4m/lis.8.8.cat.t.dat";
inline constexpr const char* LIS_USER_SCATFILE = "/home/zq4m/user.cat.s.dat";
inline constexpr const char* LIS_USER_TCATFILE = "/home/zq4m/user.cat.t.dat";

// ---- field codec: big-endian, independent of the host's byte order ----------------------------
// Each encoder writes the value at buf[pos] and returns the position after it. A value that
// does not fit in the buffer of size bytes is not written and the result is size + 1, so a
// chain of calls ends past the size. Each decoder reads from buf[pos] the same way: a field
// that is not wholly inside the buffer leaves *v untouched and gives size + 1.
int lisEncodeShort(std::uint8_t* buf, int pos, int size, std::int16_t v);
int lisEncodeInt(std::uint8_t* buf, int pos, int size, std::int32_t v);
int lisEncodeFloat(std::uint8_t* buf, int pos, int size, float v);
int lisEncodeDouble(std::uint8_t* buf, int pos, int size, double v);
int lisDecodeShort(std::int16_t* v, const std::uint8_t* buf, int pos, int size);
int lisDecodeInt(std::int32_t* v, const std::uint8_t* buf, int pos, int size);
int lisDecodeFloat(float* v, const std::uint8_t* buf, int pos, int size);
int lisDecodeDouble(double* v, const std::uint8_t* buf, int pos, int size);

// Star file record k <-> star table entry (index k).
void lisStarToRecord(std::uint8_t* rec22, const lisStar* s);
void lisStarFromRecord(lisStar* s, const std::uint8_t* rec22, int index);
// Triangle file record <-> triangle (host order).
void lisTriangleToRecord(std::uint8_t* rec10, const lisTriangle* t);
void lisTriangleFromRecord(lisTriangle* t, const std::uint8_t* rec10);

// ---- table access ----------------------------------------------------------------------------------
// Zeroes cap entries of the table, then reads 22-byte records until a short read or cap
// records; entry k gets index k. Returns the count.
int lisReadStars(lisStar* table, int cap, std::FILE* f);
// Writes n star records (the index is not written), one write per record, then flushes.
// Returns n, or -1 when a write fails.
int lisDumpStars(std::FILE* f, const lisStar* table, int n);
int lisDumpTriangles(std::FILE* f, const lisTriangle* table, int n);
// Copies, in order, the triangles whose three vertices all lie inside the cap of centre
// (ra, dec) and radius r (r <= 0: outside the cap of radius -r). out may be in. Returns the
// count kept.
int lisTrimTcat(lisTriangle* out, const lisStar* stars, const lisTriangle* in, int n, double ra, double dec,
                double r);
// Library-sort ordering: ascending by the shortest/longest ratio.
int sortTriangles(const void* a, const void* b);
// Checksums of the first n entries of the tables in their in-memory layout.
std::uint16_t lis_scat_crc(const lisStar* stars, int n);
std::uint16_t lis_tcat_crc(const lisTriangle* t, int n);
// Checks a triangle table against a star count and its order: drops (in place, keeping the
// order) the triangles that name a star not below nstars, then sorts the rest if they are
// out of order. Returns the count kept; *dropped and *sorted tell what was done.
int lis_check_triangles(lisTriangle* t, int n, int nstars, int* dropped, int* sorted);

// ---- the tables (static storage of the process) ------------------------------------------------
extern lisStar sky_stars[LIS_MAX_STARS];
extern int n_sky_stars;
extern lisTriangle sky_triangles[LIS_MAX_TRIANGLES];
extern int n_sky_triangles;

// Paths of the normal pair (the worker's scatfile and tcatfile options replace them) and of
// the user pair. System names, mapped through the run root when opened.
extern const char* lis_scatfile;
extern const char* lis_tcatfile;
extern const char* lis_userscatfile;
extern const char* lis_usertcatfile;

// ---- catalogue jobs (messages start with name; rec gets the published fields) ------------------
int lis_read(const char* name, zq4813_rec* rec, int user);
int lis_normal(const char* name, zq4813_rec* rec);
int lis_custom(const char* name, zq4813_rec* rec);
int lis_trim(const char* name, zq4813_rec* rec);
int lis_save(const char* name, zq4813_rec* rec);
int lis_learn(const char* name, zq4813_rec* rec);

// ---- identification -------------------------------------------------------------------------------
// All admissible triangles of n spots (pixel pitch px, py in micrometres), at most cap; vertex
// fields hold spot numbers. Not sorted.
int lisMakeTargetTriangles(lisTriangle* out, int cap, double px, double py, const lisTarget* spots, int n);
// The ratio field of a side ratio r in [0, 1]: truncate(65536 r), 1 stored as LIS_RATIO_MAX.
std::uint16_t lis_ratio_field(double r);
// The vote table: row = spot number, column = star number; counts saturate at 255.
inline constexpr int LIS_VTAB_ROWS = LIS_MAX_SPOTS;
inline constexpr int LIS_VTAB_COLS = LIS_MAX_STARS;
using lis_vtab = std::uint8_t[LIS_VTAB_ROWS][LIS_VTAB_COLS];
// Clears the vote table and votes; both tables sorted by the shortest/longest ratio.
// Vertex numbers outside the table are never counted. Returns the total votes (3 per pair).
int lisMakeVtab(lis_vtab& vtab, const lisTriangle* sky, int nsky, const lisTriangle* cam, int ncam);
// The voting index of a sorted triangle table: rebuilt by every job that changes the
// catalogue tables (load, trim, learn); code that fills the tables itself calls it too.
void lis_index_triangles(const lisTriangle* t, int n);
// Whether the index is that of this table and count.
bool lis_indexed(const lisTriangle* t, int n);
// The same votes as lisMakeVtab through the index of sky (see lis_index_triangles); do_lis
// uses it whenever the index is current.
int lisMakeVtabIndexed(lis_vtab& vtab, const lisTriangle* sky, const lisTriangle* cam, int ncam);
// Best star per spot (the lowest star number on ties), sorted by descending votes. Returns
// the count.
int lisMakeXtab(lisMatch* xtab, const lisStar* stars, int nstars, const lisTarget* spots, int nspots,
                const lis_vtab& vtab);
// Voids the matches with fewer than three consistent partners; returns n.
int lisPruneXtab(lisMatch* xtab, int n, const lisStar* stars, int nstars, const lisTarget* spots, int nspots,
                 double fl, double px, double py);
// Turns camera directions into catalogue directions for the pointing (ra, dec, roll).
void lisRemoveXform(lisStar* stars, int n, double ra, double dec, double roll);
// One identification of the spots in rec's targets_acq; q gets the attitude (catalogue to
// camera). Returns the result of lisQ: the number of pairs, or -1.
int do_lis(double* q, const char* name, zq4813_rec* rec);

// Working storage of the last run, for the tools and tests that look inside it.
struct lis_run_info {
    int n_cam_targets;
    int n_cam_triangles;
    int nvotes;
    int nxtabs;
    int ngood;
    const lisMatch* xtab;
    const lisTarget* cam_targets;
};
lis_run_info lis_last_run();

// ---- the worker's jobs ------------------------------------------------------------------------------
// Release statuses beyond the frame cycle and stop.
inline constexpr int LIS_JOB_TRIM = 64;
inline constexpr int LIS_JOB_LEARN = 65;
inline constexpr int LIS_JOB_SAVE = 66;
inline constexpr int LIS_JOB_CUSTOM = 67;
inline constexpr int LIS_JOB_NORMAL = 68;
// The worker's priority is its row's (lib/workers.h); it reads its catalogues at this lower one.
inline constexpr int LIS_LOAD_PRIORITY = 10;

// Runs the job a release status selects (not 33 or a negative one). An identification run sets
// the busy bit and counts the job; returns the run's result, or the catalogue job's.
int lis_job(const char* name, zq4813_rec* rec, int status);
// Publishes qr (lis_q when result > 1, else the identity) and q_acs = align * shim * qr.
void lis_publish(zq4813_rec* rec, int result);
// Seconds test mode waits before its simulated identification (tests shorten it).
extern unsigned lis_test_delay_ms;
