// Lines of the plane held as (a, b, c), the points where a x + b y + c = 0.
#pragma once

#include <cmath>

namespace line2d {

// Where lines p and q cross; false when they are parallel or the point is not finite.
inline bool intersect(const double p[3], const double q[3], double out[2])
{
    const double d = p[0] * q[1] - q[0] * p[1];
    if (d == 0.0) return false;
    out[0] = (p[1] * q[2] - q[1] * p[2]) / d;
    out[1] = (q[0] * p[2] - p[0] * q[2]) / d;
    return std::isfinite(out[0]) && std::isfinite(out[1]);
}

}  // namespace line2d
