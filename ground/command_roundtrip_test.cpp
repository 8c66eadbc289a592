// What the ground station frames, the flight monitor's state machines take back whole, on
// either of its lines.
#include <gtest/gtest.h>

#include <string>

#include "ground/command.h"
#include "mon2/mon2.h"

TEST(CommandRoundTrip, EveryFramingReachesTheMonitorAsTyped)
{
    const char* texts[] = {"status", "target ra set 5h 35m 17.3s", "yaw window set 20'", "ra",
                           "help; noop", "magnitude m0 adjust -0.25"};
    // Both output streams are held back while the monitor takes the bytes; stdout is thrown away
    // at the end and stderr is searched for "bad".
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The framing constants are stepped through as integers, so every value from GND_PLAIN to
    // GND_LDBR is tried.
    for (int framing = GND_PLAIN; framing <= GND_LDBR; ++framing) {
        for (int line = 0; line < MON2_NLINES; ++line) {
            for (const char* t : texts) {
                // Resetting before each text keeps a half-read frame from the previous case from
                // completing or spoiling this one.
                mon2_reset_lines();
                std::uint8_t out[GND_FRAME_MAX + 16];
                char why[200];
                int n = gnd_command_frame(framing, t, out, sizeof out, why, sizeof why);
                ASSERT_GT(n, 0) << why;
                int done = 0;
                std::string got;
                for (int i = 0; i < n; ++i) {
                    process_byte(line, out[i]);
                    if (mon2_lines[line].cmdstate == MON2_DONE) {
                        ++done;
                        got = mon2_lines[line].cmdbuf;
                        // Putting the line back to idle lets a second completion within the same
                        // bytes be counted, so done must be exactly 1: "help; noop" has to arrive
                        // as one command.
                        mon2_lines[line].cmdstate = MON2_IDLE;
                    }
                }
                EXPECT_EQ(done, 1) << gnd_framing_name(framing) << " " << t;
                EXPECT_EQ(got, t) << gnd_framing_name(framing);
            }
        }
    }
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("bad"), std::string::npos) << err;
}
