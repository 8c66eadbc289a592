// The page's files, built into the ground station (made at build time from ground/web/ and
// the plotting library vendored from the npm registry).
#pragma once

#include <cstddef>

struct gnd_web_asset {
    const char* name;               // "index.html", "app.js", ...
    const unsigned char* data;
    std::size_t size;
};

extern const gnd_web_asset gnd_web_assets[];
extern const int gnd_web_nassets;
