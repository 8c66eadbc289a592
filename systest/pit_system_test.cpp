// Compressed images on the running system: the worker codes the acquisition frame, the
// stream flows on the GSE lines behind telemetry, and the ground station saves the picture.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "ground/image.h"
#include "lib/work.h"
#include "pit/pit.h"
#include "systest/system.h"

namespace {

// Orion's belt, the "pit" input inactive (compression on), "acquire" held at the start: the
// worker is released only by an acquisition that finds it waiting, and a held-still sky is
// acquired once, so the sequence is freed once the worker has reported.
const char* const kOrion = "seed 3\npointing 83.8 -1.2 0\ndibs 0 0x18\n";

std::vector<std::string> files(const std::string& dir, const std::string& prefix, const std::string& suffix)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() >= prefix.size() + suffix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
                n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct PitSystem : testing::Test {
    zq4m_system sys;
    void TearDown() override { zq4m_system_stop(&sys); }
};

}  // namespace

TEST_F(PitSystem, ImageReachesTheGroundBehindTelemetry)
{
    ASSERT_TRUE(zq4m_system_start(&sys, kOrion)) << "system did not come up";
    ASSERT_TRUE(zq4m_wait_for([&] { return sys.rec->workers[ZQ4M_WID_PIT].rcvid > 0; }, 180))
        << "zq4m_pit never reported for work";
    board_set_dibs(sys.board, 0x08);
    // The first acquisition releases the worker; the image ends within a second per plane.
    auto log_has_end = [&] {
        for (auto& l : zq4m_gse_log(&sys))
            if (zq4m_json_str(l, "name") == "image_end3" && zq4m_json_num(l, "line") == 3)
                return true;
        return false;
    };
    ASSERT_TRUE(zq4m_wait_for(log_has_end, 180)) << "no whole image reached the ground";
    EXPECT_GE(sys.rec->workers[ZQ4M_WID_PIT].wcount, 1);

    // The stream on the GSE line: its time span, the planes sent, and the status packets.
    const auto log = zq4m_gse_log(&sys);
    double t_start = -1, t_end = -1;
    int lowest_bit = 32, planes = 0;
    std::vector<double> status_t;
    for (auto& l : log) {
        if (zq4m_json_num(l, "line") != 3)
            continue;
        EXPECT_NE(l.find("\"ok\":true"), std::string::npos) << l.substr(0, 200);
        const std::string type = zq4m_json_str(l, "type");
        const double t = zq4m_json_num(l, "t");
        if (type == "gml2")
            status_t.push_back(t);
        if (type != "pit" || t_end >= 0)
            continue;
        const std::string name = zq4m_json_str(l, "name");
        if (name == "image_start1")
            t_start = t;
        if (name == "object_start") {
            lowest_bit = static_cast<int>((zq4m_json_num(l, "obj_spec") - 1) / 8);
            ++planes;
        }
        if (name == "image_end3")
            t_end = t;
    }
    ASSERT_GE(t_start, 0);
    ASSERT_GT(t_end, t_start);
    ASSERT_GT(planes, 0);
    // One plane a second.
    EXPECT_GE(t_end - t_start, planes - 1.0);

    // Telemetry keeps its cadence while the image streams: the status packets keep coming,
    // as often as over the whole run.
    std::vector<double> during;
    for (double t : status_t)
        if (t >= t_start && t <= t_end)
            during.push_back(t);
    ASSERT_GE(status_t.size(), 10u);
    const double rate = (status_t.size() - 1) / (status_t.back() - status_t.front());
    const double rate_during = during.size() / (t_end - t_start);
    double worst_gap = 0;
    for (std::size_t i = 1; i < during.size(); ++i)
        worst_gap = std::max(worst_gap, during[i] - during[i - 1]);
    std::printf("image: %d planes down to bit %d in %.1f s; status packets %.2f/s during it (%.2f/s over the run), "
                "worst gap %.3f s\n",
                planes, lowest_bit, t_end - t_start, rate_during, rate, worst_gap);
    EXPECT_GT(rate_during, 0.7 * rate);
    // Status packets waiting behind the image would leave a gap of the whole stream; a loaded
    // machine (sanitizers, two cores) stretches the odd gap to about two seconds.
    EXPECT_LT(worst_gap, 3.0);

    // The picture the ground saved is the worker's grab file with only the planes sent.
    const auto grabs = files(sys.run + "/home/zq4m", "zq4m.", ".pit.grab");
    ASSERT_FALSE(grabs.empty()) << "the worker kept no grab file";
    const auto pngs = files(sys.run, "pit.", ".png");
    ASSERT_FALSE(pngs.empty()) << "the ground station saved no picture";
    std::ifstream in(grabs.front(), std::ios::binary);
    std::vector<std::uint8_t> grab((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(grab.size(), 478800u);
    // The bank as it was: the 525 lines one after the other (the active area of a line runs
    // on into the next one's first bytes).
    std::vector<std::uint8_t> bank(525 * 910);
    for (int line = 0; line < 525; ++line)
        std::copy_n(grab.begin() + line * 912 + 2, 910, bank.begin() + line * 910);
    std::vector<std::int32_t> x(PIT_COEFS);
    for (int r = 0; r < PIT_HEIGHT; ++r) {
        const int fr = r + 40;
        const int line = (fr & 1) * 263 + fr / 2;
        for (int c = 0; c < PIT_WIDTH; ++c)
            x[static_cast<std::size_t>(r * PIT_WIDTH + c)] = bank[static_cast<std::size_t>(line * 910 + 210 + c)];
    }
    htrans(x.data(), PIT_HEIGHT, PIT_WIDTH, 0);
    std::vector<std::int64_t> kept(x.begin(), x.end());
    const std::int64_t mask = ~((std::int64_t{1} << lowest_bit) - 1);
    for (auto& v : kept)
        v = v < 0 ? -((-v) & mask) : (v & mask);
    gpi_inverse(kept.data(), PIT_HEIGHT, PIT_WIDTH);
    std::vector<std::uint8_t> want(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
        want[i] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(kept[i], 0, 255));
    std::vector<std::uint8_t> got;
    int w = 0, h = 0;
    ASSERT_EQ(gpi_png_read(pngs.front().c_str(), &got, &w, &h), 0) << pngs.front();
    EXPECT_EQ(w, PIT_WIDTH);
    EXPECT_EQ(h, PIT_HEIGHT);
    long differ = 0, first = -1;
    for (std::size_t i = 0; i < want.size() && i < got.size(); ++i)
        if (got[i] != want[i] && differ++ == 0)
            first = static_cast<long>(i);
    EXPECT_TRUE(got == want) << "the saved picture differs from the grab file kept to bit " << lowest_bit << " in "
                             << differ << " pixels, the first at " << first % PIT_WIDTH << "," << first / PIT_WIDTH
                             << " (" << (first >= 0 ? int(got[first]) : -1) << " for "
                             << (first >= 0 ? int(want[first]) : -1) << ")";
}
