// Video configuration parser (no pipelines are built).
#include <memory>

#include "fuzz_support.h"
#include "video/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = fuzzWriteTemp(data, size, ".xml");
    if (path == nullptr) return 0;
    static arVideoConfig config;
    arVideoConfigRead(path, &config);
    return 0;
}
