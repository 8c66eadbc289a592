// The framing state machines of the serial command monitor, byte by byte: what each byte
// stream hands over as a command, and what it reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mon2/mon2.h"

namespace {

using Bytes = std::vector<int>;

struct Fed {
    std::vector<std::string> commands;  // every command completed, in order
    std::vector<int> lines;             // the line each came from
    std::string out, err;               // what was printed
};

// Feeds the bytes of (line, byte) pairs; a completed command is taken and the state cleared,
// as the monitor's loop does.
Fed feed(const std::vector<std::pair<int, int>>& bytes)
{
    Fed f;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (auto [line, b] : bytes) {
        EXPECT_EQ(process_byte(line, b), 0);
        if (mon2_lines[line].cmdstate == MON2_DONE) {
            f.commands.emplace_back(mon2_lines[line].cmdbuf);
            f.lines.push_back(line);
            mon2_lines[line].cmdstate = MON2_IDLE;
        }
    }
    f.out = testing::internal::GetCapturedStdout();
    f.err = testing::internal::GetCapturedStderr();
    return f;
}

Fed feed_line(int line, const Bytes& bytes)
{
    std::vector<std::pair<int, int>> v;
    for (int b : bytes)
        v.emplace_back(line, b);
    return feed(v);
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes csbf(const std::string& s, int length = -1)
{
    return cat({{0x10, 0x00, 0x0C, length < 0 ? static_cast<int>(s.size()) : length}, text(s), {0x03}});
}

Bytes ldbr(const std::string& s, int cpu = 0x0A)
{
    int n = static_cast<int>(s.size()), sum = 0;
    for (unsigned char c : s)
        sum += c;
    return cat({{0xFA, 0xF3, 0x37, 0xC8, cpu, ~cpu & 0xFF, n, ~n & 0xFF}, text(s), {sum & 0xFF}});
}

class Framing : public testing::Test {
protected:
    void SetUp() override { mon2_reset_lines(); }
};

struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> commands;
    const char* err;  // a text the error stream must hold ("" none expected)
    const char* out;  // a text standard output must hold
};

}  // namespace

TEST_F(Framing, EachFramingHandsOverItsTextAndRejectsWhatIsOutOfPlace)
{
    Bytes noop_ldbr = {0xFA, 0xF3, 0x37, 0xC8, 0x0A, 0xF5, 0x04, 0xFB, 'n', 'o', 'o', 'p', 0xBC};
    Case cases[] = {
        // normal
        {"status CR", cat({text("status"), {0x0D}}), {"status"}, "", ""},
        {"status LF", cat({text("status"), {0x0A}}), {"status"}, "", ""},
        {"leading CR ignored", cat({{0x0D, 0x0A, 0x00, 0x7F, 0xFF}, text("noop\r")}), {"noop"}, "", ""},
        {"two lines", text("noop\rstatus\n"), {"noop", "status"}, "", ""},
        {"single character", text("x\r"), {"x"}, "", ""},
        {"0xFA inside text", cat({text("no"), {0xFA}, text("op\n")}), {"op"},
         "zq4m_mon2: bad normal command byte (0xfa)\n", ""},
        {"0x10 inside text", cat({text("no"), {0x10}, text("noop\n")}), {"noop"},
         "zq4m_mon2: bad normal command byte (0x10)\n", ""},
        {"tab inside text", text("no\top\n"), {"op"}, "zq4m_mon2: bad normal command byte (0x09)\n", ""},
        // csbf
        {"csbf", csbf("status"), {"status"}, "zq4m_mon2: csbf length 6\n", ""},
        {"csbf length disagrees", csbf("noop", 0x06), {"noop"}, "zq4m_mon2: csbf length 6\n", ""},
        {"csbf keeps LF and CR", csbf("noop\r\nx"), {"noop\r\nx"}, "", ""},
        {"csbf bad link routing", cat({{0x10, 0x01}, text("noop\n")}), {"noop"},
         "zq4m_mon2: bad csbf link routing (0x01)\n", ""},
        {"csbf bad routing addr", cat({{0x10, 0x00, 0x0D}, text("noop\n")}), {"noop"},
         "zq4m_mon2: bad csbf routing addr (0x0d)\n", ""},
        {"csbf bad command byte", cat({{0x10, 0x00, 0x0C, 4}, text("no"), {0x00}, text("op\n")}), {"op"},
         "zq4m_mon2: bad csbf command byte (0x00)\n", ""},
        // ldbr
        {"ldbr noop", noop_ldbr, {"noop"}, "", "zq4m_mon2: ldbr addr 0x37\nzq4m_mon2: ldbr cpuid 0x0a\n"
                                                 "zq4m_mon2: ldbr length 4\n"},
        {"ldbr cpu 0x0C", ldbr("status", 0x0C), {"status"}, "", "zq4m_mon2: ldbr cpuid 0x0c\n"},
        {"ldbr data of any value", ldbr(std::string("a\x03\xfa\x10\rb", 6)), {"a\x03\xfa\x10\rb"}, "", ""},
        {"ldbr bad routing", cat({{0xFA, 0xF2}, text("noop\n")}), {"noop"},
         "zq4m_mon2: bad ldbr routing address (0xf2)\n", ""},
        {"ldbr bad addr", cat({{0xFA, 0xF3, 0x38}, text("noop\n")}), {"noop"}, "zq4m_mon2: bad ldbr addr (0x38)\n",
         ""},
        {"ldbr bad addr comp", cat({{0xFA, 0xF3, 0x37, 0xC9}, text("noop\n")}), {"noop"},
         "zq4m_mon2: bad ldbr addr comp (0xc9)\n", ""},
        {"ldbr cpu 0x0B", cat({{0xFA, 0xF3, 0x37, 0xC8, 0x0B, 0xF4, 4, 0xFB}, text("noop"), {0xBC}}), {},
         "zq4m_mon2: bad ldbr cpuid (0x0b)\n", ""},
        {"ldbr bad cpuid comp", cat({{0xFA, 0xF3, 0x37, 0xC8, 0x0A, 0xF4}}), {},
         "zq4m_mon2: bad ldbr cpuid comp (0xf4)\n", ""},
        {"ldbr bad length comp", cat({{0xFA, 0xF3, 0x37, 0xC8, 0x0A, 0xF5, 4, 0xFA}, text("noop\n")}), {"noop"},
         "zq4m_mon2: bad ldbr length comp (0xfa)\n", ""},
        {"ldbr bad checksum", cat({{0xFA, 0xF3, 0x37, 0xC8, 0x0A, 0xF5, 4, 0xFB}, text("noop"), {0xBD}}), {},
         "zq4m_mon2: bad crc ask 0x1bc got 0xbd\n", ""},
        {"ldbr truncated then text", cat({{0xFA, 0xF3, 0x37, 0xC8, 0x0A, 0xF5, 4, 0xFB}, text("no")}), {}, "", ""},
    };
    for (const auto& c : cases) {
        mon2_reset_lines();
        Fed f = feed_line(MON2_GSE, c.bytes);
        EXPECT_EQ(f.commands, c.commands) << c.name;
        if (c.err[0]) {
            EXPECT_NE(f.err.find(c.err), std::string::npos) << c.name << ": " << f.err;
        }
        if (c.out[0]) {
            EXPECT_NE(f.out.find(c.out), std::string::npos) << c.name << ": " << f.out;
        }
        if (c.commands.empty() && !c.err[0]) {
            EXPECT_NE(mon2_lines[MON2_GSE].cmdstate, MON2_IDLE) << c.name << ": still inside the frame";
        }
    }
}

TEST_F(Framing, ErrorsPrintNothingOnAValidStreamAndTheStateSurvivesAcrossCommands)
{
    Fed f = feed_line(MON2_ACS, cat({text("noop\r"), csbf("status"), ldbr("noop"), text("help\n")}));
    EXPECT_EQ(f.commands, (std::vector<std::string>{"noop", "status", "noop", "help"}));
    EXPECT_EQ(f.err, "zq4m_mon2: csbf length 6\n");
    EXPECT_EQ(f.out, "zq4m_mon2: ldbr addr 0x37\nzq4m_mon2: ldbr cpuid 0x0a\nzq4m_mon2: ldbr length 4\n");
}

TEST_F(Framing, OverLongLinesAreDroppedAndTheByteStartsOver)
{
    struct Long {
        const char* name;
        Bytes head;        // the framing before the text
        int fill;          // text bytes stored
        std::string tail;  // what follows
        std::vector<std::string> commands;
    } cases[] = {
        // 1022 bytes is the longest line; with its terminator it is handed over whole.
        {"normal 1022", {}, 1022, "\n", {std::string(1022, 'a')}},
        // The 1024th byte finds 1023 stored: overflow, and that byte starts a new line.
        {"normal 1023", {}, 1023, "noop\n", {"noop"}},
        {"csbf 1023", {0x10, 0x00, 0x0C, 0}, 1023, "noop\n", {"noop"}},
        // A length of 0 never counts down: the overflow check ends the frame.
        {"ldbr length 0", {0xFA, 0xF3, 0x37, 0xC8, 0x0A, 0xF5, 0x00, 0xFF}, 1023, "noop\n", {"noop"}},
    };
    for (const auto& c : cases) {
        mon2_reset_lines();
        Fed f = feed_line(MON2_GSE, cat({c.head, Bytes(static_cast<std::size_t>(c.fill), 'a'), text(c.tail)}));
        EXPECT_EQ(f.commands, c.commands) << c.name;
        bool overflow = f.out.find("zq4mmon2: cmdbuf overflow (1023 bytes)\n") != std::string::npos;
        EXPECT_EQ(overflow, c.fill > 1022) << c.name << ": " << f.out;
    }
}

TEST_F(Framing, FramesOnBothLinesAtOnceKeepTheirOwnChecks)
{
    // Two ldbr frames interleaved byte by byte, of different lengths and sums: each line checks
    // its own length and checksum, so both commands run, each from its own line.
    Bytes a = ldbr("status"), b = ldbr("noop", 0x0C);
    std::vector<std::pair<int, int>> v;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size())
            v.emplace_back(MON2_GSE, a[i]);
        if (i < b.size())
            v.emplace_back(MON2_ACS, b[i]);
    }
    Fed f = feed(v);
    EXPECT_EQ(f.commands, (std::vector<std::string>{"noop", "status"}));
    EXPECT_EQ(f.lines, (std::vector<int>{MON2_ACS, MON2_GSE}));
    EXPECT_EQ(f.err, "");

    // A frame cut short on one line is never completed by bytes of the other.
    mon2_reset_lines();
    Bytes head = {0xFA, 0xF3, 0x37, 0xC8, 0x0A, 0xF5, 0x04, 0xFB, 'n', 'o'};
    v.clear();
    for (int x : head)
        v.emplace_back(MON2_GSE, x);
    for (int x : Bytes{'o', 'p', 0xBC})
        v.emplace_back(MON2_ACS, x);
    f = feed(v);
    EXPECT_TRUE(f.commands.empty());
    EXPECT_EQ(mon2_lines[MON2_GSE].cmdstate, MON2_LDBR_DATA);

    // A normal line and a csbf frame interleaved.
    mon2_reset_lines();
    Bytes n = text("help\r"), c = csbf("noop");
    v.clear();
    for (std::size_t i = 0; i < std::max(n.size(), c.size()); ++i) {
        if (i < c.size())
            v.emplace_back(MON2_ACS, c[i]);
        if (i < n.size())
            v.emplace_back(MON2_GSE, n[i]);
    }
    f = feed(v);
    EXPECT_EQ(f.commands, (std::vector<std::string>{"help", "noop"}));
}

TEST_F(Framing, AStateLeftAtDoneOrUnknownIsReportedAndCleared)
{
    mon2_lines[MON2_GSE].cmdstate = MON2_DONE;
    Fed f = feed_line(MON2_GSE, {'x'});
    EXPECT_EQ(f.err, "zq4m_mon2: bad state (2)\n");
    EXPECT_EQ(mon2_lines[MON2_GSE].cmdstate, MON2_IDLE);
    mon2_lines[MON2_ACS].cmdstate = 99;
    f = feed_line(MON2_ACS, text("y"));
    EXPECT_EQ(f.err, "zq4m_mon2: bad state (99)\n");
    EXPECT_EQ(process_byte(5, 'a'), 0);  // no such line: nothing happens
    EXPECT_EQ(process_byte(-1, 'a'), 0);
}
