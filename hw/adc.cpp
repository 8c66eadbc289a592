// The two housekeeping ADCs of the camera board, the sampler that sweeps them, and the
// SCH3116 hardware monitor with the processor and board temperatures.
#include "hw/hw.h"

#include "lib/runtime.h"

#include <cmath>
#include <cstdio>

namespace {

// Index is an input 0..7 and the value is its converter channel; ch2ain_map below is the inverse.
// For example, input 1 goes to channel 4, and channel 4 goes back to input 1.
constexpr int ain2ch_map[8] = {0, 4, 1, 5, 2, 6, 3, 7};
constexpr int ch2ain_map[8] = {0, 2, 4, 6, 1, 3, 5, 7};

// Converter command words.
constexpr int ADC_STATUS = 0xE0C0;      // read select 3: the next read is the status word
// With channel 0 this is the same word as ADC_STATUS.
constexpr int ADC_SELECT = 0xE0C0;      // | channel << 10
constexpr int ADC_START = 0xE0D0;       // | channel << 10
constexpr int ADC_RESULT = 0xE000;      // | channel << 10
constexpr int ADC_CAL_INTERNAL = 0xE001;
constexpr int ADC_CAL_SYSTEM = 0xE009;
constexpr int GML_START = 0xE010;       // | channel << 10, sampler's start (read select 0)
constexpr int GML_SELECT = 0xE000;      // | channel << 10

// Negative values give 0 rather than a negative C++ remainder, which would index outside the
// eight-entry maps. For example, -1 gives 0 and 9 gives 1.
int mod8(int n) { return n < 0 ? 0 : n % 8; }

}  // namespace

// ---- input mapping -----------------------------------------------------------------------------

int zq4m_ain2adcport(int ain)
{
    // Negative inputs are treated as input 0.
    if (ain < 0)
        ain = 0;
    // Inputs wrap modulo 16. Inputs 0..7 go to ADC1 and 8..15 go to ADC2, so 16 lands on ADC1
    // again.
    return (ain % 16) < 8 ? ZQ4M_ADC1_PORT : ZQ4M_ADC2_PORT;
}

// Through mod8 the input is taken modulo 8, so input 9 maps like input 1, to channel 4.
int zq4m_ain2ch(int n) { return ain2ch_map[mod8(n)]; }
int zq4m_ch2ain(int c) { return ch2ain_map[mod8(c)]; }

// Returns a pointer into one static buffer, which every call overwrites. A caller must copy the
// text before the next call.
const char* zq4m_adc2real(int ain, int counts)
{
    static char text[64];
    if (ain < 0)
        ain = 0;
    // Folds the input to 0..15, so 21 is formatted as input 5.
    ain %= 16;
    double v = counts * ZQ4M_ADC_VOLTS;
    switch (ain) {
    case 0: std::snprintf(text, sizeof text, "%.2f V", v * 20); break;
    case 1: std::snprintf(text, sizeof text, "%.2f A", v); break;
    case 2: std::snprintf(text, sizeof text, "%.2f V", v * 4); break;
    case 3: std::snprintf(text, sizeof text, "%.2f V", v * 9.6); break;
    case 4: std::snprintf(text, sizeof text, "%.2f V", v * -9.6); break;
    case 5:
    case 6:
    case 7:
    // Temperature inputs: 0.8 V reads as 0 C, at 50 C per volt. For example, 1638 counts is
    // 0.999756 V, which gives 9.99 C.
    case 8: std::snprintf(text, sizeof text, "%.2f C", (v - 0.8) * 50); break;
    case 12: std::snprintf(text, sizeof text, "%.2f V", v * 2); break;
    // Covers inputs 9, 10, 11, 13, 14 and 15. For example, 0 counts gives 6.00 V and 1638 counts
    // gives 1.20 V.
    default: std::snprintf(text, sizeof text, "%.2f V", 6 - 4.8 * v); break;
    }
    return text;
}

// ---- converter operations ------------------------------------------------------------------------
namespace {

// The status command sets the read select, so the following word read from the port is the status
// word and not a result.
int adc_status(int port)
{
    zq4m_port_setw(port, ADC_STATUS);
    return zq4m_port_getw(port);
}

// Waits zq4m_delay(30) after the command and returns 0 whatever the converter does.
int adc_calibrate(int port, int system)
{
    zq4m_port_setw(port, system ? ADC_CAL_SYSTEM : ADC_CAL_INTERNAL);
    zq4m_delay(30);
    return 0;
}

// Selects the channel, waits, starts the conversion, spends eight dummy reads, then selects the
// result and reads it. The port chooses the converter and n is taken modulo 8, so
// zq4m_adc1_read(9) reads input 1 of ADC1.
int adc_read(int port, int n)
{
    int c = ain2ch_map[mod8(n)];
    zq4m_port_setw(port, ADC_SELECT | (c << 10));
    zq4m_delay(10);
    zq4m_port_setw(port, ADC_START | (c << 10));
    for (int i = 0; i < 8; ++i)  // conversion time
        zq4m_port_getw(port);
    zq4m_port_setw(port, ADC_RESULT | (c << 10));
    return zq4m_port_getw(port);
}

}  // namespace

int zq4m_adc1_status() { return adc_status(ZQ4M_ADC1_PORT); }
int zq4m_adc2_status() { return adc_status(ZQ4M_ADC2_PORT); }

// Prints the fields of a status word and always returns 0. For example, 0x2C00 has bit 13 set (sgl
// 1) and bits 10..12 equal to 3, which is reported as channel 3, input 6.
int zq4m_adc_status_format(std::FILE* stream, const char* name, int status)
{
    int ch = (status >> 10) & 7;
    zq4m::fprintf(stream, "%s: status 0x%08x\n", name, status);
    zq4m::fprintf(stream, "%s: adc sgl %d\n", name, (status >> 13) & 1);
    zq4m::fprintf(stream, "%s: adc ch %d (ain%d)\n", name, ch, zq4m_ch2ain(ch));
    zq4m::fprintf(stream, "%s: adc pwr %d\n", name, (status >> 8) & 3);
    zq4m::fprintf(stream, "%s: adc read %d\n", name, (status >> 6) & 3);
    zq4m::fprintf(stream, "%s: adc amode %d\n", name, (status >> 5) & 1);
    zq4m::fprintf(stream, "%s: adc busy %d\n", name, (status >> 4) & 1);
    zq4m::fprintf(stream, "%s: adc calmode %d\n", name, (status >> 3) & 1);
    zq4m::fprintf(stream, "%s: adc calselect %d\n", name, (status >> 1) & 3);
    zq4m::fprintf(stream, "%s: adc calstart %d\n", name, status & 1);
    return 0;
}

int zq4m_adc1_calibrate(int system) { return adc_calibrate(ZQ4M_ADC1_PORT, system); }
int zq4m_adc2_calibrate(int system) { return adc_calibrate(ZQ4M_ADC2_PORT, system); }
int zq4m_adc1_read(int n) { return adc_read(ZQ4M_ADC1_PORT, n); }
int zq4m_adc2_read(int n) { return adc_read(ZQ4M_ADC2_PORT, n); }

// Reads one input count times and sums the volts and their squares. It prints the last raw value,
// its volts, the mean and the sample standard deviation.
int zq4m_adc_loop(int port, int n, int count)
{
    // No reads, no statistics: a count below one prints nothing.
    if (count < 1)
        return 0;
    double sum = 0, sum2 = 0;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        value = adc_read(port, n);
        double v = value * ZQ4M_ADC_VOLTS;
        sum += v;
        sum2 += v * v;
    }
    double mean = sum / count;
    // sum2 - sum*mean is the sum of squared deviations. Dividing by count-1 gives the sample
    // variance, and a single read gives 0.
    double var = count > 1 ? (sum2 - sum * mean) / (count - 1) : 0.0;
    // Identical readings can round to a variance at or below zero, so sqrt is only taken of a
    // positive value.
    double sigma = var > 0 ? std::sqrt(var) : 0.0;
    zq4m::fprintf(stdout, "i %d value %d volts %f mean %f sigma %f\n", count, value, value * ZQ4M_ADC_VOLTS, mean,
                  sigma);
    return 0;
}

int zq4m_adc1_loop(int n, int count) { return zq4m_adc_loop(ZQ4M_ADC1_PORT, n, count); }
int zq4m_adc2_loop(int n, int count) { return zq4m_adc_loop(ZQ4M_ADC2_PORT, n, count); }

// ---- the sampler -------------------------------------------------------------------------------------
namespace {
// Shared by zq4m_do_gml and zq4m_do_gml_reset and kept between calls. Any value other than 1 or 2
// behaves as 0.
int adc_state = 0;  // 0: calibrate; 1: start a conversion; 2: read the results
int ain = 0;        // input 0..7 being converted
}  // namespace

// After this, the next zq4m_do_gml call calibrates both converters and the sweep restarts at input
// 0.
void zq4m_do_gml_reset()
{
    adc_state = 0;
    ain = 0;
}

// Does one step per call on both converters at once. The first call calibrates; after that, calls
// alternate between starting input ain and storing its results, then moving on. A full sweep of
// eight inputs takes sixteen calls, the name argument is unused, and the return value is always 0.
int zq4m_do_gml(const char*, zq4813_rec* rec)
{
    if (adc_state == 1) {
        int c = ain2ch_map[ain];
        zq4m_port_setw(ZQ4M_ADC1_PORT, GML_START | (c << 10));
        zq4m_port_setw(ZQ4M_ADC2_PORT, GML_START | (c << 10));
        adc_state = 2;
    } else if (adc_state == 2) {
        rec->adc1[ain] = zq4m_port_getw(ZQ4M_ADC1_PORT);
        rec->adc2[ain] = zq4m_port_getw(ZQ4M_ADC2_PORT);
        if (ain == 0) {
            // Input 8 carries the processor temperature, in the counts of a temperature input.
            double t = sch3116_temp_get_cpu_temp();
            // This is the inverse of the temperature formula in zq4m_adc2real, and the cast
            // truncates. For example, 25.5 C gives (0.51+0.8)*1638.4 = 2146.3, stored as 2146.
            rec->adc2[0] = static_cast<std::int32_t>((t / 50 + 0.8) * 1638.4);
        }
        // After input 7 the sweep wraps back to 0.
        ain = (ain + 1) % 8;
        int c = ain2ch_map[ain];
        zq4m_port_setw(ZQ4M_ADC1_PORT, GML_SELECT | (c << 10));
        zq4m_port_setw(ZQ4M_ADC2_PORT, GML_SELECT | (c << 10));
        adc_state = 1;
    } else {
        zq4m_port_setw(ZQ4M_ADC1_PORT, ADC_CAL_INTERNAL);
        zq4m_port_setw(ZQ4M_ADC2_PORT, ADC_CAL_INTERNAL);
        adc_state = 1;
    }
    return 0;
}

// ---- SCH3116 ------------------------------------------------------------------------------------------

std::uint16_t sch3116_runtie_base = 0;

namespace {

// This index and data port pair gives access to the configuration registers.
constexpr int SCH_INDEX = 0x2E;
constexpr int SCH_DATA = 0x2F;

// Each configuration access in this file is bracketed by sch_enter and sch_leave.
void sch_enter() { zq4m_port_set(SCH_INDEX, 0x55); }
void sch_leave() { zq4m_port_set(SCH_INDEX, 0xAA); }

int sch_read(int reg)
{
    zq4m_port_set(SCH_INDEX, reg);
    return zq4m_port_get(SCH_DATA);
}

void sch_write(int reg, int v)
{
    zq4m_port_set(SCH_INDEX, reg);
    zq4m_port_set(SCH_DATA, v);
}

}  // namespace

// Returns 0 when register 0x20 reads 0x7F and 1 otherwise, including when no chip answers.
int sch3116_detect()
{
    sch_enter();
    int id = sch_read(0x20);
    sch_leave();
    return id == 0x7F ? 0 : 1;
}

// The base is cleared first, so any failure leaves it 0. Register 0x07 is written with 0x0A, then
// the base is read high byte from 0x60 and low byte from 0x61; an all-ones 0xFFFF is rejected.
int sch3116_temp_setup()
{
    sch3116_runtie_base = 0;
    if (sch3116_detect() != 0)
        return 1;
    sch_enter();
    sch_write(0x07, 0x0A);
    int hi = sch_read(0x60);
    int lo = sch_read(0x61);
    sch_leave();
    int base = (hi << 8) | lo;
    if (base == 0xFFFF) {
        sch3116_runtie_base = 0;
        return 1;
    }
    sch3116_runtie_base = static_cast<std::uint16_t>(base);
    return 0;
}

// Reads a register through the index at base+0x70 and the data port at base+0x71. The previous
// index is restored afterwards, so other users of that index port find it unchanged.
int in_hw_reg(int reg)
{
    // A base of 0 means not set up. A failed setup is retried on every call and returns 0xFF.
    if (sch3116_runtie_base == 0 && sch3116_temp_setup() != 0)
        return 0xFF;
    int index = sch3116_runtie_base + 0x70;
    int saved = zq4m_port_get(index);
    zq4m_port_set(index, reg);
    int v = zq4m_port_get(index + 1);
    zq4m_port_set(index, saved);
    return v;
}

// Works like in_hw_reg: it returns 0 after the write, and 0xFF if setup fails.
int out_hw_reg(int reg, int value)
{
    if (sch3116_runtie_base == 0 && sch3116_temp_setup() != 0)
        return 0xFF;
    int index = sch3116_runtie_base + 0x70;
    int saved = zq4m_port_get(index);
    zq4m_port_set(index, reg);
    zq4m_port_set(index + 1, value);
    zq4m_port_set(index, saved);
    return 0;
}

// Register 0x25 holds the signed whole degrees and the low nibble of 0x85 holds sixteenths. For
// example, -3.5 reads as -4 + 8*0.0625. With no chip both registers read 0xFF, giving -1 +
// 15*0.0625 = -0.0625.
float sch3116_temp_get_cpu_temp()
{
    int whole = static_cast<std::int8_t>(in_hw_reg(0x25));
    int frac = in_hw_reg(0x85) & 0x0F;
    return static_cast<float>(whole + frac * 0.0625);
}

// The register is read as a signed byte, so 0xF4 gives -12.
int sch3116_temp_get_pcb_temp() { return static_cast<std::int8_t>(in_hw_reg(0x26)); }
