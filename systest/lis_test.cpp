// Identification on the running system: from a random pointing of the real sky the sequence
// acquires, identifies and tracks, and the attitude in the ACS packets the ground station
// decodes is the emulator's truth; the catalogue jobs through the work protocol.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "att/rep.h"
#include "att/vec.h"
#include "emu/sky.h"
#include "lib/work.h"
#include "lis/lis.h"
#include "systest/system.h"
#include "systest/truth.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double R2AM = 180.0 / PI * 60.0;  // radians to arc minutes

// A random pointing (degrees), evenly over the sphere, from a fixed seed.
void random_pointing(unsigned seed, double* ra, double* dec, double* roll)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    *ra = 360.0 * u(g);
    *dec = std::asin(2.0 * u(g) - 1.0) * 180.0 / PI;
    *roll = 360.0 * u(g) - 180.0;
}

// Boresight and roll errors (arc minutes) of the attitude A against the truth T.
void errors(const double* A, const double* T, double* bore, double* droll)
{
    double ra, dec, roll, tra, tdec, troll;
    emu_matrix_pointing(A, &ra, &dec, &roll);
    emu_matrix_pointing(T, &tra, &tdec, &troll);
    double b[3], tb[3];
    vInit(b, ra, dec);
    vInit(tb, tra, tdec);
    *bore = std::acos(std::min(1.0, vDot(b, tb))) * R2AM;
    *droll = std::remainder(roll - troll, 2 * PI) * R2AM;
    std::printf("lis: RA %.5f Dec %.5f roll %.5f deg, truth %.5f %.5f %.5f: boresight %.3f', roll %.3f'\n",
                ra * 180 / PI, dec * 180 / PI, roll * 180 / PI, tra * 180 / PI, tdec * 180 / PI, troll * 180 / PI,
                *bore, *droll);
}

// The rotation about the boresight (arc minutes) of the error of the attitude A against the
// truth T (both catalogue to camera): the part of the error the Euler roll angle mixes with the
// boresight's right ascension near the poles, taken alone.
double about_boresight(const double* A, const double* T)
{
    double Tt[9], E[9];
    mInv(Tt, T);
    mm(E, A, Tt);
    return std::atan2(E[1] - E[3], E[0] + E[4]) * R2AM;
}

struct Lis : testing::Test {
    zq4m_system sys;
    void TearDown() override { zq4m_system_stop(&sys); }

    // A consistent view of q_acs and the tracked targets, taken while tracking is not running
    // and holds its lock (waited for generously).
    bool snapshot(double q[4], zq4m_target* trk, double q_trk[4] = nullptr)
    {
        return zq4m_wait_for([&] {
            int w0 = sys.rec->workers[ZQ4M_WID_TRK].wcount;
            if (zq4m_status_get(sys.rec) & (1u << ZQ4M_WID_TRK))
                return false;
            std::memcpy(q, sys.rec->q_acs, 4 * sizeof(double));
            if (q_trk)
                std::memcpy(q_trk, sys.rec->q_trk, 4 * sizeof(double));
            std::memcpy(trk, sys.rec->targets_trk, sizeof sys.rec->targets_trk);
            return !(zq4m_status_get(sys.rec) & (1u << ZQ4M_WID_TRK)) && sys.rec->workers[ZQ4M_WID_TRK].wcount == w0 &&
                   (zq4m_status_get(sys.rec) & ZQ4M_ST_LOCKED);
        }, 60);
    }

    // Starts the system at a pointing with the sequence idle, and lets it run once the worker
    // has loaded its catalogues and waits for work (the manager releases it once per
    // acquisition, and the first acquisition would otherwise come before it is ready).
    void start(double ra, double dec, double roll, const char* more)
    {
        char scn[256];
        std::snprintf(scn, sizeof scn, "seed 31\npointing %.4f %.4f %.4f\n%sdibs 0 0x1C\n", ra, dec, roll, more);
        ASSERT_TRUE(zq4m_system_start(&sys, scn));
        ASSERT_TRUE(zq4m_wait_for([&] { return sys.rec->workers[ZQ4M_WID_LIS].rcvid > 0; }, 120));
        // Inputs 0x0C: peak detection, the sequence running, identification on (no test mode).
        board_set_dibs(sys.board, 0x0C);
    }

    // Waits for an identification with more than one pair, then checks the attitude of the ACS
    // packets against the truth several times; returns the worst errors in arc minutes, and
    // those of the identified attitude qr against the acquisition exposure.
    void identify_and_track(double* worst_bore, double* worst_roll, double* qr_bore, double* qr_roll, int runs = 1)
    {
        ASSERT_TRUE(zq4m_wait_for([&] { return sys.rec->workers[ZQ4M_WID_LIS].wcount >= runs && sys.rec->lis_stage == 2; },
                                  180))
            << "identified (stage 2) while tracking; ngood " << sys.rec->lis.ngood << "\n"
            << zq4m_vexa_log(&sys).substr(0, 4000);
        {
            // qr is the attitude of the acquisition frame, whose targets the worker identified.
            double qr[4], A[9];
            std::memcpy(qr, sys.rec->qr, sizeof qr);
            lisq2A(A, qr);
            auto ex = zq4m_truth(&sys);
            const zq4m_exposure* acq = zq4m_find_exposure(ex, zq4m_measured(sys.rec->targets_acq));
            ASSERT_TRUE(acq) << "acquired targets match a rendered exposure";
            errors(A, acq->A, qr_bore, qr_roll);
            std::printf("lis: identified attitude: boresight %.3f', roll %.3f'; ngood %d\n", *qr_bore, *qr_roll,
                        sys.rec->lis.ngood);
        }
        *worst_bore = *worst_roll = 0;
        double qr[4], L[9];
        std::memcpy(qr, sys.rec->qr, sizeof qr);
        lisq2A(L, qr);
        for (int sample = 0; sample < 5; ++sample) {
            int c0 = sys.rec->tlm_count;
            ASSERT_TRUE(zq4m_wait_for([&] { return sys.rec->tlm_count >= c0 + 10; }));
            double q[4], qt[4];
            static zq4m_target trk[ZQ4M_NTARGETS];
            ASSERT_TRUE(snapshot(q, trk, qt)) << "the tracker stays locked";
            auto ex = zq4m_truth(&sys);
            const zq4m_exposure* now = zq4m_find_exposure(ex, zq4m_measured(trk));
            ASSERT_TRUE(now) << "tracked targets match a rendered exposure";
            {
                // Where the roll error comes from: the identified attitude against the acquisition
                // exposure, the tracker's rotation since acquisition against the true one, and the
                // ACS attitude of the record against the exposure now.
                const zq4m_exposure* acq = zq4m_find_exposure(ex, zq4m_measured(sys.rec->targets_acq));
                ASSERT_TRUE(acq);
                double T[9], Tt[9], Ttrue[9], C[9];
                lisq2A(T, qt);
                mInv(Tt, acq->A);
                mm(Ttrue, now->A, Tt);
                lisq2A(C, q);
                std::printf("lis: about the boresight: identification %.3f', tracking since acquisition %.3f', "
                            "ACS %.3f'\n",
                            about_boresight(L, acq->A), about_boresight(T, Ttrue), about_boresight(C, now->A));
            }
            // The ground station decoded an ACS packet with this attitude.
            std::string packet;
            ASSERT_TRUE(zq4m_wait_for([&] {
                for (auto& l : zq4m_gse_log(&sys))
                    if (zq4m_json_str(l, "type") == "acs" && std::fabs(zq4m_json_num(l, "q_acs", 0) - q[0]) < 1e-12 &&
                        std::fabs(zq4m_json_num(l, "q_acs", 3) - q[3]) < 1e-12) {
                        packet = l;
                        return true;
                    }
                return false;
            }, 30)) << "q_acs of the record reached the ACS line";
            double qg[4], A[9];
            for (int i = 0; i < 4; ++i)
                qg[i] = zq4m_json_num(packet, "q_acs", i);
            lisq2A(A, qg);
            double bore, dr;
            errors(A, now->A, &bore, &dr);
            *worst_bore = std::max(*worst_bore, bore);
            *worst_roll = std::max(*worst_roll, std::fabs(dr));
        }
    }
};

}  // namespace

TEST_F(Lis, FromARandomPointingTheAcsAttitudeIsTruthHeldStill)
{
    double ra, dec, roll;
    random_pointing(2026, &ra, &dec, &roll);
    start(ra, dec, roll, "");
    double bore, rl, qb, qrl;
    identify_and_track(&bore, &rl, &qb, &qrl);
    EXPECT_LT(qb, 1.0) << "identified boresight error, arc minutes";
    // Roll is measured about ten times less well than the boresight from one frame's spots
    // (the evaluation tool: median 16", 95th percentile 64"); an identification counts within
    // 0.1 degree of roll.
    EXPECT_LT(std::fabs(qrl), 6.0) << "identified roll error, arc minutes";
    EXPECT_LT(bore, 1.0) << "ACS boresight error, arc minutes";
    // The roll of the ACS attitude carries the tracker's rotation about the boresight since the
    // acquisition, which is measured from 8 targets and scatters by about a minute of arc.
    EXPECT_LT(rl, 6.0) << "ACS roll error, arc minutes";
    // The identification never held up a tracking cycle: the manager never found the tracker busy.
    EXPECT_EQ(zq4m_vexa_log(&sys).find("zq4m: wid 5 busy"), std::string::npos);
    EXPECT_NE(zq4m_vexa_log(&sys).find("zq4m_lis: elapsed time: "), std::string::npos);
}

TEST_F(Lis, FromARandomPointingTheAcsAttitudeIsTruthWhileSlewing)
{
    double ra, dec, roll;
    random_pointing(77, &ra, &dec, &roll);
    start(ra, dec, roll, "rate 0.02 -0.01 0.01\n");
    double bore, rl, qb, qrl;
    identify_and_track(&bore, &rl, &qb, &qrl);
    EXPECT_LT(qb, 1.0) << "identified boresight error, arc minutes";
    EXPECT_LT(std::fabs(qrl), 6.0) << "identified roll error, arc minutes";
    EXPECT_LT(bore, 1.0) << "ACS boresight error, arc minutes";
    EXPECT_LT(rl, 6.0) << "ACS roll error, arc minutes (the tracker's rotation about the boresight)";
    EXPECT_EQ(zq4m_vexa_log(&sys).find("zq4m: wid 5 busy"), std::string::npos);
}

TEST_F(Lis, AfterAJumpItLosesLockIdentifiesTheNewPointingAndTracksAgain)
{
    double ra, dec, roll, ra2, dec2, roll2;
    random_pointing(5, &ra, &dec, &roll);
    random_pointing(9, &ra2, &dec2, &roll2);
    char jump[128];
    std::snprintf(jump, sizeof jump, "jump 30 %.4f %.4f %.4f\n", ra2, dec2, roll2);
    start(ra, dec, roll, jump);
    double bore, rl, qb, qrl;
    identify_and_track(&bore, &rl, &qb, &qrl);
    EXPECT_LT(qb, 1.0);
    EXPECT_LT(bore, 1.0);
    // The jump: the emulator renders the new pointing, the tracker loses its stars, the sequence
    // acquires again and the new pointing is identified.
    bool lost = false;
    ASSERT_TRUE(zq4m_wait_for([&] {
        lost = lost || !(zq4m_status_get(sys.rec) & ZQ4M_ST_LOCKED);
        auto ex = zq4m_truth(&sys);
        double r, d, o;
        if (ex.empty())
            return false;
        emu_matrix_pointing(ex.back().A, &r, &d, &o);
        return std::fabs(d * 180 / PI - dec2) < 0.01;
    }, 120)) << "the emulator jumped";
    const int runs = sys.rec->workers[ZQ4M_WID_LIS].wcount, acqs = sys.rec->workers[ZQ4M_WID_ACQ].wcount;
    ASSERT_TRUE(zq4m_wait_for([&] {
        lost = lost || !(zq4m_status_get(sys.rec) & ZQ4M_ST_LOCKED);
        return sys.rec->workers[ZQ4M_WID_ACQ].wcount > acqs;
    }, 120)) << "a new acquisition after the jump";
    identify_and_track(&bore, &rl, &qb, &qrl, runs + 1);
    EXPECT_TRUE(lost) << "lock lost at the jump";
    EXPECT_LT(qb, 1.0) << "identified boresight error after the jump, arc minutes";
    EXPECT_LT(bore, 1.0) << "ACS boresight error after the jump, arc minutes";
    EXPECT_LT(rl, 6.0) << "ACS roll error after the jump, arc minutes";
    double A[9], q[4], r, d, o;
    std::memcpy(q, sys.rec->q_acs, sizeof q);
    lisq2A(A, q);
    emu_matrix_pointing(A, &r, &d, &o);
    EXPECT_NEAR(d * 180 / PI, dec2, 0.1) << "the new pointing";
}

TEST_F(Lis, CatalogueJobsThroughTheWorkProtocol)
{
    // The sequence idle ("acquire" active): only the monitor's requests release the worker.
    ASSERT_TRUE(zq4m_system_start(&sys, "seed 1\npointing 83.8 -1.2 0\ndibs 0 0x1C\n"));
    zq4813_rec* r = sys.rec;
    ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_LIS].rcvid > 0 && r->lis.tcat_size > 0; }));
    const int scat_size = r->lis.scat_size, tcat_size = r->lis.tcat_size, scat_crc = r->lis.scat_crc;
    ASSERT_EQ(scat_size % 22, 0);
    // A stand-in monitor: request 17 with the job's status as the argument, once the worker waits.
    auto job = [&](int status) {
        ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_LIS].rcvid > 0 && r->lis.lis_busy == 0; }));
        int w = r->workers[ZQ4M_WID_LIS].wcount;
        ASSERT_GE(zq4mReportForWork("stand-in", ZQ4M_WID_MON, ZQ4M_REQ_LIS, status), 0);
        ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_LIS].rcvid > 0; }));
        EXPECT_EQ(r->workers[ZQ4M_WID_LIS].wcount, w) << "catalogue jobs are not counted";
    };
    // Trim to 10 degrees around Orion's belt.
    r->target_ra = 83.8 * PI / 180;
    r->target_dec = -1.2 * PI / 180;
    double radius = 10 * PI / 180;
    std::memcpy(&r->lis.cat_radius, &radius, sizeof radius);
    job(LIS_JOB_TRIM);
    ASSERT_TRUE(zq4m_wait_for([&] { return r->lis.tcat_mtime == 0; }));
    const int trimmed = r->lis.tcat_size, trimmed_crc = r->lis.tcat_crc;
    EXPECT_GT(trimmed, 0);
    EXPECT_LT(trimmed, tcat_size / 50);
    EXPECT_EQ(r->lis.scat_size, scat_size);
    // Save, then load the normal pair, then the saved user pair: the trimmed tables return.
    job(LIS_JOB_SAVE);
    const std::string home = sys.run + "/home/zq4m/";
    ASSERT_TRUE(zq4m_wait_for([&] {
        std::error_code ec;
        return std::filesystem::file_size(home + "user.cat.t.dat", ec) == static_cast<std::uintmax_t>(trimmed);
    }));
    job(LIS_JOB_NORMAL);
    ASSERT_TRUE(zq4m_wait_for([&] { return r->lis.tcat_size == tcat_size && r->lis.lis_busy == 0; }));
    job(LIS_JOB_CUSTOM);
    ASSERT_TRUE(zq4m_wait_for([&] { return r->lis.tcat_size == trimmed && r->lis.lis_busy == 0; }));
    EXPECT_EQ(r->lis.tcat_crc, trimmed_crc);
    EXPECT_EQ(r->lis.scat_crc, scat_crc);
    EXPECT_EQ(r->lis.scat_size, scat_size);
    // Learn: no spots acquired yet in the idle sequence, so nothing is added but the job runs.
    job(LIS_JOB_LEARN);
    ASSERT_TRUE(zq4m_wait_for([&] { return r->lis.scat_mtime == 0 && r->lis.lis_busy == 0; }));
    EXPECT_EQ(r->lis.scat_size, scat_size / 22 * 28);
    std::string log = zq4m_vexa_log(&sys);
    for (const char* line : {"zq4m_lis: trim\n", "zq4m_lis: save\n", "zq4m_lis: normal\n", "zq4m_lis: custom\n",
                             "zq4m_lis: learn\n", "zq4m_lis: n_sky_triangles: "})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(Lis, AnIdentificationNeverDelaysATrackingCycle)
{
    // A dense field of the Milky Way (about 29 spots: the longest identifications), held still.
    start(305.0, 40.0, 20.0, "");
    zq4813_rec* r = sys.rec;
    ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_LIS].wcount >= 1 && r->lis_stage == 2; }, 180));
    // The image starts the manager has seen and the tracking cycles run, read together while the
    // tracker has finished its cycle and the next frame has not begun (the next image start
    // follows a frame-got, which ends that state): in steady tracking every image start
    // releases the tracker once, so the difference stays the same unless a frame is lost.
    auto counts = [&](long* starts, long* cycles) {
        return zq4m_wait_for([&] {
            const int w = r->workers[ZQ4M_WID_TRK].wcount;
            auto quiet = [&] {
                return r->seq_state == ZQ4M_SEQ_TRK_RUN && r->workers[ZQ4M_WID_TRK].rcvid > 0 &&
                       !(zq4m_status_get(r) & (1u << ZQ4M_WID_TRK)) && r->workers[ZQ4M_WID_TRK].wcount == w;
            };
            if (!quiet())
                return false;
            std::int32_t irq[16][3] = {};  // iid, icount, pcount of interrupts 0..15
            if (zq4mReportForWorkReply("stand-in", ZQ4M_WID_MON, ZQ4M_REQ_IRQTAB, 0, irq, sizeof irq) < 0)
                return false;
            *starts = irq[10][2];
            *cycles = w;
            return quiet();
        }, 60, 0.001);
    };
    for (int run = 0; run < 5; ++run) {
        long s0, c0, s1, c1;
        ASSERT_TRUE(counts(&s0, &c0)) << "tracking, run " << run;
        const int runs = r->workers[ZQ4M_WID_LIS].wcount;
        // A stand-in monitor asks for an identification (status 0) while the sequence tracks.
        ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_LIS].rcvid > 0 && r->lis.lis_busy == 0; }));
        ASSERT_GE(zq4mReportForWork("stand-in", ZQ4M_WID_MON, ZQ4M_REQ_LIS, 0), 0);
        ASSERT_TRUE(zq4m_wait_for([&] {
            return r->workers[ZQ4M_WID_LIS].wcount > runs && r->workers[ZQ4M_WID_LIS].rcvid > 0;
        })) << "the identification ran";
        // A few frames more, then the counts again.
        ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_TRK].wcount >= c0 + 5; }));
        ASSERT_TRUE(counts(&s1, &c1)) << "still tracking after run " << run;
        std::printf("lis: identification %d (%d pairs): %ld image starts, %ld tracking cycles\n", run,
                    r->lis.ngood, s1 - s0, c1 - c0);
        EXPECT_EQ(s1 - s0, c1 - c0) << "every frame tracked while the worker ran";
        EXPECT_GT(r->lis.ngood, 1);
    }
    EXPECT_TRUE(zq4m_status_get(r) & ZQ4M_ST_LOCKED);
}
