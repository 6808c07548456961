// Camera file readers (single records, one and two, and the pair record).
#include "camera/camera_param.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = fuzzWriteTemp(data, size, ".cam");
    if (path == nullptr) return 0;
    // Two records are room enough for either read. Resizing runs only after a successful read,
    // since a failed one may leave the record unset; results are otherwise ignored because failing
    // is a valid outcome.
    arCameraParam records[2];
    if (arCameraRead(path, 1, records) == 0) {
        arCameraParam resized;
        arCameraResize(&records[0], 64, 48, &resized);
    }
    arCameraRead(path, 2, records);
    arCameraPairParam pair;
    if (arCameraPairRead(path, &pair) == 0) {
        arCameraPairParam resized;
        arCameraPairResize(&pair, 64, 48, &resized);
    }
    return 0;
}
