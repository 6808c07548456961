// Stand-in camera and pose construction for synthetic scenes.
#include "synth/synth.h"

#include <cmath>
#include <cstring>

int arSynthDefaultCamera(int32_t width, int32_t height, arCameraParam* camera) {
    if (!camera || width < 1 || height < 1) return -1;
    // A plausible 640x480 webcam, scaled to the requested size.
    double sx = width / 640.0, sy = height / 480.0;
    std::memset(camera, 0, sizeof(*camera));
    camera->width = width;
    camera->height = height;
    camera->matrix[0][0] = 700.0 * sx;
    camera->matrix[0][2] = 318.5 * sx;
    camera->matrix[1][1] = 700.0 * sy;
    camera->matrix[1][2] = 241.2 * sy;
    camera->matrix[2][2] = 1.0;
    camera->distortion[0] = 319.0 * sx;
    camera->distortion[1] = 240.5 * sy;
    // The radial term is per squared pixel: keep the pull at the corners the same.
    camera->distortion[2] = 12.0 / (sx * sy);
    camera->distortion[3] = 1.0;
    return 0;
}

void arSynthMakePose(double rotX, double rotY, double rotZ, double tx, double ty, double tz,
                     double pose[3][4]) {
    double cx = std::cos(rotX), sx = std::sin(rotX);
    double cy = std::cos(rotY), sy = std::sin(rotY);
    double cz = std::cos(rotZ), sz = std::sin(rotZ);
    const double rx[3][3] = {{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}};
    const double ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double rz[3][3] = {{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}};
    double a[3][3], b[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            a[i][j] = 0;
            for (int k = 0; k < 3; k++) a[i][j] += ry[i][k] * rz[k][j];
        }
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            b[i][j] = 0;
            for (int k = 0; k < 3; k++) b[i][j] += rx[i][k] * a[k][j];
        }
    // F = diag(1, -1, -1) turns the marker to face the camera with its top up.
    const double flip[3] = {1, -1, -1};
    const double t[3] = {tx, ty, tz};
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) pose[i][j] = flip[i] * b[i][j];
        pose[i][3] = t[i];
    }
}
