// Register accessors, control bits, shutter, frame, gain, DACs, RS-422 control and the
// hardware initialisation of the camera board.
#include "hw/hw.h"

#include "lib/runtime.h"
#include "plat/neutrino.h"

const int cn_base[4] = {0x3F8, 0x3E8, 0x2F8, 0x2E8};

// ---- port primitives ---------------------------------------------------------------------------

int zq4m_port_get(int port) { return in8(static_cast<std::uintptr_t>(port)); }

// Truncates to 8 bits before writing and returns the truncated byte, e.g. 0x1A5 writes and returns
// 0xA5.
int zq4m_port_set(int port, int value)
{
    auto v = static_cast<std::uint8_t>(value);
    out8(static_cast<std::uintptr_t>(port), v);
    return v;
}

int zq4m_port_getw(int port) { return in16(static_cast<std::uintptr_t>(port)); }

// Truncates to 16 bits in the same way, e.g. 0x12345 writes and returns 0x2345.
int zq4m_port_setw(int port, int value)
{
    auto v = static_cast<std::uint16_t>(value);
    out16(static_cast<std::uintptr_t>(port), v);
    return v;
}

// ---- registers ----------------------------------------------------------------------------------

int zq4m_csr1_get() { return zq4m_port_get(ZQ4M_CSR1_PORT); }
int zq4m_csr2_get() { return zq4m_port_get(ZQ4M_CSR2_PORT); }
int zq4m_csr3_get() { return zq4m_port_get(ZQ4M_CSR3_PORT); }

// Returns the argument as given, not the truncated byte that port_set wrote.
int zq4m_csr1_set(int v)
{
    zq4m_port_set(ZQ4M_CSR1_PORT, v);
    return v;
}

int zq4m_csr2_set(int v)
{
    zq4m_port_set(ZQ4M_CSR2_PORT, v);
    return v;
}

int zq4m_csr3_set(int v)
{
    zq4m_port_set(ZQ4M_CSR3_PORT, v);
    return v;
}

// A single 16-bit read at the DIBS port carries both: the high byte is the inputs and the low byte
// reads back the outputs.
int zq4m_dibs_get() { return (zq4m_port_getw(ZQ4M_DIBS_PORT) >> 8) & 0xFF; }
int zq4m_dobs_get() { return zq4m_port_getw(ZQ4M_DIBS_PORT) & 0xFF; }

// The outputs are written through their own 8-bit port.
int zq4m_dobs_set(int v)
{
    zq4m_port_set(ZQ4M_DOBS_PORT, v);
    return v;
}

// ---- control bits -------------------------------------------------------------------------------
namespace {

// Read-modify-write of one bit group of a register; returns the byte written.
int zq4m_csr_set(int port, int mask, int on)
{
    // With no board the read floats to 0xFF, so the byte written and returned then has every other
    // bit high.
    int v = zq4m_port_get(port);
    v = on ? (v | mask) : (v & ~mask);
    return zq4m_port_set(port, v);
}

}  // namespace

int zq4m_ram_a(int on) { return zq4m_csr_set(ZQ4M_CSR1_PORT, 0x01, on); }
int zq4m_ram_b(int on) { return zq4m_csr_set(ZQ4M_CSR1_PORT, 0x02, on); }
int zq4m_csr1_noop2(int on) { return zq4m_csr_set(ZQ4M_CSR1_PORT, 0x04, on); }
int zq4m_csr1_noop3(int on) { return zq4m_csr_set(ZQ4M_CSR1_PORT, 0x08, on); }
int zq4m_sysaux1(int on) { return zq4m_csr_set(ZQ4M_CSR1_PORT, 0x10, on); }
int zq4m_sysaux2(int on) { return zq4m_csr_set(ZQ4M_CSR1_PORT, 0x20, on); }
int zq4m_vdac(int on) { return zq4m_csr_set(ZQ4M_CSR1_PORT, 0x40, on); }
int zq4m_cam_pwr(int on) { return zq4m_csr_set(ZQ4M_CSR1_PORT, 0x80, on); }

int zq4m_shutter_1(int on) { return zq4m_csr_set(ZQ4M_CSR2_PORT, 0x01, on); }
int zq4m_shutter_2(int on) { return zq4m_csr_set(ZQ4M_CSR2_PORT, 0x02, on); }
int zq4m_shutter_3(int on) { return zq4m_csr_set(ZQ4M_CSR2_PORT, 0x04, on); }
int zq4m_csr2_noop3(int on) { return zq4m_csr_set(ZQ4M_CSR2_PORT, 0x08, on); }
int zq4m_gain_count(int on) { return zq4m_csr_set(ZQ4M_CSR2_PORT, 0x10, on); }
// Inverted: up clears bit 5 and down sets it.
int zq4m_gain_dir(int up) { return zq4m_csr_set(ZQ4M_CSR2_PORT, 0x20, !up); }
int zq4m_camaux1(int on) { return zq4m_csr_set(ZQ4M_CSR2_PORT, 0x40, on); }
int zq4m_camaux2(int on) { return zq4m_csr_set(ZQ4M_CSR2_PORT, 0x80, on); }

int zq4m_gram(int on) { return zq4m_csr_set(ZQ4M_CSR3_PORT, 0x01, on); }
// Inverted: on clears bit 1.
int zq4m_video(int on) { return zq4m_csr_set(ZQ4M_CSR3_PORT, 0x02, !on); }
// Both GRAM bank selects ignore their argument: A always clears bit 2 and B always sets it.
int zq4m_gram_a(int) { return zq4m_csr_set(ZQ4M_CSR3_PORT, 0x04, 0); }
int zq4m_gram_b(int) { return zq4m_csr_set(ZQ4M_CSR3_PORT, 0x04, 1); }
int zq4m_csr3_noop3(int on) { return zq4m_csr_set(ZQ4M_CSR3_PORT, 0x08, on); }
int zq4m_csr3_noop4(int on) { return zq4m_csr_set(ZQ4M_CSR3_PORT, 0x10, on); }
int zq4m_csr3_noop5(int on) { return zq4m_csr_set(ZQ4M_CSR3_PORT, 0x20, on); }
int zq4m_csr3_noop6(int on) { return zq4m_csr_set(ZQ4M_CSR3_PORT, 0x40, on); }
int zq4m_csr3_noop7(int on) { return zq4m_csr_set(ZQ4M_CSR3_PORT, 0x80, on); }

// ---- settings -----------------------------------------------------------------------------------

int zq4m_shutter_set(int code)
{
    // Clamps to 0..7 and replaces only the low three CSR2 bits, e.g. 9 with CSR2 at 0xF0 writes
    // 0xF7.
    code = code < 0 ? 0 : code > 7 ? 7 : code;
    int v = zq4m_port_get(ZQ4M_CSR2_PORT);
    zq4m_port_set(ZQ4M_CSR2_PORT, (v & ~7) | code);
    return code;
}

int zq4m_shutter_get() { return zq4m_port_get(ZQ4M_CSR2_PORT) & 7; }

int zq4m_frame_set(int n)
{
    // The counter is loaded with the two's complement of the frame count; 0 and 1 are
    // both one frame.
    n = n < 0 ? 0 : n > 256 ? 256 : n;
    // e.g. 10 frames load 256 - 10 = 246, and 256 frames load 0.
    zq4m_port_set(ZQ4M_FRAME_PORT, n <= 1 ? 255 : 256 - n);
    return n;
}

// Reads back as 256 minus the register: 246 → 10, 255 → 1, 0 → 256.
int zq4m_frame_get() { return 256 - zq4m_port_get(ZQ4M_FRAME_PORT); }

namespace {

// Writes the same CSR2 value reps times, so reps 0 writes nothing.
void csr2_level(int v, int reps)
{
    for (int i = 0; i < reps; ++i)
        zq4m_port_set(ZQ4M_CSR2_PORT, v);
}

// One count pulse: bit 4 is held high for reps writes and then low for reps writes, with an
// optional delay after each level.
void gain_pulse(int base, int reps, int sleep_ms)
{
    csr2_level(base | 0x10, reps);
    if (sleep_ms > 0)
        zq4m_delay(static_cast<unsigned>(sleep_ms));
    csr2_level(base, reps);
    if (sleep_ms > 0)
        zq4m_delay(static_cast<unsigned>(sleep_ms));
}

}  // namespace

int zq4m_gain_set(int gain, int reps, int sleep_ms)
{
    // The counter cannot be read back: drive it to its top (127) from wherever it is, then
    // step it down to the position asked for.
    gain = gain < 0 ? 0 : gain > 255 ? 255 : gain;
    // The counter has half the resolution of the gain, so odd gains round down: 41 → position 20,
    // returning 40.
    int p = gain / 2;
    // Bits 4 (count) and 5 (direction) are cleared so the other CSR2 bits are carried unchanged on
    // every write.
    int base = zq4m_port_get(ZQ4M_CSR2_PORT) & ~0x30;
    csr2_level(base, reps);
    // 132 up pulses are more than the 127 steps from the bottom, so the counter reaches its top
    // from any start.
    for (int i = 0; i < 132; ++i)
        gain_pulse(base, reps, sleep_ms);
    csr2_level(base | 0x20, reps);
    // e.g. gain 100 → p 50 → 127 - 50 = 77 down pulses; CSR2 is left with the direction bit set
    // and the count bit low.
    for (int i = 0; i < 127 - p; ++i)
        gain_pulse(base | 0x20, reps, sleep_ms);
    return 2 * p;
}

namespace {

int zq4m_dac_write(int port, int counts)
{
    // Clamps to the signed 14-bit range, and negative values go out as 16-bit two's complement,
    // e.g. -8192 → 0xE000.
    counts = counts < -8192 ? -8192 : counts > 8191 ? 8191 : counts;
    zq4m_port_setw(port, counts);
    return counts;
}

}  // namespace

int zq4m_dac1_set(int counts) { return zq4m_dac_write(ZQ4M_DAC1_PORT, counts); }
int zq4m_dac2_set(int counts) { return zq4m_dac_write(ZQ4M_DAC2_PORT, counts); }
int zq4m_dac3_set(int counts) { return zq4m_dac_write(ZQ4M_DAC3_PORT, counts); }
int zq4m_dac4_set(int counts) { return zq4m_dac_write(ZQ4M_DAC4_PORT, counts); }

// ---- RS-422 ---------------------------------------------------------------------------------------
namespace {
int com_base(int i) { return cn_base[i < 0 ? 0 : i > 3 ? 3 : i]; }
}  // namespace

int zq4m_rs422_enable(int i)
{
    // A whole-byte write at base + 4 (0x09 here, 0x0B in disable), so the other bits of that
    // register are not kept.
    zq4m_port_set(com_base(i) + 4, 0x09);
    return 0;
}

int zq4m_rs422_disable(int i)
{
    zq4m_port_set(com_base(i) + 4, 0x0B);
    return 0;
}

int zq4m_rs422_ier(int i, int flags)
{
    // Replaces the low two bits at base + 1 with flags and keeps the rest, e.g. 0xFD with flags 2
    // → 0xFE.
    int port = com_base(i) + 1;
    int v = zq4m_port_get(port);
    zq4m_port_set(port, (v & ~0x03) | (flags & 0x03));
    return 0;
}

// ---- initialisation -------------------------------------------------------------------------------

int zq4m_hw_init(zq4813_rec* rec)
{
    // The camera is powered first, and frames, shutter and gain are set from the record only after
    // the delay; the gain uses four writes per level and no sleeps.
    zq4m_cam_pwr(1);
    zq4m_delay(1000);
    // Record values are only read, so a clamped frame count, shutter or gain is not stored back.
    zq4m_frame_set(rec->nframes);
    zq4m_shutter_set(rec->shutter);
    zq4m_gain_set(rec->gain, 4, 0);
    // Enables VDAC and both RAMs, zeroes the outputs and DACs on the board and in the record, and
    // clears the aux and spare bits; CSR3 bits 0..2 are left as they were.
    zq4m_vdac(1);
    zq4m_ram_a(1);
    zq4m_ram_b(1);
    rec->dobs = 0;
    zq4m_dobs_set(0);
    for (int i = 0; i < 4; ++i)
        rec->dac[i] = 0;
    zq4m_dac1_set(0);
    zq4m_dac2_set(0);
    zq4m_dac3_set(0);
    zq4m_dac4_set(0);
    zq4m_sysaux1(0);
    zq4m_sysaux2(0);
    zq4m_camaux1(0);
    zq4m_camaux2(0);
    zq4m_csr1_noop2(0);
    zq4m_csr1_noop3(0);
    zq4m_csr2_noop3(0);
    zq4m_csr3_noop3(0);
    zq4m_csr3_noop4(0);
    zq4m_csr3_noop5(0);
    zq4m_csr3_noop6(0);
    zq4m_csr3_noop7(0);
    return 0;
}
