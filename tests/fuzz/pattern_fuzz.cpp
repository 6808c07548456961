// Pattern file reader on arbitrary bytes.
#include "fuzz_support.h"
#include "pattern/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = fuzzWriteTemp(data, size, ".pat");
    if (path == nullptr) return 0;
    int id = arPatternLoad(path);
    // A loaded pattern is freed at once, so patterns do not pile up over the many inputs.
    if (id >= 0) arPatternFree(id);
    return 0;
}
