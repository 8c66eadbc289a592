// The ground station's command framing and directives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ground/command.h"

namespace {

using Bytes = std::vector<int>;

// Returns the framed bytes, or an empty vector when gnd_command_frame refuses the text. The reason
// goes to *why when a pointer is given, and it is an empty string on success because w starts
// empty.
Bytes frame(int framing, const std::string& text, std::string* why = nullptr)
{
    std::uint8_t out[GND_FRAME_MAX + 16];
    char w[200] = "";
    int n = gnd_command_frame(framing, text.c_str(), out, sizeof out, w, sizeof w);
    if (why)
        *why = w;
    if (n < 0)
        return {};
    return Bytes(out, out + n);
}

}  // namespace

TEST(CommandFrame, EachFramingAsTheMonitorReadsIt)
{
    // Plain framing is the text followed by a line feed, 0x0A.
    EXPECT_EQ(frame(GND_PLAIN, "status"), (Bytes{'s', 't', 'a', 't', 'u', 's', 0x0A}));
    // csbf framing is three fixed leading bytes, one length byte, the text and a closing 0x03.
    EXPECT_EQ(frame(GND_CSBF, "noop"), (Bytes{0x10, 0x00, 0x0C, 4, 'n', 'o', 'o', 'p', 0x03}));
    // The monitor's own example: noop with its complements and the checksum 0xBC.
    EXPECT_EQ(frame(GND_LDBR, "noop"), (Bytes{0xFA, 0xF3, 0x37, 0xC8, 0x0A, 0xF5, 0x04, 0xFB, 'n', 'o', 'o', 'p', 0xBC}));
    // The checksum wraps modulo 256 and the length's complement follows the length.
    std::string t(200, 'z');  // 200 * 0x7A = 24400 = 0x5F50
    Bytes b = frame(GND_LDBR, t);
    // 209 = six leading bytes, the length 200, its complement 255 - 200 = 55, the 200 text bytes
    // and one checksum byte. The checksum is the byte sum of the text alone: 0x5F50 here, kept to
    // 0x50, just as 'n'+'o'+'o'+'p' = 0x1BC gives the 0xBC of noop.
    ASSERT_EQ(b.size(), 209u);
    EXPECT_EQ(b[6], 200);
    EXPECT_EQ(b[7], 55);
    EXPECT_EQ(b[208], 0x50);
    // A csbf length byte stops at 255; the text is carried whole.
    b = frame(GND_CSBF, std::string(300, 'a'));
    // 305 = three leading bytes, a length byte held at 255, all 300 text bytes and the closing
    // 0x03.
    ASSERT_EQ(b.size(), 305u);
    EXPECT_EQ(b[3], 255);
    EXPECT_EQ(b[304], 0x03);
    // ldbr carries any byte.
    EXPECT_EQ(frame(GND_LDBR, "a\tb").size(), 12u);
}

TEST(CommandFrame, WhatAFramingCannotCarryIsRefusedWithTheReason)
{
    struct Case {
        int framing;
        std::string text;
        const char* why;
    } cases[] = {
        {GND_PLAIN, "", "command of 0 characters (1 to 1022 can be sent plain)"},
        {GND_CSBF, "", "command of 0 characters"},
        {GND_LDBR, "", "command of 0 characters"},
        {GND_PLAIN, std::string(1023, 'a'), "command of 1023 characters (1 to 1022 can be sent plain)"},
        {GND_CSBF, std::string(1023, 'a'), "1 to 1022 can be sent csbf"},
        {GND_LDBR, std::string(256, 'a'), "command of 256 characters (1 to 255 can be sent ldbr)"},
        {GND_PLAIN, "no\top", "character 0x09 at 2 is not printable: the plain framing carries printable text only"},
        {GND_CSBF, "no\x03op", "character 0x03 at 2 is not printable: the csbf framing"},
        {GND_PLAIN, "st\xc3\xa4tus", "character 0xc3 at 2"},
        {7, "noop", "no framing 7"},
    };
    // Each expected reason is matched as a substring, so a case may give only the part of the
    // message that matters to it.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_TRUE(frame(c.framing, c.text, &why).empty()) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // The limits are inclusive: 1022 characters plain make 1023 bytes with the line feed, and 255
    // characters ldbr make 264, the text plus the nine framing bytes.
    EXPECT_EQ(frame(GND_PLAIN, std::string(1022, 'a')).size(), 1023u);
    EXPECT_EQ(frame(GND_LDBR, std::string(255, 'a')).size(), 264u);
}

TEST(CommandFrame, DirectivesChooseTheLineAndTheFraming)
{
    struct Case {
        const char* typed;
        int line, framing;
        const char* text;
        int bad;
    } cases[] = {
        {"status", 3, GND_PLAIN, "status", 0},
        {"@acs acs on", 2, GND_PLAIN, "acs on", 0},
        {"@gse tlm", 3, GND_PLAIN, "tlm", 0},
        {"@ldbr @acs noop", 2, GND_LDBR, "noop", 0},
        {"  @csbf\t status", 3, GND_CSBF, "status", 0},
        {"@ldbr", 3, GND_LDBR, "", 0},
        {"@acs @plain", 2, GND_PLAIN, "", 0},
        {"@2 noop", 2, GND_PLAIN, "noop", 0},
        {"@fast noop", 3, GND_PLAIN, "", 1},
        {"@ noop", 3, GND_PLAIN, "", 1},
        {"noop @acs", 3, GND_PLAIN, "noop @acs", 0},  // only leading words are directives
    };
    for (const auto& c : cases) {
        gnd_cmd_parsed p = gnd_cmd_parse(c.typed, 3, GND_PLAIN);
        EXPECT_EQ(p.bad, c.bad) << c.typed;
        if (!c.bad) {
            EXPECT_EQ(p.line, c.line) << c.typed;
            EXPECT_EQ(p.framing, c.framing) << c.typed;
        }
        // The text is compared even for refused input, where it is expected empty.
        EXPECT_STREQ(p.text, c.text) << c.typed;
    }
    EXPECT_NE(std::string(gnd_cmd_parse("@fast noop", 3, 0).why).find("unknown directive @fast"), std::string::npos);
    // Framing names are matched case by case, so the upper-case spelling is no framing.
    EXPECT_EQ(gnd_framing_parse("LDBR"), -1);
    EXPECT_STREQ(gnd_framing_name(GND_CSBF), "csbf");
}

TEST(CommandPanel, ShowsTheChoiceTheHistoryAndTheMonitorsLines)
{
    gnd_cmd_state c;
    gnd_cmd_init(&c, 2, GND_LDBR);
    // More entries are noted than the history holds, so the oldest, such as noop 2, must be gone
    // from the panel while the totals still count every send.
    for (int i = 0; i < GND_CMD_HISTORY + 3; ++i)
        gnd_cmd_note(&c, 2, GND_LDBR, ("noop " + std::to_string(i)).c_str(), nullptr);
    // The refused text is listed with its unprintable 0x01 shown as a dot.
    gnd_cmd_note(&c, 3, GND_PLAIN, "bad\x01", "not printable");
    const char out[] = "doCommand: zq4mcmdbuf: noop\nno";
    gnd_cmd_output(&c, out, sizeof out - 1);
    gnd_cmd_output(&c, "status", 6);  // an echo, without a line end
    gnd_cmd_output(&c, "\r\n", 2);
    char page[8192];
    int n = gnd_cmd_panel(&c, GND_PANEL_CHOICE, page, sizeof page);
    // The output section is written after the choice into the rest of the same page, so n ends as
    // the length of both.
    n += gnd_cmd_panel(&c, GND_PANEL_OUTPUT, page + n, static_cast<int>(sizeof page) - n);
    std::string p(page, static_cast<std::size_t>(n));
    EXPECT_NE(p.find("commands: on ser2 (ACS line), framing ldbr;  sent 11, refused 1"), std::string::npos) << p;
    EXPECT_EQ(p.find("noop 2\n"), std::string::npos) << "only the last entries are kept";
    EXPECT_NE(p.find("sent ser2 ldbr  noop 10\n"), std::string::npos) << p;
    EXPECT_NE(p.find("REFUSED ser3 plain bad.\n"), std::string::npos) << p;
    // Each text ends its last line: the echo "status" is a line of its own.
    EXPECT_NE(p.find("  | doCommand: zq4mcmdbuf: noop\n  | no\n  | status\n"), std::string::npos) << p;
    EXPECT_LT(p.find("commands: on ser2"), p.find("monitor output (ser1):"));
    n = gnd_cmd_panel(&c, GND_PANEL_CHOICE, page, 64);  // a small buffer is filled, never passed
    EXPECT_LT(n, 64);
}
