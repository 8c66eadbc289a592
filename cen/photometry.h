// The tracker's photometry: the shutter and gain tables and the magnitude formula
//   magnitude = flux_ref - 2.5 log10(G * flux / t)
// with G the gain factor of the gain setting and t the exposure time in seconds.
//
// Header only and free of the shared record, so that every program that converts between
// counts and magnitudes (the tracker, the monitors, the camera emulator, the accuracy tool)
// uses one table and one formula.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

// Exposure divisors of the shutter codes 0..7. Code 0 means no electronic shutter: the
// exposure is then nframes / 30 seconds; codes 1..7 expose for 1 / divisor seconds.
inline constexpr std::array<int, 8> zq4m_shuttertab = {0, 125, 250, 500, 1000, 2000, 4000, 10000};

namespace zq4m_photometry_detail {

// The gain curve: straight lines between these points (setting, factor in thousandths),
// constant after the last point.
inline constexpr int gain_points = 8;
inline constexpr int gain_x[gain_points] = {0, 90, 110, 130, 150, 180, 210, 250};
inline constexpr long gain_y[gain_points] = {8117, 8232, 9679, 20653, 33299, 88021, 175301, 174776};

// The factor of setting g in thousandths, the interpolated value rounded to the nearest
// thousandth with halves upwards (exact integer arithmetic: 8.9555 gives 8.956).
constexpr long gain_milli(int g)
{
    for (int i = 0; i + 1 < gain_points; ++i) {
        if (g <= gain_x[i + 1]) {
            long den = gain_x[i + 1] - gain_x[i];
            long num = gain_y[i] * den + (gain_y[i + 1] - gain_y[i]) * (g - gain_x[i]);
            return (2 * num + den) / (2 * den);  // num > 0 throughout
        }
    }
    return gain_y[gain_points - 1];
}

constexpr std::array<double, 256> make_gaintab()
{
    std::array<double, 256> t{};
    for (int g = 0; g < 256; ++g)
        t[static_cast<std::size_t>(g)] = static_cast<double>(gain_milli(g)) / 1000.0;
    return t;
}

}  // namespace zq4m_photometry_detail

// Gain factors of the gain settings 0..255, three decimals.
inline constexpr std::array<double, 256> zq4m_gaintab = zq4m_photometry_detail::make_gaintab();

// The gain factor of a setting; settings outside 0..255 are clamped.
inline double zq4m_gain_factor(int gain)
{
    return zq4m_gaintab[static_cast<std::size_t>(std::clamp(gain, 0, 255))];
}

// Exposure time in seconds: nframes / 30 with shutter code 0 (nframes clamped to 1..256, the
// range of the frame register), 1 / divisor with codes 1..7 (codes clamped to 0..7).
inline double zq4m_exposure_time(int nframes, int shutter)
{
    int code = std::clamp(shutter, 0, 7);
    if (code == 0)
        return std::clamp(nframes, 1, 256) / 30.0;
    return 1.0 / zq4m_shuttertab[static_cast<std::size_t>(code)];
}

// Magnitude of a star that gave `flux` counts. A flux below one count is taken as one count,
// so the result is always finite.
inline double zq4m_magnitude_of(double flux_ref, int gain, int nframes, int shutter, double flux)
{
    double f = flux < 1.0 ? 1.0 : flux;
    return flux_ref - 2.5 * std::log10(zq4m_gain_factor(gain) * f / zq4m_exposure_time(nframes, shutter));
}

// The inverse: counts of a star of magnitude mag.
inline double zq4m_flux_of(double flux_ref, int gain, int nframes, int shutter, double mag)
{
    return zq4m_exposure_time(nframes, shutter) / zq4m_gain_factor(gain) * std::pow(10.0, 0.4 * (flux_ref - mag));
}
