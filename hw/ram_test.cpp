// Image memory: geometry, whole-bank copy and tag, boxes, grab files, line packets, fill and
// pattern tests and the diagnostic views, through the board's windows.
#include "hw/hw_fixture.h"

#include "lib/mqueue.h"
#include "plat/mqueue.h"
#include "plat/paths.h"
#include "plat/testutil.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <vector>

namespace {

// Fixture that fills RAM A's backing bank with a known pattern and maps two page-sized windows
// onto the board, rama over RAM A and gram over GRAM, so every test reads through paged windows
// and can compare the result with the bank directly.
class Ram : public HwBoard {
protected:
    std::uint8_t* rama = nullptr;
    // Which GRAM bank this window shows follows CSR3 bit 2, which zq4m_gram_a clears and
    // zq4m_gram_b sets.
    std::uint8_t* gram = nullptr;
    std::uint8_t* bank = nullptr;  // RAM A as the grabber sees it
    void SetUp() override
    {
        HwBoard::SetUp();
        bank = board_bank(b, ZQ4M_BOARD_RAMA);
        // The i / 4099 term shifts the otherwise 256-periodic i * 7 pattern, so a byte read from
        // the wrong page or offset does not match by chance.
        for (int i = 0; i < ZQ4M_BANK_SIZE; ++i)
            bank[i] = static_cast<std::uint8_t>((i * 7 + i / 4099) & 0xFF);
        rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
        gram = zq4m_ram_attach(ZQ4M_GRAM_PHYS, ZQ4M_GRAM_WINDOW);
        // A fatal assertion in SetUp keeps the test body from running with a null window.
        ASSERT_NE(rama, nullptr);
        ASSERT_NE(gram, nullptr);
    }
    void TearDown() override
    {
        // Both windows are unmapped before the base fixture tears the board down.
        munmap_device_memory(rama, ZQ4M_RAM_WINDOW);
        munmap_device_memory(gram, ZQ4M_GRAM_WINDOW);
        HwBoard::TearDown();
    }
};

// The active pixel (x, y) of an interlaced bank.
int pixel(const std::uint8_t* bank, int x, int y)
{
    const zq4m_geometry& g = ZQ4M_GEOMETRY;
    // The frame row is offset by y0 and the column by x0, and zq4m_row_offset turns the frame row
    // into the byte offset of its stored line, so this reads the bank in its stored, interlaced
    // layout.
    return bank[zq4m_row_offset(g, g.y0 + y) + g.x0 + x];
}

// Every byte starts as 0xEE, so a byte that a copy left alone can be told from one it wrote.
std::vector<std::uint8_t> image_buffer() { return std::vector<std::uint8_t>(ZQ4M_IMAGE_SIZE, 0xEE); }

}  // namespace

TEST(HwGeometry, InterlacedRows)
{
    const zq4m_geometry& g = ZQ4M_GEOMETRY;
    // A frame has 262 more lines than one field.
    EXPECT_EQ(g.field_lines + 262, g.frame_lines);
    const int rows[][2] = {{0, 0}, {1, 263}, {2, 1}, {3, 264}, {40, 20}, {41, 283}, {523, 524}, {524, 262}};
    for (const auto& r : rows) {
        EXPECT_EQ(zq4m_frame_line(g, r[0]), r[1]) << r[0];
        // Each stored line is 910 bytes, so row 3 starts at 264 * 910 = 240240.
        EXPECT_EQ(zq4m_row_offset(g, r[0]), r[1] * 910L);
    }
    // The last active pixel lies inside the bank.
    EXPECT_LT(zq4m_row_offset(g, g.y0 + g.height - 1) + g.x0 + g.width, ZQ4M_BANK_SIZE);
}

TEST_F(Ram, CopyThenTag)
{
    static zq4813_rec rec;
    std::memset(&rec, 0, sizeof rec);
    rec.tlm_count = 0x12345;
    rec.tlm_time_s = 0xA1B2C3D4;
    rec.csr1 = 0x1C3;
    rec.csr2 = 0x25;
    rec.dibs = 0xF0;
    rec.dobs = 0x30;
    rec.status = 0x80240600;
    rec.rama_status = 0x10011;
    rec.ramb_status = 0x0201;
    rec.nframes = 2;
    rec.shutter = 7;
    rec.gain = 200;
    rec.head_id = 3;
    rec.base_id = 4;
    auto copy = image_buffer();
    EXPECT_EQ(zq4m_ram_copy("rama", copy.data(), ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW), 0);
    EXPECT_EQ(std::memcmp(copy.data(), bank, ZQ4M_BANK_SIZE), 0);
    // ram_tag overwrites the first 24 bytes of the copy with record fields and returns that count.
    EXPECT_EQ(zq4m_ram_tag(copy.data(), &rec), 24);
    // The record is packed big-endian, with wide fields cut to fit: tlm_count keeps its low 16
    // bits (0x12345 → 23 45), csr1 its low byte (0x1C3 → C3), each RAM status two bytes (0x10011 →
    // 00 11), then one byte each from nframes to base_id and a final zero.
    const std::uint8_t tag[24] = {0x23, 0x45, 0xA1, 0xB2, 0xC3, 0xD4, 0xC3, 0x25, 0xF0, 0x30, 0x80, 0x24,
                                  0x06, 0x00, 0x00, 0x11, 0x02, 0x01, 2,    7,    200,  3,    4,    0};
    EXPECT_EQ(std::memcmp(copy.data(), tag, 24), 0);
    EXPECT_EQ(std::memcmp(copy.data() + 24, bank + 24, ZQ4M_BANK_SIZE - 24), 0);

    // GRAM copies 32 pages of 16 KiB from the bank CSR3 selects.
    std::uint8_t* gb = board_bank(b, ZQ4M_BOARD_GRAMB);
    // Each byte holds its 16 KiB page number (i >> 14), so a page copied to the wrong place shows
    // up as the wrong value.
    for (int i = 0; i < ZQ4M_BANK_SIZE; ++i)
        gb[i] = static_cast<std::uint8_t>(i >> 14);
    // Direct writes to a bank are announced with board_bank_changed before the driver reads them,
    // here and in the tests below.
    board_bank_changed(b, ZQ4M_BOARD_GRAMB);
    // zq4m_gram_b sets CSR3 bit 2, so the gram window now shows GRAM B.
    zq4m_gram_b();
    EXPECT_EQ(zq4m_ram_copy("gram", copy.data(), ZQ4M_GRAM_PAGE, gram, ZQ4M_GRAM_WINDOW), 0);
    EXPECT_EQ(std::memcmp(copy.data(), gb, ZQ4M_BANK_SIZE), 0);
}

TEST_F(Ram, BoxCopyDeinterlacesAcrossPagesAndEdges)
{
    const zq4m_geometry& g = ZQ4M_GEOMETRY;
    // A box whose first row starts 10 bytes before the end of a window.
    int bx = -1, by = -1;
    // Scans active rows for the first column whose stored offset falls 10 bytes short of a window
    // end; x stays below width - 17, so a 17-wide box starting there crosses into the next page
    // within its first row.
    for (int y = 0; y < g.height && bx < 0; ++y)
        for (int x = 0; x < g.width - 17; ++x)
            if ((zq4m_row_offset(g, g.y0 + y) + g.x0 + x) % ZQ4M_RAM_WINDOW == ZQ4M_RAM_WINDOW - 10) {
                bx = x;
                by = y;
                break;
            }
    ASSERT_GE(bx, 0);
    struct box {
        int x, y, w, h;
    };
    // One box crosses a page boundary, one hangs over the top-left, one reaches past the
    // bottom-right (731 + 17 = 748 against width 740), one is the whole active area and one a
    // single pixel; all stay inside the frame, so every pixel is expected.
    const box boxes[] = {
        {bx, by, 17, 17}, {-8, -8, 17, 17}, {731, 451, 17, 17}, {0, 0, 740, 460}, {100, 200, 1, 1},
    };
    for (const box& bo : boxes) {
        auto copy = image_buffer();
        zq4m_port_set(ZQ4M_RAMA_PAGE, 15);  // never assume a page left behind
        EXPECT_EQ(zq4m_box_copy(copy.data(), ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW, g, bo.x, bo.y, bo.w, bo.h), 0);
        // The copy is deinterlaced: pixel (x, y) lands at frame row y0 + y times line_bytes plus
        // x0 + x, and must equal the pixel's value at its stored position in the bank.
        for (int y = bo.y; y < bo.y + bo.h; ++y)
            for (int x = bo.x; x < bo.x + bo.w; ++x)
                ASSERT_EQ(copy[(g.y0 + y) * g.line_bytes + g.x0 + x], pixel(bank, x, y))
                    << "box " << bo.x << "," << bo.y << " pixel " << x << "," << y;
        // Nothing outside the box was written: the row before and the row after.
        EXPECT_EQ(copy[(g.y0 + bo.y - 1) * g.line_bytes + g.x0 + bo.x], 0xEE);
        EXPECT_EQ(copy[(g.y0 + bo.y + bo.h) * g.line_bytes + g.x0 + bo.x], 0xEE);
    }
    // Boxes reaching outside the frame or the buffer copy only what exists, and never fault;
    // one with no pixel in the bank, or no pixel at all, copies nothing and says so.
    struct outside_box {
        box bo;
        int rc;
    };
    const outside_box outside[] = {
        {{-400, -60, 900, 700}, 0}, {{700, 480, 100, 100}, 0}, {{0, 600, 10, 10}, -1},
        {{5, 5, 0, 3}, -1},         {{5, 5, 3, -1}, -1},       {{-2000, -900, 10, 10}, -1},
    };
    for (const outside_box& c : outside) {
        const box& bo = c.bo;
        auto copy = image_buffer();
        EXPECT_EQ(zq4m_box_copy(copy.data(), ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW, g, bo.x, bo.y, bo.w, bo.h), c.rc)
            << "box " << bo.x << "," << bo.y << " " << bo.w << "x" << bo.h;
        // The buffer keeps its size, whatever the box.
        EXPECT_EQ(copy.size(), static_cast<std::size_t>(ZQ4M_IMAGE_SIZE));
        if (c.rc < 0) {
            // A -1 result leaves every byte at its 0xEE fill.
            EXPECT_EQ(std::count(copy.begin(), copy.end(), 0xEE), static_cast<long>(copy.size()));
        }
    }
    // Arguments neither the box nor the whole-bank copy can copy with: nothing is written, -1.
    struct bad_args {
        const char* what;
        bool dst, window;
        int page_size;
    };
    const bad_args bad[] = {
        {"no destination", false, true, ZQ4M_RAM_WINDOW},
        {"no window", true, false, ZQ4M_RAM_WINDOW},
        {"page size 0", true, true, 0},
        {"negative page size", true, true, -4096},
    };
    for (const bad_args& c : bad) {
        auto copy = image_buffer();
        // Both copy routines must reject a null destination, a null window, and a page size of
        // zero or less with -1 before touching the buffer.
        EXPECT_EQ(zq4m_box_copy(c.dst ? copy.data() : nullptr, ZQ4M_RAMA_PAGE, c.window ? rama : nullptr, c.page_size, g,
                                100, 100, 17, 17),
                  -1)
            << c.what;
        EXPECT_EQ(zq4m_ram_copy("rama", c.dst ? copy.data() : nullptr, ZQ4M_RAMA_PAGE, c.window ? rama : nullptr,
                                c.page_size),
                  -1)
            << c.what;
        EXPECT_EQ(std::count(copy.begin(), copy.end(), 0xEE), static_cast<long>(copy.size())) << c.what;
    }
    auto copy = image_buffer();
    // A box clipped on every side still puts pixel (10, 10) at its own deinterlaced position, not
    // shifted by the clipping.
    zq4m_box_copy(copy.data(), ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW, g, -400, -60, 900, 700);
    EXPECT_EQ(copy[(g.y0 + 10) * g.line_bytes + g.x0 + 10], pixel(bank, 10, 10));
}

TEST_F(Ram, BoxShow)
{
    const zq4m_geometry& g = ZQ4M_GEOMETRY;
    auto copy = image_buffer();
    copy[(g.y0 + 5) * g.line_bytes + g.x0 + 3] = 7;
    copy[(g.y0 + 5) * g.line_bytes + g.x0 + 4] = 255;
    copy[(g.y0 + 6) * g.line_bytes + g.x0 + 3] = 12;
    copy[(g.y0 + 6) * g.line_bytes + g.x0 + 4] = 0;
    // capture_fd(1, ...) collects what the call writes to stdout.
    std::string out = capture_fd(1, [&] { zq4m_box_show(stdout, copy.data(), g, 3, 5, 2, 2); });
    // The header gives width x height + x + y, then each row is one line of values right-aligned
    // in four columns, read from the deinterlaced positions that the box copy writes.
    EXPECT_EQ(out, "dump: 2x2+3+5\n   7 255\n  12   0\n");
}

TEST_F(Ram, SaveWritesGrabRecordsAndLoadIsRawBankLayout)
{
    // zq4m_path maps the system path under the test root; the next test removes this directory to
    // make saving fail.
    std::filesystem::create_directories(zq4m_path("/home/zq4m"));
    auto copy = image_buffer();
    zq4m_ram_copy("rama", copy.data(), ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW);
    // ram_save chooses the file name itself and reports it on stdout as "save to file <path>".
    std::string out = capture_fd(1, [&] { EXPECT_EQ(zq4m_ram_save("rama", copy.data()), 0); });
    ASSERT_EQ(out.rfind("save to file ", 0), 0u) << out;
    // Drops the 13-character "save to file " prefix and the trailing newline.
    std::string file = out.substr(13, out.size() - 14);
    EXPECT_EQ(file.rfind("/home/zq4m/zq4m.", 0), 0u) << file;
    EXPECT_NE(file.find(".rama.grab"), std::string::npos);
    std::string grab = zq4m_read_file(zq4m_path(file.c_str()));
    // 525 records of 912 bytes, 525 * 912 = 478800: each is a two-byte big-endian line number
    // followed by that stored line's 910 bytes in bank order, not deinterlaced.
    ASSERT_EQ(grab.size(), 478800u);
    for (int line : {0, 1, 262, 263, 300, 524}) {
        const auto* rec = reinterpret_cast<const std::uint8_t*>(grab.data()) + line * 912;
        EXPECT_EQ(rec[0] << 8 | rec[1], line);
        EXPECT_EQ(std::memcmp(rec + 2, bank + line * 910, 910), 0) << line;
    }

    // Loading the grab file back fills pages 0..13, part of page 14, nothing of page 15.
    std::memset(bank, 0x55, ZQ4M_BANK_SIZE);
    board_bank_changed(b, ZQ4M_BOARD_RAMA);
    // ram_load copies the file verbatim into successive 32768-byte pages: 14 full pages take
    // 458752 bytes, which leaves 478800 - 458752 = 20048 for page 14 and none for page 15.
    out = capture_fd(1, [&] { EXPECT_EQ(zq4m_ram_load("rama", ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW, file.c_str()), 0); });
    EXPECT_NE(out.find("page 0 n_ask 32768 n_got 32768\n"), std::string::npos);
    EXPECT_NE(out.find("page 14 n_ask 32768 n_got 20048\n"), std::string::npos);
    EXPECT_NE(out.find("page 15 n_ask 32768 n_got 0\n"), std::string::npos);
    // Because the load is verbatim, the bank now holds the grab records, headers included.
    EXPECT_EQ(std::memcmp(bank, grab.data(), grab.size()), 0);
    // Bytes past the end of the file keep the 0x55 fill.
    EXPECT_EQ(bank[478800], 0x55);
    EXPECT_EQ(bank[ZQ4M_BANK_SIZE - 1], 0x55);

    // A raw bank file round-trips through the system's path mapping.
    {
        std::ofstream f(zq4m_path("/home/zq4m/lis.field"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(copy.data()), ZQ4M_IMAGE_SIZE);
    }
    std::memset(bank, 0, ZQ4M_BANK_SIZE);
    board_bank_changed(b, ZQ4M_BOARD_RAMA);
    // ram_load gets the unmapped system path and maps it itself; afterwards the bank equals the
    // whole-bank copy byte for byte.
    capture_fd(1, [&] { zq4m_ram_load("rama", ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW, "/home/zq4m/lis.field"); });
    EXPECT_EQ(std::memcmp(bank, copy.data(), ZQ4M_BANK_SIZE), 0);

    std::string err = capture_fd(2, [&] {
        // A missing file returns -1 and names the file on stderr.
        EXPECT_EQ(zq4m_ram_load("rama", ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW, "/home/zq4m/none"), -1);
    });
    EXPECT_NE(err.find("rama: can't open file /home/zq4m/none\n"), std::string::npos) << err;
}

TEST_F(Ram, SaveReportsAnUncreatableFile)
{
    auto copy = image_buffer();
    // Removing the save directory leaves the file uncreatable, so the save returns -1 and prints
    // an error on stderr prefixed with the name passed.
    std::filesystem::remove_all(zq4m_path("/home/zq4m"));
    std::string err = capture_fd(2, [&] { EXPECT_EQ(zq4m_ram_save("ramb", copy.data()), -1); });
    EXPECT_NE(err.find("ramb: can't open file "), std::string::npos) << err;
}

TEST_F(Ram, SendQueuesLinePacketsAndTheEndPacket)
{
    std::string qname = std::string(ZQ4M_MQ_NAME);
    plat::mq_attr attr{0, ZQ4M_MQ_MAXMSG, ZQ4M_MQ_MSGSIZE, 0};
    // The queue is created before sending, so every message waits in it until it is received
    // below.
    plat::mqd_t q = plat::mq_open(qname.c_str(), O_RDWR | O_CREAT, 0666, &attr);
    ASSERT_GE(q, 0);
    auto copy = image_buffer();
    zq4m_ram_copy("rama", copy.data(), ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW);
    EXPECT_EQ(zq4m_ram_send("rama", copy.data()), 0);
    static char msg[ZQ4M_MQ_MSGSIZE];
    for (int line = 0; line <= 525; ++line) {
        unsigned prio = 0;
        ssize_t n = plat::mq_receive(q, msg, sizeof msg, &prio);
        EXPECT_EQ(prio, 9u);
        const auto* m = reinterpret_cast<const std::uint8_t*>(msg);
        if (line == 525) {
            const std::uint8_t end[6] = {'Q', 'X', 'V', 2, 8, 12};
            ASSERT_EQ(n, 6);
            EXPECT_EQ(std::memcmp(m, end, 6), 0);
            break;
        }
        // Each line message is 919 bytes: a 9-byte header, then the line's 910 bytes.
        ASSERT_EQ(n, 919);
        const std::uint8_t head[9] = {'Q',  'X', 'V', 0x92, 0x07, 8, static_cast<std::uint8_t>(line ? 11 : 10),
                                      static_cast<std::uint8_t>(line >> 8), static_cast<std::uint8_t>(line)};
        EXPECT_EQ(std::memcmp(m, head, 9), 0) << line;
        EXPECT_EQ(std::memcmp(m + 9, copy.data() + line * 910, 910), 0) << line;
    }
    plat::mq_attr now{};
    plat::mq_getattr(q, &now);
    // No message follows the end packet.
    EXPECT_EQ(now.mq_curmsgs, 0);
    plat::mq_close(q);
    // Unlinking removes the queue, so a later run starts with an empty one.
    plat::mq_unlink(qname.c_str());
}

TEST_F(Ram, FillAndPatternTests)
{
    // ram_set writes only the low byte of its value (0x1A5 → 0xA5) over every page and reports on
    // stderr how many failures it found.
    std::string err = capture_fd(2, [&] { zq4m_ram_set("gram", ZQ4M_GRAM_PAGE, gram, ZQ4M_GRAM_WINDOW, 0x1A5); });
    EXPECT_EQ(err, "gram set had 0 failures\n");
    std::uint8_t* ga = board_bank(b, ZQ4M_BOARD_GRAMA);
    // Sampled every 4093 bytes, plus the last byte, in GRAM A's bank.
    for (int i = 0; i < ZQ4M_BANK_SIZE; i += 4093)
        ASSERT_EQ(ga[i], 0xA5) << i;
    EXPECT_EQ(ga[ZQ4M_BANK_SIZE - 1], 0xA5);

    // ram_test prints one line per page and prints a line containing "ask" only where memory
    // differs.
    std::string out = capture_fd(1, [&] { zq4m_ram_test("rama", ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW); });
    EXPECT_EQ(out.find("ask"), std::string::npos) << "no differences on good memory";
    EXPECT_NE(out.find("rama page 0...\n"), std::string::npos);
    EXPECT_NE(out.find("rama page 15...\n"), std::string::npos);
    // The bank is left holding each offset's low byte, the last pattern written.
    for (int i = 0; i < ZQ4M_BANK_SIZE; i += 997)
        ASSERT_EQ(bank[i], i & 0xFF) << i;
}

TEST_F(Ram, HexViewStaysInTheFirstWindow)
{
    // Bytes 256..511 hold 0..255, so the second 256-byte view can be recognised.
    for (int i = 0; i < 256; ++i)
        bank[256 + i] = static_cast<std::uint8_t>(i);
    board_bank_changed(b, ZQ4M_BOARD_RAMA);
    // The output of the first view is discarded; show_continue(1) then moves on one 256-byte
    // block, to offset 256.
    std::string out = capture_fd(1, [&] { zq4m_ram_show("rama", ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW); });
    out = capture_fd(1, [] { zq4m_show_continue(1); });
    EXPECT_EQ(out.rfind("show 1\npage 0...\nrama offset 256 page 0...\n\n0x", 0), 0u) << out.substr(0, 80);
    EXPECT_NE(out.find(": 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n0x"), std::string::npos);
    EXPECT_NE(out.find(": f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n"), std::string::npos);
    // Forward steps stop at offset 32512 = 32768 - 256, the last block of page 0, and never leave
    // the first window.
    for (int i = 0; i < 200; ++i)
        out = capture_fd(1, [] { zq4m_show_continue(1); });
    EXPECT_NE(out.find("rama offset 32512 page 0"), std::string::npos);
    // From there, 200 calls with 0, -1 or -5 each end at offset 0 of page 0.
    for (int d : {0, -1, -5}) {
        for (int i = 0; i < 200; ++i)
            out = capture_fd(1, [d] { zq4m_show_continue(d); });
        EXPECT_NE(out.find("rama offset 0 page 0"), std::string::npos) << d;
    }
}

TEST_F(Ram, LinePrintsOneFrameRow)
{
    const zq4m_geometry& g = ZQ4M_GEOMETRY;
    // A frame row whose stored line runs over a page boundary.
    int row = 0;
    // Advances until the stored line at the row's offset runs past its window, which is when the
    // offset modulo the window exceeds window - 910.
    while (zq4m_row_offset(g, row) % ZQ4M_RAM_WINDOW <= ZQ4M_RAM_WINDOW - 910)
        ++row;
    long at = zq4m_row_offset(g, row);
    // Byte i of the line holds i / 2, so each printed value is half its index.
    for (int i = 0; i < 910; ++i)
        bank[at + i] = static_cast<std::uint8_t>(i / 2);
    board_bank_changed(b, ZQ4M_BOARD_RAMA);
    std::string out = capture_fd(1, [&] { zq4m_ram_line("rama", ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW, row); });
    // 32 lines of six index: value pairs: indices 64..255 run down the columns in steps of 32, so
    // line one starts with byte 64 (value 32) and the last line ends with byte 255 (value 127).
    EXPECT_EQ(out.rfind("  64:  32  96:  48 128:  64 160:  80 192:  96 224: 112\n"
                        "  65:  32  97:  48 129:  64 161:  80 193:  96 225: 112\n", 0), 0u) << out.substr(0, 120);
    EXPECT_NE(out.find("  95:  47 127:  63 159:  79 191:  95 223: 111 255: 127\n"), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 32);
}

TEST_F(Ram, StatsOfAConstantImage)
{
    // Each field has 230 rows of 740 pixels, so 170200 pixels of value 3 sum to 510600, and over
    // both fields sum_vv = 9 * 340400 = 3063600, with zero variance.
    std::memset(bank, 3, ZQ4M_BANK_SIZE);
    board_bank_changed(b, ZQ4M_BOARD_RAMA);
    std::string out = capture_fd(1, [&] { zq4m_ram_stats("rama", ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW); });
    // The histogram lists every value from 0 up to the highest one present, with the even-field
    // and odd-field counts in two columns.
    EXPECT_EQ(out,
              "rama: 740x460+210+40\n"
              "rama: pixel value  0 count      0      0\n"
              "rama: pixel value  1 count      0      0\n"
              "rama: pixel value  2 count      0      0\n"
              "rama: pixel value  3 count 170200 170200\n"
              "rama stats: evn min 3 max 3 sum 510600 n 170200 mean 3.000000\n"
              "rama stats: odd min 3 max 3 sum 510600 n 170200 mean 3.000000\n"
              "rama: whole frame stats: sum_v 1021200.000000 sum_vv 3063600.000000 n 340400\n"
              "rama stats: mean 3.000000 var 0.000000 sigma 0.000000\n");
}

TEST_F(Ram, StatsSeparateTheFields)
{
    const zq4m_geometry& g = ZQ4M_GEOMETRY;
    std::memset(bank, 0, ZQ4M_BANK_SIZE);
    // Even active rows 2, odd active rows 4, one bright pixel in an odd row.
    for (int y = 0; y < g.height; ++y)
        std::memset(bank + zq4m_row_offset(g, g.y0 + y) + g.x0, (y & 1) ? 4 : 2, static_cast<std::size_t>(g.width));
    // One odd-row pixel set to 9 leaves 170199 fours in the odd field and an odd-field sum of 4 *
    // 170199 + 9 = 680805.
    bank[zq4m_row_offset(g, g.y0 + 7) + g.x0 + 5] = 9;
    board_bank_changed(b, ZQ4M_BOARD_RAMA);
    // "ramb" is only the printed label; the data still comes from the rama window.
    std::string out = capture_fd(1, [&] { zq4m_ram_stats("ramb", ZQ4M_RAMA_PAGE, rama, ZQ4M_RAM_WINDOW); });
    EXPECT_NE(out.find("ramb: pixel value  2 count 170200      0\n"), std::string::npos);
    EXPECT_NE(out.find("ramb: pixel value  4 count      0 170199\n"), std::string::npos);
    EXPECT_NE(out.find("ramb: pixel value  9 count      0      1\n"), std::string::npos);
    EXPECT_NE(out.find("ramb stats: odd min 4 max 9 sum 680805 n 170200"), std::string::npos) << out;
    // No line for value 10, because the histogram stops at the highest value present, 9.
    EXPECT_EQ(out.find("pixel value 10"), std::string::npos);
}
