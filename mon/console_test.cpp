// The console's Tcl commands: each forwards its words as one command line, the comment
// command only queues its text, and what Tcl substitutes reaches the parser as typed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/cmd_test_fixture.h"
#include "lib/mqueue.h"
#include "mon/console.h"
#include "plat/mqueue.h"
#include "plat/paths.h"

namespace {

// Opens the echo queue once and caches it in q, unlinking any leftover queue first so no earlier
// messages remain; O_NONBLOCK lets echoes() stop once the queue is empty, and the atexit handler
// unlinks it again. If mq_open fails, q stays negative and the next call tries again.
int queue()
{
    static int q = -1;
    static std::string name;
    if (q < 0) {
        name = std::string(ZQ4M_MQ_NAME);
        plat::mq_unlink(name.c_str());
        plat::mq_attr a{0, ZQ4M_MQ_MAXMSG, ZQ4M_MQ_MSGSIZE, 0};
        q = plat::mq_open(name.c_str(), O_RDWR | O_NONBLOCK | O_CREAT, ZQ4M_MQ_MODE, &a);
        std::atexit([] { plat::mq_unlink(name.c_str()); });
    }
    return q;
}

// Drains every queued message; with the queue non-blocking, mq_receive returns -1 as soon as it is
// empty, which ends the loop. Each string keeps the message's exact length, line feed included.
std::vector<std::string> echoes()
{
    std::vector<std::string> out;
    char buf[ZQ4M_MQ_MSGSIZE];
    ssize_t n;
    while ((n = plat::mq_receive(queue(), buf, sizeof buf, nullptr)) >= 0)
        out.emplace_back(buf, static_cast<std::size_t>(n));
    return out;
}

class Console : public CmdTest {
protected:
    Tcl_Interp* interp = nullptr;
    std::string result;

    void SetUp() override
    {
        CmdTest::SetUp();
        // Gives the console's script directory a place under the test's path before any command
        // saves or sources files there.
        std::filesystem::create_directories(zq4m_path("/home/zq4m"));
        ASSERT_GE(queue(), 0);
        // Empties echoes left by earlier tests, so each test compares only its own.
        echoes();
        interp = Tcl_CreateInterp();
        // Only Foo_Init runs, not Tcl_AppInit, so no script is sourced; its "Foo_Init..." line is
        // captured to keep it out of the output.
        capture_fd(1, [&] { ASSERT_EQ(Foo_Init(interp), TCL_OK); });
    }
    void TearDown() override
    {
        Tcl_DeleteInterp(interp);
        CmdTest::TearDown();
    }
    // Evaluates a script as typed at the console; returns standard output.
    std::string eval(const std::string& script, int want = TCL_OK)
    {
        std::string out;
        // Standard error goes into err and standard output is returned, so a parse error can be
        // told apart from what a command prints.
        err = capture_fd(2, [&] {
            out = capture_fd(1, [&] { EXPECT_EQ(Tcl_Eval(interp, script.c_str()), want) << script; });
        });
        result = Tcl_GetStringResult(interp);
        return out;
    }
};

}  // namespace

TEST_F(Console, EveryLanguageCommandIsRegisteredAndTclIsKept)
{
    for (int i = 0; zq4m_mon_commands[i]; ++i)
        EXPECT_NE(Tcl_FindCommand(interp, zq4m_mon_commands[i], nullptr, 0), nullptr) << zq4m_mon_commands[i];
    EXPECT_NE(Tcl_FindCommand(interp, "comment", nullptr, 0), nullptr);
    EXPECT_STREQ(Tcl_GetVar(interp, "tcl_interactive", TCL_GLOBAL_ONLY), "1");
    // Unreachable first words stay unknown to Tcl, and nothing runs.
    for (const char* w : {"csr3 read", "graphics on", "q"}) {
        eval(w, TCL_ERROR);
        EXPECT_NE(result.find("invalid command name"), std::string::npos) << w;
    }
    // load is Tcl's own command, so its error comes from Tcl; command_count staying 0 shows
    // nothing reached the parser.
    eval("load 3", TCL_ERROR);  // Tcl's own load
    EXPECT_EQ(result.find("parse error"), std::string::npos) << result;
    EXPECT_EQ(rec->command_count, 0);
    // zq4813 and strap are registered but start no command: the parser rejects them.
    eval("strap");
    EXPECT_NE(err.find("parse error"), std::string::npos) << err;
}

TEST_F(Console, EachTclCommandIsOneCommandLineEchoedAndCounted)
{
    // The two Tcl commands become two separate command lines, each echoed and counted.
    std::string out = eval("status; noop");
    EXPECT_NE(out.find("tracker id "), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 5), "noop\n");
    EXPECT_EQ(echoes(), (std::vector<std::string>{"status\n", "noop\n"}));
    EXPECT_EQ(rec->command_count, 2);
    EXPECT_EQ(rec->workers[ZQ4M_WID_MON].wcount, 2);
    EXPECT_EQ(result, "");

    // Variables and loops: the parser sees the text as typed.
    eval("yaw window set 20'");
    double typed = rec->yaw_window;
    EXPECT_NEAR(typed, 20 / 60.0 * M_PI / 180, 1e-15);
    rec->yaw_window = 0;
    // Tcl substitutes $w before tclCommand joins the words, so the parser gets the same text and
    // sets the same angle.
    eval("set w 20' ; yaw window set $w");
    EXPECT_EQ(rec->yaw_window, typed);
    EXPECT_EQ(echoes(), (std::vector<std::string>{"yaw window set 20'\n", "yaw window set 20'\n"}));
    eval("for {set i 1} {$i <= 3} {incr i} { dac4 set [expr {$i * 100}] }");
    // Two commands before, two yaw commands, then three loop passes: 2 + 2 + 3 = 7.
    EXPECT_EQ(rec->workers[ZQ4M_WID_MON].wcount, 7);
    EXPECT_EQ(echoes(), (std::vector<std::string>{"dac4 set 100\n", "dac4 set 200\n", "dac4 set 300\n"}));

    // A parse error is the parser's message; the console goes on.
    eval("target ra set 5q");
    EXPECT_NE(err.find("parse error at"), std::string::npos) << err;
    EXPECT_EQ(eval("noop"), "noop\n");
}

TEST_F(Console, TraceIsTheLanguagesSwitchAndTclsOwnTraceStillWorks)
{
    // Tcl uses its trace itself (the interactive history adds a variable trace): those forms
    // reach Tcl's command and never the parser.
    eval("set y 0; proc hit args { set ::y 1 }; trace add variable x write hit; set x 5");
    EXPECT_STREQ(Tcl_GetVar(interp, "y", TCL_GLOBAL_ONLY), "1");
    eval("trace info variable x");
    EXPECT_NE(result.find("write"), std::string::npos) << result;
    EXPECT_EQ(rec->command_count, 0);
    EXPECT_TRUE(echoes().empty());
    // on is not one of Tcl's forms, so this goes to the parser like any other language command.
    eval("trace on");
    EXPECT_TRUE(rec->status & ZQ4M_ST_TRACE);
    eval("trace off");
    EXPECT_FALSE(rec->status & ZQ4M_ST_TRACE);
    EXPECT_EQ(rec->command_count, 2);
    EXPECT_EQ(echoes(), (std::vector<std::string>{"trace on\n", "trace off\n"}));
}

TEST_F(Console, CommentOnlyQueuesItsText)
{
    std::uint32_t status = rec->status;
    // comment is joined and queued with a line feed but never parsed, so neither the command count
    // nor the status changes.
    eval("comment hello world");
    EXPECT_EQ(echoes(), std::vector<std::string>{"comment hello world\n"});
    EXPECT_EQ(rec->command_count, 0);
    EXPECT_EQ(rec->status, status);
}

TEST_F(Console, AJoinedCommandTooLongForTheBufferIsRefusedWhole)
{
    struct Case {
        std::string script;
        int code;
        int runs;
    } cases[] = {
        // 4 + 1 + 1017 = 1022 characters: fits with its line feed and terminator.
        {"noop " + std::string(1017, 'x'), TCL_OK, 1},
        {"noop " + std::string(1018, 'x'), TCL_ERROR, 0},
        {"noop [string repeat {x } 600]", TCL_ERROR, 0},
        {"comment " + std::string(1014, 'x'), TCL_OK, 0},
        {"comment " + std::string(1015, 'x'), TCL_ERROR, 0},
    };
    for (const auto& c : cases) {
        int before = rec->command_count;
        eval(c.script, c.code);
        std::vector<std::string> e = echoes();
        EXPECT_EQ(rec->command_count - before, c.runs) << c.script.size();
        if (c.code == TCL_ERROR) {
            EXPECT_TRUE(e.empty());
            EXPECT_NE(result.find("too long (at most 1022), not run"), std::string::npos) << result;
            EXPECT_NE(err.find("too long"), std::string::npos) << err;
        } else {
            EXPECT_EQ(e.size(), 1u);
        }
    }
}

TEST_F(Console, TheSettingsFileWrittenBySaveSourcesCleanly)
{
    // Values are set, saved, overwritten and then sourced back, so the saved file must parse as
    // Tcl and restore them.
    eval("yaw window set 0d 20' 56.789\"; target ra set 5h 35m 17.3s; magnitude m0 set -1.25; blobsize set 7");
    double yaw = rec->yaw_window, ra = rec->target_ra;
    eval("save");
    eval("yaw window set 1d; target ra set 1h; magnitude m0 set 3; blobsize set 3");
    std::string path = zq4m_path(ZQ4M_SETTINGS_FILE);
    eval("source {" + path + "}");
    EXPECT_EQ(err.find("parse error"), std::string::npos) << err;
    EXPECT_EQ(result, "");
    EXPECT_NEAR(rec->yaw_window, yaw, 1e-8);  // the file keeps thousandths of an arc second
    EXPECT_NEAR(rec->target_ra, ra, 1e-7);
    EXPECT_EQ(rec->magnitude_m0, -1.25);
    EXPECT_EQ(rec->blobsize, 7);
}

TEST_F(Console, StartUpSourcesTheSettingsAndReportsAMissingSiteScript)
{
    std::string settings = zq4m_path(ZQ4M_SETTINGS_FILE);
    // Tcl_AppInit's first script reads this file, as base_id 9 shows; the site script is never
    // written, so its read error is printed while start-up still returns TCL_OK.
    std::ofstream(settings) << "base set 9\n";
    Tcl_Interp* i = Tcl_CreateInterp();
    std::string out = capture_fd(1, [&] { EXPECT_EQ(Tcl_AppInit(i), TCL_OK) << Tcl_GetStringResult(i); });
    Tcl_DeleteInterp(i);
    EXPECT_EQ(rec->base_id, 9);
    EXPECT_NE(out.find("Foo_Init...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("zq4m_mon.tcl}: couldn't read file"), std::string::npos) << out;
    EXPECT_EQ(out.find("zq4813.tcl}:"), std::string::npos) << out;
}
