#include "pose/angles.h"

#include <cmath>

// Angle of a (cos, sin) pair. Out-of-range values come from rounding in the
// callers' divisions; they are snapped to the nearest axis first.
static double pairAngle(double co, double si)
{
    if (co > 1.0) {
        co = 1.0;
        si = 0.0;
    }
    if (co < -1.0) {
        co = -1.0;
        si = 0.0;
    }
    if (si > 1.0) {
        co = 0.0;
        si = 1.0;
    }
    if (si < -1.0) {
        co = 0.0;
        si = -1.0;
    }
    double angle = std::acos(co);
    return si < 0.0 ? -angle : angle;
}

int arPoseRotationToAngles(double rotation[3][3], double* a, double* b, double* c)
{
    double(*r)[3] = rotation;
    if (r[2][2] > 1.0) r[2][2] = 1.0;
    if (r[2][2] < -1.0) r[2][2] = -1.0;
    double polar = std::acos(r[2][2]);

    if (polar < 1e-6) {
        *a = 0.0;
        *b = 0.0;
        *c = pairAngle(r[0][0], r[1][0]);
        return 0;
    }
    double m = r[0][2] * r[0][2] + r[1][2] * r[1][2];
    if (m == 0.0) {
        // Marker z axis exactly opposite the camera's: the azimuth is free, so
        // take a = 0; then R = Ry(pi) * Rz(c) and c sits in the middle row.
        *a = 0.0;
        *b = polar;
        *c = pairAngle(r[1][1], r[1][0]);
        return 0;
    }
    double sigma = std::sin(polar);
    *a = pairAngle(r[0][2] / sigma, r[1][2] / sigma);
    *b = polar;
    *c = pairAngle(-(r[0][2] * r[2][0] + r[1][2] * r[2][1]) / m,
                   (r[0][2] * r[2][1] - r[2][0] * r[1][2]) / m);
    return 0;
}

int arPoseAnglesToRotation(double a, double b, double c, double rotation[3][3])
{
    arPoseRotationFromTrig(std::sin(a), std::cos(a), std::sin(b), std::cos(b), std::sin(c),
                           std::cos(c), rotation);
    return 0;
}
