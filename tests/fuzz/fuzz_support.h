// Shared by the fuzz targets: hands the input to APIs that take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

// Writes the bytes to one scratch file per process (overwritten on each call)
// and returns its path.
inline const char* fuzzWriteTemp(const uint8_t* data, size_t size, const char* suffix)
{
    static std::string path;
    if (path.empty()) path = "/tmp/quorvix-fuzz-" + std::to_string(getpid()) + suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return nullptr;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
    return path.c_str();
}
