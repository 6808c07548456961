// Exact synthetic markers for the pose tests: a pinhole camera without lens
// distortion, poses built from three turns, and marker records whose corners
// and edge lines are the exact projections of the model square.
#pragma once

#include <cmath>
#include <cstring>

#include "camera/camera_param.h"
#include "detect/marker.h"

namespace posefix {

// f = 700, principal point (320, 240), 640 x 480, no distortion.
inline arCameraParam pinhole()
{
    arCameraParam cam{};
    cam.width = 640;
    cam.height = 480;
    const double m[3][4] = {{700, 0, 320, 0}, {0, 700, 240, 0}, {0, 0, 1, 0}};
    std::memcpy(cam.matrix, m, sizeof m);
    cam.distortion[0] = 320;
    cam.distortion[1] = 240;
    cam.distortion[2] = 0;
    cam.distortion[3] = 1;
    return cam;
}

// R = diag(1, -1, -1) * Rx(rx) * Ry(ry) * Rz(rz): all zero is an upright
// marker facing the camera.
inline void makePose(double rx, double ry, double rz, double tx, double ty, double tz,
                     double pose[3][4])
{
    const double X[3][3] = {
        {1, 0, 0}, {0, std::cos(rx), -std::sin(rx)}, {0, std::sin(rx), std::cos(rx)}};
    const double Y[3][3] = {
        {std::cos(ry), 0, std::sin(ry)}, {0, 1, 0}, {-std::sin(ry), 0, std::cos(ry)}};
    const double Z[3][3] = {
        {std::cos(rz), -std::sin(rz), 0}, {std::sin(rz), std::cos(rz), 0}, {0, 0, 1}};
    double XY[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            XY[i][j] = 0;
            for (int k = 0; k < 3; k++) XY[i][j] += X[i][k] * Y[k][j];
        }
    const double F[3] = {1, -1, -1};
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            double s = 0;
            for (int k = 0; k < 3; k++) s += XY[i][k] * Z[k][j];
            pose[i][j] = F[i] * s;
        }
    }
    pose[0][3] = tx;
    pose[1][3] = ty;
    pose[2][3] = tz;
}

inline void project(const double P[3][4], const double pose[3][4], const double m[3], double out[2])
{
    double c[3];
    for (int i = 0; i < 3; i++)
        c[i] = pose[i][0] * m[0] + pose[i][1] * m[1] + pose[i][2] * m[2] + pose[i][3];
    double h = P[2][0] * c[0] + P[2][1] * c[1] + P[2][2] * c[2] + P[2][3];
    out[0] = (P[0][0] * c[0] + P[0][1] * c[1] + P[0][2] * c[2] + P[0][3]) / h;
    out[1] = (P[1][0] * c[0] + P[1][1] * c[1] + P[1][2] * c[2] + P[1][3]) / h;
}

// Marker record for a square of the given width and centre seen in the given
// direction: marker corner j shows model corner (j + direction) % 4.
inline arMarker exactMarker(const double P[3][4], const double pose[3][4], double width,
                            int direction, double cx = 0, double cy = 0)
{
    const double h = width / 2;
    const double model[4][3] = {
        {cx - h, cy + h, 0}, {cx + h, cy + h, 0}, {cx + h, cy - h, 0}, {cx - h, cy - h, 0}};
    arMarker mk{};
    mk.area = 1000;
    mk.patternId = 0;
    mk.direction = direction;
    mk.confidence = 1.0;
    for (int j = 0; j < 4; j++) project(P, pose, model[(j + direction) % 4], mk.corners[j]);
    for (int j = 0; j < 4; j++) {
        const double* p = mk.corners[j];
        const double* q = mk.corners[(j + 1) % 4];
        double a = q[1] - p[1], b = p[0] - q[0];
        double len = std::sqrt(a * a + b * b);
        mk.lines[j][0] = a / len;
        mk.lines[j][1] = b / len;
        mk.lines[j][2] = -(a * p[0] + b * p[1]) / len;
    }
    for (int j = 0; j < 4; j++) {
        mk.centre[0] += mk.corners[j][0] / 4;
        mk.centre[1] += mk.corners[j][1] / 4;
    }
    return mk;
}

// Largest angle (radians) of R_a^T R_b, i.e. how far two rotations differ.
inline double rotationGap(const double a[3][4], const double b[3][4])
{
    double trace = 0;
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++) trace += a[k][i] * b[k][i];
    double c = (trace - 1) / 2;
    if (c > 1) c = 1;
    if (c < -1) c = -1;
    return std::acos(c);
}

inline double translationGap(const double a[3][4], const double b[3][4])
{
    double s = 0;
    for (int i = 0; i < 3; i++) s += (a[i][3] - b[i][3]) * (a[i][3] - b[i][3]);
    return std::sqrt(s);
}

}  // namespace posefix
