// The worker's jobs and its command line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>

#include "att/rep.h"
#include "lib/work.h"
#include "lis/lis.h"
#include "plat/testutil.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// Gives each test a freshly initialised record, empty star and triangle tables, so a real do_lis
// run finds nothing, and a 1 ms test-mode delay.
struct Worker : testing::Test {
    std::unique_ptr<zq4813_rec> rec = std::make_unique<zq4813_rec>();
    void SetUp() override
    {
        zq4m_init(rec.get());
        n_sky_stars = n_sky_triangles = 0;
        lis_test_delay_ms = 1;
    }
    // Every line the job prints starts with "t: ", the name passed here.
    std::string run(int status)
    {
        testing::internal::CaptureStdout();
        lis_job("t", rec.get(), status);
        return testing::internal::GetCapturedStdout();
    }
};

// Runs the worker program with the arguments; returns its exit status and output.
int program(const std::string& args, std::string* out)
{
    // Runs the built worker under the test run root, with stderr merged into the captured output.
    std::string cmd = "ZQ4M_ROOT=" + zq4m_test_root() + " " ZQ4M_LIS_PROGRAM " " + args + " 2>&1";
    std::FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    out->clear();
    while (p && std::fgets(buf, sizeof buf, p))
        *out += buf;
    int st = p ? pclose(p) : -1;
    // A run that did not exit normally, or a failed popen, gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST_F(Worker, TestModeSimulatesTheTargetIdentification)
{
    // Clearing the bit in sibs alone turns test mode on, whatever dibs holds.
    rec->sibs &= ~ZQ4M_SIBS_LISTEST;
    rec->target_ra = 0.0;
    rec->target_dec = PI / 2;
    rec->target_roll = 0.0;
    std::string out = run(ZQ4M_RELEASE_FRAME);
    double want[4];
    const double e[3] = {PI / 2, 0.0, 0.0};
    lisEa2q(want, LIS_E313, e);
    for (int i = 0; i < 4; ++i) {
        double lq;
        // Each element is read with memcpy, the same way identify writes the array.
        std::memcpy(&lq, &rec->lis.lis_q[i], sizeof lq);
        EXPECT_DOUBLE_EQ(lq, want[i]);
        EXPECT_DOUBLE_EQ(rec->qr[i], want[i]);
    }
    EXPECT_EQ(rec->lis.ngood, 12);
    EXPECT_EQ(rec->lis.nxtabs, 12);
    EXPECT_EQ(rec->lis.n_cam_triangles, 256);
    EXPECT_NE(out.find("t: run\n"), std::string::npos);
    EXPECT_NE(out.find("t: elapsed time: "), std::string::npos);
    EXPECT_NE(out.find("t: qr[3]: "), std::string::npos);
    EXPECT_NE(out.find("t: q_acs[0]: "), std::string::npos);
    // The busy bit is still set after the job, because only main's loop clears it.
    EXPECT_EQ(rec->workers[ZQ4M_WID_LIS].wcount, 1);
    EXPECT_TRUE(zq4m_status_get(rec.get()) & (1u << ZQ4M_WID_LIS));
}

TEST_F(Worker, QAcsIsQrWithNoShimOrAlignmentAndComposesThemOtherwise)
{
    const double e[3] = {0.3, -1.1, 2.0};
    double q[4];
    lisEa2q(q, LIS_E313, e);
    std::memcpy(rec->lis.lis_q, q, sizeof q);
    lis_publish(rec.get(), 3);
    // The Euler angles can give a negative scalar part, while q_acs comes back with a scalar part
    // that is never negative.
    const double sign = q[3] < 0 ? -1.0 : 1.0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(rec->qr[i], q[i]);
        EXPECT_NEAR(rec->q_acs[i], sign * q[i], 1e-12);
    }
    EXPECT_GE(rec->q_acs[3], 0.0);
    // With a shim and an alignment: q_acs = qr, then shim, then alignment.
    const double shim[3] = {0.01, -0.02, 0.03}, align[3] = {0.5, 0.2, -0.1};
    for (int i = 0; i < 3; ++i) {
        rec->shim[i] = shim[i];
        rec->align[i] = align[i];
    }
    lis_publish(rec.get(), 3);
    double qs[4], qn[4], w[4];
    lisEa2q(qs, LIS_E123, shim);
    lisEa2q(qn, LIS_E313, align);
    lisqxq(w, q, qs);
    lisqxq(w, w, qn);
    // An absolute dot product of 1 means the same rotation, whatever the sign.
    const double d = std::fabs(w[0] * rec->q_acs[0] + w[1] * rec->q_acs[1] + w[2] * rec->q_acs[2] + w[3] * rec->q_acs[3]);
    EXPECT_NEAR(d, 1.0, 1e-12);
}

TEST_F(Worker, RunsWithoutAnAnswerPublishTheIdentity)
{
    for (int r : {1, -1}) {
        // qr[0] is preset to 0.5 so the check shows lis_publish overwrites it.
        rec->qr[0] = 0.5;
        double q[4] = {0.5, 0.5, 0.5, 0.5};
        std::memcpy(rec->lis.lis_q, q, sizeof q);
        lis_publish(rec.get(), r);
        EXPECT_EQ(rec->qr[0], 0.0);
        EXPECT_EQ(rec->qr[3], 1.0);
        EXPECT_EQ(rec->q_acs[3], 1.0);
    }
    // A real run on an empty catalogue: status 0 runs without the "run" line.
    std::string out = run(0);
    EXPECT_EQ(out.find("t: run\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t: Q: ngood: -1\n"), std::string::npos) << out;
    EXPECT_EQ(rec->qr[3], 1.0);
}

TEST_F(Worker, CatalogueJobsNeitherCountNorSetTheBusyBit)
{
    const struct {
        int status;
        const char* line;
    } jobs[] = {{LIS_JOB_TRIM, "t: trim\n"}, {LIS_JOB_LEARN, "t: learn\n"}, {LIS_JOB_SAVE, "t: save\n"},
                {LIS_JOB_CUSTOM, "t: custom\n"}, {LIS_JOB_NORMAL, "t: normal\n"}};
    for (const auto& j : jobs) {
        // Each job's stderr is swallowed so that only its stdout is checked.
        testing::internal::CaptureStderr();
        std::string out = run(j.status);
        testing::internal::GetCapturedStderr();
        // rfind at position 0 checks that the job's name line comes first.
        EXPECT_EQ(out.rfind(j.line, 0), 0u) << out;
        EXPECT_EQ(rec->workers[ZQ4M_WID_LIS].wcount, 0);
        EXPECT_FALSE(zq4m_status_get(rec.get()) & (1u << ZQ4M_WID_LIS));
        EXPECT_EQ(rec->lis.lis_busy, 0);
        EXPECT_EQ(rec->lis_stage, 0);
    }
}

TEST(WorkerProgram, CommandLine)
{
    std::string out;
    EXPECT_EQ(program("help", &out), 0);
    EXPECT_EQ(out, "\t-verbose\n");
    EXPECT_EQ(program("-help", &out), 0);
    EXPECT_EQ(out, "\t-verbose\n");
    // No record to link in this root: the options are still parsed and shown first.
    EXPECT_EQ(program("-v -s /home/zq4m/mine.s.dat -tcat /home/zq4m/mine.t.dat -x", &out), 1);
    EXPECT_NE(out.find("zq4m_lis: bad arg (-x)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("zq4m_lis: my pid is "), std::string::npos) << out;
    EXPECT_NE(out.find("zq4m_lis: scatfile: /home/zq4m/mine.s.dat\n"), std::string::npos) << out;
    EXPECT_NE(out.find("zq4m_lis: tcatfile: /home/zq4m/mine.t.dat\n"), std::string::npos) << out;
    EXPECT_NE(out.find("zq4m_lis: can't open shared memory\n"), std::string::npos) << out;
    // A path option at the end keeps the default path and reports it.
    EXPECT_EQ(program("-v -scatfile", &out), 1);
    EXPECT_NE(out.find("zq4m_lis: scatfile needs a path\n"), std::string::npos) << out;
    EXPECT_NE(out.find("zq4m_lis: scatfile: /home/zq4m/lis.8.cat.s.dat\n"), std::string::npos) << out;
}
