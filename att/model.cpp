// The pinhole camera model.
#include "att/model.h"

#include <cmath>
#include <numbers>

#include "att/vec.h"

namespace {

// Pixels within this distance of the array's border count as on it.
constexpr double kEdge = 1e-6;

// Tangent of the half-diagonal field angle. The model compares it directly with the angle
// from the boresight; the difference only matters beyond the corners, where the pixel bounds
// drop a star anyway.
double field_radius(const lis_camera* cam)
{
    int h = cam->nx / 2, v = cam->ny / 2;
    double tx = h * cam->px / 1000 / cam->fl;
    double ty = v * cam->py / 1000 / cam->fl;
    return std::sqrt(tx * tx + ty * ty);
}

// Projection of one direction with a precomputed field radius; see lisAd2Pix.
int project(const lis_camera* cam, double radius, double alpha, double delta, double* x, double* y)
{
    double theta = std::numbers::pi / 2 - delta;
    if (!(theta < std::numbers::pi / 2))
        return -1;
    int h = cam->nx / 2, v = cam->ny / 2;
    double u = std::tan(theta) * cam->fl;
    *x = h + (1000 / cam->px) * u * std::cos(alpha);
    *y = v + (1000 / cam->py) * u * std::sin(alpha);
    if (theta > radius)
        return 0;
    // Strictly inside the array. A spot on the first or last column or row comes back from a
    // round trip through the model a few 1e-13 pixels off; the margin keeps it on the border.
    const double e = kEdge;
    return *x > e && *x < cam->nx - 1 - e && *y > e && *y < cam->ny - 1 - e ? 1 : 0;
}

}  // namespace

void lisPix2Ad(const lis_camera* cam, double x, double y, double* alpha, double* delta)
{
    double xmm = (cam->px / 1000) * (x - cam->nx / 2);
    double ymm = (cam->py / 1000) * (y - cam->ny / 2);
    double r = std::sqrt(xmm * xmm + ymm * ymm);
    *alpha = r2r(std::atan2(ymm, xmm));
    *delta = std::numbers::pi / 2 - std::atan(r / cam->fl);
}

void lisPix2Dir(const lis_camera* cam, double x, double y, double* v)
{
    double a, d;
    lisPix2Ad(cam, x, y, &a, &d);
    vInit(v, a, d);
}

int lisAd2Pix(const lis_camera* cam, double alpha, double delta, double* x, double* y)
{
    return project(cam, field_radius(cam), alpha, delta, x, y);
}

int lisDir2Pix(const lis_camera* cam, const double* v, double* x, double* y)
{
    return lisAd2Pix(cam, vAlpha(v), vDelta(v), x, y);
}

int lisRemoveModel(lisStar* stars, const lisTarget* spots, int n, double fl, double px, double py, int nx,
                   int ny)
{
    const lis_camera cam = {fl, px, py, nx, ny};
    for (int i = 0; i < n; i++) {
        double a, d;
        lisPix2Ad(&cam, spots[i].x, spots[i].y, &a, &d);
        stars[i].index = spots[i].index;
        stars[i].number = spots[i].id;
        stars[i].ra = a;
        stars[i].dec = d;
        stars[i].bright = spots[i].bright;
        stars[i].pad[0] = stars[i].pad[1] = 0;
    }
    return n;
}

int lisApplyModel(lisTarget* spots, const lisStar* stars, int n, double fl, double px, double py, int nx,
                  int ny)
{
    const lis_camera cam = {fl, px, py, nx, ny};
    double radius = field_radius(&cam);
    int kept = 0;
    for (int i = 0; i < n; i++) {
        double x, y;
        if (project(&cam, radius, stars[i].ra, stars[i].dec, &x, &y) != 1)
            continue;
        lisTarget& s = spots[kept++];
        s.id = stars[i].number;
        s.x = static_cast<float>(x);
        s.y = static_cast<float>(y);
        s.bright = stars[i].bright;
    }
    return kept;
}
