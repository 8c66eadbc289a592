// The sky as the emulated camera sees it: the star catalogue, the camera's optics and the
// renderer that turns a pointing and an exposure into one video frame of the image bank.
//
// The renderer is a pure function of its inputs: the same catalogue, view and seed give the
// same frame byte for byte. It writes the interlaced bank layout of the frame grabber: 525
// stored lines of 910 bytes, the first field (even frame rows) in lines 0..262 and the second
// (odd rows) from line 263; the active area of 740 x 460 pixels starts at column 210 of frame
// row 40. Pixel (x, y) of the active area has its centre at coordinates (x, y): the tracker's
// centroids and the camera model use the same convention, so a star's true position is
// directly comparable with what the tracker measures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/camera.h"

// ---- frame layout ------------------------------------------------------------------------------
inline constexpr int EMU_LINE_BYTES = 910;
inline constexpr int EMU_FRAME_LINES = 525;
inline constexpr int EMU_FIELD_LINES = 263;
inline constexpr int EMU_X0 = 210;
inline constexpr int EMU_Y0 = 40;
inline constexpr int EMU_NX = ZQ4M_CAM_NX;
inline constexpr int EMU_NY = ZQ4M_CAM_NY;
inline constexpr int EMU_FRAME_BYTES = EMU_LINE_BYTES * EMU_FRAME_LINES;  // 477750

// Bank offset of active pixel (x, y).
inline constexpr int emu_pixel_offset(int x, int y)
{
    int r = EMU_Y0 + y;
    return ((r & 1) * EMU_FIELD_LINES + (r >> 1)) * EMU_LINE_BYTES + EMU_X0 + x;
}

// ---- catalogue --------------------------------------------------------------------------------
inline constexpr int EMU_MAX_STARS = 60000;

struct emu_star {
    double v[3];  // unit vector in the equatorial frame of the catalogue
    double ra;    // right ascension, radians
    double dec;   // declination, radians
    float mag;    // V magnitude
    int hip;      // Hipparcos number
};

struct emu_catalog {
    int n;
    emu_star star[EMU_MAX_STARS];
};

// Reads a star list, one star a line: "hip ra_deg dec_deg vmag"; blank lines and lines
// starting with '#' are skipped; numbers strictly increasing. On error returns -1 and puts
// "<name>:<line>: <problem>" into err (the catalogue is then empty); otherwise the count.
int emu_catalog_parse(emu_catalog* cat, const char* text, std::size_t len, const char* name,
                      char* err, std::size_t errlen);
// The same from a file.
int emu_catalog_load(emu_catalog* cat, const char* path, char* err, std::size_t errlen);

// ---- camera model ------------------------------------------------------------------------------
// The tracker's pinhole camera: focal length in mm, pixel pitch in micrometres, pixel count;
// the optical centre is the pixel (nx/2, ny/2) in integer division, the boresight is +z.
struct emu_camera {
    double fl;
    double px;
    double py;
    int nx;
    int ny;
};
inline constexpr emu_camera EMU_CAMERA = {ZQ4M_CAM_FOCAL_MM, ZQ4M_CAM_PITCH_X_UM, ZQ4M_CAM_PITCH_Y_UM, ZQ4M_CAM_NX,
                                          ZQ4M_CAM_NY};

// Attitude matrix of a pointing (radians): the 3-1-3 Euler angles (ra + pi/2, pi/2 - dec,
// roll), mapping catalogue components to camera components and (ra, dec) to the boresight.
void emu_pointing_matrix(double* A, double ra, double dec, double roll);
// The pointing of an attitude matrix: boresight right ascension in [0, 2 pi), declination,
// roll in (-pi, pi].
void emu_matrix_pointing(const double* A, double* ra, double* dec, double* roll);
// Quaternion (q1, q2, q3, q4), scalar last and >= 0, of an attitude matrix.
void emu_matrix_quaternion(double* q, const double* A);
// The frame rotation by the small rotation vector phi (radians, camera axes) applied to A:
// out = R(phi) * A. out may be A.
void emu_rotate(double* out, const double* A, const double* phi);

// Projects a camera-frame direction with the camera model. Returns 1 and the position when
// the model keeps the star (inside the field radius and strictly inside the array), else 0;
// x and y are written in both cases when the star lies in front of the camera.
int emu_project(const emu_camera* cam, const double* vcam, double* x, double* y);

// ---- photometry --------------------------------------------------------------------------------
// The tracker's tables: exposure divisors of the shutter codes 0..7 and the gain factors of
// the gain settings 0..255 (three decimals, straight lines between the table points).
double emu_shutter_divisor(int code);
double emu_gain_factor(int gain);

struct emu_exposure {
    int frames;       // frames per exposure 1..256 (used with shutter code 0)
    int shutter;      // shutter code 0..7
    int gain;         // gain setting 0..255 (the camera's counter position times two)
    double flux_ref;  // photometric constant of the tracker, 17.232 at start
};
// Exposure time in seconds: frames / 30 with code 0, 1 / divisor otherwise.
double emu_exposure_time(const emu_exposure* e);
// Total signal in counts of a star of magnitude mag, the inverse of the tracker's
// magnitude = flux_ref - 2.5 log10(G * flux / t).
double emu_star_flux(const emu_exposure* e, double mag);

// ---- rendering ---------------------------------------------------------------------------------
inline constexpr int EMU_MAX_HOT = 256;
inline constexpr int EMU_MAX_TRUTH = 1024;

struct emu_hot {
    int x;
    int y;
    int level;  // counts added to whatever the pixel holds
};

struct emu_noise {
    double psf_sigma;   // Gaussian point-spread width, pixels (used within 0.05..7)
    double background;  // mean sky and dark level, counts
    double read_noise;  // rms, counts
    double electrons;   // photo-electrons per count (photon noise); 0 turns it off
};
inline constexpr emu_noise EMU_NOISE_DEFAULT = {0.9, 16.0, 1.5, 4.0};

struct emu_view {
    double A[9];        // attitude at the middle of the exposure (catalogue -> camera)
    double rate[3];     // body rate about the camera axes, rad/s (smears the stars)
    emu_exposure exp;
    emu_noise noise;
    int nhot;
    emu_hot hot[EMU_MAX_HOT];
    std::uint64_t seed;
};

struct emu_truth_star {
    int hip;
    float mag;
    double x;     // true position at the middle of the exposure, active-area pixels
    double y;
    double flux;  // total signal in counts (before saturation and noise)
};

struct emu_truth {
    double A[9];   // attitude at the middle of the exposure
    double q[4];
    double t_exp;  // exposure time, seconds
    int n;         // stars the camera model keeps (the stars rendered)
    int dropped;   // of those, stars beyond the capacity of the list (rendered, not listed)
    emu_truth_star star[EMU_MAX_TRUTH];
};

// Working storage of the renderer: a pool of background noise and the signal scratch. Made
// once, outside the frame loop; the pool is rebuilt only when the noise settings change.
struct emu_work;
emu_work* emu_work_create();
void emu_work_destroy(emu_work* w);

// Renders the frame into frame[0 .. EMU_FRAME_BYTES) and lists the truth. Returns the count
// of stars rendered. Bytes outside the active area are 0.
int emu_render(emu_work* w, const emu_catalog* cat, const emu_view* view, std::uint8_t* frame,
               emu_truth* truth);

// A seed for exposure number k of a run with the given seed.
std::uint64_t emu_seed_mix(std::uint64_t seed, std::uint64_t k);

// ---- random numbers ----------------------------------------------------------------------------
// A small generator (xoshiro256**) with its own normal deviates, so runs replay exactly.
struct emu_rng {
    std::uint64_t s[4];
};
void emu_rng_seed(emu_rng* r, std::uint64_t seed);
std::uint64_t emu_rng_next(emu_rng* r);
double emu_rng_uniform(emu_rng* r);  // [0, 1)
double emu_rng_normal(emu_rng* r);

// Reads the next line of an emulator text file (star list, scenario) named name from *p up to
// end: the line is copied into line (n bytes), a '#' comment is cut off and the rest split at
// blanks into tok (the first maxtok tokens). Returns the number of tokens (0 for a blank line),
// -1 at the end of the text, -2 for a line that does not fit the buffer (the message, naming
// the line, is left in err). *lineno counts the lines.
int emu_text_line(const char* name, const char** p, const char* end, int* lineno, char* line, std::size_t n, char** tok,
                  int maxtok, char* err, std::size_t errlen);

// Text-file helpers shared by the star list and scenario readers.
void emu_set_err(char* err, std::size_t errlen, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A finite number that fills the whole token.
bool emu_parse_double(const char* s, double* out);
// An integer that fills the whole token, in the given base (0: decimal or 0x hexadecimal).
bool emu_parse_int(const char* s, int base, long long* out);
