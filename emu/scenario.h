// Scenarios of the camera-board emulator: where the camera looks and how it moves, the
// camera's noise, the discrete and analogue inputs over time, and the faults to play.
//
// A scenario is a plain text file, one keyword a line with its values; '#' starts a comment
// that runs to the end of the line. Angles are degrees, times are seconds from the start of
// the run. Keywords:
//
//   seed N                      random seed (unsigned); a run with a fixed seed replays exactly
//   pointing RA DEC ROLL        boresight right ascension and declination, roll about it
//   rate WX WY WZ               body rate about the camera x, y, z axes, degrees per second
//   jitter ARCSEC               random pointing error per exposure, rms per axis
//   psf SIGMA                   Gaussian width of a star image, pixels (0.05 to 7)
//   background COUNTS           mean sky and dark level
//   read_noise COUNTS           read noise, rms
//   electrons N                 photo-electrons per count (photon noise); 0 turns it off
//   flux_ref MAG                photometric constant the star brightness is made from
//   hot X Y LEVEL               a hot pixel at active pixel (X, Y), LEVEL counts added
//   hot_random N LEVEL          N hot pixels at random places (from the seed)
//   duration SECONDS            the run ends after this time (0: runs until stopped)
//   dibs T VALUE                at time T the discrete inputs become VALUE (0..255, 0x.. ok)
//   adc T AIN VOLTS             at time T analogue input AIN (0..15) becomes VOLTS (0..5)
//   temp T CPU PCB              at time T the processor and board temperatures, Celsius
//   stop T SECONDS              at time T the video stops for SECONDS: no interrupts, no frames
//   lose T LINE COUNT           from time T the next COUNT interrupts of LINE (10, 11, 15) are lost
//   jump T RA DEC ROLL          at time T the camera points at once at a new pointing
//   slew T WX WY WZ             from time T the body rate is (WX, WY, WZ) degrees per second
//                               (slew T 0 0 0 settles)
//
// Keywords that set one value may appear once. A malformed scenario is refused whole, with a
// message naming the line and the problem.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emu/sky.h"

inline constexpr int EMU_MAX_EVENTS = 1024;

enum emu_event_kind {
    EMU_EV_DIBS = 1,  // a = value
    EMU_EV_ADC,       // a = input, v = volts
    EMU_EV_TEMP,      // v = processor, a = board (Celsius)
    EMU_EV_STOP,      // v = seconds without video
    EMU_EV_LOSE,      // a = line, b = count
    EMU_EV_JUMP,      // w = right ascension, declination, roll (radians)
    EMU_EV_SLEW,      // w = body rate about x, y, z (rad/s)
};

struct emu_event {
    double t;    // seconds from the start
    int kind;    // emu_event_kind
    int a;
    int b;
    double v;
    int line;    // scenario line it came from
    double w[3];
};

struct emu_scenario {
    std::uint64_t seed;
    double ra, dec, roll;  // radians
    double rate[3];        // rad/s
    double jitter;         // radians rms per axis
    emu_noise noise;
    double flux_ref;
    double duration;       // seconds, 0 = no limit
    int nhot;
    emu_hot hot[EMU_MAX_HOT];
    int nevents;           // sorted by time; equal times keep their order in the file
    emu_event event[EMU_MAX_EVENTS];
};

// The scenario of an empty file: seed 1, pointing (0, 90, 0), still, default noise.
void emu_scenario_defaults(emu_scenario* s);
// Parses a scenario text. On success fills s and returns 0; on error leaves s untouched,
// writes "<name>:<line>: <problem>" into err and returns -1.
int emu_scenario_parse(emu_scenario* s, const char* text, std::size_t len, const char* name,
                       char* err, std::size_t errlen);
int emu_scenario_load(emu_scenario* s, const char* path, char* err, std::size_t errlen);

// The attitude (catalogue to camera) at time t seconds from the start, and the body rate then
// (rad/s): the scenario's pointing turned by its rate, with every jump and slew up to t.
void emu_scenario_attitude(const emu_scenario* s, double t, double* A, double* rate);
