// Registers, control bits, shutter, frame, gain, DACs, RS-422 control and the hardware init.
#include "hw/hw_fixture.h"

#include "lib/runtime.h"

#include <cstring>

TEST(HwNoBoard, PrivityFailsAndPortsFloat)
{
    // Sets the test root, then removes the board so that port reads find nothing.
    zq4m_test_root();
    board_destroy();
    board_detach();
    // Without a board, get_privity announces itself on stdout and returns -1.
    std::string err = capture_fd(1, [] { EXPECT_EQ(zq4m_get_privity("hw_tests"), -1); });
    EXPECT_NE(err.find("hw_tests: get privity..."), std::string::npos);
    EXPECT_EQ(zq4m_csr1_get(), 0xFF);
    EXPECT_EQ(zq4m_dibs_get(), 0xFF);
    EXPECT_EQ(zq4m_ram_a(1), 0xFF);  // read floats high; the write goes nowhere
    // The floating frame register reads 255, which gives 256 - 255 = 1 frame.
    EXPECT_EQ(zq4m_frame_get(), 1);
}

TEST_F(HwBoard, FrameRegisterEncoding)
{
    struct fc {
        int n, ret, reg, get;
    };
    // Each case is the argument, the value returned, the raw register and the frames read back; 0
    // and 1 both load 255, and 300 clamps to 256, which loads 0.
    const fc cases[] = {
        {0, 0, 255, 1}, {1, 1, 255, 1}, {2, 2, 254, 2}, {10, 10, 246, 10},
        {256, 256, 0, 256}, {300, 256, 0, 256}, {-5, 0, 255, 1},
    };
    for (const fc& c : cases) {
        EXPECT_EQ(zq4m_frame_set(c.n), c.ret) << c.n;
        EXPECT_EQ(b->r.frame, c.reg) << c.n;
        EXPECT_EQ(zq4m_frame_get(), c.get) << c.n;
    }
}

TEST_F(HwBoard, ShutterClampsAndKeepsOtherBits)
{
    // The high nibble is set to show that shutter_set keeps it: 9 clamps to 7 and CSR2 reads 0xF7.
    zq4m_csr2_set(0xF0);
    const int cases[][2] = {{9, 7}, {-1, 0}, {5, 5}, {7, 7}, {0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(zq4m_shutter_set(c[0]), c[1]);
        EXPECT_EQ(zq4m_shutter_get(), c[1]);
        EXPECT_EQ(zq4m_csr2_get(), 0xF0 | c[1]);
    }
}

TEST_F(HwBoard, GainSetDrivesTheCounter)
{
    struct gc {
        int gain, start, ret, pos, down;
    };
    // down: pulses after the 132 that reach the top
    const gc cases[] = {
        {255, 0, 254, 127, 0}, {254, 30, 254, 127, 0}, {300, 64, 254, 127, 0},
        {1, 127, 0, 0, 127},   {-4, 64, 0, 0, 127},    {100, 3, 100, 50, 77},
    };
    for (const gc& c : cases) {
        board_set_gain(b, c.start);
        zq4m_csr2_set(0x45);  // shutter 5, camaux1, gain lines low/up
        // gain_pulses counts every pulse the board has seen, so the difference is the pulses of
        // this one call.
        std::uint32_t pulses = b->r.gain_pulses;
        EXPECT_EQ(zq4m_gain_set(c.gain, 1, 0), c.ret) << c.gain;
        EXPECT_EQ(board_gain(b), c.pos) << c.gain;
        EXPECT_EQ(b->r.gain_pulses - pulses, 132u + static_cast<unsigned>(c.down)) << c.gain;
        EXPECT_EQ(zq4m_csr2_get(), 0x45 | 0x20) << "left counting low, direction down";
    }
}

TEST_F(HwBoard, GainSetRepetitionsStretchLevels)
{
    board_set_gain(b, 10);
    std::uint32_t w = writes(ZQ4M_CSR2_PORT);
    // With reps 0 no level is written, so the counter stays at 10 and the call still returns 0.
    EXPECT_EQ(zq4m_gain_set(0, 0, 0), 0);
    EXPECT_EQ(writes(ZQ4M_CSR2_PORT), w) << "reps 0 writes nothing";
    EXPECT_EQ(board_gain(b), 10);
    // Gain 200 gives position 100 and 127 - 100 = 27 down pulses.
    EXPECT_EQ(zq4m_gain_set(200, 3, 0), 200);
    // 1 + 2*132 + 1 + 2*27 levels, each written three times
    EXPECT_EQ(writes(ZQ4M_CSR2_PORT) - w, 3u * (1 + 264 + 1 + 54));
    EXPECT_EQ(board_gain(b), 100);
}

TEST_F(HwBoard, DacsClampToFourteenBits)
{
    const int cases[][2] = {{10000, 8191}, {-9000, -8192}, {0, 0}, {-1, -1}, {8191, 8191}};
    int (*set[4])(int) = {zq4m_dac1_set, zq4m_dac2_set, zq4m_dac3_set, zq4m_dac4_set};
    for (int d = 0; d < 4; ++d) {
        for (const auto& c : cases) {
            // Each DAC clamps on its own and reads back the clamped value.
            EXPECT_EQ(set[d](c[0]), c[1]);
            EXPECT_EQ(board_dac(b, d), c[1]);
        }
    }
    zq4m_dac1_set(-9000);
    // -9000 clamps to -8192, which is stored as the 16-bit pattern 0xE000.
    EXPECT_EQ(static_cast<std::uint16_t>(b->r.dac[0]), 0xE000);
}

TEST_F(HwBoard, ControlBitsTouchOnlyTheirBit)
{
    struct cb {
        int (*f)(int);
        int port;
        int mask;
        bool inverted;
    };
    // The literal ports match the setters: 0x10A is CSR1, 0x104 is CSR2 and 0x130 is CSR3; the
    // inverted rows set their bit with argument 0.
    const cb cases[] = {
        {zq4m_ram_a, 0x10A, 0x01, false},      {zq4m_ram_b, 0x10A, 0x02, false},
        {zq4m_csr1_noop2, 0x10A, 0x04, false}, {zq4m_csr1_noop3, 0x10A, 0x08, false},
        {zq4m_sysaux1, 0x10A, 0x10, false},    {zq4m_sysaux2, 0x10A, 0x20, false},
        {zq4m_vdac, 0x10A, 0x40, false},       {zq4m_cam_pwr, 0x10A, 0x80, false},
        {zq4m_shutter_1, 0x104, 0x01, false},  {zq4m_shutter_2, 0x104, 0x02, false},
        {zq4m_shutter_3, 0x104, 0x04, false},  {zq4m_csr2_noop3, 0x104, 0x08, false},
        {zq4m_gain_count, 0x104, 0x10, false}, {zq4m_gain_dir, 0x104, 0x20, true},
        {zq4m_camaux1, 0x104, 0x40, false},    {zq4m_camaux2, 0x104, 0x80, false},
        {zq4m_gram, 0x130, 0x01, false},       {zq4m_video, 0x130, 0x02, true},
        {zq4m_csr3_noop3, 0x130, 0x08, false}, {zq4m_csr3_noop4, 0x130, 0x10, false},
        {zq4m_csr3_noop5, 0x130, 0x20, false}, {zq4m_csr3_noop6, 0x130, 0x40, false},
        {zq4m_csr3_noop7, 0x130, 0x80, false},
    };
    for (const cb& c : cases) {
        for (int other : {0x00, 0xFF}) {
            // The target bit is preset opposite to all the others, so setting and clearing are
            // each checked with the other seven bits all low and all high.
            zq4m_port_set(c.port, other ^ c.mask);
            int set = c.inverted ? 0 : 1;  // the argument that sets the bit
            EXPECT_EQ(c.f(set), other | c.mask) << std::hex << c.port << " " << c.mask;
            EXPECT_EQ(zq4m_port_get(c.port), other | c.mask);
            EXPECT_EQ(c.f(!set), other & ~c.mask);
            EXPECT_EQ(zq4m_port_get(c.port), other & ~c.mask);
        }
    }
    // gain_dir(1) is "up": bit 5 clear; video(1) is video on: CSR3 bit 1 clear.
    zq4m_csr2_set(0x20);
    zq4m_gain_dir(1);
    EXPECT_EQ(zq4m_csr2_get() & 0x20, 0);
    zq4m_csr3_set(0x02);
    zq4m_video(1);
    EXPECT_EQ(zq4m_csr3_get() & 0x02, 0);
    // The GRAM bank selects ignore any argument.
    zq4m_csr3_set(0x01);
    // From 0x01, gram_b sets bit 2 to give 0x05 and gram_a clears it back to 0x01, whatever the
    // argument.
    EXPECT_EQ(zq4m_gram_b(0), 0x05);
    EXPECT_EQ(zq4m_gram_b(), 0x05);
    EXPECT_EQ(zq4m_gram_a(1), 0x01);
    EXPECT_EQ(zq4m_gram_a(), 0x01);
}

TEST_F(HwBoard, DiscretesAndRegisters)
{
    board_set_dibs(b, 0x5A);
    EXPECT_EQ(zq4m_dobs_set(0x3C), 0x3C);
    // The inputs come back in the high byte and the outputs just written in the low byte of the
    // same word.
    EXPECT_EQ(zq4m_dibs_get(), 0x5A);
    EXPECT_EQ(zq4m_dobs_get(), 0x3C);
    EXPECT_EQ(zq4m_csr1_set(0x81), 0x81);
    EXPECT_EQ(zq4m_csr1_get(), 0x81);
    // A 16-bit write to 0x124 keeps only 0x2345, which lands in DAC 1's register.
    zq4m_port_setw(0x124, 0x12345);
    EXPECT_EQ(board_dac(b, 0), 0x2345);
}

TEST_F(HwBoard, Rs422DriversAndInterruptEnables)
{
    for (int i = 0; i < 4; ++i) {
        int base = cn_base[i];
        // The preset 0xFD has bit 0 set and bit 1 clear, so the result shows that both bits were
        // replaced and bits 2..7 were kept.
        zq4m_port_set(base + 1, 0xFD);
        EXPECT_EQ(zq4m_rs422_ier(i, 2), 0);
        EXPECT_EQ(zq4m_port_get(base + 1), 0xFE) << "receive off, transmit on, bits 2..7 kept";
        // Only the low two bits of the flags are used: 0xFE | 0x03 = 0xFF.
        zq4m_rs422_ier(i, 0xFF);
        EXPECT_EQ(zq4m_port_get(base + 1), 0xFF);
        EXPECT_EQ(zq4m_rs422_enable(i), 0);
        EXPECT_EQ(zq4m_port_get(base + 4), 0x09);
        EXPECT_EQ(zq4m_rs422_disable(i), 0);
        EXPECT_EQ(zq4m_port_get(base + 4), 0x0B);
    }
    EXPECT_EQ(cn_base[0], 0x3F8);
    EXPECT_EQ(cn_base[3], 0x2E8);
}

TEST_F(HwBoard, HardwareInitSetsTheBoardFromTheRecord)
{
    static zq4813_rec rec;
    std::memset(&rec, 0, sizeof rec);
    rec.nframes = 4;
    rec.shutter = 3;
    rec.gain = 41;
    rec.dobs = 0x77;
    rec.dac[2] = 55;
    // Registers start away from their init values, so each check below shows what init changed and
    // what it left alone.
    zq4m_csr1_set(0x3C);
    zq4m_csr2_set(0xC8);
    zq4m_csr3_set(0xFF);
    // BPR is written directly to show that init does not touch it.
    out8(ZQ4M_PORT_BPR, 0x12);
    zq4m_dobs_set(0x11);
    zq4m_dac3_set(99);
    board_set_gain(b, 7);
    EXPECT_EQ(zq4m_hw_init(&rec), 0);
    // 0x3C → 0xC3: RAM A, RAM B, VDAC and camera power are set, and the spare and aux bits are
    // cleared.
    EXPECT_EQ(zq4m_csr1_get(), 0xC3);
    EXPECT_EQ(zq4m_csr2_get(), 0x23);  // shutter 3, direction down, aux and spare cleared
    EXPECT_EQ(zq4m_csr3_get(), 0x07);  // overlay, video and bank untouched
    EXPECT_EQ(b->r.bpr, 0x12);
    EXPECT_EQ(zq4m_frame_get(), 4);
    // Gain 41 rounds down to counter position 20.
    EXPECT_EQ(board_gain(b), 20);
    EXPECT_EQ(zq4m_dobs_get(), 0);
    EXPECT_EQ(rec.dobs, 0u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(board_dac(b, i), 0);
        EXPECT_EQ(rec.dac[i], 0);
    }
    EXPECT_EQ(rec.gain, 41) << "applied values are not stored back";
}
