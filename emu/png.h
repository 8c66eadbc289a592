// Frames as PNG images, for looking at what the emulated camera sees.
#pragma once

#include <cstdint>

#include "emu/sky.h"

// Writes an 8-bit RGB PNG of width x height pixels (rgb row by row). 0, or -1 with a message
// on standard error.
int emu_png_write(const char* path, const std::uint8_t* rgb, int width, int height);

// Writes the active area of a frame (bank layout) as a PNG: the grey levels stretched so that
// faint stars show, and when truth is given, a circle around every catalogue star rendered
// (green; yellow for stars brighter than magnitude 5). 0 or -1.
int emu_png_frame(const char* path, const std::uint8_t* frame, const emu_truth* truth);
