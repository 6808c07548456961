// Detection and pose on arbitrary frames. First byte: camera size (bit 0) and
// whether the history run is used (bit 1); second byte: threshold; the rest is
// the BGRx frame, padded with zeros or cut to size.
#include <cstring>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "pattern/table.h"
#include "pose/pose.h"

static void installCamera(int width, int height)
{
    arCameraParam camera{};
    camera.width = width;
    camera.height = height;
    const double f = 1.2 * width;
    camera.matrix[0][0] = f;
    camera.matrix[0][2] = width / 2.0;
    camera.matrix[1][1] = f;
    camera.matrix[1][2] = height / 2.0;
    camera.matrix[2][2] = 1.0;
    camera.distortion[0] = width / 2.0;
    camera.distortion[1] = height / 2.0;
    camera.distortion[2] = 5.0;
    camera.distortion[3] = 1.0;
    arCameraInstall(&camera);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        arPatternLoad(QUORVIX_SOURCE_DIR "/Data/patt.tolv");
        ready = true;
    }
    if (size < 2) return 0;
    const bool large = data[0] & 1;
    const bool history = data[0] & 2;
    const int threshold = data[1];
    const int width = large ? 160 : 64;
    const int height = large ? 120 : 48;
    installCamera(width, height);

    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4, 0);
    const size_t n = size - 2 < frame.size() ? size - 2 : frame.size();
    std::memcpy(frame.data(), data + 2, n);

    arMarker* markers = nullptr;
    int count = 0;
    int result = history ? arMarkerDetect(frame.data(), threshold, &markers, &count)
                         : arMarkerDetectPlain(frame.data(), threshold, &markers, &count);
    if (result != 0) return 0;
    const double centre[2] = {0.0, 0.0};
    for (int i = 0; i < count; ++i) {
        double transform[3][4] = {};
        arPoseFromMarker(&markers[i], centre, 80.0, transform);
    }
    return 0;
}
