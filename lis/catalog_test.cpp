// The catalogue codec, files, load, trim and save.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/codec.h"
#include "lis/lis.h"
#include "plat/paths.h"
#include "plat/testutil.h"

namespace {

constexpr double PI = 3.14159265358979323846;
// Degrees to radians, for building stars and radii.
constexpr double D2R = PI / 180.0;

// Creates and returns the test root's home/zq4m directory. The paths set in SetUp name files under
// /home/zq4m, and the tests expect them to reach the files written here.
std::string home()
{
    std::string h = zq4m_test_root() + "/home/zq4m";
    std::filesystem::create_directories(h);
    return h;
}

// Encodes stars exactly as the loader expects them, 22 bytes each, so tests can write catalogues
// and truncate them to the byte.
std::vector<std::uint8_t> star_bytes(const std::vector<lisStar>& stars)
{
    std::vector<std::uint8_t> b(stars.size() * LIS_STAR_RECORD);
    for (std::size_t i = 0; i < stars.size(); ++i)
        lisStarToRecord(&b[i * LIS_STAR_RECORD], &stars[i]);
    return b;
}

std::vector<std::uint8_t> triangle_bytes(const std::vector<lisTriangle>& t)
{
    std::vector<std::uint8_t> b(t.size() * LIS_TRIANGLE_RECORD);
    for (std::size_t i = 0; i < t.size(); ++i)
        lisTriangleToRecord(&b[i * LIS_TRIANGLE_RECORD], &t[i]);
    return b;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Builds a star from degrees. index is left zero because the loader assigns it.
lisStar star(int number, double ra_deg, double dec_deg, int bright = 0)
{
    lisStar s{};
    s.number = number;
    s.ra = ra_deg * D2R;
    s.dec = dec_deg * D2R;
    s.bright = static_cast<std::int16_t>(bright);
    return s;
}

// A fresh record, the catalogue paths pointed at s.dat and t.dat in the test home, the user paths
// reset, and both tables emptied, so no test sees another's catalogue.
struct Catalog : testing::Test {
    std::unique_ptr<zq4813_rec> rec = std::make_unique<zq4813_rec>();
    std::string dir;
    void SetUp() override
    {
        zq4m_init(rec.get());
        dir = home();
        lis_scatfile = "/home/zq4m/s.dat";
        lis_tcatfile = "/home/zq4m/t.dat";
        lis_userscatfile = LIS_USER_SCATFILE;
        lis_usertcatfile = LIS_USER_TCATFILE;
        n_sky_stars = n_sky_triangles = 0;
    }
    void TearDown() override
    {
        // Restores the standard paths that SetUp replaced with literals.
        lis_scatfile = LIS_SCATFILE;
        lis_tcatfile = LIS_TCATFILE;
    }
    void put(const std::vector<lisStar>& s, const std::vector<lisTriangle>& t)
    {
        write_file(dir + "/s.dat", star_bytes(s));
        write_file(dir + "/t.dat", triangle_bytes(t));
    }
    // A catalogue of n stars around the pole ring at declination dec and the triangles of
    // consecutive stars, sorted by the ratio field.
    void ring(int n, double dec, std::vector<lisStar>* s, std::vector<lisTriangle>* t)
    {
        for (int i = 0; i < n; ++i)
            s->push_back(star(1000 + i, 360.0 * i / n, dec, i));
        // Triangle i joins stars i, i+1 and i+2, so n stars give n - 2 triangles. s rises by one
        // each, so the triangles are already in table order.
        for (int i = 0; i + 2 < n; ++i)
            t->push_back(lisTriangle{static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i + 1),
                                     static_cast<std::uint16_t>(i + 2), 40000, static_cast<std::uint16_t>(20000 + i)});
    }
};

}  // namespace

TEST(LisCodec, BigEndianFieldsRoundTrip)
{
    std::uint8_t b[22];
    // Expected bytes: 0x01020304 as 1 2 3 4, 1.0 as 3f f0 and six zeros, -2.0f as c0 00 00 00, and
    // -2 as ff fe; 4 + 8 + 4 + 2 = 18.
    int p = lisEncodeInt(b, 0, 22, 0x01020304);
    p = lisEncodeDouble(b, p, 22, 1.0);
    p = lisEncodeFloat(b, p, 22, -2.0f);
    p = lisEncodeShort(b, p, 22, -2);
    EXPECT_EQ(p, 18);
    const std::uint8_t want[18] = {1, 2, 3, 4, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0xc0, 0, 0, 0, 0xff, 0xfe};
    EXPECT_EQ(std::memcmp(b, want, 18), 0);
    std::int32_t i = 0;
    double d = 0;
    float f = 0;
    std::int16_t s = 0;
    // Decoding uses 18 as the size, so the last short ends exactly at the limit.
    p = lisDecodeInt(&i, b, 0, 18);
    p = lisDecodeDouble(&d, b, p, 18);
    p = lisDecodeFloat(&f, b, p, 18);
    p = lisDecodeShort(&s, b, p, 18);
    EXPECT_EQ(p, 18);
    EXPECT_EQ(i, 0x01020304);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(f, -2.0f);
    EXPECT_EQ(s, -2);
}

TEST(LisCodec, FieldsPastTheBufferAreNeitherWrittenNorRead)
{
    std::uint8_t b[6] = {9, 9, 9, 9, 9, 9};
    // Each call must fail with size + 1 = 7 and leave the buffer untouched. An int at 3 needs
    // bytes 3 to 6, a double needs 8 of the 6 bytes, and position -1 is refused outright.
    EXPECT_EQ(lisEncodeInt(b, 3, 6, 1), 7);
    EXPECT_EQ(lisEncodeDouble(b, 0, 6, 1.0), 7);
    EXPECT_EQ(lisEncodeShort(b, -1, 6, 1), 7);
    for (std::uint8_t c : b)
        EXPECT_EQ(c, 9);
    double d = 5.0;
    EXPECT_EQ(lisDecodeDouble(&d, b, 0, 6), 7);
    EXPECT_EQ(d, 5.0);
    std::int16_t s = 3;
    // A short at 5 would need byte 6, past the end, so s keeps its 3.
    EXPECT_EQ(lisDecodeShort(&s, b, 5, 6), 7);
    EXPECT_EQ(s, 3);
}

TEST(LisCodec, StarAndTriangleRecords)
{
    lisStar in = star(123456, 10.0, -20.0, -7);
    std::uint8_t r[22];
    lisStarToRecord(r, &in);
    // 123456 is 0x0001e240, hence the four leading bytes.
    EXPECT_EQ(r[0], 0x00);
    EXPECT_EQ(r[1], 0x01);
    EXPECT_EQ(r[2], 0xe2);
    EXPECT_EQ(r[3], 0x40);
    lisStar out;
    // Filling with 0x55 first shows that decoding sets every field, padding included, and takes
    // index from the argument.
    std::memset(&out, 0x55, sizeof out);
    lisStarFromRecord(&out, r, 17);
    EXPECT_EQ(out.index, 17);
    EXPECT_EQ(out.number, 123456);
    EXPECT_EQ(out.ra, in.ra);
    EXPECT_EQ(out.dec, in.dec);
    EXPECT_EQ(out.bright, -7);
    EXPECT_EQ(out.pad[0], 0);
    EXPECT_EQ(out.pad[1], 0);

    // The fields vs 1, vm 0x0203, vl 65535, m 0x8000 and s 0x1234 map to the expected 10 bytes in
    // field order, and decoding gives back the same struct.
    lisTriangle t{1, 0x0203, 65535, 0x8000, 0x1234}, u{};
    std::uint8_t tr[10];
    lisTriangleToRecord(tr, &t);
    const std::uint8_t want[10] = {0, 1, 2, 3, 0xff, 0xff, 0x80, 0, 0x12, 0x34};
    EXPECT_EQ(std::memcmp(tr, want, 10), 0);
    lisTriangleFromRecord(&u, tr);
    EXPECT_EQ(std::memcmp(&t, &u, sizeof t), 0);
}

// Zero-byte files load empty tables and still succeed; the test expects 0xFFFF as the checksum of
// no bytes.
TEST_F(Catalog, EmptyFilesLoadNothingWithTheCrcOfNoBytes)
{
    put({}, {});
    EXPECT_EQ(lis_read("t", rec.get(), 0), 0);
    EXPECT_EQ(n_sky_stars, 0);
    EXPECT_EQ(n_sky_triangles, 0);
    EXPECT_EQ(rec->lis.scat_crc, 0xFFFF);
    EXPECT_EQ(rec->lis.tcat_crc, 0xFFFF);
    EXPECT_EQ(rec->lis.scat_size, 0);
}

// 45 bytes are two full 22-byte stars and one stray byte. The stray byte and the 3-byte triangle
// file yield nothing, while the sizes still come from the files.
TEST_F(Catalog, A45ByteStarFileLoadsTwoStars)
{
    std::vector<std::uint8_t> b = star_bytes({star(1, 1, 2), star(2, 3, 4), star(3, 5, 6)});
    b.resize(45);
    write_file(dir + "/s.dat", b);
    write_file(dir + "/t.dat", {1, 2, 3});  // a partial triangle record is ignored too
    testing::internal::CaptureStdout();
    EXPECT_EQ(lis_read("t", rec.get(), 0), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n_sky_stars, 2);
    EXPECT_EQ(n_sky_triangles, 0);
    EXPECT_EQ(rec->lis.scat_size, 45);
    EXPECT_EQ(rec->lis.tcat_size, 3);
    EXPECT_EQ(sky_stars[1].index, 1);
    EXPECT_EQ(sky_stars[1].number, 2);
    EXPECT_EQ(sky_stars[2].number, 0) << "the table is zeroed past the stars read";
    // The checksum covers just the two loaded stars.
    EXPECT_EQ(rec->lis.scat_crc, lis_scat_crc(sky_stars, 2));
    EXPECT_NE(out.find("t: load stars from /home/zq4m/s.dat\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t: loaded 2 sky_stars\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t: loaded 0 triangles\n"), std::string::npos) << out;
    char crc[64];
    std::snprintf(crc, sizeof crc, "t: scat crc 0x%04x\n", static_cast<unsigned>(rec->lis.scat_crc));
    EXPECT_NE(out.find(crc), std::string::npos) << out;
    EXPECT_EQ(rec->lis.lis_busy, 0);
    EXPECT_EQ(rec->lis_stage, 0);
}

// A first good load fills the tables. After the star file is deleted, the second load fails before
// touching them: it zeroes only the star fields and keeps the triangle checksum from the first
// load.
TEST_F(Catalog, AMissingStarFileZeroesItsFieldsAndKeepsTheTables)
{
    std::vector<lisStar> s;
    std::vector<lisTriangle> t;
    ring(10, 80, &s, &t);
    put(s, t);
    // Ten stars give eight ring triangles.
    ASSERT_EQ(lis_read("t", rec.get(), 0), 0);
    const int crc = rec->lis.tcat_crc;
    std::filesystem::remove(dir + "/s.dat");
    testing::internal::CaptureStderr();
    EXPECT_EQ(lis_read("t", rec.get(), 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("t: can't open star catalog /home/zq4m/s.dat\n"), std::string::npos) << err;
    EXPECT_NE(err.find("/home/zq4m/s.dat: No such file or directory\n"), std::string::npos) << err;
    EXPECT_EQ(rec->lis.scat_size, 0);
    EXPECT_EQ(rec->lis.scat_mtime, 0);
    EXPECT_EQ(rec->lis.scat_crc, 0);
    EXPECT_EQ(rec->lis.tcat_crc, crc);
    EXPECT_EQ(rec->lis.lis_busy, 0);
    EXPECT_EQ(rec->lis_stage, 0);
    EXPECT_EQ(n_sky_stars, 10);
    EXPECT_EQ(n_sky_triangles, 8);
}

// With five stars, ring triangles 0 to 2 are the only ones whose largest vertex is below 5. Three
// survive the drop, which runs even though the triangle file is missing.
TEST_F(Catalog, AMissingTriangleFileKeepsOnlyTrianglesTheNewStarsBack)
{
    std::vector<lisStar> s;
    std::vector<lisTriangle> t;
    ring(10, 80, &s, &t);
    put(s, t);
    ASSERT_EQ(lis_read("t", rec.get(), 0), 0);
    s.resize(5);  // a smaller star table: triangles 3.. name stars 5 and beyond
    put(s, {});
    std::filesystem::remove(dir + "/t.dat");
    testing::internal::CaptureStderr();
    EXPECT_EQ(lis_read("t", rec.get(), 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("t: can't open triangle catalog /home/zq4m/t.dat\n"), std::string::npos) << err;
    EXPECT_EQ(n_sky_stars, 5);
    EXPECT_EQ(n_sky_triangles, 3);
    for (int i = 0; i < n_sky_triangles; ++i)
        EXPECT_LT(sky_triangles[i].vl, 5);
    EXPECT_EQ(rec->lis.tcat_size, 0);
    EXPECT_EQ(rec->lis.tcat_crc, 0);
    EXPECT_EQ(rec->lis.scat_crc, lis_scat_crc(sky_stars, 5));
}

TEST_F(Catalog, TrianglesNamingMissingStarsAreDroppedAndDisorderSorted)
{
    std::vector<lisStar> s = {star(1, 0, 0), star(2, 1, 0), star(3, 0, 1)};
    // The second and fourth triangles name stars 3 and 65535 and are dropped. The rest have s 900,
    // 300 and 300, which is out of order, and sort stably to 300, 300, 900.
    std::vector<lisTriangle> t = {{0, 1, 2, 100, 900}, {0, 1, 3, 100, 500}, {2, 1, 0, 100, 300},
                                  {65535, 0, 1, 5, 5}, {1, 2, 0, 100, 300}};
    put(s, t);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lis_read("t", rec.get(), 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("t: dropped 2 triangles naming stars beyond the 3 loaded\n"), std::string::npos) << err;
    EXPECT_NE(err.find("t: triangles out of order, sorted\n"), std::string::npos) << err;
    ASSERT_EQ(n_sky_triangles, 3);
    EXPECT_EQ(sky_triangles[0].s, 300);
    EXPECT_EQ(sky_triangles[0].vs, 2) << "equal ratios keep their file order";
    EXPECT_EQ(sky_triangles[1].vs, 1);
    EXPECT_EQ(sky_triangles[2].s, 900);
    EXPECT_EQ(rec->lis.tcat_crc, lis_tcat_crc(sky_triangles, 3));
}

TEST_F(Catalog, TrimsAtPiAroundThePoleAndByTheComplement)
{
    // Stars at declinations 89 .. 60; triangles of consecutive stars.
    std::vector<lisStar> s;
    // Star i is at declination 89 - i, so it lies 1 + i degrees from the pole. Triangle i joins
    // stars i, i+1 and i+2 with s = 15000 + 10i.
    for (int i = 0; i < 30; ++i)
        s.push_back(star(i, 37.0 * i, 89.0 - i));
    std::vector<lisTriangle> t;
    for (int i = 0; i + 2 < 30; ++i)
        t.push_back(lisTriangle{static_cast<std::uint16_t>(i + 2), static_cast<std::uint16_t>(i),
                                static_cast<std::uint16_t>(i + 1), 50000, static_cast<std::uint16_t>(15000 + 10 * i)});
    put(s, t);
    ASSERT_EQ(lis_read("t", rec.get(), 0), 0);
    const int crc = rec->lis.tcat_crc;
    // Radius pi around the pole keeps all 28 triangles, since no star is at the antipode, so the
    // checksum is unchanged. 28 triangles take 280 bytes, and RA 1 rad logs as 57.295780 degrees.
    rec->target_ra = 1.0;
    rec->target_dec = PI / 2;
    double r = PI;
    std::memcpy(&rec->lis.cat_radius, &r, sizeof r);
    testing::internal::CaptureStdout();
    lis_trim("t", rec.get());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("t: trim catalog to RA 57.295780 Dec 90.000000 radius 180.000000\n"), std::string::npos) << out;
    EXPECT_EQ(n_sky_triangles, 28);
    EXPECT_EQ(rec->lis.tcat_crc, crc);
    EXPECT_EQ(rec->lis.tcat_size, 280);
    EXPECT_EQ(rec->lis.tcat_mtime, 0);
    double cra, cdec;
    std::memcpy(&cra, &rec->lis.cat_ra, sizeof cra);
    std::memcpy(&cdec, &rec->lis.cat_dec, sizeof cdec);
    EXPECT_EQ(cra, 1.0);
    EXPECT_EQ(cdec, PI / 2);

    // 0.1745 rad (9.998 degrees) around the pole: star i is 1 + i degrees from it, so stars
    // 0..8 are inside and triangles 0..6 stay, in order.
    r = 0.1745;
    std::memcpy(&rec->lis.cat_radius, &r, sizeof r);
    testing::internal::CaptureStdout();
    lis_trim("t", rec.get());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(n_sky_triangles, 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(sky_triangles[i].s, 15000 + 10 * i);
    EXPECT_EQ(rec->lis.tcat_crc, lis_tcat_crc(sky_triangles, 7));
    EXPECT_EQ(n_sky_stars, 30) << "the star table is not trimmed";

    // Trims accumulate: the complement of 5 degrees keeps triangles of stars 5.. only.
    r = -5.0 * D2R;
    std::memcpy(&rec->lis.cat_radius, &r, sizeof r);
    testing::internal::CaptureStdout();
    lis_trim("t", rec.get());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(n_sky_triangles, 2);
    // Triangle 5 is the first that remains, so its s is 15000 + 50.
    EXPECT_EQ(sky_triangles[0].s, 15000 + 50);
}

// A trimmed triangle table and the full star table are saved, then read back through the user
// paths. The star checksum also matches, because reloaded stars get their file positions as
// indices, as before.
TEST_F(Catalog, SavedTablesLoadBackWithTheSameCountsAndChecksums)
{
    std::vector<lisStar> s;
    std::vector<lisTriangle> t;
    // Fifty stars on the 30-degree circle give 48 triangles. A 40-degree cap around RA 0 keeps
    // some of them but not all.
    ring(50, 30, &s, &t);
    put(s, t);
    ASSERT_EQ(lis_read("t", rec.get(), 0), 0);
    rec->target_ra = 0.0;
    rec->target_dec = 30 * D2R;
    double r = 40 * D2R;
    std::memcpy(&rec->lis.cat_radius, &r, sizeof r);
    testing::internal::CaptureStdout();
    lis_trim("t", rec.get());
    const int ns = n_sky_stars, nt = n_sky_triangles, sc = rec->lis.scat_crc, tc = rec->lis.tcat_crc;
    ASSERT_GT(nt, 0);
    ASSERT_LT(nt, 48);
    EXPECT_EQ(lis_save("t", rec.get()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("t: save 50 stars to /home/zq4m/user.cat.s.dat\n"), std::string::npos) << out;
    // Fifty stars at 22 bytes each; the triangles take 10 bytes each.
    EXPECT_EQ(std::filesystem::file_size(dir + "/user.cat.s.dat"), 50u * 22);
    EXPECT_EQ(std::filesystem::file_size(dir + "/user.cat.t.dat"), static_cast<std::uintmax_t>(nt) * 10);
    n_sky_stars = n_sky_triangles = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(lis_custom("t", rec.get()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(n_sky_stars, ns);
    EXPECT_EQ(n_sky_triangles, nt);
    EXPECT_EQ(rec->lis.scat_crc, sc);
    EXPECT_EQ(rec->lis.tcat_crc, tc);
    EXPECT_EQ(rec->lis.tcat_size, nt * 10);
}

TEST_F(Catalog, AFailedSaveSaysSoAndEndsTheJob)
{
    put({star(1, 0, 0)}, {});
    ASSERT_EQ(lis_read("t", rec.get(), 0), 0);
    // First pass: the star path cannot be opened. Second pass: the star file is written and the
    // triangle path fails. Both must report the failure, return -1 and clear the busy code and
    // stage.
    for (int which = 0; which < 2; ++which) {
        lis_userscatfile = which == 0 ? "/home/zq4m/no/such/dir/s.dat" : "/home/zq4m/us.dat";
        lis_usertcatfile = "/home/zq4m/no/such/dir/t.dat";
        testing::internal::CaptureStderr();
        EXPECT_EQ(lis_save("t", rec.get()), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(which == 0 ? "t: can't open star catalog /home/zq4m/no/such/dir/s.dat\n"
                                      : "t: can't open triangle catalog /home/zq4m/no/such/dir/t.dat\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(rec->lis.lis_busy, 0);
        EXPECT_EQ(rec->lis_stage, 0);
    }
}

TEST(LisTables, CapTestIsStrictAndTheComplementIsItsMirror)
{
    // Equator stars at RA 0, 10 and 20 degrees lie 10, 0 and 10 degrees from RA 10, so radius 10.5
    // keeps all of them and radius 10 keeps none because the test is strict. From RA 180 they lie
    // 180, 170 and 160 degrees away, so the complement of 150 keeps all of them and the complement
    // of 165 keeps none.
    lisStar st[3] = {star(0, 0, 0), star(1, 10, 0), star(2, 20, 0)};
    lisTriangle in[1] = {{0, 1, 2, 1, 1}}, out[1];
    EXPECT_EQ(lisTrimTcat(out, st, in, 1, 10 * D2R, 0, 10.5 * D2R), 1);
    EXPECT_EQ(lisTrimTcat(out, st, in, 1, 10 * D2R, 0, 10 * D2R), 0) << "a vertex at exactly r is outside";
    EXPECT_EQ(lisTrimTcat(out, st, in, 1, 180 * D2R, 0, -150 * D2R), 1);
    EXPECT_EQ(lisTrimTcat(out, st, in, 1, 180 * D2R, 0, -165 * D2R), 0);
}
