// Synthetic frames for the detection and acquisition tests, in the interlaced bank layout.
#pragma once

#include <cstdint>
#include <vector>

#include "acq/acq.h"

// A frame of 524288 bytes: background 20 inside, a border of alternating 18 and 22, so that
// the border statistics are mean 20, sigma 2.0004: T4 = 28 and T3 = 26.
struct test_frame {
    std::vector<std::uint8_t> b;
    explicit test_frame(int bg = 20, bool noisy_border = true) : b(ZQ4M_IMAGE_SIZE, 0)
    {
        const zq4m_geometry& g = ZQ4M_GEOMETRY;
        for (int y = -g.y0; y < g.frame_lines - g.y0; ++y)
            for (int x = -g.x0; x < g.line_bytes - g.x0; ++x)
                set(x, y, bg);
        if (noisy_border) {
            for (int y = 0; y < g.height; ++y)
                for (int x = 0; x < g.width; ++x)
                    if (y == 0 || y == g.height - 1 || x == 0 || x == g.width - 1)
                        set(x, y, ((x + y) & 1) ? 18 : 22);
        }
    }
    std::uint8_t& at(int x, int y) { return b[static_cast<std::size_t>(zq4m_xy_offset(ZQ4M_GEOMETRY, x, y))]; }
    void set(int x, int y, int v) { at(x, y) = static_cast<std::uint8_t>(v); }
    // A compact star: centre +a, edge neighbours +a/2, corners +a/4.
    void star(int x, int y, int a)
    {
        for (int i = -1; i <= 1; ++i)
            for (int j = -1; j <= 1; ++j) {
                int k = (i == 0) + (j == 0);
                set(x + j, y + i, at(x + j, y + i) + (k == 2 ? a : k == 1 ? a / 2 : a / 4));
            }
    }
    // Its 3 x 3 excess over the background 20.
    static int star_excess(int a) { return a + 4 * (a / 2) + 4 * (a / 4); }
    const std::uint8_t* data() const { return b.data(); }
};
