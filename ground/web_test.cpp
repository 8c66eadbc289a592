// The ground station's page: who may command, what the state shows, that it stays bounded,
// the attitude error against the emulator's truth, the pushed stream and the image.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <poll.h>
#include <set>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <numbers>
#include <unistd.h>

#include "att/rep.h"
#include "att/vec.h"
#include "ground/image.h"
#include "ground/test_packets.h"
#include "ground/web.h"
#include "lib/workers.h"
#include "lis/lis.h"
#include "plat/testutil.h"

using json = nlohmann::json;

namespace {

constexpr double ARCSEC = std::numbers::pi / 180 / 3600;

// Packets carry the station's monotonic time of reception.
double mono()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Web : testing::Test {
    gnd_web* w = nullptr;
    int port = -1;
    const char* framings[2] = {"plain", "csbf"};

    void make(const char* truth = nullptr, bool serve = true, int history = 1800)
    {
        gnd_web_config cfg;
        cfg.truth = truth;
        cfg.framings = framings;
        cfg.nframings = 2;
        cfg.history = history;
        w = gnd_web_create(&cfg);
        ASSERT_NE(w, nullptr);
        if (serve) {
            char why[200];
            port = gnd_web_start(w, 0, why, sizeof why);
            ASSERT_GT(port, 0) << why;
        }
    }
    void TearDown() override { gnd_web_destroy(w); }

    std::string host() { return "127.0.0.1:" + std::to_string(port); }
    std::string origin() { return "http://" + host(); }

    // Feeds bytes as line l delivers them.
    void feed(int line, const tp::Bytes& b)
    {
        gnd_reader r;
        gnd_reader_init(&r, line);
        gnd_feed(&r, b.data(), static_cast<int>(b.size()),
                 [](const gnd_packet* p, void* ctx) { gnd_web_packet(static_cast<gnd_web*>(ctx), p, mono()); }, w);
        gnd_flush(&r, [](const gnd_packet* p, void* ctx) { gnd_web_packet(static_cast<gnd_web*>(ctx), p, mono()); }, w);
    }
    json state() { return json::parse(gnd_web_state_json(w)); }
};

struct Req {
    const char* what;
    bool host_ok, origin, token_ok;
    const char* content_type;
    std::string body;
    int status;
};

// Only the page itself gets a command queued: its host name, its origin, the run's token, JSON.
TEST_F(Web, OnlyThePageQueuesCommands)
{
    make();
    const std::string good = R"({"line":3,"framing":"plain","text":"sync 1"})";
    const Req cases[] = {
        {"no token", true, true, false, "application/json", good, 403},
        {"no origin", true, false, true, "application/json", good, 403},
        {"another site's origin", true, false, true, "application/json", good, 403},
        {"another host name (rebinding)", false, true, true, "application/json", good, 403},
        {"a form post, not JSON", true, true, true, "text/plain", good, 415},
        {"line 1", true, true, true, "application/json", R"({"line":1,"text":"x"})", 400},
        {"unknown framing", true, true, true, "application/json", R"({"line":3,"framing":"xyz","text":"x"})", 400},
        {"control characters", true, true, true, "application/json", R"({"line":3,"text":"a\nquit"})", 400},
        {"empty", true, true, true, "application/json", R"({"line":3,"text":""})", 400},
        {"too long", true, true, true, "application/json", R"({"line":3,"text":")" + std::string(1024, 'a') + "\"}",
         400},
        {"not JSON", true, true, true, "application/json", "line=3", 400},
    };
    httplib::Client cli("127.0.0.1", port);
    for (const Req& c : cases) {
        httplib::Headers h;
        if (!c.host_ok)
            h.emplace("Host", "attacker.example:" + std::to_string(port));
        if (c.origin)
            h.emplace("Origin", origin());
        else if (!std::strcmp(c.what, "another site's origin"))
            h.emplace("Origin", "http://attacker.example");
        h.emplace("X-Zq4m-Token", c.token_ok ? gnd_web_token(w) : "00000000000000000000000000000000");
        auto res = cli.Post("/command", h, c.body, c.content_type);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        gnd_web_cmd cmd;
        EXPECT_EQ(gnd_web_take(w, &cmd), 0) << c.what << " queued a command";
    }
    // Nothing woke the station.
    pollfd pf{gnd_web_wake_fd(w), POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 0), 0);

    httplib::Headers h{{"Origin", origin()}, {"X-Zq4m-Token", gnd_web_token(w)}};
    auto res = cli.Post("/command", h, R"({"line":2,"framing":"csbf","text":"sync 1"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    ASSERT_EQ(poll(&pf, 1, 0), 1);
    gnd_web_cmd cmd;
    ASSERT_EQ(gnd_web_take(w, &cmd), 1);
    EXPECT_EQ(cmd.line, 2);
    EXPECT_STREQ(cmd.framing, "csbf");
    EXPECT_STREQ(cmd.text, "sync 1");
    EXPECT_EQ(gnd_web_take(w, &cmd), 0);
}

// The token is in the page for its own host name only; another name gets neither page nor state.
TEST_F(Web, PageCarriesTheTokenForItsOwnHostOnly)
{
    make();
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(gnd_web_token(w)), std::string::npos);
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    for (const char* path : {"/", "/state", "/events", "/image", "/app.js"}) {
        auto bad = cli.Get(path, {{"Host", "attacker.example:" + std::to_string(port)}});
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 403) << path;
        EXPECT_EQ(bad->body.find(gnd_web_token(w)), std::string::npos) << path;
    }
    // The plotting library is served from the program itself.
    auto lib = cli.Get("/uPlot.iife.min.js");
    ASSERT_TRUE(lib);
    EXPECT_EQ(lib->status, 200);
    EXPECT_GT(lib->body.size(), 20000u);
    EXPECT_EQ(cli.Get("/nothing.js")->status, 404);
}

// The state the page shows follows the decoded packets; samples and replies stay bounded.
TEST_F(Web, StateFollowsPacketsAndStaysBounded)
{
    make(nullptr, false, 100);
    auto r = tp::record(500);
    r->status |= ZQ4M_ST_LOCKED;
    for (int i = 0; i < 4; ++i)
        tp::set_d(&r->q_acs[i], std::vector<double>{0.1, -0.2, 0.3, std::sqrt(1 - 0.14)}[static_cast<std::size_t>(i)]);
    feed(2, tp::acs(*r));
    feed(3, tp::gml2(*r));
    feed(3, tp::text("zq4m: hello\n"));
    feed(3, tp::Bytes{'Q', 'X', 'V', 9, 8, 17, 1, 2});  // cut short: malformed
    json s = state();
    EXPECT_EQ(s["tlm"]["tlm_count"], 500);
    EXPECT_EQ(s["tlm"]["seq_state"], 3);
    EXPECT_EQ(s["tlm"]["locked"], true);
    EXPECT_EQ(s["tlm"]["lis_stage"], 2);
    double q[4] = {0.1, -0.2, 0.3, std::sqrt(1 - 0.14)}, ra, dec, roll;
    ASSERT_EQ(gnd_q2radec(q, &ra, &dec, &roll), 0);
    EXPECT_NEAR(s["acs"]["ra"].get<double>(), ra, 1e-4);
    EXPECT_NEAR(s["acs"]["dec"].get<double>(), dec, 1e-4);
    EXPECT_NEAR(s["acs"]["roll"].get<double>(), roll, 1e-4);
    EXPECT_EQ(s["lines"][1]["acs"], 1);
    EXPECT_EQ(s["lines"][2]["gml2"], 1);
    EXPECT_GE(s["lines"][2]["bad"].get<int>(), 1);
    ASSERT_EQ(s["samples"].size(), 1u);
    EXPECT_NEAR(s["samples"][0][1].get<double>(), ra, 1e-4);
    bool hello = false;
    for (auto& x : s["replies"])
        hello |= x["text"] == "zq4m: hello" && x["line"] == 3;
    EXPECT_TRUE(hello) << s["replies"].dump();

    // A long run: a status packet and a text each cycle; what is kept stays bounded.
    for (int i = 0; i < 3000; ++i) {
        r->tlm_count = 501 + i;
        feed(3, tp::cat_bytes({tp::gml2(*r), tp::text("line " + std::to_string(i) + "\n")}));
    }
    s = state();
    EXPECT_EQ(s["tlm"]["tlm_count"], 3500);
    EXPECT_EQ(s["samples"].size(), 100u);
    EXPECT_LE(s["replies"].size(), 256u);
    EXPECT_EQ(s["replies"].back()["text"], "line 2999");
}

gnd_packet pkt(int kind, int line)
{
    gnd_packet p;
    std::memset(&p, 0, sizeof p);
    p.kind = kind;
    p.line = line;
    p.length = 10;
    return p;
}

void rot(double* A, int axis, double a)
{
    double ex[4] = {0, 0, 0, a};
    ex[axis] = 1;
    lisEx2A(A, ex);
}

// The attitude error against truth, with the shim and the camera's mounting taken out of the ACS
// attitude: before a real identification, the rotation since acquisition it carries (the
// published qr taken out) against the true rotation since the exposure the acquisition targets
// were found in; after one, the inertial attitude against the true attitude.
TEST_F(Web, AttitudeErrorAgainstTruth)
{
    struct Case {
        const char* what;
        bool identified;    // qr is not the identity
        bool inertial;      // identified (lis_stage 2), with "listest" input and switch
        bool mounted;       // shim and alignment not zero
        int axis;
        double arcsec;
    } cases[] = {{"since acquisition, x", false, false, false, 0, 10},
                 {"since acquisition, boresight", false, false, false, 2, -40},
                 {"after an identification in test mode, y", true, false, false, 1, 7},
                 {"since acquisition, shim and mounting, x", true, false, true, 0, -12},
                 {"inertial, y", true, true, false, 1, 9},
                 {"inertial, shim and mounting, boresight", true, true, true, 2, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = zq4m_test_root() + "/truth.txt";
        // Two exposures: the acquisition one, and a later one turned by a few degrees.
        double A0[9], R[9], A1[9];
        double e0[4] = {0.3, 0.5, 0.81240384, 1.1};
        lisEx2A(A0, e0);
        rot(R, 1, 0.05);
        mm(A1, R, A0);
        const double s0[5][2] = {{100, 100}, {300, 50}, {500, 400}, {650, 200}, {50, 420}};
        const double s1[5][2] = {{120, 90}, {320, 40}, {520, 390}, {670, 190}, {70, 410}};
        {
            std::ofstream f(path);
            f << "# truth\n";
            for (int e = 0; e < 2; ++e) {
                const double* A = e ? A1 : A0;
                f << "exposure " << e << " tick 1 time 0\npointing 1 2 3\nq 0 0 0 1\nmatrix";
                for (int i = 0; i < 9; ++i)
                    f << " " << std::setprecision(17) << A[i];
                f << "\n";
                for (auto& s : e ? s1 : s0)
                    f << "star " << 100 + e << " " << s[0] << " " << s[1] << " 5.0 100\n";
                f << "end " << e << " 5\n";
            }
        }
        make(path.c_str(), false);
        gnd_packet g = pkt(GND_GML2, 3);
        g.gml2.qr[3] = 1;
        // An inertial attitude is only of a real identification: its qr is the acquisition
        // exposure's attitude, here off by a minute of arc (which the rotation since
        // acquisition does not see, and the inertial attitude does not hold: see below).
        double qr[4] = {0, 0, 0, 1};
        if (c.inertial) {
            double Q[9], QA0[9];
            rot(Q, 0, 60 * ARCSEC);
            mm(QA0, Q, A0);
            lisA2q(qr, QA0);
        }
        else if (c.identified)
            qr[0] = 0.5, qr[3] = 0.8660254;
        for (int i = 0; i < 4; ++i)
            g.gml2.qr[i] = static_cast<float>(qr[i]);
        const double nq = std::sqrt(g.gml2.qr[0] * g.gml2.qr[0] + g.gml2.qr[1] * g.gml2.qr[1] +
                                    g.gml2.qr[2] * g.gml2.qr[2] + g.gml2.qr[3] * g.gml2.qr[3]);
        for (int i = 0; i < 4; ++i)
            qr[i] = g.gml2.qr[i] / nq;
        if (c.inertial) {
            g.gml2.status = 0x40000;
            g.gml2.lis_stage = 2;
            g.gml2.dibs = g.gml2.sibs = 0x0C;
        } else if (c.identified) {
            g.gml2.lis_stage = 2;  // identified in test mode: no "listest"
            g.gml2.dibs = g.gml2.sibs = 0x08;
        }
        // Rows 0 to 2 carry the shim (yaw, pitch, roll) and the mounting (3-1-3) angles.
        const float shim[3] = {0.001f, -0.002f, 0.003f}, align[3] = {0.3f, 0.02f, -0.25f};
        for (int i = 0; i < 5; ++i) {
            g.gml2.k = i;
            g.gml2.e = i < 3 && c.mounted ? shim[i] : 0;
            g.gml2.d = i < 3 && c.mounted ? align[i] : 0;
            g.gml2.acq = {};
            g.gml2.acq.index = i;
            g.gml2.acq.x = static_cast<float>(s0[i][0]);
            g.gml2.acq.y = static_cast<float>(s0[i][1]);
            g.gml2.acq.flux = 500;
            g.gml2.trk.index = 20;
            g.gml2.trk2.index = 21;
            gnd_web_packet(w, &g, mono());
        }
        gnd_packet h = pkt(GND_HRTB, 4);
        for (int i = 0; i < 8; ++i) {
            h.hrtb.trk[i].index = i;
            if (i < 5) {
                h.hrtb.trk[i].state = 1;
                h.hrtb.trk[i].x = static_cast<float>(s1[i][0] + 0.1);
                h.hrtb.trk[i].y = static_cast<float>(s1[i][1] - 0.1);
            }
        }
        gnd_web_packet(w, &h, mono());
        // The ACS attitude N S T L: the true rotation since acquisition turned by the error,
        // after the published identification (inertial: the true attitude turned by the
        // error), then the shim and the mounting.
        double T[9], At[9], E[9], ET[9], L[9], M[9], S[9], N[9], SM[9], NSM[9];
        rot(E, c.axis, c.arcsec * ARCSEC);
        lisq2A(L, qr);
        if (c.inertial) {
            mm(M, E, A1);
        } else {
            mInv(At, A0);
            mm(T, A1, At);
            mm(ET, E, T);
            mm(M, ET, L);
        }
        const double shimd[3] = {c.mounted ? shim[0] : 0.0f, c.mounted ? shim[1] : 0.0f, c.mounted ? shim[2] : 0.0f};
        const double alignd[3] = {c.mounted ? align[0] : 0.0f, c.mounted ? align[1] : 0.0f,
                                  c.mounted ? align[2] : 0.0f};
        lisEa2A(S, LIS_E123, shimd);
        lisEa2A(N, LIS_E313, alignd);
        mm(SM, S, M);
        mm(NSM, N, SM);
        gnd_packet a = pkt(GND_ACS, 2);
        lisA2q(a.acs.q_acs, NSM);
        gnd_web_packet(w, &a, mono());
        gnd_web_tick(w);
        json s = state();
        ASSERT_TRUE(s["truth"].get<bool>());
        ASSERT_TRUE(s["error"].is_array()) << s["error"];
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(std::fabs(s["error"][i].get<double>()), i == c.axis ? std::fabs(c.arcsec) : 0, 0.01)
                << "axis " << i;
        // Sign: the error about the axis has the sign of the turn.
        EXPECT_GT(s["error"][c.axis].get<double>() * c.arcsec, 0);
        EXPECT_EQ(s["errors"].size(), 1u);
        EXPECT_EQ(s["error_of"], c.inertial ? "inertial attitude" : "rotation since acquisition");
        gnd_web_destroy(w);
        w = nullptr;
    }
}

// Open pages get the state pushed; each push carries only the samples it has not sent.
TEST_F(Web, StreamPushesNewSamplesOnly)
{
    make();
    auto r = tp::record(1);
    feed(3, tp::gml2(*r));
    httplib::Client cli("127.0.0.1", port);
    std::vector<json> events;
    std::string buf;
    auto res = cli.Get("/events", [&](const char* data, std::size_t n) {
        buf.append(data, n);
        std::size_t at;
        while ((at = buf.find("\n\n")) != std::string::npos) {
            std::string ev = buf.substr(0, at);
            buf.erase(0, at + 2);
            if (ev.rfind("data: ", 0) == 0)
                events.push_back(json::parse(ev.substr(6)));
            if (events.size() == 1) {
                r->tlm_count = 2;
                feed(3, tp::gml2(*r));
                r->tlm_count = 3;
                feed(3, tp::gml2(*r));
            }
        }
        return events.size() < 3;
    });
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0]["samples"].size(), 1u);
    std::size_t later = 0;
    for (std::size_t i = 1; i < events.size(); ++i)
        later += events[i]["samples"].size();
    EXPECT_EQ(later, 2u);
    EXPECT_EQ(events.back()["tlm"]["tlm_count"], 3);
}

// Image lines land in the active area de-interlaced: stored line L is frame row 2L or, from
// line 263, 2(L - 263) + 1; the active area starts at row 40, column 210.
TEST_F(Web, ImageLinesAreDeinterlaced)
{
    make();
    feed(3, tp::cat_bytes({tp::image_line(0, 1), tp::image_line(20, 5), tp::image_line(263 + 20, 9), tp::image_end()}));
    json s = state();
    EXPECT_EQ(s["image"]["lines"], 3);
    EXPECT_TRUE(s["image"]["done"].get<bool>());
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Get("/image");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->body.size(), 740u * 460u);
    auto px = [&](int x, int y) { return static_cast<std::uint8_t>(res->body[static_cast<std::size_t>(y * 740 + x)]); };
    // Line 20 is row 40 (active row 0), line 283 row 41 (active row 1); pixel = seed + 7 i + line.
    EXPECT_EQ(px(0, 0), static_cast<std::uint8_t>(5 + 7 * 210 + 20));
    EXPECT_EQ(px(5, 0), static_cast<std::uint8_t>(5 + 7 * 215 + 20));
    EXPECT_EQ(px(0, 1), static_cast<std::uint8_t>(9 + 7 * 210 + 283));
    EXPECT_EQ(px(0, 2), 0);
}

// The compressed image's picture: only a PNG the station handed over is served, whatever the
// request asks for; a path that is not one (a link, a directory, another file, nothing) keeps
// the picture shown before.
TEST_F(Web, PictureIsOnlyWhatTheStationWrote)
{
    make();
    const std::string dir = zq4m_test_root(), png = dir + "/pit.1.png", png2 = dir + "/pit.2.png";
    std::vector<std::uint8_t> grey(740 * 460, 7);
    ASSERT_EQ(gpi_png_write(png.c_str(), grey.data(), 740, 460), 0);
    grey[0] = 200;
    ASSERT_EQ(gpi_png_write(png2.c_str(), grey.data(), 740, 460), 0);
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Get("/picture.png");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_FALSE(state()["image"].contains("url"));

    ASSERT_EQ(gnd_web_picture(w, png.c_str(), 3, 29, 0), 0);
    json im = state()["image"];
    EXPECT_EQ(im["source"], "compressed");
    EXPECT_EQ(im["planes"], 3);
    EXPECT_EQ(im["lowest_bit"], 29);
    EXPECT_FALSE(im["done"].get<bool>());
    EXPECT_EQ(im["url"], "picture.png?v=" + std::to_string(im["version"].get<long long>()));
    std::ifstream f(png, std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    std::ofstream(dir + "/notes.txt") << "not a picture\n";
    ASSERT_EQ(symlink(png2.c_str(), (dir + "/link.png").c_str()), 0);
    for (const std::string& bad : {dir + "/link.png", dir, dir + "/notes.txt", dir + "/none.png"})
        EXPECT_EQ(gnd_web_picture(w, bad.c_str(), 4, 28, 0), -1) << bad;
    EXPECT_EQ(state()["image"]["planes"], 3);

    // The query names no file: every request gets the picture handed over.
    for (const char* path : {"/picture.png?v=1", "/picture.png?path=/etc/passwd", "/picture.png?v=../../notes.txt"}) {
        res = cli.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
        EXPECT_EQ(res->get_header_value("X-Image-Planes"), "3");
        EXPECT_TRUE(res->body == want) << path;
    }
    for (const char* path : {"/pit.1.png", "/../pit.1.png", "/notes.txt"}) {
        res = cli.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }

    // The image ends whole, with the planes it had.
    ASSERT_EQ(gnd_web_picture(w, png2.c_str(), 3, 29, 1), 0);
    im = state()["image"];
    EXPECT_TRUE(im["done"].get<bool>());
    EXPECT_FALSE(im["cut"].get<bool>());
    res = cli.Get("/picture.png");
    ASSERT_TRUE(res);
    std::vector<std::uint8_t> got;
    int wd = 0, ht = 0;
    std::ofstream(dir + "/got.png", std::ios::binary) << res->body;
    ASSERT_EQ(gpi_png_read((dir + "/got.png").c_str(), &got, &wd, &ht), 0);
    EXPECT_EQ(got[0], 200);
    EXPECT_EQ(got[1], 7);
}

// Identified stars are labelled by catalogue number: the acquisition targets the tracker
// matched carry the entry of its star table, and the table whose check the status packets
// carry gives the number; with no such table at hand the entries are shown and the page says so.
// Writes a star table of 50 entries, entry i being catalogue number first + 3i; returns the
// check the worker computes on the table it reads back.
std::uint16_t write_table(const std::string& path, int first)
{
    std::vector<lisStar> t(50);
    for (int i = 0; i < 50; ++i)
        t[static_cast<std::size_t>(i)] = lisStar{i, first + 3 * i, 0.01 * i, -0.02 * i, static_cast<std::int16_t>(i), {}};
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_EQ(lisDumpStars(f, t.data(), 50), 50);
    std::fclose(f);
    std::vector<lisStar> back(LIS_MAX_STARS);
    f = std::fopen(path.c_str(), "rb");
    int n = lisReadStars(back.data(), LIS_MAX_STARS, f);
    std::fclose(f);
    return lis_scat_crc(back.data(), n);
}

TEST_F(Web, IdentifiedStarsCarryTheirCatalogueNumbers)
{
    const std::string dir = zq4m_test_root(), normal = dir + "/lis.8.cat.s.dat", custom = dir + "/user.cat.s.dat";
    const std::uint16_t crc_normal = write_table(normal, 1000);
    gnd_web_config cfg;
    cfg.framings = framings;
    cfg.nframings = 2;
    cfg.stars = normal.c_str();
    cfg.user_stars = custom.c_str();
    w = gnd_web_create(&cfg);
    ASSERT_NE(w, nullptr);
    gnd_web_tick(w);

    // Targets 0..3 acquired, 0, 1 and 3 matched to entries 4, 0 and 49; target 1 is tracked.
    auto status = [&](std::uint16_t crc) {
        gnd_packet g = pkt(GND_GML2, 3);
        g.gml2.qr[3] = 1;
        const int star[4] = {4, 0, 0, 49}, votes[4] = {5, 3, 0, 2};
        for (int i = 0; i < 4; ++i) {
            g.gml2.k = 4;
            g.gml2.g[0] = static_cast<std::uint8_t>(crc >> 8);
            g.gml2.g[1] = static_cast<std::uint8_t>(crc & 0xFF);
            g.gml2.acq = {};
            g.gml2.acq.index = i;
            g.gml2.acq.x = 100.0f + 50 * i;
            g.gml2.acq.y = 200.0f;
            g.gml2.acq.flux = 500;
            g.gml2.acq.star = star[i];
            g.gml2.acq.votes = votes[i];
            g.gml2.trk = {};
            g.gml2.trk.index = 1;
            g.gml2.trk.state = 1;
            g.gml2.trk.flux = 400;
            g.gml2.trk.x = 152.5f;
            g.gml2.trk.y = 203.0f;
            g.gml2.trk2.index = 21;
            gnd_web_packet(w, &g, mono());
        }
    };
    struct Want {
        int i, entry;
        double x, y;
    };
    const Want want[3] = {{0, 4, 100, 200}, {1, 0, 152.5, 203}, {3, 49, 250, 200}};
    auto check = [&](int first) {
        json s = state();
        const json& id = s["identified"];
        ASSERT_EQ(id.size(), 3u) << id;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(id[k]["i"], want[k].i);
            EXPECT_EQ(id[k]["entry"], want[k].entry);
            EXPECT_DOUBLE_EQ(id[k]["x"].get<double>(), want[k].x);
            EXPECT_DOUBLE_EQ(id[k]["y"].get<double>(), want[k].y);
            if (first >= 0)
                EXPECT_EQ(id[k]["star"], first + 3 * want[k].entry);
            else
                EXPECT_TRUE(id[k]["star"].is_null());
        }
    };
    status(crc_normal);
    {
        SCOPED_TRACE("the normal table");
        check(1000);
        EXPECT_NE(state()["identified_from"].get<std::string>().find("normal"), std::string::npos);
    }
    {
        SCOPED_TRACE("a table the station does not have");
        status(static_cast<std::uint16_t>(crc_normal ^ 0x5555));
        check(-1);
        EXPECT_NE(state()["identified_from"].get<std::string>().find("not one the station has"), std::string::npos);
    }
    {
        SCOPED_TRACE("the custom table, written while the station runs");
        const std::uint16_t crc_custom = write_table(custom, 5000);
        ASSERT_NE(crc_custom, crc_normal);
        gnd_web_tick(w);
        status(crc_custom);
        check(5000);
        EXPECT_NE(state()["identified_from"].get<std::string>().find("custom"), std::string::npos);
    }
}

// A tracker that loses its lock and acquires other stars: its telemetry, one cycle at a time.
// Each cycle sends a status packet on the GSE line (and on its copy, a packet behind) and the
// target packet on the second GSE line; a status packet carries one acquisition row of the
// 32, so after the new acquisition the rows of the old one come round only bit by bit.
struct Reacquiring {
    gnd_web* w;
    std::unique_ptr<zq4813_rec> r;
    gnd_reader line[5];
    tp::Bytes behind;                                   // the copy's packet still to come

    static constexpr int N = 12;  // targets of each acquisition
    // Acquisition a (0 or 1): target i at its own place, identified as table entry 1 + i
    // (the first) or 30 + i (the second); tracked half a pixel off.
    static double ax(int a, int i) { return a ? 60 + 55 * i : 40 + 55 * i; }
    static double ay(int a, int i) { return a ? 350 - 20 * i : 100 + 20 * i; }
    static int entry(int a, int i) { return a ? 30 + i : 1 + i; }

    Reacquiring(gnd_web* web, std::uint16_t crc, int count) : w(web), r(tp::record(count))
    {
        for (int l = 1; l <= 4; ++l)
            gnd_reader_init(&line[l], l);
        r->lis.scat_crc = crc;
        r->acq_result = 0;
        r->workers[ZQ4M_WID_ACQ].wcount = 1;
    }
    void feed(int l, const tp::Bytes& b)
    {
        gnd_feed(&line[l], b.data(), static_cast<int>(b.size()),
                 [](const gnd_packet* p, void* ctx) { gnd_web_packet(static_cast<gnd_web*>(ctx), p, mono()); }, w);
    }
    void cycle()
    {
        tp::Bytes g = tp::gml2(*r);
        feed(3, g);
        if (!behind.empty())
            feed(1, behind);
        behind = g;
        feed(4, tp::hrtb(*r));
        ++r->tlm_count;
    }
    // The acquisition worker's run: new targets, not yet identified.
    void acquire(int a)
    {
        ++r->workers[ZQ4M_WID_ACQ].wcount;
        for (int i = 0; i < 32; ++i) {
            zq4m_target t{};
            if (i < N) {
                t.x = static_cast<int>(ax(a, i));
                t.y = static_cast<int>(ay(a, i));
                t.flux = 3000;
                t.state = ZQ4M_TS_MEASURED;
            }
            r->targets_acq[i] = t;
            tp::set_d(&t.dx, 0.5);
            r->targets_trk[i] = t;
        }
    }
    void identify(int a)
    {
        for (int i = 0; i < N; ++i) {
            r->targets_acq[i].star = entry(a, i);
            r->targets_acq[i].votes = 5;
        }
        r->lis_stage = 2;
    }
    void state(int seq, int lis, bool locked)
    {
        r->seq_state = seq;
        r->lis_stage = lis;
        r->status = locked ? r->status | ZQ4M_ST_LOCKED : r->status & ~ZQ4M_ST_LOCKED;
    }
};

// After a new acquisition the page puts no star of the old one on a target: an acquisition
// row still of the old one is not paired with the target now tracked at its index, nor shown,
// until it comes round again; then every target of the new one is labelled. The station
// tells acquisitions apart by the sequence it sees (idle, acquisition frame and run, tracking
// again), the identification stage starting again, and the acquisition worker's job count;
// when loss, acquisition and identification all fall between two status packets, only that
// count (sent in one status packet of eight) tells, and only from then on is the page sure.
TEST_F(Web, ANewAcquisitionPutsNoStarOfTheOldOneOnItsTargets)
{
    const std::string table = zq4m_test_root() + "/lis.8.cat.s.dat";
    const std::uint16_t crc = write_table(table, 1000);
    struct Case {
        const char* what;
        bool seen;          // the station sees idle and the acquisition (sequence 0, 1, 2)
        bool identifying;   // the station sees the new lock before its identification
        bool restart;       // the flight software started again, counting from 0
    };
    const Case cases[] = {
        {"idle, acquisition and tracking seen", true, true, false},
        {"lost and acquired between two packets, identification seen", false, true, false},
        {"lost, acquired and identified between two packets", false, false, false},
        {"started again and acquired", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gnd_web_config cfg;
        cfg.framings = framings;
        cfg.nframings = 2;
        cfg.stars = table.c_str();
        gnd_web* web = gnd_web_create(&cfg);
        ASSERT_NE(web, nullptr);
        gnd_web_tick(web);
        // The 16-bit count wraps on the way (but not where the flight software starts again).
        Reacquiring t(web, crc, c.restart ? 1004 : 65500);
        // Every identified target is one of acquisition a, labelled with its star, at its
        // tracked place.
        auto labels = [&](int a) {
            json id = json::parse(gnd_web_state_json(web))["identified"];
            std::set<int> seen;
            for (const json& s : id) {
                const int i = s["i"];
                EXPECT_TRUE(i >= 0 && i < Reacquiring::N) << s;
                EXPECT_EQ(s["entry"], Reacquiring::entry(a, i)) << s;
                EXPECT_EQ(s["star"], 1000 + 3 * Reacquiring::entry(a, i)) << s;
                // Where it is tracked, or where it was acquired while its tracked row is
                // still of the old acquisition.
                const double x = s["x"].get<double>();
                EXPECT_TRUE(x == Reacquiring::ax(a, i) + 0.5 || x == Reacquiring::ax(a, i)) << s;
                EXPECT_DOUBLE_EQ(s["y"].get<double>(), Reacquiring::ay(a, i)) << s;
                seen.insert(i);
            }
            return seen.size();
        };
        t.state(4, 2, true);
        t.acquire(0);
        t.identify(0);
        // The new acquisition falls just after the acquisition worker's row: its count comes
        // only seven packets later.
        for (int k = 0; k < 41; ++k)
            t.cycle();
        ASSERT_EQ(t.r->tlm_count % 8, 5);
        EXPECT_EQ(labels(0), static_cast<std::size_t>(Reacquiring::N));

        if (c.restart) {
            t.r->tlm_count = 0;
            t.r->workers[ZQ4M_WID_ACQ].wcount = 0;
        }
        if (c.seen) {
            t.state(0, 0, false);
            t.cycle();
            t.state(1, 0, false);
            t.cycle();
            t.state(2, 0, false);
            t.r->acq_result = 3;
            t.cycle();
            t.r->acq_result = 0;
        }
        t.acquire(1);
        int sure = 0;  // status packets until the station can tell
        if (c.identifying) {
            t.state(4, 1, true);
            for (int k = 0; k < 5; ++k) {
                t.cycle();
                labels(1);
            }
        } else {
            sure = (4 - t.r->tlm_count % 8 + 8) % 8 + 1;
        }
        t.identify(1);
        t.state(4, 2, true);
        for (int k = 0; k < 40; ++k) {
            t.cycle();
            if (k + 1 >= sure)
                labels(1);
        }
        EXPECT_EQ(labels(1), static_cast<std::size_t>(Reacquiring::N));
        gnd_web_destroy(web);
    }
}

// A request answered without a socket gets what the server gives: the same checks, the same
// routes, the query naming nothing.
TEST_F(Web, RequestsWithoutASocketAreAnsweredAsServed)
{
    make();
    const std::string host = "Host: " + this->host() + "\n", page = host + "Origin: " + origin() + "\n";
    const std::string token = std::string("X-Zq4m-Token: ") + gnd_web_token(w) + "\nContent-Type: application/json\n";
    const std::string good = R"({"line":3,"framing":"plain","text":"sync 1"})";
    struct Case {
        const char* method;
        std::string target, headers, body;
        int status;
    } cases[] = {
        {"GET", "/state", host, "", 200},
        {"GET", "/state?x=%2e%2e%2f&y", host, "", 200},
        {"GET", "/state", "Host: attacker.example\n", "", 403},
        {"GET", "/picture.png?v=../../etc/passwd", host, "", 404},
        {"GET", "/events", host, "", 200},
        {"GET", "/%2e%2e/app.js", host, "", 404},
        {"GET", "/app.js", host, "", 200},
        {"POST", "/command", page + token, good, 200},
        {"POST", "/command", host + token, good, 403},
        {"POST", "/command?line=3", page, good, 403},
    };
    for (const Case& c : cases) {
        std::string reply;
        EXPECT_EQ(gnd_web_request(w, c.method, c.target, c.headers, c.body, &reply), c.status)
            << c.method << " " << c.target << ": " << reply;
    }
    gnd_web_cmd cmd;
    ASSERT_EQ(gnd_web_take(w, &cmd), 1);
    EXPECT_STREQ(cmd.text, "sync 1");
    EXPECT_EQ(gnd_web_take(w, &cmd), 0);
    // The stream answered here was let go: pages can still open theirs.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(gnd_web_request(w, "GET", "/events", host, "", nullptr), 200);
}

// An exposure of the truth file whose matrix is not a rotation (scaled, skewed, a mirror, not
// numbers) is not taken: no error is measured against it.
TEST_F(Web, TruthMatricesThatAreNotRotationsAreNotTaken)
{
    const std::string path = zq4m_test_root() + "/truth-bad.txt";
    {
        std::ofstream f(path);
        const char* const matrices[] = {"0 1 0 -1 0 0 0 0 1", "2 0 0 0 2 0 0 0 2", "1 0.1 0 0 1 0 0 0 1",
                                        "1 0 0 0 1 0 0 0 -1", "nan 0 0 0 1 0 0 0 1"};
        int n = 0;
        for (const char* m : matrices) {
            f << "exposure " << n << "\nmatrix " << m << "\nstar 7 10 20 5.0 100\nend " << n << "\n";
            ++n;
        }
    }
    make(path.c_str(), false);
    gnd_web_tick(w);
    json s = state();
    ASSERT_TRUE(s["truth"].get<bool>());
    EXPECT_EQ(s["truth_exposure"], 0);  // only the first, a turn about the boresight
}

// Star lines whose numbers no frame can hold (a catalogue number out of range, a position or a
// magnitude far beyond any frame, not numbers) are skipped; the good stars of the exposure stay.
TEST_F(Web, TruthStarsOutOfRangeAreSkipped)
{
    const std::string path = zq4m_test_root() + "/truth-stars.txt";
    {
        std::ofstream f(path);
        f << "exposure 3\nmatrix 1 0 0 0 1 0 0 0 1\n";
        f << "star 7 10 20 5.0 100\n";
        const char* const bad[] = {"1.33801e+12 10 20 5.0 100", "-1 10 20 5.0 100", "8 1e40 20 5.0 100",
                                   "9 10 -1e40 5.0 100",        "10 10 20 1e300 100", "nan 10 20 5.0 100",
                                   "11 inf 20 5.0 100"};
        for (const char* b : bad)
            f << "star " << b << "\n";
        f << "star 12 30 40 6.5 50\nend 3\n";
    }
    make(path.c_str(), false);
    gnd_web_tick(w);
    json s = state();
    ASSERT_TRUE(s["truth"].get<bool>());
    EXPECT_EQ(s["truth_exposure"], 3);
    ASSERT_EQ(s["truth_stars"].size(), 2u) << s["truth_stars"].dump();
    EXPECT_EQ(s["truth_stars"][0][0], 7);
    EXPECT_EQ(s["truth_stars"][1][0], 12);
    EXPECT_FLOAT_EQ(s["truth_stars"][1][1].get<float>(), 30.0f);
}

}  // namespace
