// The whole chain on the running system: acquisition and tracking on the emulated real sky,
// checked against the emulator's truth and against what the ground station decodes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "att/rep.h"
#include "att/vec.h"
#include "lib/work.h"
#include "systest/system.h"
#include "systest/truth.h"

namespace {
constexpr double kArcsec = M_PI / 180 / 3600;

struct Chain : testing::Test {
    zq4m_system sys;
    void TearDown() override { zq4m_system_stop(&sys); }
    std::vector<zq4m_exposure> truth() { return zq4m_truth(&sys); }

    // A consistent view of the tracker's results: taken while tracking is not running.
    bool snapshot(double q[4], std::vector<std::pair<double, double>>* trk, std::vector<std::pair<double, double>>* acq,
                  double* mag, int* lead_x, int* lead_y)
    {
        // A tracking cycle takes a fraction of a frame, longer on a loaded machine under the
        // sanitizers: try for a few seconds, pausing between tries, not a fixed number of spins.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (int tries = 0; std::chrono::steady_clock::now() < deadline; ++tries) {
            if (tries)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            int w0 = sys.rec->workers[ZQ4M_WID_TRK].wcount;
            if (zq4m_status_get(sys.rec) & 0x20)
                continue;
            std::memcpy(q, sys.rec->q_acs, 4 * sizeof(double));
            *trk = zq4m_measured(sys.rec->targets_trk);
            *acq = zq4m_measured(sys.rec->targets_acq);
            *mag = sys.rec->magnitude;
            *lead_x = *lead_y = -1;
            for (int i = sys.rec->track_start - 1; i < ZQ4M_NTARGETS; ++i)
                if (sys.rec->targets_trk[i].state == ZQ4M_TS_MEASURED) {
                    *lead_x = sys.rec->targets_trk[i].x;
                    *lead_y = sys.rec->targets_trk[i].y;
                    break;
                }
            if (!(zq4m_status_get(sys.rec) & 0x20) && sys.rec->workers[ZQ4M_WID_TRK].wcount == w0 &&
                (zq4m_status_get(sys.rec) & ZQ4M_ST_LOCKED))
                return true;
        }
        return false;
    }

    void run(const char* scenario, double* worst_xy, double* worst_z)
    {
        ASSERT_TRUE(zq4m_system_start(&sys, scenario));
        // Locks within a few exposures of the first acquisition.
        ASSERT_TRUE(zq4m_wait_for([&] { return sys.rec->workers[ZQ4M_WID_ACQ].wcount > 0; }));
        std::size_t at_acq = truth().size();
        ASSERT_TRUE(zq4m_wait_for([&] { return zq4m_status_get(sys.rec) & ZQ4M_ST_LOCKED; }));
        std::size_t at_lock = truth().size();
        EXPECT_LE(at_lock - at_acq, 8u) << "exposures from the first acquisition to lock";

        *worst_xy = *worst_z = 0;
        int checked = 0;
        for (int sample = 0; sample < 6; ++sample) {
            int c0 = sys.rec->tlm_count;
            ASSERT_TRUE(zq4m_wait_for([&] { return sys.rec->tlm_count >= c0 + 15; }));
            double q[4], mag;
            int lx, ly;
            std::vector<std::pair<double, double>> trk, acq;
            ASSERT_TRUE(snapshot(q, &trk, &acq, &mag, &lx, &ly)) << "the tracker stays locked";
            ASSERT_GE(trk.size(), 3u);
            auto ex = truth();
            const zq4m_exposure* now = zq4m_find_exposure(ex, trk);
            const zq4m_exposure* then = zq4m_find_exposure(ex, acq);
            ASSERT_TRUE(now && then) << "measured targets match a rendered exposure";

            // True rotation since acquisition, camera frame: T = A(now) A(then)^T.
            double At[9], T[9], Am[9], E[9], Et[9];
            mInv(At, then->A);
            mm(T, now->A, At);
            lisq2A(Am, q);
            // Error rotation between measured and true; small angles about x, y, z.
            mInv(Et, T);
            mm(E, Am, Et);
            double ex_ = 0.5 * (E[5] - E[7]) / kArcsec, ey = 0.5 * (E[6] - E[2]) / kArcsec,
                   ez = 0.5 * (E[1] - E[3]) / kArcsec;
            *worst_xy = std::max({*worst_xy, std::fabs(ex_), std::fabs(ey)});
            *worst_z = std::max(*worst_z, std::fabs(ez));

            // The ground station decoded an ACS packet carrying this very attitude.
            bool seen = zq4m_wait_for([&] {
                for (auto& l : zq4m_gse_log(&sys))
                    if (zq4m_json_str(l, "type") == "acs" && std::fabs(zq4m_json_num(l, "q_acs", 0) - q[0]) < 1e-12 &&
                        std::fabs(zq4m_json_num(l, "q_acs", 3) - q[3]) < 1e-12)
                        return true;
                return false;
            }, 20);
            EXPECT_TRUE(seen) << "q_acs of the record reached the ACS line";

            // The lead star's magnitude against its catalogue magnitude.
            double best = 1e9, cat = 0;
            for (const auto& s : now->stars) {
                double d = std::hypot(s.x - lx, s.y - ly);
                if (d < best) {
                    best = d;
                    cat = s.mag;
                }
            }
            ASSERT_LT(best, 2.0);
            EXPECT_NEAR(mag, cat, 0.3) << "lead star magnitude";
            ++checked;
        }
        EXPECT_EQ(checked, 6);
        std::printf("chain: %d samples, worst error %.1f arcsec about x/y, %.1f about the boresight; lock %zu exposures after the first acquisition\n",
                    checked, *worst_xy, *worst_z, at_lock - at_acq);
    }
};
}  // namespace

// The "lis" input is active in these runs (0x20): no identification, so qr stays the identity
// and q_acs is the rotation since acquisition alone.
TEST_F(Chain, HeldStillTheAttitudeStaysOnTruth)
{
    double xy, z;
    run("seed 11\npointing 83.8 -1.2 0\ndibs 0 0x28\n", &xy, &z);
    EXPECT_LT(xy, 10.0) << "arc seconds about the camera's x and y axes";
    EXPECT_LT(z, 200.0) << "arc seconds about the boresight";
}

TEST_F(Chain, SlowSlewIsFollowed)
{
    double xy, z;
    run("seed 12\npointing 83.8 -1.2 0\nrate 0.02 -0.01 0.01\ndibs 0 0x28\n", &xy, &z);
    EXPECT_LT(xy, 10.0) << "arc seconds about the camera's x and y axes";
    EXPECT_LT(z, 200.0) << "arc seconds about the boresight";
}
