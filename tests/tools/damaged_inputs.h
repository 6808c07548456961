// Damaged inputs made on the spot: picture files that declare a size in
// their header with nothing behind it, camera and pattern files with one bad
// value, FIFOs where files are expected, and capture configurations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "camera/camera_param.h"

inline void writeBytes(const std::string& path, const std::string& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A PNG or (progressive) JPEG header declaring width x height, without pixels.
inline std::string pictureHeader(bool png, uint32_t width, uint32_t height)
{
    std::string b;
    auto put16 = [&](uint32_t v) { b += char(v >> 8), b += char(v & 0xff); };
    auto put32 = [&](uint32_t v) { put16(v >> 16), put16(v & 0xffff); };
    if (png) {
        b = std::string("\x89PNG\r\n\x1a\n", 8);
        put32(13);
        b += "IHDR";
        put32(width);
        put32(height);
        b += std::string("\x08\x02\x00\x00\x00", 5);
        put32(0);
    } else {
        b = std::string("\xff\xd8\xff\xe0", 4);
        put16(16);
        b += std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14);
        b += std::string("\xff\xc2", 2);
        put16(17);
        b += char(8);
        put16(height);
        put16(width);
        b += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
        // First scan of a progressive picture: what the reader waits for.
        b += std::string("\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x00\x00", 14);
        b += std::string("\xff\xd9", 2);
    }
    return b;
}

// The shipped camera file with one change, written to path.
inline bool writeDamagedCamera(const std::string& path,
                               const std::function<void(arCameraParam&)>& damage)
{
    arCameraParam camera;
    if (arCameraRead(QUORVIX_SOURCE_DIR "/Data/camera_para.dat", 1, &camera) < 0) return false;
    damage(camera);
    return arCameraWrite(path.c_str(), 1, &camera) == 0;
}

// The shipped pattern with its first value replaced by value, written to path.
inline bool writeDamagedPattern(const std::string& path, const std::string& value)
{
    std::FILE* in = std::fopen(QUORVIX_SOURCE_DIR "/Data/patt.tolv", "rb");
    if (in == nullptr) return false;
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        text.append(buffer, got);
    std::fclose(in);
    const size_t start = text.find_first_not_of(" \t\r\n");
    const size_t end = text.find_first_of(" \t\r\n", start);
    if (start == std::string::npos || end == std::string::npos) return false;
    writeBytes(path, text.substr(0, start) + value + text.substr(end));
    return true;
}

// A FIFO nobody writes to: reading it would wait for ever.
inline bool makeFifo(const std::string& path)
{
    std::remove(path.c_str());
    return mkfifo(path.c_str(), 0600) == 0;
}

// A capture configuration with one source.
inline std::string captureConfig(const std::string& description)
{
    return "<?xml version=\"1.0\"?>\n<video mode=\"every\">\n  <source name=\"test\" timeout-ms=\"5000\">" +
           description + "</source>\n</video>\n";
}
