// Running pixel statistics of the live image in RAM B.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gml/gml.h"
#include "hw/hw.h"

namespace {
// Ring slots are n & MASK, which wraps only because the ring size is a power of two: with 32, the
// 33rd sample (n = 32) goes back into slot 0.
constexpr int MASK = ZQ4M_GML_RING - 1;
int pixels[ZQ4M_GML_RING];
int n;
double sum_v, sum_vv;

// gml_stats is not 8-aligned in the record: write it through a local copy.
void publish(zq4813_rec* rec, double mean, double sd)
{
    const double v[2] = {mean, sd};
    std::memcpy(rec->gml_stats, v, sizeof v);
}
}  // namespace

void zq4m_gml_reset(zq4813_rec* rec)
{
    n = 0;
    sum_v = sum_vv = 0.0;
    std::memset(pixels, 0, sizeof pixels);
    publish(rec, 0.0, 0.0);
}

int zq4m_gml_samples() { return n; }

int zq4m_do_gml_image_stats(const char*, int port, std::uint8_t* window, int page_size, zq4813_rec* rec)
{
    const zq4m_geometry& g = ZQ4M_GEOMETRY;
    // From n = 32 on, the slot about to be written holds the sample from 32 calls earlier; taking
    // it out of both sums keeps them over exactly the last 32.
    if (n > MASK) {
        const int old = pixels[n & MASK];
        sum_v -= old;
        sum_vv -= static_cast<double>(old) * old;
    }
    const int x = static_cast<int>(random() % g.width);
    const int y = static_cast<int>(random() % g.height);
    const long a = zq4m_row_offset(g, g.y0 + y) + g.x0 + x;

    const bool bank_a = port == ZQ4M_RAMA_PAGE;
    // Capture of the bank is switched off while its page is selected and the byte read, then set
    // back to what the record's status for that bank asks for.
    if (bank_a)
        zq4m_ram_a(0);
    else
        zq4m_ram_b(0);
    zq4m_port_set(port, static_cast<int>(a / page_size));
    const int v = window[a % page_size];
    const std::uint32_t wanted = bank_a ? rec->rama_status : rec->ramb_status;
    if (bank_a)
        zq4m_ram_a(wanted & ZQ4M_BANK_ENABLE ? 1 : 0);
    else
        zq4m_ram_b(wanted & ZQ4M_BANK_ENABLE ? 1 : 0);

    pixels[n & MASK] = v;
    ++n;
    sum_v += v;
    sum_vv += static_cast<double>(v) * v;
    // Published only once n exceeds 32: the mean is sum/32 and the deviation is sqrt((Σv² −
    // (Σv)²/32)/31); 33 samples of 100 give 100 and 0.
    if (n > ZQ4M_GML_RING)
        publish(rec, sum_v * 0.03125, std::sqrt((sum_vv - sum_v * sum_v * 0.03125) / 31));
    return v;
}

void zq4m_gml_cycle(const char* name, zq4813_rec* rec, std::uint8_t* ramb_window)
{
    zq4m_do_gml(name, rec);
    if (rec->pit_pending != 0)
        return;
    // The n > 0 test makes a disabled capture reset once, not on every release.
    if ((rec->ramb_status & ZQ4M_BANK_ENABLE) && ramb_window)
        zq4m_do_gml_image_stats(name, ZQ4M_RAMB_PAGE, ramb_window, ZQ4M_RAM_WINDOW, rec);
    else if (n > 0)
        zq4m_gml_reset(rec);
}
