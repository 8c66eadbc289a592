// Fuzz target: the page's reader of the emulator's truth file ("exposure", "matrix", "star",
// "end" lines) and the attitude error it feeds. The input is the file; the station has seen
// status, target and ACS packets whose targets lie where the seeds' stars are, so a file close
// to a good one reaches the matching and the error. The state must stay valid JSON with every
// error finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ground/web.h"

namespace {

const std::string& truth_path()
{
    static const std::string path = [] {
        char dir[] = "/tmp/zq4m-fuzz-truth.XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        return std::string(dir) + "/truth.txt";
    }();
    return path;
}

gnd_packet packet(int kind, int line)
{
    gnd_packet p{};
    p.kind = kind;
    p.line = line;
    p.length = 10;
    return p;
}

// The targets: five stars acquired and tracked where the seeds put them.
constexpr float XY[5][2] = {{100, 100}, {300, 50}, {500, 400}, {650, 200}, {50, 420}};

void feed(gnd_web* w)
{
    gnd_packet g = packet(GND_GML2, 3);
    g.gml2.qr[3] = 1;
    g.gml2.lis_stage = 2;
    g.gml2.dibs = g.gml2.sibs = 0x0C;
    for (int i = 0; i < 8; ++i) {
        g.gml2.k = i;
        g.gml2.acq = {};
        g.gml2.acq.index = i;
        g.gml2.acq.x = XY[i % 5][0];
        g.gml2.acq.y = XY[i % 5][1];
        g.gml2.acq.flux = i < 5 ? 500 : 0;
        g.gml2.acq.votes = i < 5 ? 3 : 0;
        g.gml2.acq.star = i;
        g.gml2.trk.index = 20;
        g.gml2.trk2.index = 21;
        gnd_web_packet(w, &g, 1.0);
    }
    gnd_packet h = packet(GND_HRTB, 4);
    for (int i = 0; i < 8; ++i) {
        h.hrtb.trk[i].index = i;
        if (i < 5) {
            h.hrtb.trk[i].state = 1;
            h.hrtb.trk[i].flux = 400;
            h.hrtb.trk[i].x = XY[i][0];
            h.hrtb.trk[i].y = XY[i][1];
        }
    }
    gnd_web_packet(w, &h, 1.0);
    gnd_packet a = packet(GND_ACS, 2);
    a.acs.q_acs[3] = 1;
    gnd_web_packet(w, &a, 1.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = truth_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
    static const char* const framings[] = {"plain"};
    gnd_web_config cfg;
    cfg.truth = path.c_str();
    cfg.framings = framings;
    cfg.nframings = 1;
    gnd_web* w = gnd_web_create(&cfg);
    if (!w)
        std::abort();
    feed(w);
    gnd_web_tick(w);
    // The same file read again (as a growing file is) changes nothing that matters.
    gnd_web_tick(w);
    nlohmann::json s = nlohmann::json::parse(gnd_web_state_json(w), nullptr, false);
    if (!s.is_object())
        std::abort();
    if (s.contains("error") && s["error"].is_array())
        for (const auto& e : s["error"])
            if (!e.is_number() || !std::isfinite(e.get<double>()))
                std::abort();
    gnd_web_destroy(w);
    return 0;
}
