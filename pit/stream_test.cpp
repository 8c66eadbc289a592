// The stream of one image, byte for byte, and the worker's cycle on the board's banks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hw/hw_fixture.h"
#include "lib/codec.h"
#include "lib/runtime.h"
#include "pit/pit.h"
#include "plat/paths.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What the coder sent: every frame, and the worker's progress when each was sent.
struct Capture {
    std::vector<Bytes> frames;
    // The worker's pit_pending at the moment each frame was sent, or -1 when rec is not set.
    std::vector<int> pending;
    int pauses = 0;
    const zq4813_rec* rec = nullptr;
};

int cap_send(const std::uint8_t* f, int len, void* ctx)
{
    auto* c = static_cast<Capture*>(ctx);
    c->frames.emplace_back(f, f + len);
    c->pending.push_back(c->rec ? c->rec->pit_pending : -1);
    return 0;
}

void cap_pause(void* ctx)
{
    ++static_cast<Capture*>(ctx)->pauses;
}

// Routes the stream into cap for the life of the object and restores the worker's queue output
// when it is destroyed.
struct Captured {
    Capture cap;
    pit_io io{cap_send, cap_pause, &cap};
    Captured() { pit_set_io(&io); }
    ~Captured() { pit_set_io(nullptr); }
};

// The frame of a body: sync, count (body + address), address 2.
Bytes frame(const Bytes& body)
{
    // Leaves room for the frame's header bytes; the vector is then cut to the length zq4m_frame
    // returns.
    Bytes f(body.size() + 16);
    int n = zq4m_frame(f.data(), static_cast<int>(f.size()), 2, body.data(), static_cast<int>(body.size()));
    f.resize(static_cast<std::size_t>(n));
    return f;
}

// Body of a captured frame (its header checked).
Bytes body_of(const Bytes& f)
{
    EXPECT_GE(f.size(), 6u);
    EXPECT_EQ(0, std::memcmp(f.data(), "QXV", 3));
    // A count byte with its top bit set means the count takes two bytes, so the address sits at
    // index 5 instead of 4.
    int hdr = f[3] & 0x80 ? 5 : 4;   // counts here stay below 16384
    EXPECT_EQ(f[static_cast<std::size_t>(hdr)], 2);
    return Bytes(f.begin() + hdr + 1, f.end());
}

// Type, four single bytes, 1, then 740 as 0xE4 0x05 and 460 as 0xCC 0x03 in the variable-length
// encoding (seven bits a byte, low bits first, top bit meaning more follows), then 3.
const Bytes START1 = {103, 0, 0, 2, 0, 1, 0xE4, 0x05, 0xCC, 0x03, 3};
const Bytes START2 = {97, 0};
// 32 * 340400 = 10892800 in the same encoding.
const Bytes START3 = {121, 0, 0x80, 0xEC, 0x98, 0x05};
const Bytes END1 = {120, 0};
// Type, the 0, and two four-byte zeros.
const Bytes END2 = {96, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes END3 = {102};

// A frame of constant value in a pixel buffer of the state block.
void fill(pit_state* s, int value)
{
    for (int i = 0; i < PIT_COEFS; ++i)
        s->coef[i] = value;
}

std::unique_ptr<pit_state> block()
{
    return std::make_unique<pit_state>();
}

TEST(Stream, FirstPacketByteForByte)
{
    Captured c;
    start_image(2);
    ASSERT_EQ(c.cap.frames.size(), 3u);
    // Count 12 is the 11-byte body plus the address byte.
    const Bytes want = {'Q', 'X', 'V', 12, 2, 103, 0, 0, 2, 0, 1, 0xE4, 0x05, 0xCC, 0x03, 3};
    EXPECT_EQ(c.cap.frames[0], want);
}

TEST(Stream, AllBlackFrameIsStartAndEnd)
{
    Captured c;
    auto s = block();
    fill(s.get(), 0);
    do_haar(s.get());
    do_signs(s.get());
    // Every coefficient of a black frame is 0, so the mask is empty and no object or pause is
    // sent.
    EXPECT_EQ(do_mask(s.get()), 0u);
    EXPECT_EQ(do_bitplanes(s.get()), 3);
    const std::vector<Bytes> want = {frame(START1), frame(START2), frame(START3),
                                     frame(END1),   frame(END2),   frame(END3)};
    EXPECT_EQ(c.cap.frames, want);
    EXPECT_EQ(c.cap.pauses, 0);
}

TEST(Stream, ConstantOneFrameByteForByte)
{
    Captured c;
    auto s = block();
    fill(s.get(), 1);
    do_haar(s.get());
    EXPECT_EQ(do_signs(s.get()), 0);
    EXPECT_EQ(s->coef[0], 2048);
    // Only bit 11 is set, so exactly one object is sent, with id 31 - 11 = 20.
    EXPECT_EQ(do_mask(s.get()), 2048u);
    do_bitplanes(s.get());
    // Type, id 20, 0, the region 0, 0, 740, 460, then 0, 89 = 11 * 8 + 1, twice the tree size
    // 113621 (0xD5 0xF7 0x06) with 801 (0xA1 0x06), and 20 * 340400 = 6808000 (0xC0 0xC3 0x9F
    // 0x03).
    const Bytes object_start = {113, 20, 0, 0, 0, 0xE4, 0x05, 0xCC, 0x03, 0, 89,
                                0xD5, 0xF7, 0x06, 0xD5, 0xF7, 0x06, 0xA1, 0x06,
                                0xD5, 0xF7, 0x06, 0xD5, 0xF7, 0x06, 0xA1, 0x06,
                                0xC0, 0xC3, 0x9F, 0x03};
    const std::vector<Bytes> want = {
        frame(START1), frame(START2), frame(START3),
        frame(object_start),
        frame({117, 20, 2, 0x00, 0x10}),          // no negative coefficient: the zero root
        frame({118, 20, 3, 0x00, 0x00, 0xA8}),    // one bit: sentinel 0, a run of ten 8s
        frame({112, 20, 0}),
        frame(END1), frame(END2), frame(END3)};
    EXPECT_EQ(c.cap.frames, want);
    EXPECT_EQ(c.cap.pauses, 1);
    // obj_id counts through all 32 bits even though 31 of them are skipped.
    EXPECT_EQ(obj_id, 32);
}

TEST(Stream, DataSplitsInto128ByteParts)
{
    Captured c;
    // dump_data takes the id from the global obj_id.
    obj_id = 5;
    Bytes code(300);
    for (std::size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(dump_data(2, 118, code.data(), 300), 3);
    ASSERT_EQ(c.cap.frames.size(), 3u);
    const int sizes[] = {128, 128, 44};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        Bytes b = body_of(c.cap.frames[static_cast<std::size_t>(i)]);
        // 128 needs two bytes, 0x80 0x01; 44 fits in one.
        const Bytes head = sizes[i] == 128 ? Bytes{118, 5, 0x80, 0x01} : Bytes{118, 5, 44};
        ASSERT_EQ(Bytes(b.begin(), b.begin() + static_cast<long>(head.size())), head);
        EXPECT_EQ(Bytes(b.begin() + static_cast<long>(head.size()), b.end()),
                  Bytes(code.begin() + static_cast<long>(at), code.begin() + static_cast<long>(at) + sizes[i]));
        at += static_cast<std::size_t>(sizes[i]);
    }
    EXPECT_EQ(dump_data(2, 117, code.data(), 128), 1);
    // 129 bytes split into 128 and 1.
    EXPECT_EQ(dump_data(2, 117, code.data(), 129), 2);
}

// A star field with noise: many planes, so the budget ends the image.
void star_field(pit_state* s, unsigned seed)
{
    std::mt19937 rng(seed);
    // Noise around 16 and 60 pixels at 255 fill many bit planes, enough for the budget to end the
    // image before bit 0.
    std::normal_distribution<double> noise(16, 2.5);
    for (int i = 0; i < PIT_COEFS; ++i)
        s->coef[i] = std::clamp(static_cast<int>(noise(rng)), 0, 255);
    std::uniform_int_distribution<int> px(0, PIT_COEFS - 1);
    for (int k = 0; k < 60; ++k)
        s->coef[px(rng)] = 255;
}

TEST(Stream, OrderAndBudgetOfOneImage)
{
    for (unsigned seed : {1u, 2u}) {
        Captured c;
        auto s = block();
        star_field(s.get(), seed);
        do_haar(s.get());
        do_signs(s.get());
        const std::uint32_t m = do_mask(s.get());
        do_bitplanes(s.get());
        const auto& f = c.cap.frames;
        ASSERT_GE(f.size(), 6u);
        EXPECT_EQ(f[0], frame(START1));
        EXPECT_EQ(f[f.size() - 1], frame(END3));
        // Walk the objects: start, sign data, plane data, end; ids rise with falling bits.
        std::size_t i = 3;
        int last_id = -1, planes = 0;
        long total = 0, last_plane = 0;
        // Index 3 skips the three start frames, and the bound leaves the three end frames out.
        while (i < f.size() - 3) {
            Bytes b = body_of(f[i++]);
            ASSERT_EQ(b[0], 113);
            const int id = b[1];
            // b[10] is the bit byte of objSpecEncode: type, id, 0, 0, 0, two bytes each for 740
            // and 460, and 0 come before it, with an id below 128 taking one byte.
            const int bit = (b[10] - 1) / 8;
            EXPECT_GT(id, last_id);
            EXPECT_EQ(id, 31 - bit);
            EXPECT_TRUE(m & (1u << bit)) << "an empty plane was sent";
            last_id = id;
            long bytes = 0;
            int seen_sign = 0, seen_plane = 0;
            for (int type : {117, 118}) {
                while (i < f.size() && body_of(f[i])[0] == type) {
                    Bytes d = body_of(f[i++]);
                    EXPECT_EQ(d[1], id);
                    // Subtracts the header: type, id, and a count of one byte, or two when the
                    // count reaches 128.
                    bytes += static_cast<long>(d.size()) - (d[2] & 0x80 ? 4 : 3);
                    (type == 117 ? seen_sign : seen_plane) = 1;
                }
            }
            EXPECT_TRUE(seen_sign && seen_plane);
            ASSERT_EQ(body_of(f[i++]), (Bytes{112, static_cast<std::uint8_t>(id), 0}));
            total += bytes;
            last_plane = bytes;
            ++planes;
        }
        EXPECT_EQ(planes, c.cap.pauses);   // one second after every plane
        EXPECT_EQ(planes, pit_last_result().planes);
        EXPECT_EQ(total, pit_last_result().code_bytes);
        // The plane that crossed the budget was the last one, and was sent whole.
        EXPECT_GT(total, PIT_BUDGET);
        // Everything before the last plane was within the budget, so the stop came at the first
        // crossing.
        EXPECT_LE(total - last_plane, PIT_BUDGET);
        // The budget ended the image before bit 0.
        EXPECT_GT(pit_last_result().lowest_bit, 0);
    }
}

// ---- the worker's cycle on the board ------------------------------------------------------

class PitCycle : public HwBanks {
protected:
    // Paths of the grab files the worker wrote under the test root's home directory, found by
    // their .pit.grab ending.
    std::vector<std::string> grabs()
    {
        std::vector<std::string> out;
        std::string dir = zq4m_test_root() + "/home/zq4m";
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > 9 && n.substr(n.size() - 9) == ".pit.grab")
                    out.push_back(dir + "/" + n);
            }
            closedir(d);
        }
        return out;
    }
    void SetUp() override
    {
        HwBanks::SetUp();
        // The directory is made and emptied of grab files so each test sees only its own.
        mkdir((zq4m_test_root() + "/home").c_str(), 0755);
        mkdir((zq4m_test_root() + "/home/zq4m").c_str(), 0755);
        for (const auto& g : grabs())
            unlink(g.c_str());
    }
};

// A bank image whose active pixels are all v (the rest of the lines 0xEE, which the coder
// must not take).
std::vector<std::uint8_t> bank_image(int v)
{
    const zq4m_geometry g = ZQ4M_GEOMETRY;
    std::vector<std::uint8_t> img(ZQ4M_IMAGE_SIZE, 0xEE);
    for (int r = g.y0; r < g.y0 + g.height; ++r)
        std::memset(img.data() + zq4m_row_offset(g, r) + g.x0, v, static_cast<std::size_t>(g.width));
    return img;
}

TEST_F(PitCycle, BankChoiceByTrackB)
{
    const auto one = bank_image(1), black = bank_image(0);
    // Different content in the two banks lets the frame count tell which one was coded.
    load_bank(0, one.data());     // RAM A
    load_bank(1, black.data());   // RAM B
    struct Case {
        bool track_b;
        std::size_t frames;   // 10 for the constant-1 frame, 6 for the black one
    } cases[] = {{true, 10}, {false, 6}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.track_b ? "track_b set: bank A" : "track_b clear: bank B");
        if (k.track_b)
            zq4m_status_set(rec.get(), ZQ4M_ST_TRACK_B);
        else
            zq4m_status_clear(rec.get(), ZQ4M_ST_TRACK_B);
        Captured c;
        c.cap.rec = rec.get();
        // Set to 1 first, so the 0 afterwards shows the cycle cleared it.
        rec->pit_pending = 1;
        zq4m_pit_cycle(rec.get(), rama, ramb);
        EXPECT_EQ(c.cap.frames.size(), k.frames);
        EXPECT_EQ(rec->pit_pending, 0);
        for (int p : c.cap.pending)
            EXPECT_EQ(p, 4);   // coding and sending
        const auto& copy = k.track_b ? rec->rama_image : rec->ramb_image;
        // The bank's copy in rec holds the whole image, the 0xEE bytes included.
        EXPECT_EQ(0, std::memcmp(copy, (k.track_b ? one : black).data(), ZQ4M_IMAGE_SIZE));
    }
}

TEST_F(PitCycle, GrabFileHoldsTheFrame)
{
    auto img = bank_image(0);
    // A pattern over every byte, the inactive ones too, so the whole image must reach the grab
    // file.
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
    load_bank(1, img.data());
    Captured c;
    zq4m_pit_cycle(rec.get(), rama, ramb);
    auto files = grabs();
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0], std::ios::binary);
    std::vector<std::uint8_t> g((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(g.size(), static_cast<std::size_t>(ZQ4M_GRAB_SIZE));
    // Each of the 525 records is 912 bytes: the line number, high byte first, then the line's 910
    // bytes.
    for (int line = 0; line < 525; ++line) {
        const std::uint8_t* rec_ = g.data() + line * 912;
        ASSERT_EQ(rec_[0] * 256 + rec_[1], line);
        ASSERT_EQ(0, std::memcmp(rec_ + 2, img.data() + line * 910, 910)) << "line " << line;
    }
}

TEST_F(PitCycle, UnwritableGrabFileIsReportedAndCodingGoesOn)
{
    std::string dir = zq4m_test_root() + "/home/zq4m";
    for (const auto& g : grabs())
        unlink(g.c_str());
    // The directory is replaced by a plain file so the grab file cannot be opened.
    rmdir(dir.c_str());
    { std::ofstream block_it(dir); }   // a file where the directory should be
    const auto one = bank_image(1);
    load_bank(1, one.data());
    Captured c;
    std::string err = capture_fd(2, [&] { zq4m_pit_cycle(rec.get(), rama, ramb); });
    // The directory is restored for the tests that follow.
    unlink(dir.c_str());
    mkdir(dir.c_str(), 0755);
    EXPECT_NE(err.find("zq4m_pit: can't open save file /home/zq4m/zq4m."), std::string::npos) << err;
    // Two occurrences of the prefix: the message of pit_save and the line of zq4m::perror.
    EXPECT_NE(err.find("zq4m_pit: "), err.rfind("zq4m_pit: ")) << "no system error text: " << err;
    // Coding and sending go on after the failed save: the ten frames of the constant-1 image.
    EXPECT_EQ(c.cap.frames.size(), 10u);
    EXPECT_EQ(rec->pit_pending, 0);
}

}  // namespace
