// OpenCV calibration text (YAML, XML or JSON) as camera-file convert reads
// it: any text either fails with a reason or gives a camera the shared check
// accepts. Deep nesting is refused before OpenCV's recursive parsers see it.
#include <cstdlib>
#include <string>

#include "camera/check.h"
#include "tools/camera-file/opencv_calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    arCameraParam camera;
    double worst = 0.0;
    std::string why;
    if (!arCameraFromOpenCv(text, 0, 0, &camera, &worst, &why)) {
        if (why.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    if (arCameraCheck(&camera, nullptr, 0) < 0) std::abort();
    return 0;
}
