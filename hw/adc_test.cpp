// ADC mapping, conversions, converter operations, the sampler and the SCH3116 temperatures.
#include "hw/hw_fixture.h"

#include <cmath>
#include <cstring>

// These checks place ADC1 at port 0x120 and ADC2 at port 0x122, including the wrap at 16 and
// negative inputs.
TEST(HwAdcMap, InputsChannelsAndPorts)
{
    EXPECT_EQ(zq4m_ain2adcport(7), 0x120);
    EXPECT_EQ(zq4m_ain2adcport(8), 0x122);
    EXPECT_EQ(zq4m_ain2adcport(15), 0x122);
    EXPECT_EQ(zq4m_ain2adcport(16), 0x120);
    EXPECT_EQ(zq4m_ain2adcport(-3), 0x120);
    const int ain2ch[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(zq4m_ain2ch(n), ain2ch[n]);
        EXPECT_EQ(zq4m_ain2ch(n + 8), ain2ch[n]);
        EXPECT_EQ(zq4m_ch2ain(zq4m_ain2ch(n)), n) << "the maps are inverse";
    }
    EXPECT_EQ(zq4m_ain2ch(1), 4);
    EXPECT_EQ(zq4m_ch2ain(4), 1);
    // Negative values collapse to 0 through mod8.
    EXPECT_EQ(zq4m_ain2ch(-1), 0);
    EXPECT_EQ(zq4m_ch2ain(-7), 0);
}

// Each case follows one branch of zq4m_adc2real. For example, 21 folds to temperature input 5, -2
// is treated as input 0, and 1311 counts is just above 0.8 V, giving 0.01 C.
TEST(HwAdcMap, EngineeringValues)
{
    struct ev {
        int ain, counts;
        const char* text;
    };
    const ev cases[] = {
        {5, 1638, "9.99 C"},  {0, 1638, "20.00 V"}, {9, 0, "6.00 V"},    {1, 1638, "1.00 A"},
        {2, 1000, "2.44 V"},  {3, 2048, "12.00 V"}, {4, 2048, "-12.00 V"}, {8, 1311, "0.01 C"},
        {12, 4096, "5.00 V"}, {15, 1638, "1.20 V"}, {21, 1638, "9.99 C"}, {-2, 1638, "20.00 V"},
    };
    for (const ev& c : cases)
        EXPECT_STREQ(zq4m_adc2real(c.ain, c.counts), c.text) << c.ain << " " << c.counts;
}

TEST(HwAdcMap, StatusFormat)
{
    zq4m_test_root();
    // capture_fd(1, ...) collects what is written to file descriptor 1 while the lambda runs.
    std::string out = capture_fd(1, [] { zq4m_adc_status_format(stdout, "status", 0x2C00); });
    EXPECT_EQ(out,
              "status: status 0x00002c00\n"
              "status: adc sgl 1\n"
              "status: adc ch 3 (ain6)\n"
              "status: adc pwr 0\n"
              "status: adc read 0\n"
              "status: adc amode 0\n"
              "status: adc busy 0\n"
              "status: adc calmode 0\n"
              "status: adc calselect 0\n"
              "status: adc calstart 0\n");
}

// Inputs 8..15 belong to ADC2, so zq4m_adc2_read(n) returns the value set for input n+8.
TEST_F(HwBoard, BlockingReadsStatusAndCalibration)
{
    for (int i = 0; i < 16; ++i)
        board_set_ain(b, i, 1000 + i);
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(zq4m_adc1_read(n), 1000 + n);
        EXPECT_EQ(zq4m_adc2_read(n), 1008 + n);
    }
    EXPECT_EQ(zq4m_adc1_read(9), 1001) << "input 1 of ADC1, channel 4";
    // The command register keeps the last word written, which is the result-select word for
    // channel 4.
    EXPECT_EQ((b->r.adc[0].command >> 10) & 7, 4);
    // -3 is treated as input 0 of ADC2, whose value is 1008.
    EXPECT_EQ(zq4m_adc2_read(-3), 1008);

    int s = zq4m_adc1_status();
    // The status command word 0xE0C0 shows up in the status read back.
    EXPECT_EQ(s & 0xE0C0, 0xE0C0) << "the status word echoes sgl and the read select";
    EXPECT_EQ(s & 0x10, 0);
    zq4m_adc2_calibrate(1);
    EXPECT_EQ(b->r.adc[1].command, 0xE009);
    zq4m_adc1_calibrate(0);
    EXPECT_EQ(b->r.adc[0].command, 0xE001);
    EXPECT_EQ(b->r.adc[0].calibrations, 1u);

    board_set_ain(b, 3, 1638);
    std::string out = capture_fd(1, [] { zq4m_adc1_loop(3, 3); });
    // Three equal readings of 1638 counts give a mean equal to their volts, 0.999756, and sigma 0.
    EXPECT_EQ(out, "i 3 value 1638 volts 0.999756 mean 0.999756 sigma 0.000000\n");
}

// The first call calibrates and each input then takes one start call and one read call. Three
// calls therefore finish input 0 and fourteen more finish inputs 1..7.
TEST_F(HwBoard, SamplerSweepsBothConverters)
{
    static zq4813_rec rec;
    std::memset(&rec, 0, sizeof rec);
    for (int i = 0; i < 16; ++i)
        board_set_ain(b, i, 2000 + 10 * i);
    board_set_temps(b, 25.5, 30);

    zq4m_do_gml("test", &rec);  // calibrations only
    EXPECT_EQ(b->r.adc[0].calibrations, 1u);
    EXPECT_EQ(b->r.adc[1].calibrations, 1u);
    EXPECT_EQ(b->r.adc[0].conversions, 0u);
    zq4m_do_gml("test", &rec);  // start input 0
    // After the start call nothing has been stored yet.
    EXPECT_EQ(rec.adc1[0], 0);
    zq4m_do_gml("test", &rec);  // read input 0
    EXPECT_EQ(rec.adc1[0], 2000);
    // adc2[0] holds the processor temperature in counts, not the board value of input 8 (2080).
    EXPECT_EQ(rec.adc2[0], static_cast<int>((25.5 / 50 + 0.8) * 1638.4)) << "processor temperature in counts";
    for (int step = 0; step < 14; ++step)
        zq4m_do_gml("test", &rec);
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(rec.adc1[i], 2000 + 10 * i);
        EXPECT_EQ(rec.adc2[i], 2080 + 10 * i);
    }
    // Eight conversions complete without a second calibration.
    EXPECT_EQ(b->r.adc[0].conversions, 8u);
    EXPECT_EQ(b->r.adc[0].calibrations, 1u);

    // A sampler that starts again (another program) begins with a calibration.
    zq4m_do_gml_reset();
    // The name argument does not matter. The only effect checked is the new calibration.
    zq4m_do_gml("watchdog", &rec);
    EXPECT_EQ(b->r.adc[0].calibrations, 2u);
}

TEST_F(HwBoard, Sch3116Temperatures)
{
    EXPECT_EQ(sch3116_detect(), 0);
    EXPECT_EQ(sch3116_temp_setup(), 0);
    EXPECT_EQ(sch3116_runtie_base, ZQ4M_SCH_RUNTIME_BASE);
    // Every value is a multiple of 1/16, so whole degrees plus sixteenths represent it exactly.
    const double cpu[] = {41.25, -3.5, 0.0, 99.9375, -0.0625};
    for (double t : cpu) {
        board_set_temps(b, t, -12);
        EXPECT_FLOAT_EQ(sch3116_temp_get_cpu_temp(), static_cast<float>(t));
        EXPECT_EQ(sch3116_temp_get_pcb_temp(), -12);
    }
    // The hardware-monitor index is restored after each access.
    out8(ZQ4M_SCH_RUNTIME_BASE + 0x70, 0x42);
    // in_hw_reg returns the raw byte, so -12 comes back as 0xF4.
    EXPECT_EQ(in_hw_reg(0x26), 0xF4);
    EXPECT_EQ(in8(ZQ4M_SCH_RUNTIME_BASE + 0x70), 0x42);
    EXPECT_EQ(out_hw_reg(0x40, 0x99), 0);
    EXPECT_EQ(in_hw_reg(0x40), 0x99);
    EXPECT_EQ(in8(ZQ4M_SCH_RUNTIME_BASE + 0x70), 0x42);
}

// With the board detached, every port reads all ones. Detection and setup therefore fail, and
// register reads give 0xFF.
TEST(HwNoSch, MissingChipReadsAllOnes)
{
    zq4m_test_root();
    board_destroy();
    board_detach();
    sch3116_runtie_base = 0;
    zq4m_do_gml_reset();
    EXPECT_EQ(sch3116_detect(), 1);
    EXPECT_EQ(sch3116_temp_setup(), 1);
    EXPECT_EQ(in_hw_reg(0x25), 0xFF);
    EXPECT_EQ(out_hw_reg(0x25, 1), 0xFF);
    EXPECT_EQ(sch3116_runtie_base, 0);
    // Both registers read 0xFF, giving -1 + 15/16.
    EXPECT_FLOAT_EQ(sch3116_temp_get_cpu_temp(), -0.0625f);
    // 0xFF read as a signed byte is -1.
    EXPECT_EQ(sch3116_temp_get_pcb_temp(), -1);
    static zq4813_rec rec;
    for (int i = 0; i < 3; ++i)
        zq4m_do_gml("test", &rec);
    // (-0.0625/50 + 0.8) * 1638.4 = 1308.67, which truncates to 1308.
    EXPECT_EQ(rec.adc2[0], 1308);
    // The converter ports read 0xFFFF, which is stored unchanged.
    EXPECT_EQ(rec.adc1[0], 0xFFFF);
}
