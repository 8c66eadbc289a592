// Star detection in a whole frame: the peak detector with its classification, the blob
// detector, and the background from the border of the active area.
#include "acq/acq.h"

#include <cmath>
#include <cstdlib>

#include "cen/cen.h"

namespace {

// Start of active row y (frame row y0 + y) in the interlaced layout.
inline const std::uint8_t* row_ptr(const std::uint8_t* image, const zq4m_geometry& g, int y)
{
    return image + zq4m_row_offset(g, g.y0 + y) + g.x0;
}

// The ranked list of a detector: offsets and ranking values, largest value first.
struct ranked {
    int n;
    int pos[ZQ4M_ACQ_MAX];
    int val[ZQ4M_ACQ_MAX];
};
ranked list;

// Inserts before the first entry whose value is strictly smaller, so equal values keep the
// earlier-found candidate first; a full list drops a value not above its last.
void rank_insert(ranked& r, int pos, int val)
{
    if (r.n == ZQ4M_ACQ_MAX && val <= r.val[ZQ4M_ACQ_MAX - 1])
        return;
    int k = 0;
    while (k < r.n && r.val[k] >= val)
        ++k;
    if (r.n < ZQ4M_ACQ_MAX)
        ++r.n;
    for (int i = r.n - 1; i > k; --i) {
        r.pos[i] = r.pos[i - 1];
        r.val[i] = r.val[i - 1];
    }
    r.pos[k] = pos;
    r.val[k] = val;
}

// The first pixel, row by row from the top and left to right, of the (2 radius + 1) square
// around (x, y) outside its central 7 x 7 that is at least threshold: its image offset, or 0.
int paired(const std::uint8_t* image, zq4m_geometry g, int x, int y, int radius, int threshold)
{
    for (int dy = -radius; dy <= radius; ++dy) {
        const int base = static_cast<int>(zq4m_row_offset(g, g.y0 + y + dy)) + g.x0 + x;
        for (int dx = -radius; dx <= radius; ++dx) {
            if (std::abs(dx) <= 3 && std::abs(dy) <= 3)
                continue;
            if (image[base + dx] >= threshold)
                return base + dx;
        }
    }
    return 0;
}

}  // namespace

zq4m_background zq4m_border_background(const std::uint8_t* image, zq4m_geometry g)
{
    double s = 0.0, ss = 0.0;
    int n = 0;
    auto take = [&](int v) {
        s += v;
        ss += static_cast<double>(v) * v;
        ++n;
    };
    const std::uint8_t* top = row_ptr(image, g, 0);
    const std::uint8_t* bottom = row_ptr(image, g, g.height - 1);
    for (int x = 0; x < g.width; ++x) {
        take(top[x]);
        take(bottom[x]);
    }
    for (int y = 1; y < g.height - 1; ++y) {
        const std::uint8_t* r = row_ptr(image, g, y);
        take(r[0]);
        take(r[g.width - 1]);
    }
    zq4m_background b{n, 0.0, 0.0};
    if (n == 0)
        return b;
    b.mean = s / n;
    double var = n > 1 ? (ss - n * b.mean * b.mean) / (n - 1) : 0.0;
    b.sigma = var > 0.0 ? std::sqrt(var) : 0.0;  // rounding can leave a flat border slightly negative
    return b;
}

void zq4m_offset_xy(zq4m_geometry g, int offset, int* x, int* y)
{
    const int line = (offset - g.x0) / g.line_bytes;
    *x = (offset - g.x0) % g.line_bytes;
    const int r = line < g.field_lines ? 2 * line : 2 * (line - g.field_lines) + 1;
    *y = r - g.y0;
}

int zq4m_xy_offset(zq4m_geometry g, int x, int y)
{
    return static_cast<int>(zq4m_row_offset(g, g.y0 + y)) + g.x0 + x;
}

int zq4m_acquire6(int* position, int* cls, const std::uint8_t* image, zq4m_geometry g, int min_excess)
{
    const zq4m_background bg = zq4m_border_background(image, g);
    const double mean = bg.mean;
    const int T4 = static_cast<int>(std::trunc(mean + ZQ4M_S1 * bg.sigma));
    const int T3 = static_cast<int>(std::trunc(mean + ZQ4M_S2 * bg.sigma));
    list.n = 0;

    for (int y = 0; y < g.height; ++y) {
        const std::uint8_t* up = row_ptr(image, g, y - 1);
        const std::uint8_t* mid = row_ptr(image, g, y);
        const std::uint8_t* down = row_ptr(image, g, y + 1);
        for (int x = 0; x < g.width; ++x) {
            const int P = mid[x];
            if (P < T4)
                continue;
            // Strict maximum of its 3 x 3 neighbourhood.
            if (P <= mid[x - 1] || P <= mid[x + 1] || P <= up[x - 1] || P <= up[x] || P <= up[x + 1] ||
                P <= down[x - 1] || P <= down[x] || P <= down[x + 1])
                continue;
            // Spread into the neighbouring rows (the other field): rejects single hot pixels.
            if (up[x - 1] < T3 && up[x] < T3 && up[x + 1] < T3 && down[x - 1] < T3 && down[x] < T3 &&
                down[x + 1] < T3)
                continue;
            const int sum = P + mid[x - 1] + mid[x + 1] + up[x - 1] + up[x] + up[x + 1] + down[x - 1] + down[x] +
                            down[x + 1];
            const int E = static_cast<int>(std::trunc(sum - 9.0 * mean));
            if (E < min_excess || E > ZQ4M_MAX_EXCESS)
                continue;
            rank_insert(list, static_cast<int>(mid + x - image), E);
        }
    }

    const int n = list.n;
    int xs[ZQ4M_ACQ_MAX], ys[ZQ4M_ACQ_MAX];
    for (int i = 0; i < n; ++i) {
        position[i] = list.pos[i];
        zq4m_offset_xy(g, list.pos[i], &xs[i], &ys[i]);
        cls[i] = paired(image, g, xs[i], ys[i], 4, T4) ? ZQ4M_CLASS_PAIRED : ZQ4M_CLASS_SINGLE;
    }
    for (int i = 0; i < n; ++i)
        if (cls[i] == ZQ4M_CLASS_SINGLE && paired(image, g, xs[i], ys[i], 6, T4))
            cls[i] = ZQ4M_CLASS_CROWDED;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (std::abs(xs[i] - xs[j]) <= 5 && std::abs(ys[i] - ys[j]) <= 5)
                cls[i] = cls[j] = ZQ4M_CLASS_CROWDED;
    return n;
}

int zq4m_acquire_blob(int* position, int* cls, const std::uint8_t* image, zq4m_geometry g, int size)
{
    list.n = 0;
    if (size < 1)
        return 0;
    const double mean = zq4m_border_background(image, g).mean;
    const int h = size / 2;
    for (int yc = h; yc < g.height - size; yc += size) {
        for (int xc = h; xc < g.width - size; xc += size) {
            int U = 0;
            for (int y = yc - h; y <= yc + h; ++y) {
                const std::uint8_t* r = row_ptr(image, g, y);
                for (int x = xc - h; x <= xc + h; ++x)
                    U = static_cast<int>(std::trunc(U + (r[x] - mean)));
            }
            if (U >= mean)
                rank_insert(list, zq4m_xy_offset(g, xc, yc), U);
        }
    }
    for (int i = 0; i < list.n; ++i) {
        position[i] = list.pos[i];
        cls[i] = ZQ4M_CLASS_SINGLE;
    }
    return list.n;
}
