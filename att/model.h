// The pinhole camera model (pixels <-> directions in the camera frame), the star and image
// spot records that carry directions through the attitude code, and the LU solver.
//
// Camera frame: the boresight is +z. A direction is (alpha, delta): alpha is the azimuth in
// the focal plane from the +x pixel axis towards +y, delta = pi/2 - (angle from the
// boresight). Pixel column x grows along +x, row y along +y; the optical centre is the pixel
// (nx/2, ny/2) in integer division.
#pragma once

#include "lib/camera.h"

#include <cstddef>
#include <cstdint>


#pragma pack(push, 4)

// One star direction (28 bytes): catalogue stars, camera stars and every array of
// directions. The catalogue checksums are taken over these exact bytes, padding included,
// so the padding is always zero. In an array the doubles are only 4-aligned: read them as
// members, never through a double*.
struct lisStar {
    std::int32_t index;   // position in its own table (stars from spots: the spot's index)
    std::int32_t number;  // catalogue number (stars from spots: the spot's identifier)
    double ra;            // alpha, radians
    double dec;           // delta, radians
    std::int16_t bright;  // brightness code (spots: low 16 bits of the target's flux)
    std::uint8_t pad[2];
};

// One image spot (20 bytes).
struct lisTarget {
    std::int32_t index;   // entry of the zq4813 target table the spot came from
    std::int32_t id;      // the same index for image spots, the catalogue number for predicted ones
    float x;              // pixel column, sub-pixel
    float y;              // pixel row, sub-pixel
    std::int16_t bright;  // brightness code
    std::uint8_t pad[2];
};

#pragma pack(pop)

static_assert(sizeof(lisStar) == 28);
static_assert(offsetof(lisStar, index) == 0);
static_assert(offsetof(lisStar, number) == 4);
static_assert(offsetof(lisStar, ra) == 8);
static_assert(offsetof(lisStar, dec) == 16);
static_assert(offsetof(lisStar, bright) == 24);
static_assert(offsetof(lisStar, pad) == 26);
static_assert(sizeof(lisTarget) == 20);
static_assert(offsetof(lisTarget, index) == 0);
static_assert(offsetof(lisTarget, id) == 4);
static_assert(offsetof(lisTarget, x) == 8);
static_assert(offsetof(lisTarget, y) == 12);
static_assert(offsetof(lisTarget, bright) == 16);
static_assert(offsetof(lisTarget, pad) == 18);

// The camera: focal length in mm, pixel pitch in micrometres, pixels per row, rows.
struct lis_camera {
    double fl;
    double px;
    double py;
    int nx;
    int ny;
};

// The tracker's camera (lib/camera.h): 50 mm, 8.4 x 9.8 um pixels, 740 x 460, centre (370, 230).
inline constexpr lis_camera LIS_CAMERA = {ZQ4M_CAM_FOCAL_MM, ZQ4M_CAM_PITCH_X_UM, ZQ4M_CAM_PITCH_Y_UM, ZQ4M_CAM_NX,
                                          ZQ4M_CAM_NY};

// ---- one direction at a time (the same arithmetic as the table conversions below) -------

// Pixel position -> (alpha in [0, 2*pi), delta).
void lisPix2Ad(const lis_camera* cam, double x, double y, double* alpha, double* delta);
// Pixel position -> unit vector in the camera frame.
void lisPix2Dir(const lis_camera* cam, double x, double y, double* v);
// (alpha, delta) -> pixel position. Returns 1 when the camera model keeps the star (inside
// the field radius and strictly inside the array: 0 < x < nx-1, 0 < y < ny-1, positions
// within 1e-6 pixel of the border counting as on it), 0 when it
// lies in front of the camera but is dropped (x and y are still written), -1 when it is at
// or behind the focal plane (x and y untouched).
int lisAd2Pix(const lis_camera* cam, double alpha, double delta, double* x, double* y);
// Camera-frame direction (any length > 0) -> pixel position, as lisAd2Pix.
int lisDir2Pix(const lis_camera* cam, const double* v, double* x, double* y);

// ---- tables ---------------------------------------------------------------------------------

// Converts n spots into n directions (index, identifier and brightness carried over).
// Returns n.
int lisRemoveModel(lisStar* stars, const lisTarget* spots, int n, double fl, double px, double py, int nx,
                   int ny);
// Projects n stars; the stars the model keeps are written, in order, as spots (identifier =
// catalogue number, brightness copied, index not written). Returns the number kept.
int lisApplyModel(lisTarget* spots, const lisStar* stars, int n, double fl, double px, double py, int nx,
                  int ny);

// ---- linear systems ---------------------------------------------------------------------------


// LU decomposition in place (Crout, implicit partial pivoting) of the n x n row-major
// matrix a, n <= 32; perm gets the pivot rows. Returns the row-interchange parity +1 or -1,
// or 0 for a singular matrix ("ludcmp: singular matrix\n") or a bad size.
int zq4m_ludcmp(double* a, int n, int* perm);
// Solves with the factors of zq4m_ludcmp: b is the right-hand side in, the solution out.
void zq4m_lubksb(const double* a, int n, const int* perm, double* b);

inline constexpr int ZQ4M_LU_MAX = 32;
