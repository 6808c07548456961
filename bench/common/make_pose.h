// A marker pose for benchmark scenes.
#pragma once

#include <cmath>

// Pose facing the camera, tilted by exactly `tilt` about an in-plane axis at
// angle `axis`, turned by `turn` in its plane, centred at t.
inline void makePose(double tilt, double axis, double turn, const double t[3], double pose[3][4])
{
    const double ux = std::cos(axis), uy = std::sin(axis), c = std::cos(tilt), s = std::sin(tilt);
    const double tiltR[3][3] = {{c + ux * ux * (1 - c), ux * uy * (1 - c), uy * s},
                                {ux * uy * (1 - c), c + uy * uy * (1 - c), -ux * s},
                                {-uy * s, ux * s, c}};
    const double zc = std::cos(turn), zs = std::sin(turn);
    const double turnR[3][3] = {{zc, -zs, 0}, {zs, zc, 0}, {0, 0, 1}};
    const double flip[3] = {1, -1, -1};  // printed side towards the camera
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            double v = 0;
            for (int k = 0; k < 3; k++) v += tiltR[i][k] * turnR[k][j];
            pose[i][j] = flip[i] * v;
        }
        pose[i][3] = t[i];
    }
}
