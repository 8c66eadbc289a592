// The image statistics worker: one housekeeping ADC step and one random pixel sample of RAM B
// per frame-got, with the mean and standard deviation of the last 32 samples.
#pragma once
#include <cstdint>

#include "lib/zq4813.h"

inline constexpr int ZQ4M_GML_RING = 32;

// One pixel sample from the bank behind port (0x110 RAM A, 0x112 RAM B) through its window;
// publishes gml_stats from the 33rd sample on. Returns the byte read.
int zq4m_do_gml_image_stats(const char* name, int port, std::uint8_t* window, int page_size, zq4813_rec* rec);

// Forgets every sample and sets gml_stats to 0.
void zq4m_gml_reset(zq4813_rec* rec);

// Samples taken since the last reset.
int zq4m_gml_samples();

// One release of the worker: ADC step, then a pixel sample of RAM B unless a frame is set
// aside for compression; a disabled RAM B capture resets the statistics.
void zq4m_gml_cycle(const char* name, zq4813_rec* rec, std::uint8_t* ramb_window);
