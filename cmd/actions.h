// The actions of the commands, called by the grammar the moment a command is recognised.
// Keyword selectors are the keywords' token codes (ADC1, YAW, DAC1, HIGH ...).
#pragma once

#include <cstdint>

// Atomic changes of a bank status word (rama_status, ramb_status, gram_status).
void zq4m_bank_set(std::uint32_t* word, std::uint32_t bits);
void zq4m_bank_clear(std::uint32_t* word, std::uint32_t bits);

// Unit families of an angle.
inline constexpr int CMD_HOURS = 0;
inline constexpr int CMD_DEGREES = 1;

// Memory banks as the commands address them.
inline constexpr int CMD_RAMA = 0;
inline constexpr int CMD_RAMB = 1;
inline constexpr int CMD_GRAMA = 2;
inline constexpr int CMD_GRAMB = 3;

// Memory operations.
enum cmd_bank_op { CMD_COPY, CMD_LINE, CMD_LOAD, CMD_SAVE, CMD_SEND, CMD_SET, CMD_SHOW, CMD_STATS, CMD_TEST, CMD_TAKE };

// Angle fields of the record.
enum cmd_angle_target {
    CMD_ALIGN_Z1,
    CMD_ALIGN_X,
    CMD_ALIGN_Z2,
    CMD_SHIM_YAW,
    CMD_SHIM_PITCH,
    CMD_SHIM_ROLL,
    CMD_YAW_WINDOW,
    CMD_PITCH_WINDOW,
    CMD_ROLL_WINDOW,
    CMD_TARGET_RA,
    CMD_TARGET_DEC,
    CMD_TARGET_ROLL,
};

// Value in radians of one, two or three unit tokens (first, second, third component; null
// when absent). The sign of the first component's text applies to the later ones.
double cmd_angle(int family, const char* first, const char* second, const char* third);

// system
void cmd_help(int group);
void cmd_status();
void cmd_status_procs();
void cmd_status_acquire();
void cmd_status_bit(unsigned bit, int on);
void cmd_peek(int port);
void cmd_poke(int port, int value);
void cmd_com(int channel, int on);
void cmd_noop();
void cmd_quit();

// adc
void cmd_adc_calibrate(int adc, int system);
void cmd_adc_read(int adc, int n);
void cmd_adc_read_all(int adc);
void cmd_adc_status(int adc);
void cmd_ain_read(int n);
void cmd_ain_read_all();

// csr
void cmd_csr_read(int csr);
void cmd_csr_set(int csr, int value);
void cmd_csr_bit(int csr, int bit, int on);
void cmd_ram_enable(int bank, int on);
void cmd_sysaux(int which, int on);
void cmd_vdac(int on);
void cmd_camera(int on);
void cmd_shutter_line(int which, int on);
void cmd_gain_line(int what);
void cmd_gain_sleep(int reps, int sleep_ms);
void cmd_camaux(int which, int on);
void cmd_gram(int on);
void cmd_video(int on);
void cmd_gram_select(int b);
void cmd_gram_port(int which, int value);

// ram
void cmd_bank(cmd_bank_op op, int bank, int value, const char* path);
void cmd_ram_track(int b);
void cmd_page(int direction);

// align, acs, target
void cmd_angle_field(cmd_angle_target field, int adjust, double angle);
void cmd_shim_take();
void cmd_shim_reset();
void cmd_magnitude_limit(int which, int adjust, double value);
void cmd_flight(int on);
void cmd_inhibit(unsigned bit, int on);
void cmd_axis_dac(int axis, int adjust, double angle);
void cmd_magnitude_dac(int adjust, double magnitude);
void cmd_dac(int dac, int adjust, int counts);
void cmd_dac_volts(int dac, int adjust, double volts);
void cmd_target_take();
void cmd_catalog_trim(double angle);

// tracker
void cmd_init();
void cmd_id(int which, int value);
void cmd_blobmode(int on);
void cmd_blobflux(int adjust, int value);
void cmd_blobsize(int adjust, int value);
void cmd_save();
void cmd_reset();
void cmd_reload();
void cmd_frames(int n);
void cmd_shutter(int code);
void cmd_gain(int gain);
void cmd_tlm_phase(int phase);
void cmd_track_number(int which, int adjust, int value);

// Replays the settings file when a "reload" was given in the line just parsed.
void zq4m_cmd_replay_pending();
