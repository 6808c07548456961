// Scene description lines: the reader loop, with the scans the loader applies.
#include <cstdio>

#include "fuzz_support.h"
#include "overlay/vrml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = fuzzWriteTemp(data, size, ".dat");
    if (path == nullptr) return 0;
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return 0;
    // A small buffer too, so long lines arrive in pieces.
    char line[256];
    const int sizes[2] = {256, 7};
    for (int size : sizes) {
        std::rewind(file);
        int lines = 0;
        while (arVrmlReadLine(line, size, file) != nullptr && lines < 100000) {
            char name[256];
            double x, y, z, w;
            std::sscanf(line, "%255s", name);
            std::sscanf(line, "%lf %lf %lf %lf", &x, &y, &z, &w);
            ++lines;
        }
    }
    std::fclose(file);
    return 0;
}
