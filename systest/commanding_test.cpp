// The running system commanded from the ground station through zq4m_mon2: command lines
// handed to the station's inbox go out in each framing on the GSE and ACS lines, and each
// command group acts on the record, the lines and the emulated board.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/work.h"
#include "lib/zq4813.h"
#include "emu/board.h"
#include "systest/system.h"

namespace {

class Commanding : public ::testing::Test {
protected:
    zq4m_system sys;
    void TearDown() override { zq4m_system_stop(&sys); }

    // Hands one command line to the ground station, as zq4m_gse --send does.
    void send(const std::string& line)
    {
        std::string path = sys.run + "/gse.cmd";
        int fd = -1;
        ASSERT_TRUE(zq4m_wait_for([&] { return (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 30))
            << "no station inbox: " << std::strerror(errno);
        std::string msg = line + "\n";
        ASSERT_EQ(write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
        close(fd);
    }

    // The monitor's output that came back on "/dev/ser1", as logged (JSON-escaped).
    std::string monitor_output()
    {
        std::string out;
        for (const auto& l : zq4m_gse_log(&sys))
            if (l.find("\"line\":1,") != std::string::npos && (l.find("\"type\":\"text\"") != std::string::npos ||
                                                              l.find("\"type\":\"unframed\"") != std::string::npos))
                out += zq4m_json_str(l, "text");
        return out;
    }
    bool output_has(const std::string& part)
    {
        return zq4m_wait_for([&] { return monitor_output().find(part) != std::string::npos; }, 60);
    }
    int count(int line, const char* type)
    {
        std::string key = "\"line\":" + std::to_string(line) + ",\"type\":\"" + type + "\"";
        int n = 0;
        for (const auto& l : zq4m_gse_log(&sys))
            n += l.find(key) != std::string::npos;
        return n;
    }
    // Waits for a few more telemetry cycles.
    void cycles(int n)
    {
        int from = sys.rec->tlm_count;
        ASSERT_TRUE(zq4m_wait_for([&] { return sys.rec->tlm_count >= from + n; }, 60));
    }
    int commands() const { return sys.rec->command_count; }
    // Sends a line and waits until the monitor has taken it.
    void command(const std::string& line)
    {
        int before = commands();
        send(line);
        ASSERT_TRUE(zq4m_wait_for([&] { return commands() > before; }, 60)) << line;
    }
};

constexpr double HOURS = 0.2617993877991494;  // pi/12
constexpr double DEGREES = 0.017453292519943295;

}  // namespace

TEST_F(Commanding, EachGroupActsInEachFramingOnBothLinesAndQuitStopsTheFlightSoftware)
{
    // Both telemetry inhibit inputs active: with sibs at its initial 0xFF neither the ACS nor
    // the target packets go out until a command lets them.
    ASSERT_TRUE(zq4m_system_start(&sys, "seed 1\npointing 83.8 -1.2 0\ndibs 0 0x0B\n"));
    ASSERT_TRUE(output_has("zq4m_mon2: fd_acs")) << monitor_output();
    cycles(3);
    EXPECT_EQ(count(2, "acs"), 0);
    EXPECT_EQ(count(4, "hrtb"), 0);

    struct Session {
        const char* framing;
        const char* line;
        int gram;        // value the graphics memory is filled with
        double ra;       // target right ascension set, radians
        const char* ra_text;
    } sessions[] = {
        {"plain", "gse", 0x11, (5 + 35 / 60.0 + 17.3 / 3600) * HOURS, "5h 35m 17.3s"},
        {"csbf", "acs", 0x22, (12 + 30 / 60.0) * HOURS, "12h 30m"},
        {"ldbr", "gse", 0x33, (-1 - 15 / 60.0) * HOURS, "-1h 15m"},  // the first sign counts for both
    };
    zq4m_board* b = sys.board;
    for (const auto& s : sessions) {
        SCOPED_TRACE(std::string(s.framing) + " on " + s.line);
        std::string d = std::string("@") + s.framing + " @" + s.line + " ";

        // acs and hrtb: the packets on the lines follow.
        command(d + "acs on");
        int acs0 = count(2, "acs");
        EXPECT_TRUE(zq4m_wait_for([&] { return count(2, "acs") > acs0 + 3; }, 60)) << "ACS packets flow";
        command(d + "hrtb on");
        int hrtb0 = count(4, "hrtb");
        EXPECT_TRUE(zq4m_wait_for([&] { return count(4, "hrtb") > hrtb0 + 3; }, 60)) << "target packets flow";
        command(d + "acs off; hrtb off");
        EXPECT_EQ(sys.rec->sibs & 3u, 3u);
        cycles(2);  // a cycle begun before the command may still send
        int acs1 = count(2, "acs"), hrtb1 = count(4, "hrtb");
        cycles(6);
        EXPECT_EQ(count(2, "acs"), acs1) << "ACS packets stopped";
        EXPECT_EQ(count(4, "hrtb"), hrtb1) << "target packets stopped";

        // target: the record holds the angle.
        command(d + "target ra set " + s.ra_text);
        EXPECT_NEAR(sys.rec->target_ra, s.ra, 1e-12);

        // status and help come back on the output line.
        int n = commands();
        command(d + "status");
        EXPECT_TRUE(output_has("zq4m_mon count " + std::to_string(n + 1))) << "status display";
        command(d + "help");
        EXPECT_TRUE(output_has("ZQ4813 V5.09, 04-Aug-2012"));

        // camera and memory: the emulated board changes.
        command(d + "vdac off");
        EXPECT_TRUE(zq4m_wait_for([&] { return !(b->r.csr1 & 0x40); }, 30)) << "CSR1 vdac bit cleared";
        command(d + "vdac on");
        EXPECT_TRUE(zq4m_wait_for([&] { return (b->r.csr1 & 0x40) != 0; }, 30)) << "CSR1 vdac bit set";
        char fill[64];
        // The graphics memory commands reach the bank other than their name: grama fills B.
        std::snprintf(fill, sizeof fill, "grama set 0x%02x", s.gram);
        command(d + fill);
        EXPECT_TRUE(zq4m_wait_for([&] {
            std::uint8_t* g = board_bank(b, ZQ4M_BOARD_GRAMB);
            return g[0] == s.gram && g[300000] == s.gram && g[ZQ4M_BANK_BYTES - 1] == s.gram;
        }, 30)) << "graphics RAM B filled";
    }

    // A bad command gets its message and changes nothing.
    double ra = sys.rec->target_ra;
    command("target ra set 5q");
    EXPECT_TRUE(output_has("parse error at"));
    EXPECT_EQ(sys.rec->target_ra, ra);

    // save, then reload restores what was set.
    command("@ldbr @acs yaw window set 20'");
    EXPECT_NEAR(sys.rec->yaw_window, 20 / 60.0 * DEGREES, 1e-12);
    command("@csbf save");
    command("yaw window set 2d; target ra set 3h");
    EXPECT_NEAR(sys.rec->yaw_window, 2 * DEGREES, 1e-12);
    command("@plain @gse reload");
    EXPECT_TRUE(zq4m_wait_for([&] { return std::fabs(sys.rec->yaw_window - 20 / 60.0 * DEGREES) < 1e-9; }, 30));
    EXPECT_NEAR(sys.rec->target_ra, ra, 1e-6) << "to the precision of the settings file";

    // quit stops the flight software: every program of the launcher's group, the monitor too.
    pid_t mgr = zq4m_find_program(&sys, "/home/zq4m/zq4m.exe");
    ASSERT_GT(mgr, 0);
    send("@ldbr quit");
    EXPECT_TRUE(zq4m_wait_for([&] {
        return kill(mgr, 0) != 0 && zq4m_find_program(&sys, "/home/zq4m/zq4m_tlm.exe") < 0 &&
               zq4m_find_program(&sys, "/home/zq4m/zq4m_mqs.exe") < 0;
    }, 60)) << "the flight programs are gone";
    // The ground station goes on.
    EXPECT_EQ(kill(sys.up, 0), 0);
}
