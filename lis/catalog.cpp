// The star and triangle catalogues: file codec, tables, load, trim and save.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <sys/stat.h>

#include "lib/codec.h"
#include "lib/runtime.h"
#include "lis/lis.h"
#include "plat/files.h"

// The loaded star table. Entries 0 to n_sky_stars - 1 are valid, and a triangle's vertex fields
// index into it directly. Load and learn keep every triangle's vertices below n_sky_stars, which
// trim relies on when it looks stars up.
lisStar sky_stars[LIS_MAX_STARS];
int n_sky_stars = 0;
// The triangle table, kept in ascending s after each load and learn, because the voting in
// ident.cpp walks it in that order.
lisTriangle sky_triangles[LIS_MAX_TRIANGLES];
int n_sky_triangles = 0;

// Catalogue paths are plain pointers so a caller can point them elsewhere. lis_read picks the
// first pair or the user pair by its flag, and lis_save always writes the user pair.
const char* lis_scatfile = LIS_SCATFILE;
const char* lis_tcatfile = LIS_TCATFILE;
const char* lis_userscatfile = LIS_USER_SCATFILE;
const char* lis_usertcatfile = LIS_USER_TCATFILE;

namespace {

// Raw bytes of a triangle file, read in one call.
std::uint8_t sky_tbuf[static_cast<std::size_t>(LIS_MAX_TRIANGLES) * LIS_TRIANGLE_RECORD];

// Radians to degrees, used only for the trim's log line.
constexpr double R2D = 180.0 / std::numbers::pi;

// The record's doubles in the identification block are only 4-aligned: write them by bytes.
void put(double* field, double v) { std::memcpy(field, &v, sizeof v); }
// Reads a double through memcpy, for the same alignment reason as put.
double get(const double* field)
{
    double v;
    std::memcpy(&v, field, sizeof v);
    return v;
}

// Clears the busy code and stage that each job sets at its start. Every return path of lis_read,
// lis_trim and lis_save goes through here, so a failed job never leaves them set.
void end_job(zq4813_rec* rec)
{
    rec->lis.lis_busy = 0;
    rec->lis_stage = 0;
}

// Writes u big-endian at pos and returns the next position. A field that would not fit is refused:
// it returns size + 1 and writes nothing, so pos 3, size 6 and a 4-byte field fail because 3 > 2.
// Testing pos > size - n cannot overflow. Since size + 1 also fails this test, a chain of calls
// that feeds each result into the next keeps failing once one field fails.
template <typename U>
int encode(std::uint8_t* buf, int pos, int size, U u)
{
    constexpr int n = sizeof(U);
    if (pos < 0 || size < 0 || pos > size - n)
        return size + 1;
    // The lowest byte goes to the highest address, so 0x01020304 becomes 1, 2, 3, 4.
    for (int i = n - 1; i >= 0; --i) {
        buf[pos + i] = static_cast<std::uint8_t>(u & 0xff);
        u = static_cast<U>(u >> 8);
    }
    return pos + n;
}

// Mirror of encode: it reads n bytes, most significant first. It uses the same bounds rule and
// size + 1 failure, and leaves *u untouched when it fails.
template <typename U>
int decode(U* u, const std::uint8_t* buf, int pos, int size)
{
    constexpr int n = sizeof(U);
    if (pos < 0 || size < 0 || pos > size - n)
        return size + 1;
    U v = 0;
    for (int i = 0; i < n; ++i)
        v = static_cast<U>((v << 8) | buf[pos + i]);
    *u = v;
    return pos + n;
}

// Whether a star lies inside the cap (private cap test of the trim).
bool inside(const lisStar& s, double ra0, double dec0, double r)
{
    // Spherical law of cosines for the angle between the cap centre and the star. Clamping keeps
    // rounding just past ±1 from making acos return NaN.
    double c = std::cos(ra0 - s.ra) * std::cos(dec0) * std::cos(s.dec) + std::sin(dec0) * std::sin(s.dec);
    double theta = std::acos(std::clamp(c, -1.0, 1.0));
    // A positive r keeps stars strictly within r. A zero or negative r keeps stars strictly
    // farther than -r, the complement cap. A star at exactly the radius fails both.
    return r > 0 ? theta < r : theta > -r;
}

// File status into the published size and time; on failure zeroes them and the checksum.
void file_status(std::FILE* f, const char* path, std::int32_t* size, std::int32_t* mtime, std::int32_t* crc)
{
    // On success only size and mtime are set; the caller computes the checksum from the loaded
    // table. Sizes past INT32_MAX are clamped.
    struct stat st;
    if (fstat(fileno(f), &st) == 0) {
        *size = static_cast<std::int32_t>(std::min<long long>(st.st_size, INT32_MAX));
        *mtime = static_cast<std::int32_t>(st.st_mtime);
        return;
    }
    *size = *mtime = *crc = 0;
    zq4m::perror(path);
}

// Ascending s, the order the triangle table is kept in.
bool by_ratio(const lisTriangle& a, const lisTriangle& b) { return a.s < b.s; }

}  // namespace

// ---- codec -----------------------------------------------------------------------------------------
int lisEncodeShort(std::uint8_t* buf, int pos, int size, std::int16_t v)
{
    // The signed value goes through its unsigned twin so the shifts in encode are well defined; -2
    // becomes 0xfffe.
    return encode(buf, pos, size, static_cast<std::uint16_t>(v));
}
int lisEncodeInt(std::uint8_t* buf, int pos, int size, std::int32_t v)
{
    return encode(buf, pos, size, static_cast<std::uint32_t>(v));
}
int lisEncodeFloat(std::uint8_t* buf, int pos, int size, float v)
{
    // Floats and doubles are encoded by their bit patterns, so values round-trip exactly.
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return encode(buf, pos, size, u);
}
int lisEncodeDouble(std::uint8_t* buf, int pos, int size, double v)
{
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return encode(buf, pos, size, u);
}
int lisDecodeShort(std::int16_t* v, const std::uint8_t* buf, int pos, int size)
{
    std::uint16_t u;
    int r = decode(&u, buf, pos, size);
    // The output is written only when the field fit, so a failed decode leaves the caller's value
    // as it was.
    if (r <= size)
        *v = static_cast<std::int16_t>(u);
    return r;
}
int lisDecodeInt(std::int32_t* v, const std::uint8_t* buf, int pos, int size)
{
    std::uint32_t u;
    int r = decode(&u, buf, pos, size);
    if (r <= size)
        *v = static_cast<std::int32_t>(u);
    return r;
}
int lisDecodeFloat(float* v, const std::uint8_t* buf, int pos, int size)
{
    std::uint32_t u;
    int r = decode(&u, buf, pos, size);
    if (r <= size)
        std::memcpy(v, &u, sizeof u);
    return r;
}
int lisDecodeDouble(double* v, const std::uint8_t* buf, int pos, int size)
{
    std::uint64_t u;
    int r = decode(&u, buf, pos, size);
    if (r <= size)
        std::memcpy(v, &u, sizeof u);
    return r;
}

// The record is 22 bytes: number (4), ra (8), dec (8) and bright (2), all big-endian. The index
// field is not stored; on load it is the record's position in the file.
void lisStarToRecord(std::uint8_t* rec22, const lisStar* s)
{
    int p = lisEncodeInt(rec22, 0, LIS_STAR_RECORD, s->number);
    p = lisEncodeDouble(rec22, p, LIS_STAR_RECORD, s->ra);
    p = lisEncodeDouble(rec22, p, LIS_STAR_RECORD, s->dec);
    lisEncodeShort(rec22, p, LIS_STAR_RECORD, s->bright);
}

void lisStarFromRecord(lisStar* s, const std::uint8_t* rec22, int index)
{
    std::int32_t number = 0;
    double ra = 0.0, dec = 0.0;
    std::int16_t bright = 0;
    int p = lisDecodeInt(&number, rec22, 0, LIS_STAR_RECORD);
    p = lisDecodeDouble(&ra, rec22, p, LIS_STAR_RECORD);
    p = lisDecodeDouble(&dec, rec22, p, LIS_STAR_RECORD);
    lisDecodeShort(&bright, rec22, p, LIS_STAR_RECORD);
    // Zeroing the whole struct first also clears index and padding. The checksum over the table's
    // memory then depends only on the decoded fields and positions.
    std::memset(s, 0, sizeof *s);
    s->index = index;
    s->number = number;
    s->ra = ra;
    s->dec = dec;
    s->bright = bright;
}

// Ten bytes: vs, vm, vl, m and s, each a big-endian 16-bit value, in that order.
void lisTriangleToRecord(std::uint8_t* rec10, const lisTriangle* t)
{
    const std::uint16_t f[5] = {t->vs, t->vm, t->vl, t->m, t->s};
    for (int i = 0; i < 5; ++i) {
        rec10[2 * i] = static_cast<std::uint8_t>(f[i] >> 8);
        rec10[2 * i + 1] = static_cast<std::uint8_t>(f[i] & 0xff);
    }
}

void lisTriangleFromRecord(lisTriangle* t, const std::uint8_t* rec10)
{
    auto f = [&](int i) { return static_cast<std::uint16_t>((rec10[2 * i] << 8) | rec10[2 * i + 1]); };
    t->vs = f(0);
    t->vm = f(1);
    t->vl = f(2);
    t->m = f(3);
    t->s = f(4);
}

// ---- tables ------------------------------------------------------------------------------------------
int lisReadStars(lisStar* table, int cap, std::FILE* f)
{
    // A negative capacity reads nothing and clears nothing.
    if (cap < 0)
        cap = 0;
    // The whole capacity is zeroed, not only the entries read, so stale stars past the new count
    // never survive a shorter file.
    std::memset(table, 0, static_cast<std::size_t>(cap) * sizeof(lisStar));
    int n = 0;
    std::uint8_t rec[LIS_STAR_RECORD];
    // Stops at capacity or at the first short read, so a trailing partial record is ignored: 45
    // bytes load two 22-byte stars.
    while (n < cap && std::fread(rec, 1, sizeof rec, f) == sizeof rec) {
        lisStarFromRecord(&table[n], rec, n);
        ++n;
    }
    return n;
}

// Keeps writing after a failed record and reports -1 at the end. Only a table that is fully
// written and flushed returns n.
int lisDumpStars(std::FILE* f, const lisStar* table, int n)
{
    int bad = 0;
    for (int i = 0; i < n; ++i) {
        std::uint8_t rec[LIS_STAR_RECORD];
        lisStarToRecord(rec, &table[i]);
        if (std::fwrite(rec, 1, sizeof rec, f) != sizeof rec)
            bad = 1;
    }
    if (std::fflush(f) != 0)
        bad = 1;
    return bad ? -1 : n;
}

int lisDumpTriangles(std::FILE* f, const lisTriangle* table, int n)
{
    int bad = 0;
    for (int i = 0; i < n; ++i) {
        std::uint8_t rec[LIS_TRIANGLE_RECORD];
        lisTriangleToRecord(rec, &table[i]);
        if (std::fwrite(rec, 1, sizeof rec, f) != sizeof rec)
            bad = 1;
    }
    if (std::fflush(f) != 0)
        bad = 1;
    return bad ? -1 : n;
}

// Keeps the triangles whose three vertices all pass inside(), in their input order, so sorted
// input stays sorted. out may be the same array as in, as lis_trim passes: kept never passes i,
// and each triangle is copied before its slot can be overwritten. Vertex fields must be below the
// star count, since they index stars directly.
int lisTrimTcat(lisTriangle* out, const lisStar* stars, const lisTriangle* in, int n, double ra, double dec,
                double r)
{
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        const lisTriangle t = in[i];
        if (inside(stars[t.vs], ra, dec, r) && inside(stars[t.vm], ra, dec, r) && inside(stars[t.vl], ra, dec, r))
            out[kept++] = t;
    }
    return kept;
}

// A qsort-style comparison by s that returns negative, zero or positive.
int sortTriangles(const void* a, const void* b)
{
    const auto* x = static_cast<const lisTriangle*>(a);
    const auto* y = static_cast<const lisTriangle*>(b);
    return x->s < y->s ? -1 : x->s > y->s ? 1 : 0;
}

// CRC over the table in memory, sizeof(lisStar) bytes per star, not over the file records. It
// therefore covers index and padding as they lie in memory.
std::uint16_t lis_scat_crc(const lisStar* stars, int n)
{
    return zq4m_crc16(reinterpret_cast<const std::uint8_t*>(stars), n * static_cast<int>(sizeof(lisStar)));
}

std::uint16_t lis_tcat_crc(const lisTriangle* t, int n)
{
    return zq4m_crc16(reinterpret_cast<const std::uint8_t*>(t), n * static_cast<int>(sizeof(lisTriangle)));
}

// Compacts the table in place, keeping triangles whose vertices all index a loaded star, and
// reports how many were dropped. With 3 stars, triangles naming star 3 or 65535 are dropped. The
// stable sort keeps equal ratios in file order. The is_sorted check skips the sort for an ordered
// table and tells the caller whether a sort happened.
int lis_check_triangles(lisTriangle* t, int n, int nstars, int* dropped, int* sorted)
{
    int kept = 0;
    for (int i = 0; i < n; ++i)
        if (t[i].vs < nstars && t[i].vm < nstars && t[i].vl < nstars)
            t[kept++] = t[i];
    *dropped = n - kept;
    *sorted = 0;
    if (!std::is_sorted(t, t + kept, by_ratio)) {
        std::stable_sort(t, t + kept, by_ratio);
        *sorted = 1;
    }
    return kept;
}

// ---- jobs -----------------------------------------------------------------------------------------------
namespace {
// Drops what the star table can't back and puts the table in order, saying so.
void check_loaded(const char* name)
{
    int dropped = 0, sorted = 0;
    n_sky_triangles = lis_check_triangles(sky_triangles, n_sky_triangles, n_sky_stars, &dropped, &sorted);
    if (dropped)
        zq4m::fprintf(stderr, "%s: dropped %d triangles naming stars beyond the %d loaded\n", name, dropped,
                      n_sky_stars);
    if (sorted)
        zq4m::fprintf(stderr, "%s: triangles out of order, sorted\n", name);
    // The voting index must be rebuilt after every change to the table, because lis_indexed
    // compares only its address and count.
    lis_index_triangles(sky_triangles, n_sky_triangles);
}
}  // namespace

int lis_read(const char* name, zq4813_rec* rec, int user)
{
    zq4m_lis_block& L = rec->lis;
    L.lis_busy = 5;
    rec->lis_stage = 4;
    // A nonzero user picks the user pair of paths.
    const char* spath = user ? lis_userscatfile : lis_scatfile;
    const char* tpath = user ? lis_usertcatfile : lis_tcatfile;

    zq4m::fprintf(stdout, "%s: load stars from %s\n", name, spath);
    std::FILE* f = plat::fopen(spath, "rb");
    if (f)
        file_status(f, spath, &L.scat_size, &L.scat_mtime, &L.scat_crc);
    if (!f) {
        // errno is saved before the message and restored for perror, since printing may change it.
        int e = errno;
        zq4m::fprintf(stderr, "%s: can't open star catalog %s\n", name, spath);
        L.scat_size = L.scat_mtime = L.scat_crc = 0;
        end_job(rec);
        errno = e;
        zq4m::perror(spath);
        return -1;
    }
    // Stars are replaced only after the open succeeds, so a missing star file leaves both tables
    // and the triangle fields as they were.
    n_sky_stars = lisReadStars(sky_stars, LIS_MAX_STARS, f);
    std::fclose(f);
    zq4m::fprintf(stdout, "%s: loaded %d sky_stars\n", name, n_sky_stars);
    // This overwrites whatever file_status left in the checksum field.
    L.scat_crc = lis_scat_crc(sky_stars, n_sky_stars);
    zq4m::fprintf(stdout, "%s: scat crc 0x%04x\n", name, static_cast<unsigned>(L.scat_crc));

    zq4m::fprintf(stdout, "%s: load triangles from %s\n", name, tpath);
    f = plat::fopen(tpath, "rb");
    if (f)
        file_status(f, tpath, &L.tcat_size, &L.tcat_mtime, &L.tcat_crc);
    if (!f) {
        int e = errno;
        zq4m::fprintf(stderr, "%s: can't open triangle catalog %s\n", name, tpath);
        L.tcat_size = L.tcat_mtime = L.tcat_crc = 0;
        // The previous triangles stay with the new stars: none may name a star it lacks.
        check_loaded(name);
        end_job(rec);
        errno = e;
        zq4m::perror(tpath);
        return -1;
    }
    // A single fread of whole records. got counts complete records, so a trailing fragment, such
    // as a 3-byte file, loads zero triangles.
    std::size_t got = std::fread(sky_tbuf, LIS_TRIANGLE_RECORD, LIS_MAX_TRIANGLES, f);
    std::fclose(f);
    n_sky_triangles = static_cast<int>(got);
    for (int i = 0; i < n_sky_triangles; ++i)
        lisTriangleFromRecord(&sky_triangles[i], &sky_tbuf[static_cast<std::size_t>(i) * LIS_TRIANGLE_RECORD]);
    // Drops out-of-range triangles, sorts if needed and rebuilds the index before the checksum is
    // taken. The checksum then describes the table as it will be used.
    check_loaded(name);
    zq4m::fprintf(stdout, "%s: loaded %d triangles\n", name, n_sky_triangles);
    L.tcat_crc = lis_tcat_crc(sky_triangles, n_sky_triangles);
    zq4m::fprintf(stdout, "%s: tcat crc 0x%04x\n", name, static_cast<unsigned>(L.tcat_crc));
    end_job(rec);
    return 0;
}

// Returns 0 whatever lis_read returns; the outcome is left in the record's fields and the log.
int lis_normal(const char* name, zq4813_rec* rec)
{
    lis_read(name, rec, 0);
    return 0;
}

int lis_custom(const char* name, zq4813_rec* rec)
{
    lis_read(name, rec, 1);
    return 0;
}

int lis_trim(const char* name, zq4813_rec* rec)
{
    zq4m_lis_block& L = rec->lis;
    L.lis_busy = 6;
    rec->lis_stage = 4;
    const double ra = rec->target_ra, dec = rec->target_dec;
    // The trim centre is recorded in the identification block, and the radius is read from it, so
    // cat_radius must be set before the call. The radius's sign selects the cap or its complement,
    // as in inside().
    put(&L.cat_ra, ra);
    put(&L.cat_dec, dec);
    const double r = get(&L.cat_radius);
    zq4m::fprintf(stdout, "%s: trim catalog to RA %f Dec %f radius %f\n", name, ra * R2D, dec * R2D, r * R2D);
    // Trims the current table in place, so repeated trims narrow it further. The star table is
    // left whole, so vertex indices stay valid.
    n_sky_triangles = lisTrimTcat(sky_triangles, sky_stars, sky_triangles, n_sky_triangles, ra, dec, r);
    // Rebuilding keeps the indexed voting path in use for the trimmed table.
    lis_index_triangles(sky_triangles, n_sky_triangles);
    zq4m::fprintf(stdout, "%s: n_sky_triangles: %d\n", name, n_sky_triangles);
    L.tcat_crc = lis_tcat_crc(sky_triangles, n_sky_triangles);
    zq4m::fprintf(stdout, "%s: tcat crc 0x%04x\n", name, static_cast<unsigned>(L.tcat_crc));
    // The size is what the trimmed table would take as a file, 10 bytes per triangle.
    L.tcat_size = n_sky_triangles * LIS_TRIANGLE_RECORD;
    L.tcat_mtime = 0;
    end_job(rec);
    return 0;
}

int lis_save(const char* name, zq4813_rec* rec)
{
    rec->lis.lis_busy = 8;
    rec->lis_stage = 4;
    struct {
        const char* path;
        const char* what;
    } files[2] = {{lis_userscatfile, "star"}, {lis_usertcatfile, "triangle"}};
    for (int k = 0; k < 2; ++k) {
        if (k == 0)
            zq4m::fprintf(stdout, "%s: save %d stars to %s\n", name, n_sky_stars, files[k].path);
        else
            zq4m::fprintf(stdout, "%s: save %d triangles to %s\n", name, n_sky_triangles, files[k].path);
        // "wb" truncates, so a failure on the triangle file can leave a freshly written star file.
        std::FILE* f = plat::fopen(files[k].path, "wb");
        if (!f) {
            int e = errno;
            zq4m::fprintf(stderr, "%s: can't open %s catalog %s\n", name, files[k].what, files[k].path);
            errno = e;
            zq4m::perror(files[k].path);
            end_job(rec);
            return -1;
        }
        int w = k == 0 ? lisDumpStars(f, sky_stars, n_sky_stars) : lisDumpTriangles(f, sky_triangles, n_sky_triangles);
        // fclose is checked too, because buffered data can fail to reach the file when it is
        // closed.
        int c = std::fclose(f);
        if (w < 0 || c != 0) {
            // A short file would load as a smaller catalogue without a word: say it.
            zq4m::fprintf(stderr, "%s: can't write %s catalog %s\n", name, files[k].what, files[k].path);
            end_job(rec);
            return -1;
        }
    }
    end_job(rec);
    return 0;
}
