// Detection and pose on frames of any size. Byte 0: bit 0 the history run,
// bit 1 half-resolution labeling; bytes 1-2 and 3-4: width and height
// (1..2048, big-endian, taken modulo 2048); byte 5: threshold; the rest is
// the BGRx frame, repeated to fill it (a white frame when there is none).
#include <cstring>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "base/settings.h"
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
    if (size < 6) return 0;
    const bool history = data[0] & 1;
    const bool half = data[0] & 2;
    const int width = 1 + ((data[1] << 8 | data[2]) % 2048);
    const int height = 1 + ((data[3] << 8 | data[4]) % 2048);
    const int threshold = data[5];
    installCamera(width, height);
    arSettings settings;
    arSettingsGet(&settings);
    settings.labelHalfMode = half ? 1 : 0;
    arSettingsSet(&settings);

    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4, 255);
    const size_t n = size - 6;
    if (n > 0)
        for (size_t at = 0; at < frame.size(); at += n)
            std::memcpy(frame.data() + at, data + 6, n < frame.size() - at ? n : frame.size() - at);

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
