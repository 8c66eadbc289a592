// Camera electronics access: the board's registers and control bits, the ADCs and the
// SCH3116 temperatures, and the image memory banks.
//
// A thin layer over the I/O ports: no function here keeps state of its own or reports an
// error; arguments out of a register's range are clamped and the value applied is returned.
// The process must have I/O privilege (zq4m_get_privity) before the first call.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/camera.h"
#include "lib/zq4813.h"

// ---- register map ------------------------------------------------------------------------------
inline constexpr int ZQ4M_FRAME_PORT = 0x100;
inline constexpr int ZQ4M_IS_ACK_PORT = 0x102;   // image start (interrupt 10): write 0
inline constexpr int ZQ4M_CSR2_PORT = 0x104;
inline constexpr int ZQ4M_VS_ACK_PORT = 0x106;   // vertical sync (interrupt 11): write 0
inline constexpr int ZQ4M_CSR1_PORT = 0x10A;
inline constexpr int ZQ4M_FG_ACK_PORT = 0x10C;   // frame-got (interrupt 15): write 0
inline constexpr int ZQ4M_RAMA_PAGE = 0x110;
inline constexpr int ZQ4M_RAMB_PAGE = 0x112;
inline constexpr int ZQ4M_ADC1_PORT = 0x120;
inline constexpr int ZQ4M_ADC2_PORT = 0x122;
inline constexpr int ZQ4M_DAC1_PORT = 0x124;
inline constexpr int ZQ4M_DAC2_PORT = 0x126;
inline constexpr int ZQ4M_DAC3_PORT = 0x128;
inline constexpr int ZQ4M_DAC4_PORT = 0x12A;
inline constexpr int ZQ4M_DOBS_PORT = 0x12C;
inline constexpr int ZQ4M_DIBS_PORT = 0x12E;
inline constexpr int ZQ4M_CSR3_PORT = 0x130;
inline constexpr int ZQ4M_BPR_PORT = 0x132;
inline constexpr int ZQ4M_GIR_PORT = 0x134;
inline constexpr int ZQ4M_GRAM_PAGE = 0x136;

// Base ports of COM1..COM4.
extern const int cn_base[4];

// ---- port primitives ---------------------------------------------------------------------------
int zq4m_port_get(int port);             // the byte read, 0..255
int zq4m_port_set(int port, int value);  // writes the low byte; returns it
int zq4m_port_getw(int port);            // the word read, 0..65535
int zq4m_port_setw(int port, int value); // writes the low 16 bits; returns them

// ---- registers ----------------------------------------------------------------------------------
int zq4m_csr1_get();
int zq4m_csr2_get();
int zq4m_csr3_get();
int zq4m_csr1_set(int v);
int zq4m_csr2_set(int v);
int zq4m_csr3_set(int v);
int zq4m_dibs_get();      // the eight discrete inputs (bits 15..8 of 0x12E)
int zq4m_dobs_get();      // read-back of the discrete outputs (bits 7..0 of 0x12E)
int zq4m_dobs_set(int v);

// ---- control bits: f(on) -> the value written to the register -----------------------------------
int zq4m_ram_a(int on);
int zq4m_ram_b(int on);
int zq4m_csr1_noop2(int on);
int zq4m_csr1_noop3(int on);
int zq4m_sysaux1(int on);
int zq4m_sysaux2(int on);
int zq4m_vdac(int on);
int zq4m_cam_pwr(int on);
int zq4m_shutter_1(int on);
int zq4m_shutter_2(int on);
int zq4m_shutter_3(int on);
int zq4m_csr2_noop3(int on);
int zq4m_gain_count(int on);
int zq4m_gain_dir(int up);     // bit 5 set when up is zero ("dn"), cleared otherwise ("up")
int zq4m_camaux1(int on);
int zq4m_camaux2(int on);
int zq4m_gram(int on);
int zq4m_video(int on);        // active low: bit 1 set when on is zero
int zq4m_gram_a(int ignored = 0);  // GRAM bank A (CSR3 bit 2 clear)
int zq4m_gram_b(int ignored = 0);  // GRAM bank B (CSR3 bit 2 set)
int zq4m_csr3_noop3(int on);
int zq4m_csr3_noop4(int on);
int zq4m_csr3_noop5(int on);
int zq4m_csr3_noop6(int on);
int zq4m_csr3_noop7(int on);

// ---- settings -----------------------------------------------------------------------------------
int zq4m_shutter_set(int code);   // clamps to 0..7; returns the code applied
int zq4m_shutter_get();
int zq4m_frame_set(int n);        // clamps to 0..256; writes 256 - n (255 for n <= 1)
int zq4m_frame_get();             // 256 - register byte
// Drives the gain counter to its top, then down to gain / 2; returns the even gain 0..254.
int zq4m_gain_set(int gain, int reps, int sleep_ms);
int zq4m_dac1_set(int counts);    // clamps to -8192..8191; returns the counts applied
int zq4m_dac2_set(int counts);
int zq4m_dac3_set(int counts);
int zq4m_dac4_set(int counts);

// ---- RS-422 drivers of the serial ports (0..3 = COM1..COM4) ------------------------------------
int zq4m_rs422_enable(int i);          // MCR := 0x09 (DTR, OUT2; RTS off)
int zq4m_rs422_disable(int i);         // MCR := 0x0B (DTR, RTS, OUT2)
int zq4m_rs422_ier(int i, int flags);  // IER bits 0, 1 := flags bits 0, 1

// Camera power, frame, shutter and gain from the record, DAC supply and both captures on,
// outputs and DACs to zero, spare and auxiliary lines cleared. Returns 0.
int zq4m_hw_init(zq4813_rec* rec);

// ---- ADCs ---------------------------------------------------------------------------------------
inline constexpr double ZQ4M_ADC_VOLTS = 0.0006103515625;  // volts per count (5 V / 8192)

int zq4m_ain2adcport(int ain);   // 0x120 for inputs 0..7, 0x122 for 8..15
int zq4m_ain2ch(int n);          // multiplexer channel of input n (mod 8)
int zq4m_ch2ain(int c);          // input of channel c (mod 8)
// The engineering value of counts of input ain ("%.2f V", "%.2f A", "%.2f C"), in one static
// buffer valid until the next call.
const char* zq4m_adc2real(int ain, int counts);

int zq4m_adc1_status();
int zq4m_adc2_status();
int zq4m_adc_status_format(std::FILE* stream, const char* name, int status);
int zq4m_adc1_calibrate(int system);
int zq4m_adc2_calibrate(int system);
int zq4m_adc1_read(int n);
int zq4m_adc2_read(int n);
int zq4m_adc_loop(int port, int n, int count);
int zq4m_adc1_loop(int n, int count);
int zq4m_adc2_loop(int n, int count);

// One step of the housekeeping sampler (calibrate, then start / read by turns over the eight
// inputs of both converters) into rec->adc1, rec->adc2. Returns 0.
int zq4m_do_gml(const char* name, zq4813_rec* rec);
// Puts this process's sampler back to its first step (a program restarting its sampling).
void zq4m_do_gml_reset();

// ---- SCH3116 hardware monitor ---------------------------------------------------------------------
extern std::uint16_t sch3116_runtie_base;   // runtime-register base, 0 until found
int sch3116_detect();                       // 0 when the device ID reads 0x7F, else 1
int sch3116_temp_setup();                   // 0 when the runtime base was found, else 1
int in_hw_reg(int reg);                     // register value, 0xFF without the chip
int out_hw_reg(int reg, int value);         // 0, 0xFF without the chip
float sch3116_temp_get_cpu_temp();
int sch3116_temp_get_pcb_temp();

// ---- image memory ---------------------------------------------------------------------------------
// An interlaced frame in a bank: 525 stored lines of 910 bytes, the first field in lines
// 0..262, the second from line 263; active area 740 x 460 from column 210, frame row 40.
struct zq4m_geometry {
    int field_lines;
    int line_bytes;
    int frame_lines;
    int x0;
    int y0;
    int width;
    int height;
};
inline constexpr zq4m_geometry ZQ4M_GEOMETRY = {263, 910, 525, 210, 40, ZQ4M_CAM_NX, ZQ4M_CAM_NY};

inline constexpr std::uint64_t ZQ4M_RAMA_PHYS = 0xC8000;
inline constexpr std::uint64_t ZQ4M_RAMB_PHYS = 0xD0000;
inline constexpr std::uint64_t ZQ4M_GRAM_PHYS = 0xDC000;
inline constexpr int ZQ4M_RAM_WINDOW = 32768;
inline constexpr int ZQ4M_GRAM_WINDOW = 16384;
inline constexpr int ZQ4M_BANK_SIZE = 524288;
inline constexpr int ZQ4M_GRAB_SIZE = 478800;   // 525 records of 2 + 910 bytes
inline constexpr int ZQ4M_IMAGE_PRIORITY = 41;  // queue priority of image line packets

// Stored line of frame row r (0..524), and the bank offset of that line.
int zq4m_frame_line(const zq4m_geometry& g, int r);
long zq4m_row_offset(const zq4m_geometry& g, int r);

std::uint8_t* zq4m_ram_attach(std::uint64_t phys, int size);
// The star workers' windows on RAM A and RAM B; a bank that can't be attached is reported as
// "%s: can't attach RAMA\n" (or RAMB) and left null.
void zq4m_ram_attach_banks(const char* name, std::uint8_t** rama, std::uint8_t** ramb);
// Copies the whole bank behind window (pages of page_size bytes, chosen through port) to dst.
// 0; -1, with nothing written, when dst or window is null or page_size is not positive.
int zq4m_ram_copy(const char* name, std::uint8_t* dst, int port, std::uint8_t* window, int page_size);
int zq4m_ram_tag(std::uint8_t* image, const zq4813_rec* rec);
// Copies the w x h box at image position (x, y) from the bank behind window (pages of page_size
// bytes, chosen through port) to the same place in dst, a whole-bank image. The rows and
// columns of the box that lie outside the bank are left as they were in dst. 0 when at least
// one pixel was copied; -1, with nothing written, when dst or window is null, page_size or a
// side is not positive, or no pixel of the box lies in the bank: dst then holds no byte of
// this box from this frame.
int zq4m_box_copy(std::uint8_t* dst, int port, std::uint8_t* window, int page_size, zq4m_geometry g, int x, int y,
                  int w, int h);
int zq4m_box_show(std::FILE* file, const std::uint8_t* data, zq4m_geometry g, int x, int y, int w, int h);
int zq4m_ram_load(const char* name, int port, std::uint8_t* window, int page_size, const char* path);
// Writes a bank image as a grab file: 525 records of the line number (high byte first) and the
// line's bytes. sysname is the system's name of the file ("/home/zq4m/..."); the file lives
// under the run root. 0; -1 when the file can't be created, -2 when a write fails (errno set).
int zq4m_grab_write(const char* sysname, const std::uint8_t* image);
int zq4m_ram_save(const char* name, const std::uint8_t* image);
int zq4m_ram_send(const char* name, const std::uint8_t* image);
int zq4m_ram_set(const char* name, int port, std::uint8_t* window, int page_size, int value);
int zq4m_ram_test(const char* name, int port, std::uint8_t* window, int page_size);
int zq4m_ram_show(const char* name, int port, std::uint8_t* window, int page_size);
int zq4m_show_continue(int direction);
int zq4m_ram_line(const char* name, int port, std::uint8_t* window, int page_size, int row);
int zq4m_ram_stats(const char* name, int port, std::uint8_t* window, int page_size);

// Builds the packet of stored line `line` (0..524) of image into buf (at least 919 bytes);
// returns its length, 919.
int zq4m_ram_line_packet(std::uint8_t* buf, const std::uint8_t* image, int line);
