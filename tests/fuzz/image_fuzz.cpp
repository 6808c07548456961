// ar-track's picture reader (PNG or JPEG, told apart by content).
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/ar-track/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = fuzzWriteTemp(data, size, ".img");
    if (path == nullptr) return 0;
    std::string error;
    arSynthPicture* picture = arImageRead(path, &error);
    if (picture != nullptr) {
        // Keep huge but valid pictures from turning into out-of-memory reports.
        if (static_cast<long>(picture->width) * picture->height <= 4L * 1024 * 1024) {
            std::vector<uint8_t> frame;
            arImageToFrame(picture, &frame);
        }
        arSynthPictureFree(picture);
    }
    return 0;
}
