// The scanner: keywords and their abbreviations, every number, angle and path form, paging
// letters, single characters, and the end of the line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/parse.hpp"
#include "hw/hw_fixture.h"

namespace {

// Tests for the command scanner, run on one line at a time through lex(), which loads the line
// into zq4mcmdbuf, sets zq4mindex to 0 and zq4mcount to its length, and calls yylex() until it
// returns 0 or 50 tokens have been read. For each token it keeps the value of number tokens and
// the saved text of unit and path tokens from yylval, and it captures what the scanner printed.
// The scanner is reset before and after, so no test depends on another. The tests cover the
// 130-entry keyword table, prefix abbreviation and ambiguity, number, angle and path tokens, the
// paging letters, the end of the line and the 128-slot ring of saved strings.
struct Tok {
    int code;
    std::string text;  // saved text of unit and path tokens
    double value;      // value of number tokens
};

// Tokens of a line up to the end of input (code 0 included); out gets what the scanner printed.
std::vector<Tok> lex(const std::string& line, std::string* out = nullptr)
{
    std::vector<Tok> toks;
    // Scanner messages go to stdout, so capturing fd 1 collects them into printed.
    std::string printed = capture_fd(1, [&] {
        zq4m_cmd_reset();
        std::memset(zq4mcmdbuf, 0, sizeof zq4mcmdbuf);
        std::memcpy(zq4mcmdbuf, line.data(), line.size());
        zq4mindex = 0;
        zq4mcount = static_cast<int>(line.size());
        for (int i = 0; i < 50; ++i) {
            int c = yylex();
            Tok t{c, "", 0.0};
            if (c == INTEGER || c == HEXINT || c == SIGNEDINT)
                t.value = yylval.i;
            else if (c == REAL || c == VOLTS)
                t.value = yylval.d;
            else if ((c >= DEGREES && c <= SECONDS) || c == PATH)
                t.text = yylval.s;
            toks.push_back(t);
            if (c == 0)
                break;
        }
        zq4m_cmd_reset();
    });
    if (out)
        *out = printed;
    return toks;
}

TEST(Scanner, TableHas130KeywordsInOrderEndedByZero)
{
    int n = 0;
    // The table ends with an entry whose token is 0. Index 130 must be that entry, with null text.
    while (keywords[n].token)
        ++n;
    EXPECT_EQ(n, 130);
    EXPECT_STREQ(keywords[0].text, "acquire");
    EXPECT_EQ(keywords[0].token, 257);
    EXPECT_STREQ(keywords[12].text, "bpr");
    EXPECT_EQ(keywords[12].token, 270);
    EXPECT_STREQ(keywords[13].text, "block");
    EXPECT_EQ(keywords[13].token, 269);
    EXPECT_STREQ(keywords[129].text, "z2");
    EXPECT_EQ(keywords[129].token, 386);
    EXPECT_EQ(keywords[130].text, nullptr);
}

TEST(Scanner, WordsAbbreviateToUniquePrefixesExactWins)
{
    struct {
        const char* word;
        int token;
    } cases[] = {
        {"cal", CALIBRATE}, {"calib", CALIBRATE}, {"calibrate", CALIBRATE}, {"pit", PIT},  {"pitc", PITCH},
        {"lis", LIS},       {"listest", LISTEST}, {"gram", GRAM},           {"shutter", SHUTTER},
        {"track", TRACK},   {"tracker", TRACKER}, {"quit", QUIT},           {"qui", QUIT}, {"noo", NOOP},
        {"Status", UNKNOWN}, {"foo", UNKNOWN},    {"zq", ZQ4813},           {"x", X},      {"e3", E313},
        {"stat", UNKNOWN + 1},  // ambiguous: stats, status
    };
    // Prefixes resolve when one keyword starts with them, and an exact word wins over longer
    // keywords: "pit" is PIT, not PITCH. Matching is case-sensitive, so "Status" is UNKNOWN.
    // UNKNOWN+1 marks the ambiguous row.
    for (auto& c : cases) {
        SCOPED_TRACE(c.word);
        std::string out;
        auto t = lex(c.word, &out);
        if (c.token == UNKNOWN + 1) {
            EXPECT_EQ(t[0].code, 0);
            EXPECT_EQ(out, "ambiguous keyword stat:\n\tstats\n\tstatus\n");
        } else {
            EXPECT_EQ(t[0].code, c.token);
            EXPECT_EQ(out, "");
        }
    }
}

TEST(Scanner, AmbiguousWordListsCandidatesInTableOrderAndEndsTheInput)
{
    std::string out;
    // An ambiguous word returns 0 and ends the input, so the noop after it is never scanned. The
    // candidates are printed in table order.
    auto t = lex("c noop", &out);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].code, 0);
    EXPECT_EQ(out,
              "ambiguous keyword c:\n\tcalibrate\n\tcamaux1\n\tcamaux2\n\tcamera\n\tcatalog\n\tccd\n\tcohu\n\tcom1\n"
              "\tcom2\n\tcom3\n\tcom4\n\tcopy\n\tcount\n\tcsr\n\tcsr1\n\tcsr2\n\tcsr3\n\tcustom\n");
    lex("pi", &out);
    EXPECT_EQ(out, "ambiguous keyword pi:\n\tpit\n\tpitch\n");
}

TEST(Scanner, NumbersInEveryForm)
{
    struct {
        const char* text;
        int token;
        double value;
    } cases[] = {
        {"0x1F", HEXINT, 31},     {"0XfF", HEXINT, 255},  {"010", INTEGER, 8},     {"017", INTEGER, 15},
        {"09", INTEGER, 0},       {"42", INTEGER, 42},    {"-010", SIGNEDINT, -8}, {"+5", SIGNEDINT, 5},
        {"-0", SIGNEDINT, 0},     {"2.", REAL, 2.0},      {"-0.25", REAL, -0.25},  {"+3.5", REAL, 3.5},
        {"1.5e3", REAL, 1500.0},  {"1.5E-1", REAL, 0.15}, {"1.5d3", REAL, 1.5},    {"12d5", REAL, 12.0},
        {"2e2", REAL, 200.0},     {"2.5v", VOLTS, 2.5},   {"-1V", VOLTS, -1.0},    {"99999999999", INTEGER, 2147483647},
        {"0xFFFFFFFFF", HEXINT, 2147483647},              {"-99999999999", SIGNEDINT, -2147483648.0},
    };
    // A leading 0 reads as octal, so 010 is 8 and "09" is one INTEGER of value 0. A sign makes
    // SIGNEDINT, and a dot or exponent makes REAL. A d after a number, as in "1.5d3", is not an
    // exponent. Numbers too large for an int are held at the int limits.
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = lex(c.text);
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[0].code, c.token);
        EXPECT_DOUBLE_EQ(t[0].value, c.value);
        EXPECT_EQ(t[1].code, 0);
    }
}

TEST(Scanner, UnitTokensKeepTheirText)
{
    struct {
        const char* text;
        int token;
    } cases[] = {
        {"12d", DEGREES},  {"-12D", DEGREES}, {"1.5e2d", DEGREES}, {"20'", ARCMIN},  {"-0.5'", ARCMIN},
        {"17.3\"", ARCSEC}, {"-12h", HOURS},   {"5H", HOURS},       {"35m", MINUTES}, {"17.300S", SECONDS},
        {"+20D", DEGREES},
    };
    // The saved text is the token as written, sign and unit letter included, so later code can
    // read the value and the unit from it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = lex(c.text);
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[0].code, c.token);
        EXPECT_EQ(t[0].text, c.text);
    }
}

TEST(Scanner, PagingLettersOnlyWhenAlone)
{
    EXPECT_EQ(lex("p")[0].code, PAGEFWD);
    EXPECT_EQ(lex("q")[0].code, PAGEBACK);
    auto t = lex("p;q");
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].code, PAGEFWD);
    EXPECT_EQ(t[1].code, ';');
    EXPECT_EQ(t[2].code, PAGEBACK);
    std::string out;
    // p counts as a paging letter only when the line ends or a ';' follows it. Before a space it
    // is a word, and a word matching several keywords ends the input.
    t = lex("p x", &out);  // a word: ambiguous
    EXPECT_EQ(t[0].code, 0);
    EXPECT_EQ(out.rfind("ambiguous keyword p:\n", 0), 0u);
    EXPECT_EQ(lex("q$")[0].code, QUIT);  // followed by a dollar, q is a word: the one keyword it begins
}

TEST(Scanner, PathsAndSingleCharacters)
{
    auto t = lex("/home/zq4m/lis.field");
    ASSERT_EQ(t[0].code, PATH);
    EXPECT_EQ(t[0].text, "/home/zq4m/lis.field");

    std::string out;
    // A path stops at a minus sign. Three tokens come back because the ambiguous "b" ends the
    // input after the '-'.
    t = lex("/tmp/a-b", &out);  // no minus in a path: /tmp/a, '-', then the ambiguous b
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].code, PATH);
    EXPECT_EQ(t[0].text, "/tmp/a");
    EXPECT_EQ(t[1].code, '-');
    EXPECT_EQ(t[2].code, 0);

    std::string longpath = "/" + std::string(120, 'a');
    t = lex(longpath);
    EXPECT_EQ(t[0].code, PATH);
    // Saved text keeps at most 79 characters.
    EXPECT_EQ(t[0].text, longpath.substr(0, 79));

    // A leading dot does not start a real: ".5" is '.' followed by INTEGER 5.
    t = lex(".5");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].code, '.');
    EXPECT_EQ(t[1].code, INTEGER);
    EXPECT_EQ(lex("0.5")[0].code, REAL);
    EXPECT_EQ(lex("/")[0].code, '/');
    EXPECT_EQ(lex("\n")[0].code, NEWLINE);
    t = lex(" \t noop \t; ");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].code, NOOP);
    EXPECT_EQ(t[1].code, ';');
    EXPECT_EQ(lex("")[0].code, 0);
}

TEST(Scanner, EndOfLineStaysTheEndAndResetStartsAfresh)
{
    lex("noop");
    zq4m_cmd_reset();
    std::strcpy(zq4mcmdbuf, "noop status");
    zq4mindex = 0;
    // zq4mcount, not the NUL, ends the line. Once the end is reached, each further call returns 0
    // until a reset.
    zq4mcount = 4;  // only "noop" is the line
    EXPECT_EQ(yylex(), NOOP);
    EXPECT_EQ(yylex(), 0);
    EXPECT_EQ(yylex(), 0);
    zq4m_cmd_reset();
    std::strcpy(zq4mcmdbuf, "status");
    zq4mindex = 0;
    zq4mcount = 6;
    EXPECT_EQ(yylex(), STATUS);
}

TEST(Scanner, SavedStringsRingOf128)
{
    // Saved strings share a ring of 128 slots. After 127 more saves the first is still intact, and
    // the next save reuses its slot. Text is cut to 79 characters.
    char* first = s_save("first");
    for (int i = 0; i < 127; ++i)
        s_save("other");
    EXPECT_STREQ(first, "first");
    EXPECT_EQ(s_save("again"), first);
    std::string longtext(200, 'x');
    EXPECT_EQ(std::strlen(s_save(longtext.c_str())), 79u);
}

}  // namespace
