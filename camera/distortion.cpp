/*
 * Maps points between captured and ideal positions by moving them along the ray from the
 * distortion centre. One direction evaluates the radial polynomial directly, the other inverts it
 * numerically.
 */
#include "camera/distortion.h"

#include <cmath>

// The observed radius is a cubic in the model radius; three Newton steps,
// no convergence test, so the cost per point is fixed.
int arCameraObservedToIdeal(const double distortion[4], double ox, double oy, double* ix,
                            double* iy)
{
    const double cx = distortion[0];
    const double cy = distortion[1];
    const double p = distortion[2] / 100000000.0;
    const double s = distortion[3];

    double dx = ox - cx;
    double dy = oy - cy;
    double q = dx * dx + dy * dy;
    const double z0 = std::sqrt(q);
    double z = z0;

    for (int step = 1;; step++) {
        // At the centre there is no direction to scale, and dividing by z would fail.
        if (z == 0.0) {
            dx = 0.0;
            dy = 0.0;
            break;
        }
        // Root of z - p*z^3 - z0. With p = 1e-6 and z0 = 100, the first step gives 100 + 1 / 0.97,
        // about 101.03.
        const double zNext = z - ((1.0 - p * q) * z - z0) / (1.0 - 3.0 * p * q);
        dx = dx * zNext / z;
        dy = dy * zNext / z;
        if (step == 3) break;
        q = dx * dx + dy * dy;
        z = std::sqrt(q);
    }

    *ix = dx / s + cx;
    *iy = dy / s + cy;
    return 0;
}

int arCameraIdealToObserved(const double distortion[4], double ix, double iy, double* ox,
                            double* oy)
{
    const double cx = distortion[0];
    const double cy = distortion[1];
    const double x = (ix - cx) * distortion[3];
    const double y = (iy - cy) * distortion[3];
    if (x == 0.0 && y == 0.0) {
        *ox = cx;
        *oy = cy;
        return 0;
    }
    // Applied after scaling: with that p, radius 101.03 shrinks back to about 100.
    const double d = 1.0 - (distortion[2] / 100000000.0) * (x * x + y * y);
    *ox = cx + x * d;
    *oy = cy + y * d;
    return 0;
}
