// The adc, csr and ram groups on the board model: what each command prints, which register
// bits it moves, which bank it reads or fills, its busy bits and its waits for a frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/cmd_test_fixture.h"
#include "plat/paths.h"

namespace {

using Requests = std::vector<std::pair<int, int>>;
Requests requests()
{
    Requests r;
    for (auto& q : cmd_manager().take())
        r.emplace_back(q.request, q.argument);
    return r;
}

// Builds the expected line with the command's own format; a negative a selects the ain form, which
// has no adc number.
std::string adc_line(const char* fmt, int a, int b, int counts, int ain)
{
    char text[256];
    if (a >= 0)
        std::snprintf(text, sizeof text, fmt, a, b, counts, counts * 0.0006103515625, zq4m_adc2real(ain, counts));
    else
        std::snprintf(text, sizeof text, fmt, b, counts, counts * 0.0006103515625, zq4m_adc2real(ain, counts));
    return text;
}

TEST_F(CmdTest, AdcReadsLabelTheirInputs)
{
    // Board input 11 is what "adc2 read 3" reports and 12 what "adc read 12" reports; input 2 is
    // reported by both "adc1 read 2" and "adc read 2".
    board_set_ain(b, 11, 1234);
    board_set_ain(b, 12, 2000);
    board_set_ain(b, 2, 4000);
    // 261 and 260 are the token codes that the command prints as the converter number.
    EXPECT_EQ(run("adc2 read 3"), adc_line("adc %d ain%d: %4d (%12.4f) (%12s)\n", 261, 3, 1234, 11));
    EXPECT_EQ(run("adc1 read 2"), adc_line("adc %d ain%d: %4d (%12.4f) (%12s)\n", 260, 2, 4000, 2));
    EXPECT_EQ(run("adc read 12"), adc_line("ain%d: %4d (%12.4f) (%12s)\n", -1, 12, 2000, 12));
    EXPECT_EQ(run("adc read 2"), adc_line("ain%d: %4d (%12.4f) (%12s)\n", -1, 2, 4000, 2));
    std::string all = run("adc2 read all");
    // Counting newlines checks that there is one line per input.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 8);
    EXPECT_NE(all.find(adc_line("adc %d ain%d: %4d (%12.4f) (%12s)\n", 261, 3, 1234, 11)), std::string::npos);
    all = run("adc read all");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 16);
    // rfind with position 0 tests that the output starts with the first input's label.
    EXPECT_EQ(all.rfind("ain0: ", 0), 0u);

    // An out-of-range input prints nothing on standard output and only the usage on standard
    // error.
    EXPECT_EQ(run("adc1 read 9"), "");
    EXPECT_EQ(err, "Usage: adc1/2 read 0-7/all\n");
    EXPECT_EQ(run("adc read 16"), "");
    EXPECT_EQ(err, "Usage: adc read 0-15\n");
    EXPECT_NE(run("adc1 status"), "");
    EXPECT_EQ(err, "");
    // Only checks that both calibration forms parse and run.
    run("adc1 calibrate internal; adc2 calibrate system");
    EXPECT_EQ(rc, 0);
}

TEST_F(CmdTest, RegisterAndLineCommands)
{
    // The cases run in order on one board, so each depends on bits left by earlier ones. For
    // example, "csr1 read" reads back the 0x81 just set, and "csr1 9 on" must leave that value
    // unchanged.
    struct {
        const char* line;
        const char* out;
        int csr;         // register to check (1..3), 0 for none
        int mask, want;  // its bits under mask
    } cases[] = {
        {"csr1 set 0x81", "csr1 0x010a <- 0x00000081\n", 1, 0xFF, 0x81},
        {"csr1 read", "csr1 0x010a -> 0x00000081\n", 1, 0xFF, 0x81},
        {"csr1 9 on", "csr1 bit 9 <- 1\n", 1, 0xFF, 0x81},
        {"csr1 1 on", "csr1 bit 1 <- 1\n", 1, 0x02, 0x02},
        {"csr1 4 on", "csr1 bit 4 <- 1\n", 1, 0x10, 0x10},
        {"csr1 7 off", "csr1 bit 7 <- 0\n", 1, 0x80, 0},
        {"sysaux2 on", "sysaux2 1\n", 1, 0x20, 0x20},
        {"sysaux1 off", "sysaux1 0\n", 1, 0x10, 0},
        {"vdac on", "vdac 1\n", 1, 0x40, 0x40},
        {"camera off", "camera power 0\n", 1, 0x80, 0},
        {"csr2 set 0", "csr2 0x0104 <- 0x00000000\n", 2, 0xFF, 0},
        {"csr2 5 on", "csr2 bit 5 <- 1\n", 2, 0x20, 0x20},  // gain direction down
        {"gain up", "", 2, 0x20, 0},
        {"gain down", "", 2, 0x20, 0x20},
        {"csr2 0 on", "csr2 bit 0 <- 1\n", 2, 0x07, 0x04},  // command bit 0 drives shutter 3, register bit 2
        {"csr2 0 off; shutter1 on", "csr2 bit 0 <- 0\n", 2, 0x07, 0x01},
        {"shutter2 on", "", 2, 0x07, 0x03},
        {"gain high", "", 2, 0x10, 0x10},
        {"gain low", "", 2, 0x10, 0},
        {"gain step", "", 2, 0x10, 0},
        {"camaux1 on; camaux2 on", "", 2, 0xC0, 0xC0},
        {"csr2 7 off", "csr2 bit 7 <- 0\n", 2, 0xC0, 0x40},
        {"csr3 set 0", "csr3 0x0130 <- 0x00000000\n", 3, 0xFF, 0},
        {"csr3 2 on", "csr3 bit 2 <- 1\n", 3, 0x04, 0x04},
        {"grama", "", 3, 0x04, 0},
        {"gramb", "", 3, 0x04, 0x04},
        {"grama copy", "", 3, 0x04, 0x04},  // the graphics commands use the other bank
        {"gramb take", "", 3, 0x04, 0},
        {"graphics on", "", 3, 0x01, 0x01},
        {"gram off", "", 3, 0x01, 0},
        {"video off", "", 3, 0x02, 0x02},
        {"csr3 1 on", "csr3 bit 1 <- 1\n", 3, 0x02, 0},
        {"csr3 read", "csr3 0x0130 -> 0x00000000\n", 0, 0, 0},
        {"gram bpr set 0x12", "gram bpr <- 0x12\n", 0, 0, 0},
        {"gram gir set 255", "gram gir <- 0xff\n", 0, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string out = run(c.line);
        EXPECT_EQ(err, "");
        // The copy prints text of its own, so only its effect on the graphics-bank bit is checked.
        if (std::string(c.line) != "grama copy") {
            EXPECT_EQ(out, c.out);
        }
        // For cases with csr 0 the value read here is not checked.
        int v = c.csr == 1 ? zq4m_csr1_get() : c.csr == 2 ? zq4m_csr2_get() : zq4m_csr3_get();
        if (c.csr) {
            EXPECT_EQ(v & c.mask, c.want);
        }
    }
    // Each gram port command writes its port exactly once.
    EXPECT_EQ(writes(ZQ4M_BPR_PORT), 1u);
    EXPECT_EQ(writes(ZQ4M_GIR_PORT), 1u);
}

TEST_F(CmdTest, GainCommandsUseTheirRepetitionsAndSetTheCounter)
{
    EXPECT_EQ(run("gain sleep 2 0"), "gain rep 2 sleep 0 ms\n");
    EXPECT_EQ(gainreps, 2);
    EXPECT_EQ(gsleep, 0);
    // Stores 100 in the record, leaves the board counter at 50 and makes one request {10, 0}.
    run("gain set 100");
    EXPECT_EQ(rec->gain, 100);
    EXPECT_EQ(board_gain(b), 50);
    EXPECT_EQ(requests(), (Requests{{10, 0}}));
    // Setting the record directly and then powering on shows that the record's gain is re-applied:
    // 60 ends as 30 on the board.
    rec->gain = 60;
    EXPECT_EQ(run("cohu on"), "camera power 1\n");  // power, a second's wait, the record's gain again
    // 0x80 is csr1 bit 7, the camera power line.
    EXPECT_TRUE(zq4m_csr1_get() & 0x80);
    EXPECT_EQ(board_gain(b), 30);
}

TEST_F(CmdTest, CaptureEnablesWaitForAFrame)
{
    // Each capture switch sets or clears bit 0 of its status word and makes one request, so there
    // are two requests after both lines.
    EXPECT_EQ(run("rama on"), "rama 1\n");
    EXPECT_EQ(rec->rama_status & 1u, 1u);
    EXPECT_EQ(run("ramb off"), "ramb 0\n");
    EXPECT_EQ(rec->ramb_status & 1u, 0u);
    EXPECT_EQ(requests(), (Requests{{10, 0}, {10, 0}}));

    // A take leaves capture off and adds three requests: the enable wait, the frame request and
    // the disable wait.
    run("rama take");
    EXPECT_EQ(rec->rama_status & 1u, 0u);
    EXPECT_EQ(requests(), (Requests{{10, 0}, {10, 0}, {10, 0}}));
    run("grama take");
    EXPECT_EQ(requests(), (Requests{{10, 0}}));

    // The track commands only move the record's status bit and make no requests.
    run("ramb track");
    EXPECT_TRUE(zq4m_status_get(rec.get()) & ZQ4M_ST_TRACK_B);
    run("rama track");
    EXPECT_FALSE(zq4m_status_get(rec.get()) & ZQ4M_ST_TRACK_B);
    EXPECT_TRUE(requests().empty());
}

TEST_F(CmdTest, MemoryCommandsReadAndFillTheBanks)
{
    // "rama load" without a path reads /home/zq4m/lis.field.
    std::vector<std::uint8_t> field(ZQ4M_BANK_SIZE);
    // The pattern varies across the bank, so a shifted or partial load would not compare equal.
    for (std::size_t i = 0; i < field.size(); ++i)
        field[i] = static_cast<std::uint8_t>(i * 7 + i / 910);
    ASSERT_EQ(std::system(("mkdir -p " + zq4m_test_root() + "/home/zq4m").c_str()), 0);
    {
        std::ofstream f(zq4m_path("/home/zq4m/lis.field"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(field.data()), static_cast<std::streamsize>(field.size()));
    }
    // The capture bit is set first so that the check below sees load switch it off.
    rec->rama_status = 1;
    std::string out = run("rama load");
    EXPECT_EQ(out.rfind("load /home/zq4m/lis.field\n", 0), 0u) << out;
    EXPECT_EQ(err, "");
    // The board's RAM A now holds the file byte for byte.
    EXPECT_EQ(std::memcmp(board_bank(b, ZQ4M_BOARD_RAMA), field.data(), field.size()), 0);
    EXPECT_EQ(rec->rama_status, 0u) << "capture off, busy bit cleared";
    // The one request comes from the disable's wait for an image start.
    EXPECT_EQ(requests(), (Requests{{10, 0}}));

    // copy into the record, tagged
    run("rama copy");
    // The first 1000 bytes are left out because the tag overwrites the start of the image.
    EXPECT_EQ(std::memcmp(rec->rama_image + 1000, field.data() + 1000, field.size() - 1000), 0);
    EXPECT_EQ(rec->rama_image[0], static_cast<std::uint8_t>(rec->tlm_count >> 8));
    EXPECT_EQ(rec->rama_status, 0u);

    run("ramb load /home/zq4m/lis.field; ramb set 0x33");
    // The fill overwrites the loaded data, so any offset shows 0x33.
    EXPECT_EQ(board_bank(b, ZQ4M_BOARD_RAMB)[12345], 0x33);
    out = run("ramb line 524");
    EXPECT_NE(out, "");
    out = run("ramb show");
    // p and q continue the show listing in the two directions and must print different pages.
    std::string next = run("p");
    std::string back = run("q");
    EXPECT_NE(next, "");
    EXPECT_NE(next, back);
    run("ramb stats; rama test; rama save");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rec->ramb_status, 0u);
    EXPECT_EQ(rec->rama_status, 0u);

    // A file that cannot be opened is reported on standard error, and the busy bit is still
    // cleared.
    run("rama load /home/zq4m/missing.field");
    EXPECT_NE(err.find("rama: can't open file /home/zq4m/missing.field\n"), std::string::npos) << err;
    EXPECT_EQ(rec->rama_status, 0u) << "busy bit cleared after a failure too";

    // a window that could not be mapped: a message, nothing touched
    std::uint8_t* saved = zq4m_cmd_ramb;
    // A null window stands for a failed mapping. Both stats and copy need the window, so each
    // prints one message and stops before any busy bit is set.
    zq4m_cmd_ramb = nullptr;
    run("ramb stats; ramb copy");
    zq4m_cmd_ramb = saved;
    EXPECT_EQ(err, "ramb: no memory window\nramb: no memory window\n");
    EXPECT_EQ(rec->ramb_status, 0u);
}

}  // namespace
