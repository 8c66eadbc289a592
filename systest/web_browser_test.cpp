// The ground station's page in a real browser against the running system: headless Chromium
// (ground/web/browser_check.cjs) reads the attitude and the lock the page shows, which must be
// those of the decoded telemetry; a command typed in the page's command box reaches the GSE
// line; a request without the token is refused; the compressed image of the acquisition frame
// appears and refines as its planes arrive; the screenshot is not blank.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <tuple>
#include <thread>
#include <unistd.h>

#include "ground/gnd.h"
#include "lib/work.h"
#include "systest/system.h"
#include "plat/testutil.h"

using json = nlohmann::json;

namespace {

std::string run(const std::string& cmd, int* status)
{
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

TEST(WebBrowser, PageShowsTheTelemetryAndSendsCommands)
{
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is installed by scripts/deps.sh";
    ASSERT_EQ(access(ZQ4M_PLAYWRIGHT "/node_modules/playwright-core/package.json", R_OK), 0)
        << "playwright-core is installed into the build tree at configure time (ground/web/vendor.cmake)";
    zq4m_system sys;
    sys.up_args = {"--web", "0"};
    // Orion's belt with "acquire" held: the compression worker is released only by an
    // acquisition that finds it waiting, so the sequence is freed once it has reported and the
    // page is open, and the page sees the acquisition frame's image arrive plane by plane.
    std::string scn = zq4m_read_file(ZQ4M_SOURCE_DIR "/data/scenarios/orion.scn");
    // The scenario holds "acquire" at the start and frees it later itself: the test frees it.
    ASSERT_NE(scn.find("dibs 0 0x1C\n"), std::string::npos);
    const std::string freed_later = "dibs 3 0x0C\n";
    ASSERT_NE(scn.find(freed_later), std::string::npos);
    scn.erase(scn.find(freed_later), freed_later.size());
    ASSERT_TRUE(zq4m_system_start(&sys, scn));
    std::string url;
    ASSERT_TRUE(zq4m_wait_for([&] {
        std::smatch m;
        std::string txt = zq4m_read_file(sys.run + "/gse.txt");
        static const std::regex re("page at (http://127\\.0\\.0\\.1:[0-9]+/)");
        if (std::regex_search(txt, m, re))
            url = m[1];
        return !url.empty();
    }, 60));

    // With the serial command monitor running, the command sets the tracker id that every
    // status packet carries; without it, the tracker's end of the GSE line is read here.
    bool monitor = access(ZQ4M_BINARY_DIR "/bin/zq4m_mon2", X_OK) == 0;
    int tracker_end = -1;
    if (!monitor) {
        tracker_end = open((sys.run + "/dev/ser3").c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
        ASSERT_GE(tracker_end, 0);
    }
    const std::string command = "tracker set 42";
    std::string shot = sys.run + "/page.png", ready = sys.run + "/page.ready";
    bool freed = false;
    std::thread release([&] {
        freed = zq4m_wait_for([&] {
            return sys.rec->workers[ZQ4M_WID_PIT].rcvid > 0 && sys.rec->workers[ZQ4M_WID_LIS].rcvid > 0 &&
                   access(ready.c_str(), F_OK) == 0;
        }, 240);
        board_set_dibs(sys.board, 0x0C);
    });
    int status;
    std::string out = run("node " ZQ4M_SOURCE_DIR "/ground/web/browser_check.cjs " ZQ4M_PLAYWRIGHT " " + url + " " +
                              shot + " '" + command + "' --ready " + ready + " --image 3 --ident 3",
                          &status);
    release.join();
    EXPECT_TRUE(freed) << "the compression worker never reported, or the page never opened";
    ASSERT_EQ(status, 0) << out;
    json r = json::parse(out, nullptr, false);
    ASSERT_TRUE(r.is_object()) << out;
    std::printf("page: %s\n", out.c_str());

    // The shown attitude is that of a decoded ACS packet: the same quaternion, and the same
    // RA, Dec and roll to the digits shown.
    bool acs_found = false, gml2_found = false;
    for (const std::string& line : zq4m_gse_log(&sys)) {
        json p = json::parse(line, nullptr, false);
        if (!p.is_object() || !p.value("ok", false))
            continue;
        if (p["type"] == "acs" && p["tlm_count"] == r["acs_tlm"]) {
            double q[4], ra, dec, roll;
            bool same = true;
            for (int i = 0; i < 4; ++i) {
                q[i] = p["q_acs"][i].get<double>();
                same &= std::fabs(q[i] - r["q"][i].get<double>()) < 1e-12;
            }
            if (!same)
                continue;
            acs_found = true;
            ASSERT_EQ(gnd_q2radec(q, &ra, &dec, &roll), 0);
            EXPECT_NEAR(r["ra"].get<double>(), ra, 6e-6);
            EXPECT_NEAR(r["dec"].get<double>(), dec, 6e-6);
            EXPECT_NEAR(r["roll"].get<double>(), roll, 6e-6);
        }
        // The lock and the sequence state shown are those of the status packet shown.
        if (p["type"] == "gml2" && p["line"] == 3 && p["tlm_count"] == r["tlm"]) {
            gml2_found = true;
            EXPECT_EQ(r["locked"].get<bool>(), (p["status"].get<std::uint32_t>() & 0x40000) != 0);
            EXPECT_EQ(r["seq"].get<std::string>().substr(0, 1), std::to_string(p["seq_state"].get<int>()));
        }
    }
    EXPECT_TRUE(acs_found) << "the page's attitude is in no decoded ACS packet";
    EXPECT_TRUE(gml2_found) << "the page's status is in no decoded status packet";
    EXPECT_TRUE(r["locked"].get<bool>());

    // The command typed in the page reached the line, framed plain; the one without the token
    // did not.
    EXPECT_EQ(r["no_token"], 403);
    if (monitor) {
        EXPECT_TRUE(zq4m_wait_for([&] {
            for (const std::string& line : zq4m_gse_log(&sys))
                if (zq4m_json_str(line, "type") == "gml2" && zq4m_json_num(line, "tracker_id") == 42)
                    return true;
            return false;
        }, 60)) << "no status packet carries the tracker id set from the page";
    } else {
        std::string got;
        EXPECT_TRUE(zq4m_wait_for([&] {
            char buf[4096];
            ssize_t k;
            while ((k = read(tracker_end, buf, sizeof buf)) > 0)
                got.append(buf, static_cast<std::size_t>(k));
            return got.find(command + "\n") != std::string::npos;
        }, 30)) << got;
        close(tracker_end);
    }
    EXPECT_NE(r["history"].get<std::string>().find(command), std::string::npos);

    // The image appeared and refined: the pictures drawn hold more and more planes, and the
    // last one is a picture of the sky, not a flat field.
    const json& planes = r["image_planes"];
    ASSERT_TRUE(planes.is_array() && planes.size() >= 2) << out;
    for (std::size_t i = 1; i < planes.size(); ++i)
        EXPECT_GT(planes[i].get<int>(), planes[i - 1].get<int>()) << planes;
    EXPECT_GE(planes.back().get<int>(), 3);
    EXPECT_GT(r["image_greys"].get<int>(), 8);
    EXPECT_EQ(r["image_info"].get<std::string>().rfind("compressed: ", 0), 0u) << r["image_info"];

    // The identification ran on the acquisition frame: the stars it matched are labelled with
    // their catalogue numbers, each that of the star the emulator rendered there, and the
    // page compares the inertial attitude with the truth.
    std::vector<std::vector<std::tuple<int, double, double>>> exposures;
    {
        std::ifstream f(sys.run + "/emu/truth.txt");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("exposure ", 0) == 0)
                exposures.emplace_back();
            int hip;
            double x, y;
            if (!exposures.empty() && std::sscanf(line.c_str(), "star %d %lf %lf", &hip, &x, &y) == 3)
                exposures.back().emplace_back(hip, x, y);
        }
    }
    ASSERT_FALSE(exposures.empty());
    int labelled = 0;
    for (const json& id : r["identified"]) {
        if (id["star"].is_null())
            continue;
        ++labelled;
        const int hip = id["star"].get<int>();
        const double x = id["x"].get<double>(), y = id["y"].get<double>();
        bool there = false;
        for (std::size_t e = exposures.size() > 50 ? exposures.size() - 50 : 0; e < exposures.size() && !there; ++e)
            for (auto [h, sx, sy] : exposures[e])
                there |= h == hip && std::hypot(sx - x, sy - y) < 2.0;
        EXPECT_TRUE(there) << "HIP " << hip << " is not the star rendered at " << x << ", " << y;
    }
    EXPECT_GE(labelled, 3);
    EXPECT_NE(r["identified_from"].get<std::string>().find("normal"), std::string::npos) << r["identified_from"];
    EXPECT_NE(r["truth_err"].get<std::string>().find("inertial attitude"), std::string::npos) << r["truth_err"];

    // Nothing fetched from elsewhere, no script errors, and a screenshot with a picture in it.
    EXPECT_TRUE(r["foreign"].empty()) << r["foreign"];
    EXPECT_TRUE(r["errors"].empty()) << r["errors"];
    EXPECT_GT(r["colours"].get<int>(), 100);
    std::ifstream png(shot, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    zq4m_system_stop(&sys);
}

}  // namespace
