// The tracker's camera, stated once: focal length, pixel pitch and the active pixel array
// with its optical centre. The camera model, the tracking formulas, the image geometry of the
// camera board and the emulator's renderer all take their numbers from here.
#pragma once

inline constexpr double ZQ4M_CAM_FOCAL_MM = 50.0;   // focal length
inline constexpr double ZQ4M_CAM_PITCH_X_UM = 8.4;  // pixel pitch along a row
inline constexpr double ZQ4M_CAM_PITCH_Y_UM = 9.8;  // pixel pitch across rows
// The same pitches in millimetres, written out: 8.4 / 1000 is not the double nearest 0.0084,
// and the tracking formulas use the latter.
inline constexpr double ZQ4M_CAM_PITCH_X_MM = 0.0084;
inline constexpr double ZQ4M_CAM_PITCH_Y_MM = 0.0098;
inline constexpr int ZQ4M_CAM_NX = 740;             // active pixels per row
inline constexpr int ZQ4M_CAM_NY = 460;             // active rows
// The optical centre: pixel (nx / 2, ny / 2) in integer division.
inline constexpr int ZQ4M_CAM_CX = ZQ4M_CAM_NX / 2;
inline constexpr int ZQ4M_CAM_CY = ZQ4M_CAM_NY / 2;

static_assert(ZQ4M_CAM_PITCH_X_MM * 1000 - ZQ4M_CAM_PITCH_X_UM < 1e-12 &&
                  ZQ4M_CAM_PITCH_X_UM - ZQ4M_CAM_PITCH_X_MM * 1000 < 1e-12,
              "one pitch along a row");
static_assert(ZQ4M_CAM_PITCH_Y_MM * 1000 - ZQ4M_CAM_PITCH_Y_UM < 1e-12 &&
                  ZQ4M_CAM_PITCH_Y_UM - ZQ4M_CAM_PITCH_Y_MM * 1000 < 1e-12,
              "one pitch across rows");
