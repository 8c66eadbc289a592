// The grammar and the system group: command lists and parse errors, angles with their sign
// rule, help texts, status displays, the requests to the manager, quit and the stop reply.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include "cmd/cmd_test_fixture.h"

namespace {

// DEG and HRS turn degrees and hours into the radians the record holds.
constexpr double PI = 3.14159265358979323846;
constexpr double DEG = PI / 180;
constexpr double HRS = PI / 12;

using Requests = std::vector<std::pair<int, int>>;
// Drains the test manager's queue and checks that every request came from worker 1. It returns
// (request, argument) pairs in the order they were sent.
Requests requests()
{
    Requests r;
    for (auto& q : cmd_manager().take()) {
        EXPECT_EQ(q.wid, 1) << "the monitor is worker 1";
        r.emplace_back(q.request, q.argument);
    }
    return r;
}

// Commands run as they are parsed. A command's output appears only once the token after it is a
// separator or the end. "noop;;noop" prints one noop; "noop foo" prints nothing.
TEST_F(CmdTest, ParseErrorsReportTheTokenAndKeepEarlierCommands)
{
    struct {
        const char* line;
        const char* out;
        const char* err;
        int rc;
    } cases[] = {
        {"noop", "noop\n", "", 0},
        {"noop; noop", "noop\nnoop\n", "", 0},
        {"", "", "parse error at ''\n", 1},
        {"   ", "", "parse error at ''\n", 1},
        {"noop;", "noop\n", "parse error at ''\n", 1},
        {";", "", "parse error at ';'\n", 1},
        {"noop;;noop", "noop\n", "parse error at ';'\n", 1},
        {"noop foo", "", "parse error at 'foo'\n", 1},  // not recognised: foo is not ';' or the end
        {"noop; foo; noop", "noop\n", "parse error at 'foo'\n", 1},
        {"Noop", "", "parse error at 'Noop'\n", 1},
        {"noop 5", "", "parse error at '5'\n", 1},
        {"track target -3", "", "parse error at '-3'\n", 1},
        {"grama track", "", "parse error at 'track'\n", 1},
        {"target ra set 1h 30'", "", "parse error at '30''\n", 1},
        {"target ra set 30' 1d", "", "parse error at '1d'\n", 1},
        {"rama load /tmp/a-b", "", "parse error at '-'\n", 1},
        {"noop\nnoop", "", "parse error at '\n'\n", 1},
        {"packets", "", "parse error at ''\n", 1},
        {".5", "", "parse error at '.'\n", 1},
    };
    // Each line goes through run, which fills out, err and rc for the checks.
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(rc, c.rc);
    }
}

TEST_F(CmdTest, AmbiguityEndsTheLineAndACompleteCommandStillRuns)
{
    // Lookup prints the ambiguity list and returns end of input. After "noop;" a command is still
    // required, so the error names 'st'.
    std::string out = run("noop; st");
    EXPECT_EQ(out, "noop\nambiguous keyword st:\n\tstart\n\tstats\n\tstatus\n\tstep\n\tstrap\n");
    EXPECT_EQ(err, "parse error at 'st'\n");
    // Here "status" is complete when the end token arrives. The ambiguity list is printed while
    // the parser reads ahead, before status prints, and the line succeeds.
    out = run("status st");
    EXPECT_EQ(out.rfind("ambiguous keyword st:\n\tstart\n\tstats\n\tstatus\n\tstep\n\tstrap\ntracker id ", 0), 0u)
        << out;
    EXPECT_EQ(err, "");
    EXPECT_EQ(rc, 0);
}

TEST_F(CmdTest, BadInputChangesNothing)
{
    // A byte copy of the record before each bad line, compared afterwards.
    zq4813_rec before = *rec;
    for (const char* line : {"yaw window set 10' foo", "target ra set 5h 35m 17.3s x", "dac1 set 5 6",
                             "blobsize set", "track start set 40 x", "acs off 1", "shim yaw set 5", "frames set -1",
                             "catalog trim", "tlm set 1.5", "Quit", "save now", "reset 0"}) {
        SCOPED_TRACE(line);
        run(line);
        EXPECT_EQ(rc, 1);
        const auto* a = reinterpret_cast<const unsigned char*>(&before);
        const auto* b = reinterpret_cast<const unsigned char*>(rec.get());
        // at stops at the first differing byte, so a failure names where the record changed.
        std::size_t at = 0;
        while (at < sizeof before && a[at] == b[at])
            ++at;
        EXPECT_EQ(at, sizeof before) << "the record changed at byte " << at;
    }
    // No bad line may have sent a request to the manager.
    EXPECT_TRUE(requests().empty());
}

// The sign of the first component carries to the rest. "1d -30'" gives 1 - 0.5 = 0.5 degrees. "-0d
// 30'" is negative even though its first value is zero.
TEST_F(CmdTest, AnglesInEveryFormWithTheFirstComponentsSign)
{
    struct {
        const char* text;
        double radians;
    } cases[] = {
        {"5h 35m 17.3s", (5 + 35 / 60.0 + 17.3 / 3600) * HRS},
        {"-5h 35m 17.3s", (-5 - 35 / 60.0 - 17.3 / 3600) * HRS},
        {"12h 30m", 12.5 * HRS},
        {"1h 36s", (1 + 0.01) * HRS},
        {"-0h 30m", -0.5 * HRS},
        {"30m 36s", (0.5 + 0.01) * HRS},
        {"-30m 36s", -(0.5 + 0.01) * HRS},
        {"2h", 2 * HRS},
        {"-2.5H", -2.5 * HRS},
        {"90m", 1.5 * HRS},
        {"36s", 0.01 * HRS},
        {"1d 2' 3\"", (1 + 2 / 60.0 + 3 / 3600.0) * DEG},
        {"-1d 30'", -1.5 * DEG},
        {"1d -30'", 0.5 * DEG},
        {"-0d 30'", -0.5 * DEG},
        {"-0d 0' 36\"", -0.01 * DEG},
        {"10d 36\"", 10.01 * DEG},
        {"-20' 36\"", -(20 / 60.0 + 0.01) * DEG},
        {"12d", 12 * DEG},
        {"20'", 20 / 60.0 * DEG},
        {"-36\"", -0.01 * DEG},
        {"1.5e1d", 15 * DEG},
        {"+20D 00' 00.000\"", 20 * DEG},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A value no angle can give, so a line that stored nothing fails the comparison.
        rec->target_dec = 99;
        run(std::string("target dec set ") + c.text);
        EXPECT_EQ(err, "");
        EXPECT_NEAR(rec->target_dec, c.radians, 1e-15);
    }
}

TEST_F(CmdTest, HelpTexts)
{
    EXPECT_EQ(run("help"),
              "ZQ4813 V5.09, 04-Aug-2012\n\thelp adc\n\thelp align\n\thelp csr\n\thelp ram\n\thelp acs\n"
              "\thelp system\n\thelp target\n\thelp tracker\n");
    EXPECT_EQ(run("help adc"),
              "\tadc1/2 calibrate internal|system\n\tadc1/2 read 0-7/all\n\tadc1/2 status\n\tadc read 0-15/all\n");
    EXPECT_EQ(run("help system"),
              "\thelp\n\tstatus (show status)\n\tstatus procs (show proc status)\n\tstatus acquire (show acq status)\n"
              "\tblock\n\tpackets on/off\n\tpeek port\n\tpoke port value\n\tcom[1-4] on/off\n\tnoop (no-op)\n\tquit\n");
    std::string ram = run("help ram");
    EXPECT_EQ(ram.substr(0, 52), "\tram/gram[a|b] copy\n\tram/gram[a|b] line 0-(524)\n\tram");
    EXPECT_EQ(std::count(ram.begin(), ram.end(), '\n'), 11);
    std::string acs = run("help acs");
    EXPECT_NE(acs.find("\thrtb on/off\n\n\tyaw set/adjust angle\n"), std::string::npos);
    std::string csr = run("help csr");
    EXPECT_EQ(std::count(csr.begin(), csr.end(), '\n'), 20);
    EXPECT_NE(csr.find("\tgram gir set 0-0xff\n"), std::string::npos);
    std::string tracker = run("help tracker");
    EXPECT_NE(tracker.find("\treload (reload saved alignment file)\n\n\tframes set 0-255\n"), std::string::npos);
    EXPECT_EQ(tracker.substr(tracker.size() - 25), "\tinertial enable/disable\n");
    EXPECT_EQ(run("help target").substr(0, 28), "\ttarget ra set/adjust angle\n");

    // reset puts the windows at their defaults, so help align shows known values: yaw 20', roll 3D
    // 20'.
    run("reset");
    // help align prints the current values; -1.5 degrees is shown as "-01D 30' 00.000\"".
    rec->align[0] = -1.5 * DEG;
    rec->magnitude_m0 = 1.25;
    std::string align = run("help align");
    EXPECT_EQ(align.substr(0, 49), "\talign e313 z1 set/adjust angle (-01D 30' 00.000\"");
    EXPECT_NE(align.find("\tyaw window set/adjust angle (+00D 20' 00.000\")\n"), std::string::npos);
    EXPECT_NE(align.find("\troll window set/adjust angle (+03D 20' 00.000\")\n"), std::string::npos);
    EXPECT_NE(align.find("\tshim reset\n\n\tyaw window"), std::string::npos);
    EXPECT_NE(align.find("\tmagnitude window set/adjust magnitude (8.000000)\n"), std::string::npos);
    EXPECT_EQ(align.substr(align.size() - 47), "\tmagnitude m0 set/adjust magnitude (1.250000)\n\n");
}

TEST_F(CmdTest, StatusDisplay)
{
    rec->tracker_id = 7;
    zq4m_status_set(rec.get(), ZQ4M_ST_GML);
    rec->sibs = 0x5a;
    rec->nframes = 3;
    rec->adc1[0] = 12;
    rec->adc2[7] = -3;
    rec->workers[1].wcount = 5;
    rec->seq_state = 2;
    rec->vs_watchdog = 9;
    // These writes make the csr lines below show known registers.
    run("csr1 set 0x81; csr2 set 0x20; csr3 set 0x05");
    std::string out = run("status");
    std::uint32_t st = zq4m_status_get(rec.get());
    // The status word holds other bits, so the expected head is built from its actual value.
    std::string head = "tracker id 7\nstatus\t" + std::to_string(static_cast<int>(st)) + "\nheartbeat " +
                       std::to_string(st & 0x100) + "\ngml\t   512\n";
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_NE(out.find("\nlocked\t0\npackets   0\n"), std::string::npos);
    EXPECT_NE(out.find("\ncsr1 0x010a 0x00000081 cohu: on rama: on ramb: off vdac: off sysaux1: off sysaux2: off\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\ncsr2 0x0104 0x00000020 gain: dn off camaux1: off camaux2: off\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\ncsr3 0x0130 0x00000005  gram: on video: on  gram: B\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nnframes 3 frames "), std::string::npos);
    EXPECT_NE(out.find("\nsibs: 0x0000005a\ndibs 0x"), std::string::npos);
    EXPECT_NE(out.find("\nadc1:   12    0    0    0    0    0    0    0\nadc2:    0    0    0    0    0    0    0   -3\n"),
              std::string::npos)
        << out;
    std::string tail = "zq4m_mon count 5\ntracker state: 2\ntracker vs_watchdog: 9\n";
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // The expected line count, summed group by group over the display.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 + 15 + 3 + 1 + 3 + 2 + 3);

    // status; noop and status; foo
    out = run("status; noop");
    EXPECT_EQ(out.substr(out.size() - 5), "noop\n");
    out = run("status; foo");
    // status runs before the parser meets foo, so its whole output is present next to the error.
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(err, "parse error at 'foo'\n");
}

TEST_F(CmdTest, StatusProcsAndAcquire)
{
    // Counts for irq 11, expected in the procs line below.
    cmd_manager().irq[11][0] = 3;
    cmd_manager().irq[11][1] = 100;
    cmd_manager().irq[11][2] = 99;
    rec->workers[1].rcvid = 4;
    rec->workers[1].wcount = 6;
    // Run twice to show the display is repeatable; each run sends request 11.
    for (int twice = 0; twice < 2; ++twice) {
        std::string out = run("status procs");
        EXPECT_EQ(out.rfind("got fd ", 0), 0u);
        EXPECT_NE(out.find("\nirq 11 iid 3 icount 100 pcount 99\nwid 0 rcvid 0 wcount 0\nwid 1 rcvid 4 wcount 6\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("irq 10"), std::string::npos);
        EXPECT_EQ(out.substr(out.size() - 24), "\nwid 8 rcvid 0 wcount 0\n");
    }
    // One (11, 0) request per status procs run.
    EXPECT_EQ(requests(), (Requests{{11, 0}, {11, 0}}));

    rec->nacq = 2;
    rec->targets_acq[1].x = 100;
    rec->targets_acq[1].dx = 0.25;
    rec->targets_acq[1].y = 50;
    rec->targets_acq[1].dy = -0.5;
    rec->targets_acq[1].peak = 200;
    rec->targets_acq[1].reserved32 = 3;
    rec->targets_acq[1].flux = 12345;
    std::string out = run("status acquire");
    EXPECT_EQ(out, "nacq 2\n 0    0.000    0.000   0   0     0\n 1  100.250   49.500 200   3 12345\n");
    // With nacq far above 32, the display still prints 32 rows plus the header, 33 lines in all.
    rec->nacq = 1000;  // never read past the 32 candidates
    out = run("status acquire");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 33);
}

TEST_F(CmdTest, SystemCommands)
{
    EXPECT_EQ(run("packets on"), "");
    EXPECT_TRUE(zq4m_status_get(rec.get()) & ZQ4M_ST_PACKETS);
    run("packets off; trace on");
    EXPECT_FALSE(zq4m_status_get(rec.get()) & ZQ4M_ST_PACKETS);
    EXPECT_TRUE(zq4m_status_get(rec.get()) & ZQ4M_ST_TRACE);
    EXPECT_EQ(run("poke 0x10a 0x5a"), "poke 0x010a <- 0x0000005a\n");
    EXPECT_EQ(run("peek 0x10a"), "peek 0x010a -> 0x0000005a\n");
    EXPECT_EQ(zq4m_csr1_get(), 0x5a);
    run("com2 on");
    // com2 on and off each write a known value to the port at cn_base[1] + 4.
    EXPECT_EQ(zq4m_port_get(cn_base[1] + 4), 0x09);
    run("com2 off");
    EXPECT_EQ(zq4m_port_get(cn_base[1] + 4), 0x0B);
    // None of the commands above sends a request; block sends (10, 0).
    EXPECT_TRUE(requests().empty());
    run("block");
    EXPECT_EQ(requests(), (Requests{{10, 0}}));
}

TEST_F(CmdTest, QuitKillsTheProcessGroup)
{
    // Static, so the capture-free lambda below can record into it.
    static std::vector<std::pair<int, int>> kills;
    auto saved = zq4m_cmd_kill;
    zq4m_cmd_kill = [](int pid, int sig) {
        kills.emplace_back(pid, sig);
        return 0;
    };
    run("quit");
    // The hook is restored before checking, so a failed check cannot leave the recorder in place.
    zq4m_cmd_kill = saved;
    EXPECT_EQ(kills, (std::vector<std::pair<int, int>>{{0, SIGKILL}}));

    // For real, in a process group of its own.
    pid_t pid = fork();
    // In the child, quit must kill its own new process group. _exit(3) is reached only if quit
    // returns.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        run("quit");
        _exit(3);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST_F(CmdTest, StopReplyEndsTheMonitorWithZero)
{
    // The threadsafe style runs the death test by re-running the test binary in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cmd_manager().reply_status = ZQ4M_RELEASE_STOP;
            run("noop; block; noop");
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
