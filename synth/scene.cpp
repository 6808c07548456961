// Stand-in camera and pose construction for synthetic scenes.
#include "synth/synth.h"

#include <cmath>
#include <cstring>

int arSynthDefaultCamera(int32_t width, int32_t height, arCameraParam* camera)
{
    if (!camera || width < 1 || height < 1) return -1;
    // A plausible 640x480 webcam (the numbers of the shipped calibration).
    // Other sizes scale focal length and lens term by the width ratio and keep
    // the principal point as near the frame centre as at 640x480, so pixels
    // stay square for any aspect.
    double sc = width / 640.0;
    double mx = width / 2.0, my = height / 2.0;
    std::memset(camera, 0, sizeof(*camera));
    camera->width = width;
    camera->height = height;
    camera->matrix[0][0] = 698.4 * sc;
    camera->matrix[0][2] = mx - 1.5 * sc;
    camera->matrix[1][1] = 698.4 * sc;
    camera->matrix[1][2] = my + 1.2 * sc;
    camera->matrix[2][2] = 1.0;
    camera->distortion[0] = mx - 0.8 * sc;
    camera->distortion[1] = my + 0.6 * sc;
    camera->distortion[2] = 12.8 / (sc * sc);  // per squared pixel
    camera->distortion[3] = 0.9968;
    return 0;
}

void arSynthMakePose(double rotX, double rotY, double rotZ, double tx, double ty, double tz,
                     double pose[3][4])
{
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
