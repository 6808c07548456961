// Writes the calibration of the project's reference webcam, a plausible
// 640x480 camera of our own making:
//
//   camera matrix     [[698.4, 0, 318.5, 0], [0, 698.4, 241.2, 0], [0, 0, 1, 0]]
//                     (focal length 698.4 px on both axes, principal point (318.5, 241.2))
//   distortion centre (319.2, 240.6)
//   radial coefficient 12.8 (p = 1.28e-7: observed offset = x * (1 - p * r^2),
//                     about a 2% pull towards the centre at the image corners)
//   scale factor      0.9968
//
// Usage: camera-file [OUT]   (default Data/camera_para.dat, run from the project root)
#include <cmath>
#include <cstdio>
#include <cstring>

#include "camera/camera_param.h"
#include "camera/distortion.h"

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [OUT]\n", argv[0]);
        return 2;
    }
    const char* out = argc == 2 ? argv[1] : "Data/camera_para.dat";

    arCameraParam camera;
    std::memset(&camera, 0, sizeof camera);
    camera.width = 640;
    camera.height = 480;
    const double focal = 698.4;
    camera.matrix[0][0] = focal;
    camera.matrix[0][2] = 318.5;
    camera.matrix[1][1] = focal;
    camera.matrix[1][2] = 241.2;
    camera.matrix[2][2] = 1.0;
    camera.distortion[0] = 319.2;
    camera.distortion[1] = 240.6;
    camera.distortion[2] = 12.8;
    camera.distortion[3] = 0.9968;

    if (arCameraWrite(out, 1, &camera) < 0) {
        std::fprintf(stderr, "cannot write camera file \"%s\"\n", out);
        return 1;
    }
    arCameraParam check;
    if (arCameraRead(out, 1, &check) < 0 || std::memcmp(&check, &camera, sizeof camera) != 0) {
        std::fprintf(stderr, "camera file \"%s\" does not read back as written\n", out);
        return 1;
    }

    std::printf("wrote %s (%d bytes)\n", out, AR_CAMERA_RECORD_BYTES);
    std::printf("size               %d x %d\n", camera.width, camera.height);
    for (int i = 0; i < 3; i++)
        std::printf("matrix row %d       %9.4f %9.4f %9.4f %9.4f\n", i, camera.matrix[i][0], camera.matrix[i][1],
                    camera.matrix[i][2], camera.matrix[i][3]);
    std::printf("distortion centre  (%.4f, %.4f)\n", camera.distortion[0], camera.distortion[1]);
    std::printf("radial coefficient %.4f (p = %.4g)\n", camera.distortion[2], camera.distortion[2] / 1e8);
    std::printf("scale factor       %.4f\n", camera.distortion[3]);

    // How far the lens pulls the corners, to quote next to the numbers.
    double ox, oy;
    arCameraIdealToObserved(camera.distortion, 0.0, 0.0, &ox, &oy);
    const double ideal = std::hypot(camera.distortion[0], camera.distortion[1]);
    const double observed = std::hypot(ox - camera.distortion[0], oy - camera.distortion[1]);
    std::printf("corner (0, 0) is seen at (%.2f, %.2f), %.2f%% closer to the centre\n", ox, oy,
                100.0 * (1.0 - observed / ideal));
    return 0;
}
